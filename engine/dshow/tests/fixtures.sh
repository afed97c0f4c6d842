# Fixtures of the re-encoding engine.  Each picture carries its frame number in its brightness
# (20 + 4n), so a rendered frame tells which source frame it shows; clip A is grey, clip B has
# blue at 240.  A: MPEG-1 system stream with a 440 Hz tone; B: AVI MJPEG + PCM with 880 Hz,
# smaller than the output so that it is resized.
mk enc_a.mpg -f lavfi -i "color=c=black:s=160x120:r=25:d=2,format=rgb24,geq=r='20+N*4':g='20+N*4':b='20+N*4'" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2" -- \
  -c:v mpeg1video -q:v 2 -g 12 -bf 2 -c:a mp2 -b:a 192k -ac 2 -f mpeg
mk enc_b.avi -f lavfi -i "color=c=black:s=120x90:r=25:d=2,format=rgb24,geq=r='20+N*4':g='20+N*4':b='240'" \
  -f lavfi -i "sine=frequency=880:sample_rate=44100:duration=2" -- \
  -c:v mjpeg -q:v 2 -pix_fmt yuvj420p -c:a pcm_s16le -ac 2 -f avi
# Joins: each clip shows a white flash and sounds a 1 kHz beep at the same instant (frame 10,
# 20 and 15), on a dim picture whose brightness counts the frames.
join_v() {
  echo "color=c=black:s=$1:r=25:d=1.6,format=rgb24,geq=r='if(eq(N,$2),250,40+N)':g='if(eq(N,$2),250,40+N)':b='if(eq(N,$2),250,70)'"
}
join_a() {
  local on="between(t\\,$2\\,$2+0.04)*0.7*sin(2*PI*1000*t)"
  echo "aevalsrc=${on}|${on}:s=$1:d=1.6"
}
mk join_m1.mpg -f lavfi -i "$(join_v 352x288 10)" -f lavfi -i "$(join_a 44100 0.4)" -- \
  -c:v mpeg1video -q:v 3 -g 12 -bf 0 -c:a mp2 -b:a 192k -ac 2 -f mpeg
mk join_mj.avi -f lavfi -i "$(join_v 320x240 20)" -f lavfi -i "$(join_a 44100 0.8)" -- \
  -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -c:a pcm_s16le -ac 2 -f avi
mk join_m2.mpg -f lavfi -i "$(join_v 352x288 15)" -f lavfi -i "$(join_a 48000 0.6)" -- \
  -c:v mpeg2video -q:v 3 -g 12 -bf 0 -c:a mp2 -b:a 192k -ac 2 -f vob
# More kinds for the mixed join: AVI MPEG-4 + MP3, DV-AVI (type 2) and Windows Media.
mk join_m4.avi -f lavfi -i "$(join_v 320x240 12)" -f lavfi -i "$(join_a 44100 0.48)" -- \
  -c:v mpeg4 -q:v 3 -g 12 -bf 0 -c:a libmp3lame -b:a 128k -ac 2 -f avi
mk join_dv.avi -f lavfi -i "$(join_v 720x576 18),format=yuv420p" -f lavfi -i "$(join_a 48000 0.72)" -- \
  -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 -f avi
mk join_wm.wmv -f lavfi -i "$(join_v 320x240 8)" -f lavfi -i "$(join_a 44100 0.32)" -- \
  -c:v wmv2 -q:v 3 -g 12 -c:a wmav2 -b:a 128k -ac 2 -f asf
# Colours through the re-encoding roads: one second of coloured pictures of each range and matrix
# the decoders meet, and greys.  MPEG-2 (studio range, no matrix named), MJPEG in AVI (full range),
# MPEG-2 marked BT.709, colour bars, the test picture without colour, and the test picture
# darkened in luma alone (colours no RGB picture can hold); a DVD-sized one for the other writers.
CS="testsrc2=size=352x288:rate=25:duration=1"
CA="sine=frequency=440:sample_rate=48000:duration=1"
mk colour_m2.mpg -f lavfi -i "$CS" -f lavfi -i "$CA" -- -c:v mpeg2video -q:v 2 -c:a mp2 -b:a 192k -f vob
mk colour_mj.avi -f lavfi -i "$CS" -f lavfi -i "$CA" -- -c:v mjpeg -q:v 2 -pix_fmt yuvj420p -c:a pcm_s16le -f avi
mk colour_709.mpg -f lavfi -i "$CS" -f lavfi -i "$CA" -- -c:v mpeg2video -q:v 2 -colorspace bt709 \
  -color_primaries bt709 -color_trc bt709 -c:a mp2 -b:a 192k -f vob
mk colour_bars.mpg -f lavfi -i "smptebars=size=352x288:rate=25:duration=1" -f lavfi -i "$CA" -- \
  -c:v mpeg2video -q:v 2 -c:a mp2 -b:a 192k -f vob
mk colour_grey.mpg -f lavfi -i "$CS,hue=s=0" -f lavfi -i "$CA" -- -c:v mpeg2video -q:v 2 -c:a mp2 -b:a 192k -f vob
mk colour_dark.mpg -f lavfi -i "$CS,lutyuv=y=val*0.6" -f lavfi -i "$CA" -- -c:v mpeg2video -q:v 2 -c:a mp2 -b:a 192k -f vob
mk colour_dvd.mpg -f lavfi -i "testsrc2=size=720x576:rate=25:duration=1" -f lavfi -i "$CA" -- \
  -c:v mpeg2video -q:v 2 -c:a mp2 -b:a 192k -f vob
# DV-AVI (type 2) with 32 kHz sound, NTSC and PAL: the flash and the beep at 0.8 s.
mk join_dv32.avi -f lavfi -i "color=c=black:s=720x480:r=30000/1001:d=1.6,format=rgb24,geq=r='if(eq(N,24),250,40+N)':g='if(eq(N,24),250,40+N)':b='if(eq(N,24),250,70)',format=yuv411p" \
  -f lavfi -i "aevalsrc=between(t\,0.8008\,0.8408)*0.7*sin(2*PI*1000*t)|between(t\,0.8008\,0.8408)*0.7*sin(2*PI*1000*t):s=32000:d=1.6" -- \
  -c:v dvvideo -pix_fmt yuv411p -c:a pcm_s16le -ar 32000 -ac 2 -f avi
mk join_dv32p.avi -f lavfi -i "$(join_v 720x576 20),format=yuv420p" -f lavfi -i "$(join_a 32000 0.8)" -- \
  -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 -f avi
