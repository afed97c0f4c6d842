# Fixtures of the player: seven seconds of pictures with a rising tone (a sweep does not repeat,
# so the recording aligns to one place), and twelve seconds of MPEG-2 for the long playback.
mk app_sweep.avi -f lavfi -i "testsrc=size=320x240:rate=25:duration=7" -f lavfi -i "aevalsrc=0.4*sin(2*PI*(300+150*t)*t)|0.3*sin(2*PI*(500+100*t)*t):s=48000:d=7" -- -c:v mjpeg -q:v 6 -pix_fmt yuvj420p -c:a pcm_s16le
mk app_play12.mpg -f lavfi -i "testsrc=size=352x288:rate=25:duration=12" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=12" -- -c:v mpeg2video -g 12 -bf 2 -b:v 1500k -c:a mp2 -b:a 192k -ac 2 -f vob
# The benchmark's PAL picture: 720x576 MPEG-2, eight seconds.
mk app_pal8.mpg -f lavfi -i "testsrc=size=720x576:rate=25:duration=8" -- -c:v mpeg2video -g 12 -bf 2 -b:v 6000k -f vob
