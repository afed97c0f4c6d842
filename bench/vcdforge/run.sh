#!/usr/bin/env bash
# A DVD-like MPEG-2 program stream (60 s, 720x576, 25 fps, MP2 48 kHz) converted to a PAL VideoCD
# by vcdforge (through the plain C test host) and by `ffmpeg -target pal-vcd`, one thread each, in
# one run: time, and the PSNR of each output against the source scaled to 352x288.
# usage: bench/vcdforge/run.sh BUILD_DIR [--smoke]
set -euo pipefail
build=$(cd "$1" && pwd)
smoke=${2:-}
host="$build/bin/vcdforge_host"
lib="$build/bin/vcdforge.so"
[ -x "$host" ] && [ -f "$lib" ] || { echo "vcdforge_host or vcdforge.so is not built in $build"; exit 1; }
work=${CW_BENCH_DIR:-$(mktemp -d /tmp/cw-vcdforge-bench.XXXXXX)}
mkdir -p "$work"
trap '[ -z "${CW_BENCH_DIR:-}" ] && rm -rf "$work"' EXIT
FF=(ffmpeg -nostdin -hide_banner -v error -y)
seconds=60
[ "$smoke" = --smoke ] && seconds=3
src="$work/dvd.mpg"
"${FF[@]}" -f lavfi -i "testsrc2=size=720x576:rate=25:duration=$seconds" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" -threads 4 \
  -c:v mpeg2video -b:v 6M -g 15 -bf 2 -aspect 4:3 -c:a mp2 -b:a 192k -f vob "$src"

now() { date +%s.%N; }
t0=$(now)
TMPDIR="$work" "$host" "$lib" convert "$src" "$work/ours.mpg" 0 0 > "$work/ours.log" 2>/dev/null
t1=$(now)
"${FF[@]}" -threads 1 -i "$src" -target pal-vcd -threads 1 "$work/ffmpeg.mpg"
t2=$(now)

psnr() {  # output -> average PSNR (dB) against the source scaled to 352x288
  ffmpeg -nostdin -hide_banner -i "$1" -i "$src" -threads 1 \
    -lavfi "[1:v]scale=352:288:flags=area[ref];[0:v][ref]psnr" -f null - 2>&1 |
    sed -n 's/.*average:\([0-9.inf]*\).*/\1/p' | tail -1
}
p_ours=$(psnr "$work/ours.mpg")
p_ff=$(psnr "$work/ffmpeg.mpg")
awk -v s="$seconds" -v a="$t0" -v b="$t1" -v c="$t2" -v po="$p_ours" -v pf="$p_ff" 'BEGIN{
  to=b-a; tf=c-b;
  printf "vcdforge %4d s DVD-like -> PAL VCD: vcdforge %7.2f s (%5.1f fps)  ffmpeg -target pal-vcd %7.2f s (%5.1f fps)  time ratio %5.2f  PSNR vcdforge %s dB  ffmpeg %s dB\n",
    s, to, s*25/to, tf, s*25/tf, to/tf, po, pf }'
