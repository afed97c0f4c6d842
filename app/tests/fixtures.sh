# Media fixtures of the main window's tests (sourced by tests/fixtures/make-fixtures.sh).
# 1801 pictures (72 s between the first and the last) in closed groups of 25 without B pictures,
# so whole seconds are group starts.
mk app_closed_72s.mpg -f lavfi -i testsrc2=size=176x144:rate=25:duration=72.04 -f lavfi -i sine=frequency=440:beep_factor=4:sample_rate=48000:duration=72.04 -- -c:v mpeg2video -b:v 200k -g 25 -bf 0 -flags +cgop -c:a mp2 -b:a 64k -f vob
# A short second file, and one without sound.
mk app_short.mpg -f lavfi -i testsrc2=size=176x144:rate=25:duration=5 -f lavfi -i sine=frequency=660:sample_rate=48000:duration=5 -- -c:v mpeg2video -b:v 200k -g 12 -bf 2 -c:a mp2 -b:a 64k -f vob
# The clip list's joins: a second MPEG-2 file of the flash fixture's kind (engine/tests), in
# groups without B pictures, whose picture flashes white at frames 30 and 90 while a 40 ms beep
# sounds (1.2 and 3.6 s): sync by content across files.
mk app_flash_nob.mpg -f lavfi -i "color=c=0x202020:s=352x288:r=25:d=5,drawbox=c=white:t=fill:enable='eq(n,30)+eq(n,90)'" \
  -f lavfi -i "aevalsrc=exprs='0.5*sin(2*PI*1000*t)*(between(t,1.2,1.24)+between(t,3.6,3.64))':s=48000:d=5" \
  -- -c:v mpeg2video -b:v 800k -g 12 -bf 0 -c:a mp2 -b:a 128k -ac 2 -f vob
mk app_silent.mpg -f lavfi -i testsrc2=size=176x144:rate=25:duration=3 -- -c:v mpeg2video -b:v 200k -g 12 -f vob
# Skin archives made by the zip tool (Info-ZIP): stored, deflated, with folders, a name with
# "\" in it, an entry read from standard input, and one archive written to a pipe (every entry
# then has its sizes in a data descriptor after its data).
zip_tree() {
  local d; d=$(mktemp -d)
  mkdir -p "$d/pics/small" "$d/empty"
  printf 'skin text\r\nline two\r\n' > "$d/skinblue.txt"
  for i in $(seq 1 400); do echo "row $i of a picture that compresses well"; done > "$d/pics/Logo.bmp"
  head -c 3000 /dev/zero | tr '\0' 'A' > "$d/pics/small/dot.bmp"
  printf 'back' > "$d/button\\Play.bmp"
  echo "$d"
}
zip_make() {  # zip_make LEVEL [pipe]: an archive of the tree into $TMPOUT
  local d out rc; d=$(zip_tree); out=$(realpath -m "$TMPOUT")
  if [ "${2:-}" = pipe ]; then
    (cd "$d" && zip -q -r "-$1" - skinblue.txt pics empty "button\\Play.bmp" | cat > "$out")
  else
    (cd "$d" && zip -q -r "-$1" "$out" skinblue.txt pics empty "button\\Play.bmp" &&
      printf 'streamed bytes' | zip -q "-$1" "$out" -)
  fi
  rc=$?; rm -rf "$d"; return $rc
}
mkcmd app_zip_stored.zip zip_make 0
mkcmd app_zip_deflated.zip zip_make 9
mkcmd app_zip_piped.zip zip_make 6 pipe
# Fixtures of the player: seven seconds of pictures with a rising tone (a sweep does not repeat,
# so the recording aligns to one place), and twelve seconds of MPEG-2 for the long playback.
mk app_sweep.avi -f lavfi -i "testsrc=size=320x240:rate=25:duration=7" -f lavfi -i "aevalsrc=0.4*sin(2*PI*(300+150*t)*t)|0.3*sin(2*PI*(500+100*t)*t):s=48000:d=7" -- -c:v mjpeg -q:v 6 -pix_fmt yuvj420p -c:a pcm_s16le
mk app_play12.mpg -f lavfi -i "testsrc=size=352x288:rate=25:duration=12" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=12" -- -c:v mpeg2video -g 12 -bf 2 -b:v 1500k -c:a mp2 -b:a 192k -ac 2 -f vob
# The benchmark's PAL picture: 720x576 MPEG-2, eight seconds.
mk app_pal8.mpg -f lavfi -i "testsrc=size=720x576:rate=25:duration=8" -- -c:v mpeg2video -g 12 -bf 2 -b:v 6000k -f vob
