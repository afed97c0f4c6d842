#!/usr/bin/env bash
# The video encoder against libavcodec (mpeg2video / mpeg1video, one thread and all threads) and
# mjpegtools' mpeg2enc on the same raw clips at equal bit rate and GOP (N=12, M=3): frames per
# second and PSNR against the source, printed as ratios; our full search on all cores and on one,
# and its scaling over 1, 2, 4, 8 and all cores.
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

# A zooming fractal under a scrolling test pattern: texture and motion everywhere.
make_clip() {  # name size
  "${FF[@]}" -f lavfi -i "mandelbrot=s=$2:r=25:start_scale=2:end_scale=0.2" \
    -f lavfi -i "testsrc2=s=$2:r=25" \
    -filter_complex "[1]format=yuva420p,colorchannelmixer=aa=0.45[t];[0][t]overlay,format=yuv420p" \
    -frames:v "$frames" -f rawvideo "$work/$1.yuv"
}

psnr() {  # stream raw size
  "${FF[@]}" -v info -i "$1" -f rawvideo -pix_fmt yuv420p -s "$3" -i "$2" -lavfi "[0][1]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -1
}

calc() { awk "BEGIN { print $1 }"; }

secs() {  # command... : elapsed seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  calc "$t1 - $t0"
}

run_case() {  # name WxH type kbps vbv lavc-codec mpeg2enc-format
  local name=$1 size=$2 type=$3 kbps=$4 vbv=$5 codec=$6 fmt=$7
  local w=${size%x*} h=${size#*x}
  make_clip "$name" "$size"
  local raw="$work/$name.yuv"
  local ours="$work/$name.ours.mpv" lavc="$work/$name.lavc.mpv" m2e="$work/$name.m2e.mpv"
  local fps_ours fps_lavc fps_m2e="" t
  fps_ours=$("$bin" "$raw" "$w" "$h" "$type" "$kbps" "$vbv" 0 "$ours" 0 0)
  fps_one=$("$bin" "$raw" "$w" "$h" "$type" "$kbps" "$vbv" 0 "$work/$name.one.mpv" 0 1)
  cmp -s "$ours" "$work/$name.one.mpv" || { echo "the stream differs between one and all cores" >&2; return 1; }
  fps_fast=$("$bin" "$raw" "$w" "$h" "$type" "$kbps" "$vbv" 1 "$work/$name.fast.mpv" 0 0)
  local scaling="" n
  for n in 1 2 4 8 0; do
    scaling+=" $([ "$n" = 0 ] && echo all || echo "$n"):$("$bin" "$raw" "$w" "$h" "$type" "$kbps" "$vbv" 0 "$work/$name.s.mpv" 0 "$n")"
  done
  # libavcodec's elapsed time (-benchmark rtime), without the process start.
  lavc_run() {  # threads out
    "${FF[@]}" -v info -benchmark -f rawvideo -pix_fmt yuv420p -s "$size" -r 25 -i "$raw" -threads "$1" \
        -c:v "$codec" -b:v "${kbps}k" -minrate "${kbps}k" -maxrate "${kbps}k" -bufsize $((vbv * 16384)) \
        -g 12 -bf 2 -f "${codec%video}video" "$2" 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p'
  }
  t=$(lavc_run 1 "$lavc")
  fps_lavc=$(calc "$frames / $t")
  t=$(lavc_run 0 "$work/$name.lavcmt.mpv")
  fps_lavc_mt=$(calc "$frames / $t")
  if command -v mpeg2enc >/dev/null; then
    "${FF[@]}" -f rawvideo -pix_fmt yuv420p -s "$size" -r 25 -i "$raw" -f yuv4mpegpipe "$work/$name.y4m"
    t=$(secs bash -c "mpeg2enc -v 0 -a 2 -f $fmt -b $kbps -V $((vbv * 2)) -g 12 -G 12 -R 2 -o '$m2e' < '$work/$name.y4m'")
    fps_m2e=$(calc "$frames / $t")
  fi
  local p_ours p_fast p_lavc p_m2e=""
  p_ours=$(psnr "$ours" "$raw" "$size")
  p_fast=$(psnr "$work/$name.fast.mpv" "$raw" "$size")
  p_lavc=$(psnr "$lavc" "$raw" "$size")
  [ -n "$fps_m2e" ] && p_m2e=$(psnr "$m2e" "$raw" "$size")
  local kb_ours kb_lavc
  kb_ours=$(( $(stat -c %s "$ours") * 8 * 25 / frames / 1000 ))
  kb_lavc=$(( $(stat -c %s "$lavc") * 8 * 25 / frames / 1000 ))
  printf '%s %s, %d frames, %s kbit/s (ours %s, libavcodec %s kbit/s measured)\n' "$name" "$size" "$frames" "$kbps" "$kb_ours" "$kb_lavc"
  printf '  %-26s %9s %9s\n' encoder fps "PSNR dB"
  printf '  %-26s %9.1f %9s\n' "cutweave (full, all cores)" "$fps_ours" "$p_ours"
  printf '  %-26s %9.1f %9s\n' "cutweave (full, one core)" "$fps_one" "$p_ours"
  printf '  %-26s %9.1f %9s\n' "cutweave (log search)" "$fps_fast" "$p_fast"
  printf '  %-26s %9.1f %9s\n' "libavcodec $codec" "$fps_lavc" "$p_lavc"
  printf '  %-26s %9.1f\n' "libavcodec, all threads" "$fps_lavc_mt"
  [ -n "$fps_m2e" ] && printf '  %-26s %9.1f %9s\n' "mpeg2enc -f $fmt" "$fps_m2e" "$p_m2e"
  printf '  ratios: fps ours (all cores)/libavcodec one thread %.2f, /libavcodec all threads %.2f, ours one core/libavcodec one thread %.2f (log search %.2f), PSNR ours-libavcodec %+.2f dB\n' \
    "$(calc "$fps_ours / $fps_lavc")" "$(calc "$fps_ours / $fps_lavc_mt")" "$(calc "$fps_one / $fps_lavc")" \
    "$(calc "$fps_fast / $fps_lavc")" "$(calc "$p_ours - $p_lavc")"
  printf '  full search fps by threads:%s\n' "$scaling"
  [ -n "$fps_m2e" ] && printf '          fps ours/mpeg2enc %.2f, PSNR ours-mpeg2enc %+.2f dB\n' \
    "$(calc "$fps_ours / $fps_m2e")" "$(calc "$p_ours - $p_m2e")"
  return 0
}

run_case pal 720x576 2 6000 112 mpeg2video 3
run_case cif 352x288 1 1150 20 mpeg1video 1
