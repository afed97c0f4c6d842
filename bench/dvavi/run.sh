#!/usr/bin/env bash
# A 60 s 720x576 DV-AVI (PAL, 48 kHz stereo) written by our output graph (DV Video Encoder, DV
# Mux for type 1, AVI Mux, File Writer) against ffmpeg encoding and muxing the same raw frames
# and sound with dvvideo and pcm_s16le into AVI, one thread each, in one run.
# usage: bench/dvavi/run.sh BUILD_DIR [--smoke]
set -euo pipefail
build=$(cd "$1" && pwd)
smoke=${2:-}
tool="$build/bin/cw_dvavi_bench"
[ -x "$tool" ] || { echo "cw_dvavi_bench is not built in $build"; exit 1; }
work=$(mktemp -d /tmp/cw-dvavi-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
frames=1500
[ "$smoke" = --smoke ] && frames=25
# 100 distinct pictures, cycled; the same bytes go to both writers.
stored=$(( frames < 100 ? frames : 100 ))
ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i "testsrc2=size=720x576:rate=25" -frames:v "$stored" \
  -pix_fmt bgr24 -f rawvideo "$work/pic.bgr"
ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=4" -ac 2 \
  -f s16le "$work/snd.s16"
# The peer reads the very same bytes: the stored pictures looped to the frame count.
secs() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'; }
rc=0
"$tool" "$work/pic.bgr" "$work/snd.s16" 1 "$work/probe.avi" 2 >/dev/null || rc=$?
[ "$rc" = 3 ] && { echo "no AVI Mux in this build: DV-AVI bench skipped"; exit 0; }
for type in 1 2; do
  ours=$("$tool" "$work/pic.bgr" "$work/snd.s16" "$frames" "$work/ours$type.avi" "$type")
  read -r _ _ _ ours_s <<<"$ours"
  got=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of default=nw=1:nk=1 "$work/ours$type.avi")
  [ "$got" = "$frames" ] || { echo "our type-$type file has $got frames, not $frames"; exit 1; }
  echo "ours type $type: $frames frames in ${ours_s} s"
done
peer_s=$(secs ffmpeg -nostdin -hide_banner -v error -y -threads 1 \
  -f rawvideo -pix_fmt bgr24 -s 720x576 -r 25 -stream_loop -1 -i "$work/pic.bgr" \
  -f s16le -ar 48000 -ac 2 -stream_loop -1 -i "$work/snd.s16" -frames:v "$frames" -t "$(awk -v f="$frames" 'BEGIN { print f / 25 }')" \
  -c:v dvvideo -pix_fmt yuv420p -threads 1 -c:a pcm_s16le -f avi "$work/peer.avi")
ours1=$("$tool" "$work/pic.bgr" "$work/snd.s16" "$frames" "$work/ours1.avi" 1 | awk '{ print $4 }')
ours2=$("$tool" "$work/pic.bgr" "$work/snd.s16" "$frames" "$work/ours2.avi" 2 | awk '{ print $4 }')
# Picture quality of both against the source pictures (the stored ones, first pass).
psnr() {
  ffmpeg -nostdin -hide_banner -v info -i "$1" -f rawvideo -pix_fmt bgr24 -s 720x576 -r 25 -i "$work/pic.bgr" \
    -lavfi "[0:v]format=bgr24[a];[a][1:v]psnr" -frames:v "$stored" -f null - 2>&1 | sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -1
}
echo "PSNR against the source: ours type 1 $(psnr "$work/ours1.avi") dB, type 2 $(psnr "$work/ours2.avi") dB, ffmpeg $(psnr "$work/peer.avi") dB"
awk -v f="$frames" -v o1="$ours1" -v o2="$ours2" -v p="$peer_s" 'BEGIN {
  printf "DV-AVI %d frames: ours type 1 %.1f frames/s, type 2 %.1f frames/s, ffmpeg -threads 1 %.1f frames/s; ratio (ours/ffmpeg) type 1 %.2f, type 2 %.2f\n",
    f, f / o1, f / o2, f / p, p / o1, p / o2 }'
