#!/usr/bin/env bash
# Stream-copy split through the facade against `dd` and `cp` of the same bytes and
# `ffmpeg -ss -to -c copy` of the same range, over generated program streams of 1 GB (a part of
# 200 MB) and of more than 4 GiB (a part of 900 MB). Every tool runs three times on the warm
# source; the best time of each counts. Peak memory is the split tool's own.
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
runs=3
[ "$smoke" = --smoke ] && runs=1

# A seed of 20 s (2 s for --smoke) at DVD size and rate, copied end to end by ffmpeg's concat
# demuxer (which keeps the clock running) until the wanted size is passed.
seed_seconds=20
[ "$smoke" = --smoke ] && seed_seconds=2
seed="$work/seed.mpg"
[ -s "$seed" ] || "${FF[@]}" -f lavfi -i "testsrc2=size=720x576:rate=25:duration=$seed_seconds" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seed_seconds" -threads 4 \
  -c:v mpeg2video -b:v 15M -maxrate 15M -minrate 15M -bufsize 1835k -g 12 -bf 2 \
  -c:a mp2 -b:a 192k -f vob "$seed"
seed_bytes=$(stat -c %s "$seed")

now() { date +%s.%N; }
best() {  # best of the times given
  printf '%s\n' "$@" | sort -g | head -1
}

run_size() {  # label bytes
  local label=$1 want=$2
  local copies=$(( (want + seed_bytes - 1) / seed_bytes ))
  local list="$work/list-$label.txt" src="$work/src-$label.mpg"
  if [ ! -s "$src" ]; then
    : > "$list"
    for _ in $(seq "$copies"); do echo "file '$seed'" >> "$list"; done
    "${FF[@]}" -f concat -safe 0 -i "$list" -c copy -f vob "$src"
  fi
  local bytes frames first last
  bytes=$(stat -c %s "$src")
  frames=$(( copies * seed_seconds * 25 ))
  first=$(( frames * 2 / 5 )); last=$(( frames * 3 / 5 ))
  cat "$src" > /dev/null  # warm
  local out="$work/part-$label.mpg"
  local ts=() tj=() peak=0 line t p
  for _ in $(seq "$runs"); do
    rm -rf "$out" "$out.tmp"
    line=$("$tool" "$src" "$out" "$first" "$last")
    t=$(echo "$line" | awk '{print $4}'); p=$(echo "$line" | awk '{print $6}')
    ts+=("$t"); tj+=("$(echo "$line" | awk '{print $8}')"); [ "$p" -gt "$peak" ] && peak=$p
  done
  local t_split t_job; t_split=$(best "${ts[@]}"); t_job=$(best "${tj[@]}")
  local out_bytes; out_bytes=$(stat -c %s "$out")
  # dd and cp of the same bytes: as many as the part holds, from where the range begins.
  local skip=$(( bytes * 2 / 5 ))
  local t0 tds=() tdfs=() tcs=() tfs=()
  head -c "$out_bytes" "$src" > "$work/slice.bin"
  for _ in $(seq "$runs"); do
    rm -f "$work/dd.bin" "$work/cp.bin"
    t0=$(now); dd if="$src" of="$work/dd.bin" bs=1M iflag=skip_bytes,count_bytes skip="$skip" count="$out_bytes" status=none
    tds+=("$(awk -v a="$t0" -v b="$(now)" 'BEGIN{print b-a}')")
    rm -f "$work/dd.bin"
    t0=$(now); dd if="$src" of="$work/dd.bin" bs=1M iflag=skip_bytes,count_bytes skip="$skip" count="$out_bytes" conv=fsync status=none
    tdfs+=("$(awk -v a="$t0" -v b="$(now)" 'BEGIN{print b-a}')")
    t0=$(now); cp "$work/slice.bin" "$work/cp.bin"
    tcs+=("$(awk -v a="$t0" -v b="$(now)" 'BEGIN{print b-a}')")
  done
  local ss to
  ss=$(awk -v f="$first" 'BEGIN{printf "%.3f", f/25}'); to=$(awk -v l="$last" 'BEGIN{printf "%.3f", (l+1)/25}')
  for _ in $(seq "$runs"); do
    t0=$(now)
    "${FF[@]}" -ss "$ss" -to "$to" -i "$src" -c copy -f vob "$work/ff-$label.mpg"
    tfs+=("$(awk -v a="$t0" -v b="$(now)" 'BEGIN{print b-a}')")
  done
  local t_dd t_ddf t_cp t_ff
  t_dd=$(best "${tds[@]}"); t_ddf=$(best "${tdfs[@]}"); t_cp=$(best "${tcs[@]}"); t_ff=$(best "${tfs[@]}")
  # "split" is all of the tool's run, with opening and probing the source; "job" the run of the
  # job list alone (cut, multiplex, durable output); dd+fsync writes its copy to the disk too, as
  # the multiplexer does before the output takes the user's file name.
  awk -v l="$label" -v sb="$bytes" -v ob="$out_bytes" -v ts="$t_split" -v tj="$t_job" -v td="$t_dd" -v tdf="$t_ddf" -v tc="$t_cp" -v tf="$t_ff" -v pk="$peak" \
    'BEGIN{printf "%-6s source %5.0f MB part %4.0f MB | split %5.2f s job %5.2f s | dd %5.2f s dd+fsync %5.2f s cp %5.2f s ffmpeg %5.2f s | split/dd %5.2f split/dd+fsync %5.2f split/ffmpeg %5.2f job/dd %5.2f job/ffmpeg %5.2f | peak %5.1f MB\n", l, sb/1048576, ob/1048576, ts, tj, td, tdf, tc, tf, ts/td, ts/tdf, ts/tf, tj/td, tj/tf, pk/1024}'
  rm -rf "$out" "$out.tmp" "$work/slice.bin" "$work/dd.bin" "$work/cp.bin" "$work/ff-$label.mpg"
  [ -z "${CW_BENCH_DIR:-}" ] && rm -f "$src" "$list"
  return 0
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
if [ "$smoke" = --smoke ]; then
  run_size small 8000000
  run_size larger 30000000
else
  run_size 1GB 1000000000
  run_size 4.5GiB 4831838208
fi
