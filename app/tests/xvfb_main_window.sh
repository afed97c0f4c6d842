#!/bin/bash
# Starts the program under a virtual X server, checks the skinned main window's look and shape,
# closes it like a window manager would, and checks that the program ends cleanly after
# stopping the engine.   xvfb_main_window.sh BIN_DIR OUT_DIR
set -u
bin=$1
out=$2
mkdir -p "$out"
if ! command -v xvfb-run >/dev/null; then echo "xvfb-run missing: skipped"; exit 77; fi
if [ "${3:-}" = "--inner" ]; then
  export CUTWEAVE_TRACE="$out/trace.txt"
  export XDG_CONFIG_HOME="$out/config"
  rm -f "$CUTWEAVE_TRACE"
  unset QT_QPA_PLATFORM
  "$bin/cutweave" >"$out/cutweave.log" 2>&1 &
  pid=$!
  "$bin/xwindowcheck" grab "KV Cutweave" "$out/main_window.png"
  look=$?
  sleep 0.6  # the file lists are restored 500 ms after start; closing waits for that
  "$bin/xwindowcheck" close "KV Cutweave"
  for i in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then echo "FAIL the program did not end after the close request"; kill $pid; exit 1; fi
  wait $pid
  rc=$?
  echo "exit code $rc"
  cat "$CUTWEAVE_TRACE"
  [ $look -eq 0 ] || exit 1
  [ $rc -eq 0 ] || exit 1
  [ "$(cat "$CUTWEAVE_TRACE")" = "$(printf 'EngineInit\nEngineExit')" ] || { echo "FAIL engine calls"; exit 1; }
  exit 0
fi
exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$bin" "$out" --inner
