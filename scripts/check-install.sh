#!/usr/bin/env bash
# Checks the program as a user gets it, from `cmake --install` of a build folder:
#   - the desktop entry and the AppStream metadata pass desktop-file-validate and appstreamcli;
#   - the installed program starts under a virtual X server from its prefix, shows its skinned
#     window (screenshot), registers the AC-3 filter it was installed with, opens its manual on
#     F1 (through xdg-open) and ends cleanly when closed;
#   - a second copy started after the first takes the registration over, and still plays AC-3
#     after the first copy is deleted;
#   - a missing resource bundle is named with the folders searched; a start without a display
#     ends with one sentence;
#   - with --package: `cpack -G DEB` builds a package that dpkg-deb and lintian accept.
#   check-install.sh BUILD_DIR [--package]
# Exit status 0 when all holds, 1 otherwise, 77 when the tools it needs are missing.
set -u
build=$(cd "$1" && pwd)
package=0
[ "${2:-}" = --package ] && package=1
here=$(cd "$(dirname "$0")" && pwd)

if [ "${3:-}" = --inner ]; then
  # Under the X server: $work holds the install copies a/ and b/.
  work=$4
  fail=0
  check() { if "$@"; then :; else echo "FAIL: $*"; fail=1; fi; }
  registered() { "$build/bin/ac3playcheck" /nonexistent.mpg 2>/dev/null | sed -n 's/^registered decoder: //p'; }

  # A fake browser that writes down what it was asked to open.
  mkdir -p "$work/fakebin"
  printf '#!/bin/sh\necho "$@" >> "%s/opened.txt"\n' "$work" >"$work/fakebin/xdg-open"
  chmod +x "$work/fakebin/xdg-open"

  # start COPY SHOT: starts COPY/bin/cutweave, takes the screenshot, presses F1, closes it.
  start() {
    local copy=$1 shot=$2
    PATH="$work/fakebin:$PATH" "$copy/bin/cutweave" >"$work/cutweave.log" 2>&1 &
    local pid=$!
    "$build/bin/xwindowcheck" grab "KV Cutweave" "$shot" || { echo "FAIL: no main window from $copy"; fail=1; }
    sleep 0.6  # closing waits until the file lists are restored, 500 ms after start
    if command -v xdotool >/dev/null; then
      local win
      win=$(xdotool search --name "^KV Cutweave$" | head -1)
      # F1, then a click on the Help button (the "?" at the top right of the skin).
      [ -n "$win" ] && xdotool windowfocus --sync "$win" key F1
      for _ in $(seq 1 50); do [ -s "$work/opened.txt" ] && break; sleep 0.1; done
      [ -n "$win" ] && xdotool mousemove --window "$win" 683 22 click 1
      for _ in $(seq 1 50); do [ "$(wc -l <"$work/opened.txt" 2>/dev/null)" = 2 ] && break; sleep 0.1; done
    fi
    "$build/bin/xwindowcheck" close "KV Cutweave"
    for _ in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    if kill -0 $pid 2>/dev/null; then echo "FAIL: $copy did not end when closed"; kill $pid; fail=1; fi
    wait $pid
    local rc=$?
    [ $rc -eq 0 ] || { echo "FAIL: $copy ended with $rc"; cat "$work/cutweave.log"; fail=1; }
  }

  echo "== the first copy"
  start "$work/a" "$work/first.png"
  check test "$(registered)" = "$work/a/lib/cutweave/tonalax.so"
  if command -v xdotool >/dev/null; then
    # Both F1 and the Help button opened the installed manual.
    check test "$(cat "$work/opened.txt")" = "$(printf 'file://%s\nfile://%s' "$work/a/share/cutweave/help/index.html" "$work/a/share/cutweave/help/index.html")"
  fi
  echo "== the second copy, then the first deleted"
  cp -a "$work/a" "$work/b"
  rm -f "$work/opened.txt"
  start "$work/b" "$work/second.png"
  check test "$(registered)" = "$work/b/lib/cutweave/tonalax.so"
  rm -rf "$work/a"
  "$build/bin/ac3playcheck" "$work/ac3.mpg" || { echo "FAIL: the second copy's AC-3 decoder does not play"; fail=1; }

  echo "== a missing resource bundle"
  mv "$work/b/share/cutweave/cutweave.rcc" "$work/cutweave.rcc.away"
  "$work/b/bin/cutweave" >"$work/missing.log" 2>&1 &
  pid=$!
  "$build/bin/xwindowcheck" close "Cutweave" >/dev/null 2>&1
  wait $pid
  rc=$?
  cat "$work/missing.log"
  check test $rc -eq 1
  check grep -q "\"cutweave.rcc\" is missing: it was looked for in $work/b/bin, $work/b/share/cutweave\." "$work/missing.log"
  mv "$work/cutweave.rcc.away" "$work/b/share/cutweave/cutweave.rcc"

  echo "== no display"
  env -u DISPLAY -u WAYLAND_DISPLAY "$work/b/bin/cutweave" >"$work/nodisplay.log" 2>&1
  rc=$?
  cat "$work/nodisplay.log"
  check test $rc -eq 1
  check test "$(wc -l <"$work/nodisplay.log")" -eq 1
  check grep -q "needs an X display" "$work/nodisplay.log"
  # The command line's answers need no display.
  check env -u DISPLAY -u WAYLAND_DISPLAY "$work/b/bin/cutweave" --version
  # A display that no server answers.
  n=990
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  DISPLAY=":$n" "$work/b/bin/cutweave" >"$work/nodisplay.log" 2>&1
  rc=$?
  cat "$work/nodisplay.log"
  check test $rc -eq 1
  check test "$(wc -l <"$work/nodisplay.log")" -eq 1
  check grep -q "cannot open the X display \":$n\"" "$work/nodisplay.log"
  exit $fail
