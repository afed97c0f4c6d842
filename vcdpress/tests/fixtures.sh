# Media fixtures of the vcdpress tests (sourced by tests/fixtures/make-fixtures.sh): 3 s sources
# with a white picture at 1.0 s and a 1 kHz beep at 1.0 s, in MPEG-1 system streams.
vpflash() { echo "testsrc2=size=$1:rate=$2:duration=3,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(n,$3)'"; }
vpbeep() { echo "aevalsrc='if(between(t,1.0,1.06),0.8*sin(2*PI*1000*t),0)':s=$1:d=3"; }
# MPEG-2 video of PAL and NTSC size with 48 kHz Layer II.
mk vp_pal.mpg -f lavfi -i "$(vpflash 720x576 25 25)" -f lavfi -i "$(vpbeep 48000)" -- -c:v mpeg2video -b:v 3M -g 15 -bf 2 -aspect 4:3 -c:a mp2 -b:a 192k -ac 2 -f mpeg
mk vp_ntsc.mpg -f lavfi -i "$(vpflash 720x480 30000/1001 30)" -f lavfi -i "$(vpbeep 48000)" -- -c:v mpeg2video -b:v 3M -g 18 -bf 2 -aspect 4:3 -c:a mp2 -b:a 192k -ac 2 -f mpeg
# MPEG-1 of 300 x 280 with Layer II of 44.1 kHz at 224 kbit/s (kept as it is).
mk vp_m1_300.mpg -f lavfi -i "$(vpflash 300x280 25 25)" -f lavfi -i "$(vpbeep 44100)" -- -c:v mpeg1video -b:v 1000k -g 12 -bf 2 -c:a mp2 -b:a 224k -ac 2 -f mpeg
# MPEG-1 with MP3 of 22.05 kHz (Layer III of the low sampling rates).
mk vp_mp3.mpg -f lavfi -i "$(vpflash 352x288 25 25)" -f lavfi -i "$(vpbeep 22050)" -- -c:v mpeg1video -b:v 1000k -g 12 -bf 2 -c:a libmp3lame -b:a 64k -ac 2 -f mpeg
# Clocks that start at 3,600 s.
mk vp_late.mpg -f lavfi -i "$(vpflash 352x288 25 25)" -f lavfi -i "$(vpbeep 44100)" -- -c:v mpeg1video -b:v 1000k -g 12 -bf 2 -c:a mp2 -b:a 224k -ac 2 -output_ts_offset 3600 -f mpeg
# A VideoCD of PAL size and rate (converted: only the NTSC VideoCD is refused).
mk vp_pal_vcd.mpg -f lavfi -i "$(vpflash 352x288 25 25)" -f lavfi -i "$(vpbeep 44100)" -- -target pal-vcd
# Refused: an MPEG-2 program stream, and an NTSC VideoCD stream.
mk vp_vob.mpg -f lavfi -i "$(vpflash 720x576 25 25)" -f lavfi -i "$(vpbeep 48000)" -- -c:v mpeg2video -b:v 3M -c:a mp2 -b:a 192k -f vob
mk vp_ntsc_vcd.mpg -f lavfi -i "$(vpflash 352x240 30000/1001 30)" -f lavfi -i "$(vpbeep 44100)" -- -target ntsc-vcd
# A small source (its streams, about 300 KB, fit where the encoder's output, about 430 KB, does not),
# and a longer one to stop.
mk vp_small.mpg -f lavfi -i "$(vpflash 352x288 25 25)" -f lavfi -i "$(vpbeep 44100)" -- -c:v mpeg1video -b:v 250k -g 12 -bf 2 -c:a mp2 -b:a 224k -ac 2 -f mpeg
mk vp_long.mpg -f lavfi -i "testsrc2=size=352x288:rate=25:duration=20" -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=20" -- -c:v mpeg1video -b:v 1000k -g 12 -bf 2 -c:a mp2 -b:a 224k -ac 2 -f mpeg
# Sound alone.
mk vp_audio_only.mpg -f lavfi -i "$(vpbeep 44100)" -- -c:a mp2 -b:a 224k -ac 2 -f mpeg
