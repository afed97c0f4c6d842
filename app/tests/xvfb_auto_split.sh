#!/bin/bash
# A person's first job under a virtual X server, by real X input (xdotool): start the program,
# move the window by its background and size it by its corner, add an MPEG file through the Add button's file dialog, select it, auto-split it with Ctrl+S and
# the Split Option dialog's defaults (1 minute), wait for the parts, take a screenshot of the
# window with both lists and the log filled, and close the window.
#   xvfb_auto_split.sh BIN_DIR OUT_DIR MEDIA_FILE
set -u
bin=$1
out=$2
media=$3
if ! command -v xvfb-run >/dev/null || ! command -v xdotool >/dev/null; then echo "xvfb-run or xdotool missing: skipped"; exit 77; fi
if [ ! -s "$media" ]; then echo "fixture $media missing: skipped"; exit 77; fi
if [ "${4:-}" = "--inner" ]; then
  rm -rf "$out/home" "$out/config" "$out/cache"
  export HOME="$out/home" XDG_CONFIG_HOME="$out/config" XDG_CACHE_HOME="$out/cache"
  mkdir -p "$HOME"
  unset QT_QPA_PLATFORM
  parts="$HOME/Videos/Cutweave"
  "$bin/cutweave" >"$out/cutweave.log" 2>&1 &
  pid=$!
  fail() { echo "FAIL $*"; kill $pid 2>/dev/null; cat "$out/cutweave.log"; exit 1; }
  win=$(xdotool search --sync --onlyvisible --name '^KV Cutweave$' | head -1)
  [ -n "$win" ] || fail "no main window"
  sleep 1
  # Dragging the background moves the frameless window; dragging its corner makes it larger.
  eval "$(xdotool getwindowgeometry --shell "$win")"
  x0=$X y0=$Y w0=$WIDTH h0=$HEIGHT
  xdotool mousemove --window "$win" 450 20 mousedown 1 mousemove_relative --sync 40 30 mouseup 1
  sleep 0.5
  eval "$(xdotool getwindowgeometry --shell "$win")"
  [ $((X - x0)) -ge 38 ] && [ $((X - x0)) -le 42 ] && [ $((Y - y0)) -ge 28 ] && [ $((Y - y0)) -le 32 ] ||
    fail "the window did not follow the drag: $x0,$y0 -> $X,$Y"
  xdotool mousemove --window "$win" $((WIDTH - 5)) $((HEIGHT - 5)) mousedown 1 mousemove_relative --sync 40 20 mouseup 1
  sleep 0.5
  eval "$(xdotool getwindowgeometry --shell "$win")"
  [ $((WIDTH - w0)) -ge 38 ] && [ $((HEIGHT - h0)) -ge 18 ] || fail "the corner did not size the window: ${w0}x$h0 -> ${WIDTH}x$HEIGHT"
  echo "moved by $((X - x0)),$((Y - y0)); sized ${w0}x$h0 -> ${WIDTH}x$HEIGHT"
  # Back to the skin's own size, which the screenshot's checks expect.
  xdotool mousemove --window "$win" $((WIDTH - 5)) $((HEIGHT - 5)) mousedown 1 mousemove_relative --sync -- -40 -20 mouseup 1
  sleep 0.5
  # The Add button (20, 46, 72 x 25 in the shipped skin) opens the file dialog.
  xdotool mousemove --window "$win" 56 58 click 1
  dlg=$(xdotool search --sync --onlyvisible --name '^Add media file to list$' | head -1)
  [ -n "$dlg" ] || fail "no file dialog"
  xdotool windowfocus --sync "$dlg"
  sleep 0.5
  xdotool type --delay 15 "$media"
  xdotool key Return
  # The file's icon: the first place of the input list (10, 84).
  for i in $(seq 1 100); do xdotool search --onlyvisible --name '^Add media file to list$' >/dev/null || break; sleep 0.1; done
  sleep 2
  xdotool mousemove --window "$win" 50 115 click 1
  sleep 0.3
  xdotool key ctrl+s
  opt=$(xdotool search --sync --onlyvisible --name '^Split Option$' | head -1)
  [ -n "$opt" ] || fail "no Split Option dialog"
  xdotool windowfocus --sync "$opt"
  sleep 0.3
  xdotool key Return
  name=$(basename "$media" .mpg)
  for i in $(seq 1 600); do
    [ -s "$parts/${name}_Split_Time 1.mpg" ] && ! ls -A "$parts" | grep -q '^\.' && break
    sleep 0.1
  done
  [ -s "$parts/${name}_Split_Time 0.mpg" ] && [ -s "$parts/${name}_Split_Time 1.mpg" ] || fail "the parts were not written: $(ls -A "$parts" 2>&1)"
  sleep 1  # the end-of-job report and the log line
  "$bin/xwindowcheck" grab "KV Cutweave" "$out/auto_split.png" || fail "the window does not look as the skin draws it"
  echo "screenshot: $out/auto_split.png"
  for p in "$parts"/*.mpg; do
    errors=$(ffmpeg -nostdin -v error -xerror -i "$p" -f null - 2>&1)
    [ -z "$errors" ] || fail "$p does not decode: $errors"
  done
  "$bin/xwindowcheck" close "KV Cutweave"
  for i in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then fail "the program did not end after the close request"; fi
  wait $pid
  rc=$?
  [ $rc -eq 0 ] || fail "exit code $rc"
  grep -q "path0=$media" "$XDG_CONFIG_HOME/Tavolex/KV Cutweave.conf" || fail "the input list was not saved"
  echo "parts: $(ls "$parts" | tr '\n' ' ')"
  exit 0
fi
exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$bin" "$out" "$media" --inner
