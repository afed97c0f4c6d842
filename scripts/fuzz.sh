#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a bounded time over a copy of its seed corpus, several at
# once.  usage: fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=${2:-20}
list="$build/fuzzers.txt"
[ -f "$list" ] || { echo "no fuzzers listed in $list"; exit 0; }
parallel=$(( $(nproc) / 2 ))
[ "$parallel" -ge 1 ] || parallel=1
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

run_one() {
  local name=$1 corpus=$2 work
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  if "$build/bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=0 -artifact_prefix="$build/$name-" "$work" >"$build/$name.log" 2>&1; then
    echo ok > "$results/$name"
  else
    echo failed > "$results/$name"
  fi
  rm -rf "$work"
}

running=0
while IFS='|' read -r name corpus; do
  [ -n "$name" ] || continue
  echo "fuzzing $name for ${seconds}s"
  run_one "$name" "$corpus" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then wait -n || true; running=$((running - 1)); fi
done < "$list"
wait

passed=0 failed=0
for r in "$results"/*; do
  [ -e "$r" ] || continue
  name=$(basename "$r")
  if [ "$(cat "$r")" = ok ]; then passed=$((passed + 1)); else
    failed=$((failed + 1)); echo "fuzzer $name failed:"; tail -40 "$build/$name.log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
