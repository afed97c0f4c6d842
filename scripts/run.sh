#!/usr/bin/env bash
# Installs what is missing, builds the program (Debug) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
bin=build/default/bin
# The program registers the AC-3 decoder filter beside it by itself when it starts.
if [ -x "$bin/cutweave" ]; then
  exec "$bin/cutweave" "$@"
fi
echo "Built the libraries and tests; the program itself (cutweave) is not there yet."
