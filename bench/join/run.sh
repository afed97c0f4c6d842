#!/usr/bin/env bash
# A 60 s join of three clips of two files (MPEG-2 program stream and AVI MJPEG + PCM, the second
# smaller than the output), re-encoded to DVD MPEG-2 (PAL, 6000 kbit/s, Layer II) by the engine's
# full join, against ffmpeg's concat filter + mpeg2video/mp2 of the same clips (one thread and all
# threads) at the video rate our output has: elapsed time, and PSNR of each output's pictures
# against ffmpeg's decode of the sources at the mapped times (scaled to 720x576), as ratios.
# usage: bench/join/run.sh BUILD_DIR [--smoke]
set -euo pipefail
build=$1
smoke=${2:-}
bin=$build/bin/join_bench
if [ ! -x "$bin" ]; then echo "join_bench not built in $build" >&2; exit 1; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
FF=(ffmpeg -nostdin -hide_banner -v error -y)
calc() { awk "BEGIN { print $1 }"; }

# Clips: A = f1 [0, n), B = f2 [s, s + n), C = f1 [2n, 3n); 60 s in all (1.2 s with --smoke).
n=20; s=5
[ "$smoke" = "--smoke" ] && n=0.4 && s=0.2
len=$(calc "3 * $n + $s + 1")
"${FF[@]}" -f lavfi -i "testsrc2=s=720x576:r=25:d=$len,noise=alls=18:allf=t+u" \
  -f lavfi -i "sine=frequency=523:sample_rate=48000:duration=$len" \
  -c:v mpeg2video -q:v 2 -g 12 -bf 2 -c:a mp2 -b:a 224k -f vob "$work/f1.mpg"
"${FF[@]}" -f lavfi -i "mandelbrot=s=352x288:r=25:start_scale=2:end_scale=0.3,trim=duration=$len" \
  -f lavfi -i "sine=frequency=330:sample_rate=44100:duration=$len" \
  -c:v mjpeg -q:v 2 -pix_fmt yuvj420p -c:a pcm_s16le -ac 2 -f avi "$work/f2.avi"
a0=0; a1=$n; b0=$s; b1=$(calc "$s + $n"); c0=$(calc "2 * $n"); c1=$(calc "3 * $n")

t_ours=$("$bin" "$work/ours.mpg" "$work/f1.mpg" "$a0" "$a1" "$work/f2.avi" "$b0" "$b1" "$work/f1.mpg" "$c0" "$c1")
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of default=nw=1:nk=1 "$work/ours.mpg")
"${FF[@]}" -i "$work/ours.mpg" -map 0:v -c copy -f mpeg2video "$work/ours.m2v"
kbps=$(calc "int($(stat -c %s "$work/ours.m2v") * 8 / (3 * $n) / 1000)")

# The same clips through ffmpeg: trims, scale and rate as the edit target renders them, concat.
graph() {  # the filter graph ending in [v] and [a] (or [v] only with "video")
  local g="" i=0 f t0 t1
  for clip in "0 $a0 $a1" "1 $b0 $b1" "0 $c0 $c1"; do
    read -r f t0 t1 <<< "$clip"
    g+="[$f:v]trim=$t0:$t1,setpts=PTS-STARTPTS,scale=720:576:flags=bicubic,setsar=1,fps=25,format=yuv420p[v$i];"
    [ "${1:-}" != video ] && g+="[$f:a]atrim=$t0:$t1,asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo[a$i];"
    i=$((i + 1))
  done
  if [ "${1:-}" = video ]; then g+="[v0][v1][v2]concat=n=3:v=1:a=0[v]"
  else g+="[v0][a0][v1][a1][v2][a2]concat=n=3:v=1:a=1[v][a]"; fi
  echo "$g"
}
lavc_run() {  # threads out : elapsed seconds (-benchmark rtime, without the process start)
  "${FF[@]}" -v info -benchmark -i "$work/f1.mpg" -i "$work/f2.avi" -filter_complex "$(graph)" -map "[v]" -map "[a]" \
    -threads "$1" -filter_threads "$([ "$1" = 1 ] && echo 1 || nproc)" \
    -c:v mpeg2video -b:v "${kbps}k" -minrate "${kbps}k" -maxrate "${kbps}k" -bufsize 1835008 -g 12 -bf 2 \
    -c:a mp2 -b:a 224k -f dvd "$2" 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p'
}
t_one=$(lavc_run 1 "$work/lavc1.mpg")
t_all=$(lavc_run 0 "$work/lavc.mpg")
# The reference: the sources decoded at the mapped times, unencoded.
"${FF[@]}" -i "$work/f1.mpg" -i "$work/f2.avi" -filter_complex "$(graph video)" -map "[v]" -f rawvideo "$work/ref.yuv"
psnr() {  # file
  "${FF[@]}" -v info -i "$1" -f rawvideo -pix_fmt yuv420p -s 720x576 -r 25 -i "$work/ref.yuv" \
    -lavfi "[0:v]format=yuv420p[a];[a][1:v]psnr" -f null - 2>&1 | sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -1
}
p_ours=$(psnr "$work/ours.mpg")
p_lavc=$(psnr "$work/lavc1.mpg")
printf 'join of 3 clips, %s s, %s frames, DVD PAL at %s kbit/s video\n' "$(calc "3 * $n")" "$frames" "$kbps"
printf '  %-34s %9s %9s\n' peer seconds "PSNR dB"
printf '  %-34s %9.2f %9s\n' "cutweave full join" "$t_ours" "$p_ours"
printf '  %-34s %9.2f %9s\n' "ffmpeg concat + mpeg2video, 1 thread" "$t_one" "$p_lavc"
printf '  %-34s %9.2f\n' "ffmpeg, all threads" "$t_all"
printf '  ratios: time ours/ffmpeg one thread %.2f, ours/ffmpeg all threads %.2f, PSNR ours-ffmpeg %+.2f dB\n' \
  "$(calc "$t_ours / $t_one")" "$(calc "$t_ours / $t_all")" "$(calc "$p_ours - $p_lavc")"
