#!/usr/bin/env bash
# A join of three clips re-encoded to DVD MPEG-2 through the engine (the window's "User setting"
# full render) against ffmpeg decoding the same clips, joining them with its concat filter and
# encoding with mpeg2video and mp2 (one thread, and all threads), in one run: elapsed time, and
# luma PSNR of every output against the sources (frames paired by index) at equal video rate.
# usage: bench/join/run.sh BUILD_DIR [--smoke]      (60 s in all; --smoke: 6 s)
set -euo pipefail
build=$(cd "$1" && pwd)
smoke=${2:-}
tool="$build/bin/cw_join_tool"
[ -x "$tool" ] || { echo "cw_join_tool is not built in $build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
FF=(ffmpeg -nostdin -hide_banner -v error -y)
secs=20
[ "$smoke" = --smoke ] && secs=2

# Three DVD-sized program streams of different content within the studio range (the engine's
# pictures pass through RGB, where colours outside it cannot be kept), made at a high rate so
# that the sources stay near their pictures.
src_clip() {  # out lavfi-video
  "${FF[@]}" -f lavfi -i "$2" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$secs" -t "$secs" \
    -threads 4 -c:v mpeg2video -q:v 2 -g 12 -bf 2 -pix_fmt yuv420p -c:a mp2 -b:a 224k -f vob "$1"
}
src_clip "$work/a.mpg" "testsrc2=s=720x576:r=25"
src_clip "$work/b.mpg" "mandelbrot=s=720x576:r=25:start_scale=1.5:end_scale=0.5"
src_clip "$work/c.mpg" "testsrc=s=720x576:r=25"

# The sources' pictures, joined, as the reference.
"${FF[@]}" -i "$work/a.mpg" -i "$work/b.mpg" -i "$work/c.mpg" \
  -filter_complex "[0:v][1:v][2:v]concat=n=3:v=1:a=0" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$work/ref.yuv"
frames=$(( $(stat -c %s "$work/ref.yuv") / (720 * 576 * 3 / 2) ))

psnr() {  # stream
  "${FF[@]}" -i "$1" -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$1.yuv"
  local n=$(( $(stat -c %s "$1.yuv") / (720 * 576 * 3 / 2) ))
  local p
  p=$("${FF[@]}" -v info -f rawvideo -pix_fmt yuv420p -s 720x576 -r 25 -i "$1.yuv" \
      -f rawvideo -pix_fmt yuv420p -s 720x576 -r 25 -i "$work/ref.yuv" -lavfi "[0][1]psnr" -f null - 2>&1 |
      sed -n 's/.* y:\([0-9.inf]*\) .*/\1/p' | tail -1)
  rm -f "$1.yuv"
  printf '%.2f dB (%d frames)' "$p" "$n"
}
video_kbps() {  # stream: the video stream's own rate from its packets
  ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$1" |
    awk -v f="$frames" '{ s += $1 } END { printf "%d", s * 8 * 25 / f / 1000 }'
}
elapsed() {  # command...: seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }'
}

ours="$work/ours.mpg"
t_ours=$(elapsed "$tool" "$ours" "TYPE=MPEG;SUBTYPE=DVD;NTSC=NO;RENDER=FULL;" \
  "$work/a.mpg:0:$secs" "$work/b.mpg:0:$secs" "$work/c.mpg:0:$secs")
k_ours=$(video_kbps "$ours")

peer() {  # threads out
  "${FF[@]}" -threads "$1" -i "$work/a.mpg" -threads "$1" -i "$work/b.mpg" -threads "$1" -i "$work/c.mpg" \
    -filter_complex "[0:v][0:a][1:v][1:a][2:v][2:a]concat=n=3:v=1:a=1[v][a]" -map "[v]" -map "[a]" -threads "$1" \
    -fps_mode passthrough -c:v mpeg2video -b:v "${k_ours}k" -minrate "${k_ours}k" -maxrate "${k_ours}k" -bufsize 1835k -g 12 -bf 2 -c:a mp2 -b:a 224k -f dvd "$2"
}
t_one=$(elapsed peer 1 "$work/ff1.mpg")
t_all=$(elapsed peer 0 "$work/ffn.mpg")

printf 'join of 3 clips, %d pictures (%d s) to DVD MPEG-2\n' "$frames" $((3 * secs))
printf '  %-34s %8s %9s  %s\n' "" "seconds" "kbit/s" "PSNR-Y against the sources"
printf '  %-34s %8s %9s  %s\n' "cutweave (engine, full render)" "$t_ours" "$k_ours" "$(psnr "$ours")"
printf '  %-34s %8s %9s  %s\n' "ffmpeg concat + mpeg2video, 1 thread" "$t_one" "$(video_kbps "$work/ff1.mpg")" "$(psnr "$work/ff1.mpg")"
printf '  %-34s %8s %9s  %s\n' "ffmpeg, all threads" "$t_all" "$(video_kbps "$work/ffn.mpg")" "$(psnr "$work/ffn.mpg")"
awk -v o="$t_ours" -v a="$t_one" -v b="$t_all" \
  'BEGIN { printf "  ratios: time ours/ffmpeg one thread %.2f, ours/ffmpeg all threads %.2f\n", o / a, o / b }'
