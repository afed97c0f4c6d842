#!/usr/bin/env bash
# vcdpress's real-time encoder against libavcodec's mpeg1video (one thread) on the same raw
# 352 x 240 clip at the VideoCD rate (1150 kbit/s, 29.97 Hz, groups of 15 with two B pictures):
# frames per second and PSNR against the source, and their ratios.
# usage: bench/vcdpress/run.sh BUILD_DIR [--smoke]
set -euo pipefail
build=$1
smoke=${2:-}
bin=$build/bin/vcdpress_bench
if [ ! -x "$bin" ]; then echo "vcdpress_bench not built in $build" >&2; exit 1; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames=300
[ "$smoke" = "--smoke" ] && frames=15
FF=(ffmpeg -nostdin -hide_banner -v error -y)
calc() { awk "BEGIN { print $1 }"; }
psnr() {  # stream raw
  "${FF[@]}" -v info -i "$1" -f rawvideo -pix_fmt yuv420p -s 352x240 -i "$2" -lavfi "[0][1]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -1
}
"${FF[@]}" -f lavfi -i "mandelbrot=s=352x240:r=30000/1001:start_scale=2:end_scale=0.2" \
  -f lavfi -i "testsrc2=s=352x240:r=30000/1001" \
  -filter_complex "[1]format=yuva420p,colorchannelmixer=aa=0.45[t];[0][t]overlay,format=yuv420p" \
  -frames:v "$frames" -f rawvideo "$work/clip.yuv"
fps_ours=$("$bin" "$work/clip.yuv" "$work/ours.m1v")
t=$("${FF[@]}" -v info -benchmark -f rawvideo -pix_fmt yuv420p -s 352x240 -r 30000/1001 -i "$work/clip.yuv" \
  -threads 1 -c:v mpeg1video -b:v 1150k -minrate 1150k -maxrate 1150k -bufsize 376832 -g 15 -bf 2 \
  -f mpeg1video "$work/lavc.m1v" 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
fps_lavc=$(calc "$frames / $t")
p_ours=$(psnr "$work/ours.m1v" "$work/clip.yuv")
p_lavc=$(psnr "$work/lavc.m1v" "$work/clip.yuv")
kb_ours=$(( $(stat -c %s "$work/ours.m1v") * 8 * 30 / frames / 1000 ))
kb_lavc=$(( $(stat -c %s "$work/lavc.m1v") * 8 * 30 / frames / 1000 ))
printf 'vcdpress real-time encoder, 352x240, %d frames, 1150 kbit/s (ours %s, libavcodec %s kbit/s measured)\n' \
  "$frames" "$kb_ours" "$kb_lavc"
printf '  %-30s %9s %9s\n' encoder fps "PSNR dB"
printf '  %-30s %9.1f %9s\n' "vcdpress real-time (1 thread)" "$fps_ours" "$p_ours"
printf '  %-30s %9.1f %9s\n' "libavcodec mpeg1video -threads 1" "$fps_lavc" "$p_lavc"
printf '  speed ours / libavcodec: %sx; PSNR ours - libavcodec: %s dB\n' \
  "$(calc "$fps_ours / $fps_lavc")" "$(calc "$p_ours - $p_lavc")"
