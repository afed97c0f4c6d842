# Fixtures of the engine's frame access: files of the kinds whose frame times went wrong.
# testsrc paints a frame counter, so every picture differs from its neighbours.
# MPEG-2 program stream whose groups are 300 pictures long (400 pictures, 16 s).
mk eng_gop300.mpg -f lavfi -i "testsrc=size=160x120:rate=25:duration=16" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=16" -- -c:v mpeg2video -g 300 -bf 2 -b:v 400k -c:a mp2 -b:a 64k -ac 1 -f vob
# MPEG-1 and MPEG-2 video elementary streams of 4 s.
mk eng_es1.m1v -f lavfi -i "testsrc=size=160x120:rate=25:duration=4" -- -c:v mpeg1video -g 12 -bf 2 -b:v 400k -f mpeg1video
mk eng_es2.m2v -f lavfi -i "testsrc=size=160x120:rate=25:duration=4" -- -c:v mpeg2video -g 12 -bf 2 -b:v 400k -f mpeg2video
# MPEG-4 part 2 with B frames in AVI.
mk eng_mpeg4_bf.avi -f lavfi -i "testsrc=size=160x120:rate=25:duration=3" -- -c:v mpeg4 -g 12 -bf 2 -q:v 4 -f avi
# Raw DV (PAL) under its own name.
mk eng_raw.dv -f lavfi -i "testsrc=size=720x576:rate=25:duration=1" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1" -- -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 -f dv
# The edit target's joins: an MPEG-2 program stream whose picture flashes white at frames 50, 125
# and 170 while a 40 ms
# beep sounds at the same moments (2.0, 5.0 and 6.8 s): A/V sync can be judged by content.
mk edit_flash_beep.mpg -f lavfi -i "color=c=0x202020:s=352x288:r=25:d=8,drawbox=c=white:t=fill:enable='eq(n,50)+eq(n,125)+eq(n,170)'" \
  -f lavfi -i "aevalsrc=exprs='0.5*sin(2*PI*1000*t)*(between(t,2,2.04)+between(t,5,5.04)+between(t,6.8,6.84))':s=48000:d=8" \
  -- -c:v mpeg2video -b:v 800k -g 12 -bf 2 -c:a mp2 -b:a 128k -ac 2 -f vob
# The smart MPEG way: pictures that differ from frame to frame (framemd5 tells each apart), a
# white flash at frames 30, 115, 170 and 230 and a 40 ms beep at the same moments; MPEG-2 with
# open groups, MPEG-2 with closed groups, and a VideoCD.
SMV="testsrc2=size=352x288:rate=25:duration=10,lutyuv=y=val*0.6,drawbox=c=white:t=fill:enable='eq(n,30)+eq(n,115)+eq(n,170)+eq(n,230)'"
sma() { echo "aevalsrc=exprs='0.5*sin(2*PI*1000*t)*(between(t,1.2,1.24)+between(t,4.6,4.64)+between(t,6.8,6.84)+between(t,9.2,9.24))':s=$1:d=10"; }
mk smart_open.mpg -f lavfi -i "$SMV" -f lavfi -i "$(sma 48000)" -- -c:v mpeg2video -b:v 1500k -g 15 -bf 2 -c:a mp2 -b:a 192k -ac 2 -f vob
SMA48=$(sma 48000)
export SMV SMA48
mkcmd smart_closed.mpg sh -c 'ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i "$SMV" -f lavfi -i "$SMA48" -threads 1 \
  -c:v mpeg2video -b:v 1500k -g 12 -bf 2 -sc_threshold 1000000000 -flags:v +cgop+bitexact -fflags +bitexact -flags:a +bitexact \
  -c:a mp2 -b:a 192k -ac 2 -f vob "$TMPOUT"'
mk smart_vcd.mpg -f lavfi -i "$SMV" -f lavfi -i "$(sma 44100)" -- -target pal-vcd
SMD="testsrc2=size=720x576:rate=25:duration=8,lutyuv=y=val*0.6,drawbox=c=white:t=fill:enable='eq(n,30)+eq(n,115)+eq(n,170)'"
mk smart_dvd.mpg -f lavfi -i "$SMD" -f lavfi -i "$(sma 48000),atrim=end=8" -- -target pal-dvd -aspect 4:3 -c:a mp2 -b:a 192k