fi

for tool in xvfb-run desktop-file-validate appstreamcli ffmpeg; do
  command -v $tool >/dev/null || { echo "$tool missing: skipped (scripts/install-deps.sh installs it)"; exit 77; }
done
for tool in xwindowcheck ac3playcheck; do
  [ -x "$build/bin/$tool" ] || { echo "$build/bin/$tool not built: skipped"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

echo "== cmake --install $build --prefix $work/a"
cmake --install "$build" --prefix "$work/a" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for f in bin/cutweave lib/cutweave/tonalax.so lib/cutweave/regsvr share/cutweave/cutweave.rcc \
         share/cutweave/editres.rcc share/cutweave/help/index.html \
         share/icons/hicolor/scalable/apps/com.tavolex.Cutweave.svg; do
  [ -e "$work/a/$f" ] || { echo "FAIL: $f not installed"; fail=1; }
done
# The libraries built here that are delivered (the conversion libraries once they exist).
for lib in vcdforge.so vcdpress.so; do
  if [ -e "$build/bin/$lib" ] && [ ! -e "$work/a/lib/cutweave/$lib" ]; then echo "FAIL: $lib not installed"; fail=1; fi
done
# Every installed program and library finds the libraries it links from where it lies.
for elf in "$work/a/bin/cutweave" "$work/a"/lib/cutweave/*; do
  if ldd "$elf" 2>/dev/null | grep 'not found'; then echo "FAIL: $elf lacks a library"; fail=1; fi
done
for s in 16 22 24 32 48 64 128 256; do
  [ -s "$work/a/share/icons/hicolor/${s}x$s/apps/com.tavolex.Cutweave.png" ] || { echo "FAIL: no ${s}x$s icon"; fail=1; }
done
desktop-file-validate "$work/a/share/applications/com.tavolex.Cutweave.desktop" || fail=1
appstreamcli validate --no-net "$work/a/share/metainfo/com.tavolex.Cutweave.metainfo.xml" || fail=1

# A short MPEG-2 program stream with AC-3 sound.
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=176x144:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 1 -c:v mpeg2video -c:a ac3 -b:a 192k -threads 1 -bitexact -f vob "$work/ac3.mpg" || exit 1

# The user's own settings and registry stay out of it.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
export CUTWEAVE_REGISTRY="$work/config/Tavolex/registry.dat"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM CUTWEAVE_RES_PATH CUTWEAVE_LIB_PATH
xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$build" x --inner "$work" || fail=1
# Keep the screenshots where the build can show them.
mkdir -p "$build/check-install"
cp "$work"/*.png "$build/check-install/" 2>/dev/null

if [ $package = 1 ]; then
  echo "== cpack -G DEB"
  for tool in cpack dpkg-deb lintian; do command -v $tool >/dev/null || { echo "FAIL: $tool missing"; exit 1; }; done
  (cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
  deb=$(ls "$work"/deb/cutweave_*.deb)
  dpkg-deb --info "$deb" || fail=1
  dpkg-deb --contents "$deb" | grep '\./usr/bin/cutweave$' >/dev/null || { echo "FAIL: the package lacks usr/bin/cutweave"; fail=1; }
  lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" || { echo "FAIL: lintian"; fail=1; }
  cp "$deb" "$build/check-install/"
fi
[ $fail = 0 ] && echo "the installed program passes"
exit $fail
