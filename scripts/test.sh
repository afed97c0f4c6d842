#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. the AddressSanitizer + UBSan build, all tests;
#   2. the ThreadSanitizer build of the Qt-free threaded code, its tests;
#   3. the clang-14 libFuzzer build, each fuzzer for a bounded time;
#   4. a short smoke run of the benchmarks' Release build;
#   5. the Release build installed into a temporary prefix and run from there, its desktop entry,
#      metadata and Debian package checked (scripts/check-install.sh).
# Set CW_SKIP_INSTALL=1 to skip the package step, CW_STAGES="asan tsan fuzz bench install" to
# choose, CW_FUZZ_SECONDS to bound each fuzzer's run (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

[ "${CW_SKIP_INSTALL:-0}" = 1 ] || scripts/install-deps.sh

stages=${CW_STAGES:-"asan tsan fuzz bench install"}
jobs=$(nproc)
werror=OFF
[ -n "${CI:-}" ] && werror=ON

# Tests never touch the user's own settings.
export XDG_CONFIG_HOME
XDG_CONFIG_HOME=$(mktemp -d)
export CUTWEAVE_REGISTRY="$XDG_CONFIG_HOME/Tavolex/registry.dat"
export QT_QPA_PLATFORM=offscreen
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT

for stage in $stages; do
  case $stage in
    asan)
      echo "== AddressSanitizer + UBSan build and tests"
      cmake --preset asan -DCW_WERROR=$werror >/dev/null
      cmake --build --preset asan -j "$jobs"
      ctest --preset asan -j "$jobs" --label-exclude release
      ;;
    tsan)
      echo "== ThreadSanitizer build and tests"
      cmake --preset tsan -DCW_WERROR=$werror >/dev/null
      cmake --build --preset tsan -j "$jobs"
      ctest --preset tsan -j "$jobs"
      ;;
    fuzz)
      echo "== libFuzzer build and bounded runs"
      cmake --preset fuzz -DCW_WERROR=$werror >/dev/null
      cmake --build --preset fuzz -j "$jobs"
      scripts/fuzz.sh build/fuzz "${CW_FUZZ_SECONDS:-20}"
      ;;
    bench)
      echo "== Release build and benchmark smoke run"
      cmake --preset release -DCW_WERROR=$werror >/dev/null
      cmake --build --preset release -j "$jobs"
      if [ -x bench/run.sh ]; then bench/run.sh build/release --smoke; fi
      ;;
    install)
      echo "== Release build installed, started from its prefix, packaged"
      cmake --preset release -DCW_WERROR=$werror >/dev/null
      cmake --build --preset release -j "$jobs"
      scripts/check-install.sh build/release --package
      ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
echo "all stages passed: $stages"
