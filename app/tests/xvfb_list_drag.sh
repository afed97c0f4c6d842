#!/bin/bash
# The lists and the filter modes under a virtual X server, by real X input (xdotool): two files
# given on the command line fill the input list; one is dragged onto the clip list, the other
# copied and pasted there (Ctrl+C, Ctrl+V), a clip copied and pasted within the clip list; Cut in
# the cut mode takes no clips; a file dragged out of the window onto a second X client that
# accepts file URLs as a move leaves the input list; then the EFFECT mode with the Colour
# plug-in's page, and an effect clip dragged in, in screenshots.  What the window did is read
# from its trace file (CUTWEAVE_TRACE) and from the screenshots.
#   xvfb_list_drag.sh BIN_DIR OUT_DIR MEDIA_FILE
set -u
bin=$1
out=$2
media=$3
if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then echo "Xvfb or xdotool missing: skipped"; exit 77; fi
if [ ! -s "$media" ]; then echo "fixture $media missing: skipped"; exit 77; fi
[ -x "$bin/droptargetcheck" ] || { echo "droptargetcheck missing: skipped"; exit 77; }
rm -rf "$out"
mkdir -p "$out/home" "$out/config" "$out/cache"
export HOME="$out/home" XDG_CONFIG_HOME="$out/config" XDG_CACHE_HOME="$out/cache"
export CUTWEAVE_REGISTRY="$out/config/Tavolex/registry.dat" CUTWEAVE_TRACE="$out/trace.txt"
unset QT_QPA_PLATFORM
cp "$media" "$out/a.mpg"
cp "$media" "$out/b.mpg"
cp "$media" "$out/c.mpg"
# A display of our own: the server picks a free number and tells it.
exec 5> >(cat >"$out/display")
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xvfb=$!
for i in $(seq 1 100); do [ -s "$out/display" ] && break; sleep 0.1; done
[ -s "$out/display" ] || { echo "Xvfb did not start"; kill $xvfb 2>/dev/null; exit 77; }
export DISPLAY=":$(head -1 "$out/display")"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; kill $xvfb 2>/dev/null; }
trap cleanup EXIT
fail() { echo "FAIL $*"; echo "--- trace"; cat "$CUTWEAVE_TRACE" 2>/dev/null; echo "--- log"; cat "$out/cutweave.log"; exit 1; }
shot() { "$bin/xwindowcheck" grab "KV Cutweave" "$out/$1.png" >/dev/null 2>&1; echo "screenshot: $out/$1.png"; }
# The last "lists I C O" line of the trace: the items of the input, clip and output lists.
lists() { grep '^lists ' "$CUTWEAVE_TRACE" 2>/dev/null | tail -1 | cut -d' ' -f2-; }
expect_lists() {
  for i in $(seq 1 50); do [ "$(lists)" = "$1" ] && return 0; sleep 0.1; done
  fail "$2: lists are '$(lists)', expected '$1'"
}

"$bin/cutweave" "$out/a.mpg" "$out/b.mpg" "$out/c.mpg" >"$out/cutweave.log" 2>&1 &
pids+=($!)
win=$(xdotool search --sync --onlyvisible --name '^KV Cutweave$' | head -1)
[ -n "$win" ] || fail "no main window"
sleep 3  # the lists come back after half a second, the two files after them
xdotool windowfocus --sync "$win" 2>/dev/null
# Places in the shipped skin (window coordinates): the input list's first three icons, the clip
# list, the mode buttons.
A="37 105" B="91 105" C="145 105" CLIPS="500 560" FIRSTCLIP="58 520" EFFECT="260 441"
# The first input icon pressed and dragged down onto the clip list in small steps.
drag_first_to_clips() {
  xdotool mousemove --window "$win" $A click 1
  sleep 0.3
  xdotool mousemove --window "$win" $A mousedown 1
  for i in $(seq 1 10); do xdotool mousemove --window "$win" $((37 + i * 25)) $((105 + i * 40)); sleep 0.05; done
  sleep 0.3
  xdotool mouseup 1
}

# 1. a.mpg dragged onto the clip list.
drag_first_to_clips
expect_lists "3 1 0" "drag from the input list to the clip list"
grep -q "^transfer 1006 -> 1000 objects 1$" "$CUTWEAVE_TRACE" || fail "the drop was not a transfer to the clip list"

# 2. b.mpg copied and pasted into the clip list, once.
xdotool mousemove --window "$win" $B click 1
sleep 0.3
xdotool key ctrl+c
sleep 0.3
xdotool mousemove --window "$win" $CLIPS click 1
sleep 0.3
xdotool key ctrl+v
expect_lists "3 3 0" "copy and paste into the clip list"
# 3. The first clip copied and pasted within the clip list: a clip named "copy" at the end.
#    (The clip list counts the transition slot between each two clips.)
xdotool mousemove --window "$win" $FIRSTCLIP click 1
sleep 0.3
xdotool key ctrl+c ctrl+v
expect_lists "3 5 0" "copy and paste within the clip list"
# 4. Cut takes no clips in the cut mode: the paste after it does nothing.
xdotool key ctrl+x ctrl+v
sleep 1
[ "$(grep -c '^transfer' "$CUTWEAVE_TRACE")" -eq 3 ] || fail "a cut of clips was pasted"
shot lists_filled

# 5. c.mpg (not on the timeline) dragged out onto another program, which takes it as a move.
"$bin/droptargetcheck" "$out/dropped.txt" 1060 200 >"$out/droptarget.log" 2>&1 &
pids+=($!)
xdotool search --sync --onlyvisible --name '^Drop Target$' >/dev/null || fail "no drop target window"
eval "$(xdotool getwindowgeometry --shell "$win")"
wx=$X wy=$Y
xdotool mousemove --window "$win" $C click 1
sleep 0.3
xdotool mousemove --window "$win" $C mousedown 1
for i in $(seq 1 20); do xdotool mousemove $((wx + 145 + i * 40)) $((wy + 105 + i * 7)); sleep 0.08; done
sleep 0.3
xdotool mousemove 1165 305
sleep 0.3
xdotool mousemove 1160 300
sleep 0.5
xdotool mouseup 1
for i in $(seq 1 50); do [ -s "$out/dropped.txt" ] && break; sleep 0.1; done
grep -qx "file://$out/c.mpg" "$out/dropped.txt" || fail "the other program got '$(cat "$out/dropped.txt" 2>/dev/null)'"
for i in $(seq 1 50); do grep -q '^drag out 1 effect 2$' "$CUTWEAVE_TRACE" && break; sleep 0.1; done
grep -q '^drag out 1 effect 2$' "$CUTWEAVE_TRACE" || fail "the window did not see a move"
expect_lists "2 5 0" "the moved file leaves the input list"
shot dragged_out

# 6. The EFFECT mode: its question (the clip list holds clips) answered Yes, the Colour page in the
#    page area; b.mpg dragged onto the clip list becomes an effect clip over the whole file.
xdotool mousemove --window "$win" $EFFECT click 1
box=""
for i in $(seq 1 50); do
  box=$(xdotool search --onlyvisible --name '^KV Cutweave$' | grep -v "^$win$" | head -1)
  [ -n "$box" ] && break
  sleep 0.1
done
[ -n "$box" ] || fail "no question before leaving the cut mode"
xdotool windowfocus --sync "$box" 2>/dev/null
xdotool key Return
sleep 1
shot effect_mode
drag_first_to_clips
expect_lists "2 1 0" "an effect clip from the dragged file"
sleep 1
shot effect_clip
"$bin/xwindowcheck" close "KV Cutweave" >/dev/null 2>&1
exit 0
