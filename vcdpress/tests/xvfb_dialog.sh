#!/usr/bin/env bash
# Under an X server of its own: the conversion dialog mid-conversion with its preview, saved as a
# screenshot, and the dialog ended by a real click on Exit (xdotool) once the conversion is over.
# usage: xvfb_dialog.sh HOST LIB SOURCE OUTDIR
set -euo pipefail
if [ "${1:-}" = "--inner" ]; then
  shift
  host=$1 lib=$2 src=$3 out=$4
  export QT_QPA_PLATFORM=xcb LANG=C
  "$host" "$lib" "$src" "$out/vcd.mpg" --own-app --no-exit --shot "$out/dialog.png" > "$out/host.log" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 2400); do
    if line=$(grep -m1 '^EXIT_AT ' "$out/host.log"); then
      read -r _ x y <<< "$line"
      xdotool mousemove "$x" "$y" click 1
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  wait "$pid"
  exit
fi
command -v xvfb-run >/dev/null && command -v xdotool >/dev/null || { echo "no xvfb-run or xdotool"; exit 77; }
host=$1 lib=$2 src=$3 out=$4
mkdir -p "$out"
rm -f "$out/dialog.png" "$out/vcd.mpg" "$out/host.log"
xvfb-run -a -s "-screen 0 1024x768x24" "$0" --inner "$host" "$lib" "$src" "$out"
cat "$out/host.log"
grep -q '^SHOT: 1' "$out/host.log"
grep -q '^RESULT: 1' "$out/host.log"
grep -q 'Converting finished.' "$out/host.log"
[ "$(stat -c %s "$out/dialog.png")" -gt 5000 ]
ffmpeg -v error -xerror -i "$out/vcd.mpg" -f null -
echo "xvfb dialog: ok"
