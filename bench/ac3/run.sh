#!/usr/bin/env bash
# AC-3 decode speed: our core against libavcodec's ac3 (float) and ac3_fixed decoders on a 5.1
# stream at 448 kbit/s and a stereo stream at 192 kbit/s (48 kHz, pink noise), all downmixing to
# 16-bit stereo, best of 3. usage: run.sh BUILD_DIR [--smoke]
set -euo pipefail
build=$1
smoke=${2:-}
bin="$build/bin/ac3_bench"
[ -x "$bin" ] || { echo "ac3_bench is not built in $build"; exit 1; }
if [ "$smoke" = "--smoke" ]; then secs=10; repeats=1; else secs=600; repeats=3; fi

make_stream() {  # OUT CHANNELS LAYOUT RATE
  local out=$1 n=$2 layout=$3 rate=$4 ins=() graph="" i
  [ -s "$out" ] && return
  for ((i = 0; i < n; i++)); do
    ins+=(-f lavfi -i "anoisesrc=c=pink:r=48000:d=$secs:a=0.2:seed=$((i + 1))")
    graph+="[$i]"
  done
  ffmpeg -nostdin -v error -y "${ins[@]}" -filter_complex "${graph}amerge=inputs=$n,aformat=channel_layouts=$layout" \
    -threads 1 -c:a ac3 -b:a "$rate" "$out.tmp.ac3"
  mv "$out.tmp.ac3" "$out"
}

s51="$build/bench-ac3-51-${secs}s.ac3"
s20="$build/bench-ac3-20-${secs}s.ac3"
make_stream "$s51" 6 "5.1(side)" 448k
make_stream "$s20" 2 stereo 192k
echo "== 5.1, 448 kbit/s"
"$bin" "$s51" "$repeats"
echo "== stereo, 192 kbit/s"
"$bin" "$s20" "$repeats"
