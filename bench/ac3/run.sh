#!/usr/bin/env bash
# AC-3 decode speed: our core against libavcodec's ac3 decoder on one 5.1 stream (448 kbit/s,
# 48 kHz), both downmixing to stereo. usage: run.sh BUILD_DIR [--smoke]
set -euo pipefail
build=$1
smoke=${2:-}
bin="$build/bin/ac3_bench"
[ -x "$bin" ] || { echo "ac3_bench is not built in $build"; exit 1; }
if [ "$smoke" = "--smoke" ]; then secs=10; repeats=1; else secs=600; repeats=3; fi
stream="$build/bench-ac3-51-${secs}s.ac3"
if [ ! -s "$stream" ]; then
  ins=() graph=""
  for i in 0 1 2 3 4 5; do
    ins+=(-f lavfi -i "anoisesrc=c=pink:r=48000:d=$secs:a=0.2:seed=$((i + 1))")
    graph+="[$i]"
  done
  ffmpeg -nostdin -v error -y "${ins[@]}" -filter_complex "${graph}amerge=inputs=6,aformat=channel_layouts=5.1(side)" \
    -threads 1 -c:a ac3 -b:a 448k "$stream.tmp.ac3"
  mv "$stream.tmp.ac3" "$stream"
fi
"$bin" "$stream" "$repeats"
