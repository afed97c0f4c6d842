#!/usr/bin/env bash
# Runs every benchmark folder's run.sh against a Release build.
# usage: bench/run.sh BUILD_DIR [--smoke]   (--smoke: a short run that only shows it works)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shift
shopt -s nullglob
for b in "$here"/*/run.sh; do
  echo "== bench $(basename "$(dirname "$b")")"
  bash "$b" "$build" "$@"
done
