#!/usr/bin/env bash
# A 720x576 AVI of Motion JPEG and PCM written through our graph (AVI Compressor, AVI Mux, File
# Writer) against ffmpeg encoding and muxing the same pictures and sound with its mjpeg encoder
# at the same quantiser, one thread each, in one run: the time, the file size and the PSNR of
# each file against the pictures fed.
# usage: bench/avi/run.sh BUILD_DIR [--smoke]   (--smoke: 2 s instead of 60 s)
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=60
if [ "${2:-}" = "--smoke" ]; then seconds=2; fi
bin="$build/bin"
[ -x "$bin/avi_write" ] || { echo "missing $bin/avi_write (build the release preset first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" CUTWEAVE_REGISTRY="$work/config/registry.dat"

"$bin/avi_write" "$work/ours.avi" "$seconds" "$work/frames.raw" "$work/pcm.raw" --raw
t_ours=$("$bin/avi_write" "$work/ours.avi" "$seconds" "$work/frames.raw" "$work/pcm.raw")
now() { date +%s.%N; }
t0=$(now)
# Our compressor's default quality (7500 of 10000) is quantiser 9.
ffmpeg -nostdin -v error -y -threads 1 -filter_threads 1 \
  -stream_loop -1 -f rawvideo -pix_fmt bgr24 -s 720x576 -r 25 -i "$work/frames.raw" \
  -f s16le -ar 48000 -ac 2 -i "$work/pcm.raw" -frames:v $((seconds * 25)) \
  -vf vflip -pix_fmt yuvj420p -c:v mjpeg -q:v 9 -threads 1 -c:a pcm_s16le "$work/ff.avi"
t1=$(now)
t_ff=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
psnr() {  # the mean PSNR of a file's pictures against the raw pictures
  ffmpeg -nostdin -v info -threads 1 -i "$1" -stream_loop -1 -f rawvideo -pix_fmt bgr24 -s 720x576 -r 25 -i "$work/frames.raw" \
    -lavfi "[0:v]format=bgr24[a];[1:v]vflip[b];[a][b]psnr=shortest=1" -f null - 2>&1 | sed -n 's/.*average:\([0-9.inf]*\).*/\1/p'
}
frames() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
[ "$(frames "$work/ours.avi")" = $((seconds * 25)) ] || { echo "ours: wrong frame count" >&2; exit 1; }
[ "$(frames "$work/ff.avi")" = $((seconds * 25)) ] || { echo "ffmpeg: wrong frame count" >&2; exit 1; }
so=$(stat -c %s "$work/ours.avi"); sf=$(stat -c %s "$work/ff.avi")
po=$(psnr "$work/ours.avi"); pf=$(psnr "$work/ff.avi")
awk -v s="$seconds" -v to="$t_ours" -v tf="$t_ff" -v so="$so" -v sf="$sf" -v po="$po" -v pf="$pf" 'BEGIN {
  printf "%d s of 720x576 Motion JPEG + PCM at 25 fps\n", s
  printf "ours:   %6.2f s (%5.1f fps)  %8.1f MB  PSNR %s dB\n", to, s * 25 / to, so / 1e6, po
  printf "ffmpeg: %6.2f s (%5.1f fps)  %8.1f MB  PSNR %s dB\n", tf, s * 25 / tf, sf / 1e6, pf
  printf "speed ratio ours/ffmpeg %.2f (above 1: faster), size ratio %.3f\n", tf / to, so / sf
}'
