# Media fixtures of the vcdforge tests (sourced by tests/fixtures/make-fixtures.sh).
VF="-f lavfi -i testsrc2=size=352x288:rate=25"
AF="-f lavfi -i sine=frequency=440:beep_factor=4"
# Raw frames for the encoder build.
mk vf_pal.yuv $VF:duration=1.6 -- -pix_fmt yuv420p -f rawvideo
# VideoCD elementary streams for the multiplexer build.
mk vf_vcd.m1v $VF:duration=4 -- -target pal-vcd -an -f mpeg1video
mk vf_vcd.mp2 $AF:sample_rate=44100:duration=4 -- -c:a mp2 -b:a 224k -ac 2 -f mp2
# Conversion sources: a moving picture with a white flash at 1.0 s and a 1 kHz beep at 1.0 s.
# flash SIZE RATE FRAME: the frame shown at 1.0 s is white.
flash() { echo "testsrc2=size=$1:rate=$2:duration=3,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(n,$3)'"; }
beep() { echo "aevalsrc='if(between(t,1.0,1.06),0.8*sin(2*PI*1000*t),0)':s=$1:d=3"; }
mk vf_dvd_43.mpg -f lavfi -i "$(flash 720x576 25 25)" -f lavfi -i "$(beep 48000)" -- -c:v mpeg2video -b:v 4M -g 15 -bf 2 -aspect 4:3 -c:a mp2 -b:a 192k -ac 2 -f vob
mk vf_dvd_169.mpg -f lavfi -i "$(flash 720x576 25 25)" -f lavfi -i "$(beep 48000)" -- -c:v mpeg2video -b:v 4M -g 15 -bf 2 -aspect 16:9 -c:a mp2 -b:a 192k -ac 2 -f vob
mk vf_ntsc.mpg -f lavfi -i "$(flash 720x480 30000/1001 30)" -f lavfi -i "$(beep 48000)" -- -c:v mpeg2video -b:v 4M -g 18 -bf 2 -aspect 4:3 -c:a mp2 -b:a 192k -ac 2 -f vob
# MPEG-1 at 30 fps (not a VideoCD rate) with Layer II of 44.1 kHz at 224 kbit/s (kept as it is).
mk vf_m1_30.mpg -f lavfi -i "$(flash 352x288 30 30)" -f lavfi -i "$(beep 44100)" -- -c:v mpeg1video -b:v 1500k -g 15 -bf 2 -c:a mp2 -b:a 224k -ac 2 -f mpeg
# 300 x 280 MPEG-1 with MP3 of 22.05 kHz.
mk vf_m1_300.mpg -f lavfi -i "$(flash 300x280 25 25)" -f lavfi -i "$(beep 22050)" -- -c:v mpeg1video -b:v 1000k -g 12 -bf 2 -c:a libmp3lame -b:a 64k -ac 2 -f mpeg
# A VideoCD already, and a bare video elementary stream.
mk vf_vcd.mpg -f lavfi -i "$(flash 352x288 25 25)" -f lavfi -i "$(beep 44100)" -- -target pal-vcd
mk vf_bare.m2v -f lavfi -i "$(flash 720x576 25 25)" -- -c:v mpeg2video -b:v 4M -g 15 -bf 2 -aspect 4:3 -f mpeg2video
