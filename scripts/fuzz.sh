#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a bounded time over a copy of its seed corpus.
# usage: fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=${2:-20}
list="$build/fuzzers.txt"
[ -f "$list" ] || { echo "no fuzzers listed in $list"; exit 0; }
count=0 failed=0
while IFS='|' read -r name corpus; do
  [ -n "$name" ] || continue
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s"
  if ! "$build/bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=0 -artifact_prefix="$build/" "$work" >"$build/$name.log" 2>&1; then
    echo "fuzzer $name failed:"; tail -40 "$build/$name.log"; failed=$((failed + 1))
  fi
  rm -rf "$work"
  count=$((count + 1))
done < "$list"
echo "fuzz: $((count - failed)) passed, $failed failed"
[ $failed -eq 0 ]
