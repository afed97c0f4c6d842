#!/usr/bin/env bash
# The video encoder against libavcodec (mpeg2video / mpeg1video, one thread and all threads) and
# mjpegtools' mpeg2enc on raw clips that rank encoders, at equal bit rate and GOP (N=12, M=3):
#   natural  a panning, slowly zooming fractal under a moving soft gradient, with film grain
#   pattern  ffmpeg's testsrc2: flat colours, text that changes every frame, moving details, noise
#   mixed    a zooming fractal under a scrolling test pattern
# at 720x576 (DVD MPEG-2, 6 Mbit/s) and 352x288 (VideoCD MPEG-1, 1150 kbit/s).
# Luma PSNR against the source with frames paired by index (both sides decoded to raw frames
# first, so no time stamp can shift the pairing), libavcodec's rate matched to ours within 1 %,
# frames per second, ratios; for the first clip of each size also our full search on one core,
# the logarithmic search and the full search's scaling over 1, 2, 4, 8 and all cores.
# usage: bench/venc/run.sh BUILD_DIR [--smoke]
set -euo pipefail
build=$1
smoke=${2:-}
bin=$build/bin/venc_bench
if [ ! -x "$bin" ]; then echo "venc_bench not built in $build" >&2; exit 1; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames=250
[ "$smoke" = "--smoke" ] && frames=12
FF=(ffmpeg -nostdin -hide_banner -v error -y)

make_clip() {  # kind size out
  local kind=$1 s=$2 w=${2%x*} h=${2#*x}
  local big="$((w * 3 / 2))x$((h * 3 / 2))"
  case $kind in
    natural)
      "${FF[@]}" -f lavfi -i "mandelbrot=s=$big:r=25:start_scale=1.2:end_scale=0.9:maxiter=256" \
        -f lavfi -i "gradients=s=$big:r=25:speed=0.03:seed=7" \
        -filter_complex "[0][1]blend=all_mode=softlight,gblur=sigma=1.2,crop=$w:$h:x='t*60':y='t*25',noise=alls=5:allf=t+u:all_seed=3,format=yuv420p" \
        -frames:v "$frames" -f rawvideo "$3" ;;
    pattern)
      "${FF[@]}" -f lavfi -i "testsrc2=s=$s:r=25" -frames:v "$frames" -pix_fmt yuv420p -f rawvideo "$3" ;;
    mixed)
      "${FF[@]}" -f lavfi -i "mandelbrot=s=$s:r=25:start_scale=2:end_scale=0.2" -f lavfi -i "testsrc2=s=$s:r=25" \
        -filter_complex "[1]format=yuva420p,colorchannelmixer=aa=0.45[t];[0][t]overlay,format=yuv420p" \
        -frames:v "$frames" -f rawvideo "$3" ;;
  esac
}

psnr() {  # stream raw size : mean luma PSNR, frames paired by index
  "${FF[@]}" -i "$1" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$1.yuv"
  "${FF[@]}" -v info -f rawvideo -pix_fmt yuv420p -s "$3" -r 25 -i "$1.yuv" \
    -f rawvideo -pix_fmt yuv420p -s "$3" -r 25 -i "$2" -lavfi "[0][1]psnr" -f null - 2>&1 |
    sed -n 's/.* y:\([0-9.inf]*\) .*/\1/p' | tail -1 | awk '{ printf "%.2f", $1 }'
  rm -f "$1.yuv"
}

calc() { awk "BEGIN { print $1 }"; }
kbits() { echo $(( $(stat -c %s "$1") * 8 * 25 / frames / 1000 )); }

secs() {  # command... : elapsed seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  calc "$t1 - $t0"
}

