#!/usr/bin/env bash
# Stream-copy split through the facade against `cp` of the same bytes and `ffmpeg -ss -to -c copy`
# of the same range, over generated program streams of 1 GB and of more than 4 GiB.
# usage: bench/split/run.sh BUILD_DIR [--smoke]
set -euo pipefail
build=$(cd "$1" && pwd)
smoke=${2:-}
tool="$build/bin/cw_split_tool"
[ -x "$tool" ] || { echo "cw_split_tool is not built in $build"; exit 1; }
work=${CW_BENCH_DIR:-$(mktemp -d /tmp/cw-split-bench.XXXXXX)}
mkdir -p "$work"
trap '[ -z "${CW_BENCH_DIR:-}" ] && rm -rf "$work"' EXIT
FF=(ffmpeg -nostdin -hide_banner -v error -y)

# A seed of 20 s (2 s for --smoke) at DVD size and rate, copied end to end by ffmpeg's concat
# demuxer (which keeps the clock running) until the wanted size is passed.
seed_seconds=20
[ "$smoke" = --smoke ] && seed_seconds=2
seed="$work/seed.mpg"
"${FF[@]}" -f lavfi -i "testsrc2=size=720x576:rate=25:duration=$seed_seconds" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seed_seconds" -threads 4 \
  -c:v mpeg2video -b:v 15M -maxrate 15M -minrate 15M -bufsize 1835k -g 12 -bf 2 \
  -c:a mp2 -b:a 192k -f vob "$seed"
seed_bytes=$(stat -c %s "$seed")

run_size() {  # label bytes
  local label=$1 want=$2
  local copies=$(( (want + seed_bytes - 1) / seed_bytes ))
  local list="$work/list.txt" src="$work/src-$label.mpg"
  : > "$list"
  for _ in $(seq "$copies"); do echo "file '$seed'" >> "$list"; done
  "${FF[@]}" -f concat -safe 0 -i "$list" -c copy -f vob "$src"
  local bytes frames first last
  bytes=$(stat -c %s "$src")
  frames=$(( copies * seed_seconds * 25 ))
  first=$(( frames * 2 / 5 )); last=$(( frames * 3 / 5 ))
  sync
  local out="$work/part-$label.mpg"
  local line
  line=$("$tool" "$src" "$out" "$first" "$last")
  local t_split peak
  t_split=$(echo "$line" | awk '{print $4}'); peak=$(echo "$line" | awk '{print $6}')
  local out_bytes; out_bytes=$(stat -c %s "$out")
  # cp of the same bytes: the part of the source the split writes out.
  local t0 t1
  head -c "$out_bytes" "$src" > "$work/slice.bin"
  t0=$(date +%s.%N); cp "$work/slice.bin" "$work/slice-copy.bin"; sync "$work/slice-copy.bin"; t1=$(date +%s.%N)
  local t_cp; t_cp=$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')
  local ss to
  ss=$(awk -v f="$first" 'BEGIN{printf "%.3f", f/25}'); to=$(awk -v l="$last" 'BEGIN{printf "%.3f", (l+1)/25}')
  t0=$(date +%s.%N)
  "${FF[@]}" -ss "$ss" -to "$to" -i "$src" -c copy -f vob "$work/ff-$label.mpg"
  t1=$(date +%s.%N)
  local t_ff; t_ff=$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')
  awk -v l="$label" -v sb="$bytes" -v ob="$out_bytes" -v ts="$t_split" -v tc="$t_cp" -v tf="$t_ff" -v pk="$peak" \
    'BEGIN{printf "%-6s source %6.0f MB  part %6.0f MB  split %7.2f s  cp %6.2f s  ffmpeg %6.2f s  split/cp %5.2f  split/ffmpeg %5.2f  peak %6.1f MB\n", l, sb/1048576, ob/1048576, ts, tc, tf, ts/tc, ts/tf, pk/1024}'
  rm -f "$src" "$out" "$work/slice.bin" "$work/slice-copy.bin" "$work/ff-$label.mpg"
}

if [ "$smoke" = --smoke ]; then
  run_size small 8000000
  run_size larger 30000000
else
  run_size 1GB 1000000000
  run_size 4.5GiB 4831838208
fi
