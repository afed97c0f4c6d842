#!/usr/bin/env bash
# Frames per second the player presents for a 720x576 MPEG-2 program stream with the clock off,
# against ffmpeg decoding the same file to raw pictures with one thread, in one run.
# usage: bench/player/run.sh BUILD_DIR [--smoke]
set -euo pipefail
build=$(cd "$1" && pwd)
smoke=${2:-}
tool="$build/bin/cw_player_bench"
[ -x "$tool" ] || { echo "cw_player_bench is not built in $build"; exit 1; }
work=$(mktemp -d /tmp/cw-player-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
seconds=20
[ "$smoke" = --smoke ] && seconds=2
src="$work/pal.mpg"
ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i "testsrc2=size=720x576:rate=25:duration=$seconds" -threads 4 \
  -c:v mpeg2video -b:v 8M -g 12 -bf 2 -f vob "$src"
ours=$(QT_QPA_PLATFORM=offscreen "$tool" "$src")
echo "player: $ours"
read -r _ frames _ secs _ presented _ painted _ dropped <<<"$ours"
start=$(date +%s.%N)
ffmpeg -nostdin -hide_banner -v error -threads 1 -i "$src" -f rawvideo -pix_fmt bgr24 -y /dev/null
end=$(date +%s.%N)
peer_frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of default=nw=1:nk=1 "$src")
awk -v f="$presented" -v s="$secs" -v pf="$peer_frames" -v a="$start" -v b="$end" 'BEGIN {
  ours = f / s; peer = pf / (b - a);
  printf "player %.1f frames/s presented, ffmpeg -threads 1 to rawvideo %.1f frames/s, ratio %.2f\n", ours, peer, ours / peer }'