run_case() {  # kind WxH type kbps vbv lavc-codec mpeg2enc-format speed(0/1)
  local kind=$1 size=$2 type=$3 kbps=$4 vbv=$5 codec=$6 fmt=$7 speed=$8
  local w=${size%x*} h=${size#*x} name="$1-$2"
  local raw="$work/$name.yuv"
  make_clip "$kind" "$size" "$raw"
  local ours="$work/$name.ours.mpv" lavc="$work/$name.lavc.mpv" m2e="$work/$name.m2e.mpv"
  local fps_ours fps_lavc fps_lavc_mt fps_m2e="" t
  fps_ours=$("$bin" "$raw" "$w" "$h" "$type" "$kbps" "$vbv" 0 "$ours" 0 0)
  local k_ours
  k_ours=$(kbits "$ours")
  # libavcodec's elapsed time (-benchmark rtime), without the process start.
  lavc_run() {  # threads out kbps
    "${FF[@]}" -v info -benchmark -f rawvideo -pix_fmt yuv420p -s "$size" -r 25 -i "$raw" -threads "$1" \
        -c:v "$codec" -b:v "${3}k" -minrate "${3}k" -maxrate "${3}k" -bufsize $((vbv * 16384)) \
        -g 12 -bf 2 -f "${codec%video}video" "$2" 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p'
  }
  # Equal achieved rate: one corrected run when libavcodec lands more than 1 % away from ours.
  local target=$kbps k_lavc
  t=$(lavc_run 1 "$lavc" "$target")
  k_lavc=$(kbits "$lavc")
  if [ "$(calc "((($k_lavc - $k_ours)^2 > (0.01 * $k_ours)^2) ? 1 : 0)")" = 1 ]; then
    target=$(calc "int($kbps * $k_ours / $k_lavc + 0.5)")
    t=$(lavc_run 1 "$lavc" "$target")
    k_lavc=$(kbits "$lavc")
  fi
  fps_lavc=$(calc "$frames / $t")
  t=$(lavc_run 0 "$work/$name.lavcmt.mpv" "$target")
  fps_lavc_mt=$(calc "$frames / $t")
  local k_m2e=""
  if command -v mpeg2enc >/dev/null; then
    "${FF[@]}" -f rawvideo -pix_fmt yuv420p -s "$size" -r 25 -i "$raw" -f yuv4mpegpipe "$work/$name.y4m"
    t=$(secs bash -c "mpeg2enc -v 0 -a 2 -f $fmt -b $kbps -V $((vbv * 2)) -g 12 -G 12 -R 2 -o '$m2e' < '$work/$name.y4m'")
    fps_m2e=$(calc "$frames / $t")
    k_m2e=$(kbits "$m2e")
    rm -f "$work/$name.y4m"
  fi
  local p_ours p_lavc p_m2e=""
  p_ours=$(psnr "$ours" "$raw" "$size")
  p_lavc=$(psnr "$lavc" "$raw" "$size")
  [ -n "$fps_m2e" ] && p_m2e=$(psnr "$m2e" "$raw" "$size")
  printf '%s %s, %d frames, %s kbit/s asked\n' "$kind" "$size" "$frames" "$kbps"
  printf '  %-28s %8s %9s %9s\n' encoder fps "kbit/s" "PSNR-Y dB"
  printf '  %-28s %8.1f %9s %9s\n' "cutweave (full, all cores)" "$fps_ours" "$k_ours" "$p_ours"
  printf '  %-28s %8.1f %9s %9s\n' "libavcodec $codec, 1 thread" "$fps_lavc" "$k_lavc" "$p_lavc"
  printf '  %-28s %8.1f\n' "libavcodec, all threads" "$fps_lavc_mt"
  [ -n "$fps_m2e" ] && printf '  %-28s %8.1f %9s %9s\n' "mpeg2enc -f $fmt" "$fps_m2e" "$k_m2e" "$p_m2e"
  printf '  ratios: fps ours (all cores)/libavcodec one thread %.2f, /libavcodec all threads %.2f; PSNR ours-libavcodec %+.2f dB' \
    "$(calc "$fps_ours / $fps_lavc")" "$(calc "$fps_ours / $fps_lavc_mt")" "$(calc "$p_ours - $p_lavc")"
  [ -n "$fps_m2e" ] && printf ', ours-mpeg2enc %+.2f dB (mpeg2enc at its own rate)' "$(calc "$p_ours - $p_m2e")"
  printf '\n'
  if [ "$speed" = 1 ]; then
    local fps_one fps_fast p_fast scaling="" n
    fps_one=$("$bin" "$raw" "$w" "$h" "$type" "$kbps" "$vbv" 0 "$work/$name.one.mpv" 0 1)
    cmp -s "$ours" "$work/$name.one.mpv" || { echo "the stream differs between one and all cores" >&2; return 1; }
    fps_fast=$("$bin" "$raw" "$w" "$h" "$type" "$kbps" "$vbv" 1 "$work/$name.fast.mpv" 0 0)
    p_fast=$(psnr "$work/$name.fast.mpv" "$raw" "$size")
    for n in 1 2 4 8 0; do
      scaling+=" $([ "$n" = 0 ] && echo all || echo "$n"):$("$bin" "$raw" "$w" "$h" "$type" "$kbps" "$vbv" 0 "$work/$name.s.mpv" 0 "$n")"
    done
    printf '  cutweave full search, one core: %.1f fps (%.2f x libavcodec one thread); log search: %.1f fps, %s dB\n' \
      "$fps_one" "$(calc "$fps_one / $fps_lavc")" "$fps_fast" "$p_fast"
    printf '  full search fps by threads:%s\n' "$scaling"
  fi
  rm -f "$work/$name".*
  return 0
}

for kind in natural pattern mixed; do
  speed=0
  [ "$kind" = natural ] && speed=1
  run_case "$kind" 720x576 2 6000 112 mpeg2video 3 "$speed"
  run_case "$kind" 352x288 1 1150 20 mpeg1video 1 "$speed"
done
