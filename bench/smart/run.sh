#!/usr/bin/env bash
# A smart cut of a large MPEG-2 program stream at two points inside groups, against a full
# re-encode of the same range and against `ffmpeg -ss -to -c copy` of it, in one run.
# usage: bench/smart/run.sh BUILD_DIR [--smoke]      CW_SMART_BENCH_BYTES sets the source size
# (1 GB by default, 20 MB for --smoke).  The full re-encode covers at most CW_SMART_BENCH_FULL
# frames of the range (default 1500; its time is scaled to the whole range).
set -euo pipefail
build=$(cd "$1" && pwd)
smoke=${2:-}
tool="$build/bin/cw_smart_cut_tool"
[ -x "$tool" ] || { echo "cw_smart_cut_tool is not built in $build"; exit 1; }
work=${CW_BENCH_DIR:-$(mktemp -d /tmp/cw-smart-bench.XXXXXX)}
mkdir -p "$work"
trap '[ -z "${CW_BENCH_DIR:-}" ] && rm -rf "$work"' EXIT
FF=(ffmpeg -nostdin -hide_banner -v error -y)
want=${CW_SMART_BENCH_BYTES:-1000000000}
full_limit=${CW_SMART_BENCH_FULL:-1500}
seed_seconds=20
if [ "$smoke" = --smoke ]; then want=${CW_SMART_BENCH_BYTES:-20000000}; seed_seconds=4; full_limit=200; fi

# A DVD-size seed, copied end to end by ffmpeg's concat demuxer until the wanted size is passed.
seed="$work/seed.mpg"
"${FF[@]}" -f lavfi -i "testsrc2=size=720x576:rate=25:duration=$seed_seconds" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seed_seconds" -threads 4 \
  -target pal-dvd -aspect 4:3 -b:v 8M -maxrate 9M -g 15 -bf 2 -c:a mp2 -b:a 192k "$seed"
seed_bytes=$(stat -c %s "$seed")
copies=$(( (want + seed_bytes - 1) / seed_bytes ))
list="$work/list.txt"; src="$work/src.mpg"
: > "$list"
for _ in $(seq "$copies"); do echo "file '$seed'" >> "$list"; done
"${FF[@]}" -f concat -safe 0 -i "$list" -c copy -f dvd "$src"
bytes=$(stat -c %s "$src")
frames=$(( copies * seed_seconds * 25 ))
# Two cut points inside groups of 15: a tenth and nine tenths into the file.
first=$(( frames / 10 / 15 * 15 + 7 )); end=$(( frames * 9 / 10 / 15 * 15 + 8 ))
sync

t_smart=$("$tool" smart "$src" "$work/smart.mpg" "$first" "$end" | awk '{print $4}')
# The full re-encode of a part of the range, scaled to the whole range.
full_end=$(( end - first > full_limit ? first + full_limit : end ))
t_full_part=$("$tool" full "$src" "$work/full.mpg" "$first" "$full_end" | awk '{print $4}')
t_full=$(awk -v t="$t_full_part" -v a="$first" -v b="$full_end" -v e="$end" 'BEGIN{print t * (e - a) / (b - a)}')
ss=$(awk -v f="$first" 'BEGIN{printf "%.3f", f/25}'); to=$(awk -v l="$end" 'BEGIN{printf "%.3f", l/25}')
t0=$(date +%s.%N)
"${FF[@]}" -ss "$ss" -to "$to" -i "$src" -c copy -f dvd "$work/ff.mpg"
t1=$(date +%s.%N)
t_ff=$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')
got=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$work/smart.mpg")
awk -v sb="$bytes" -v n="$(( end - first ))" -v g="$got" -v ts="$t_smart" -v tf="$t_full" -v tc="$t_ff" \
  'BEGIN{printf "source %6.0f MB  range %d frames (smart output %d)  smart %7.2f s  full re-encode %8.2f s  ffmpeg copy %6.2f s  smart/ffmpeg %5.2f  smart/full %6.3f\n", sb/1048576, n, g, ts, tf, tc, ts/tc, ts/tf}'
