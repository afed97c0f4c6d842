#!/bin/bash
# The program under a virtual X server plays a file: started with the file on its command line,
# the file's icon in the input list is double-clicked with real X input events, and a screenshot
# during playback must show the picture in the player area; a right click on the picture opens
# the player's menu, whose Close takes the picture away.
#   xvfb_player.sh BIN_DIR OUT_DIR MEDIA_FILE
set -u
bin=$1
out=$2
media=$3
mkdir -p "$out"
if ! command -v xvfb-run >/dev/null || ! command -v xdotool >/dev/null; then echo "xvfb-run or xdotool missing: skipped"; exit 77; fi
[ -s "$media" ] || { echo "no media file $media: skipped"; exit 77; }
if [ "${4:-}" = "--inner" ]; then
  export XDG_CONFIG_HOME="$out/config"
  rm -rf "$XDG_CONFIG_HOME"
  unset QT_QPA_PLATFORM
  # No sound server here: the pictures play on the system clock.
  export PULSE_SERVER="$out/no-server"
  "$bin/cutweave" "$media" >"$out/cutweave.log" 2>&1 &
  pid=$!
  place=$("$bin/xwindowcheck" grab "KV Cutweave" "$out/before.png" | grep 'window at')
  read -r x y <<<"$(echo "$place" | sed -E 's/window at ([0-9]+) ([0-9]+),.*/\1 \2/')"
  # The first icon of the input list, then a double click as a person makes it.
  xdotool mousemove $((x + 45)) $((y + 115))
  sleep 0.3
  xdotool click --repeat 2 --delay 120 1
  sleep 2.5
  "$bin/xwindowcheck" grab "KV Cutweave" "$out/playing.png" >/dev/null
  echo "screenshot during playback: $out/playing.png"
  # The player area of the skin: right of the input list, above the slider.
  "$bin/xwindowcheck" colourful "$out/playing.png" $((x + 240)) $((y + 90)) 330 260
  seen=$?
  # A right click on the picture opens the player's menu; its first entry, Close, closes the file.
  xdotool mousemove $((x + 405)) $((y + 220))
  sleep 0.3
  xdotool click 3
  sleep 0.5
  "$bin/xwindowcheck" grab "KV Cutweave" "$out/menu.png" >/dev/null
  echo "screenshot of the player's menu: $out/menu.png"
  xdotool key Down Return
  sleep 0.5
  "$bin/xwindowcheck" grab "KV Cutweave" "$out/closed.png" >/dev/null
  echo "screenshot after Close: $out/closed.png"
  "$bin/xwindowcheck" colourful "$out/closed.png" $((x + 240)) $((y + 90)) 330 260
  closed=$?
  "$bin/xwindowcheck" close "KV Cutweave"
  for i in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then echo "FAIL the program did not end"; kill $pid; exit 1; fi
  wait $pid
  rc=$?
  [ $seen -eq 0 ] || { echo "FAIL no picture in the player area"; exit 1; }
  [ $closed -eq 1 ] || { echo "FAIL the player's menu did not close the file"; exit 1; }
  [ $rc -eq 0 ] || { echo "FAIL exit code $rc"; exit 1; }
  exit 0
fi
exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$bin" "$out" "$media" --inner
