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
