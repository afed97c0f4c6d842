# Fixtures of the media filters: small MPEG, WAVE and QuickTime files whose picture widths are
# not multiples of 8 or 16 where the format allows it.  testsrc paints a frame counter.
flt_v=(-f lavfi -i "testsrc=size=196x148:rate=25:duration=2")
flt_a44=(-f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2")
flt_a48=(-f lavfi -i "sine=frequency=660:sample_rate=48000:duration=2")
# MPEG-1 system stream: MPEG-1 video + Layer II.
mk flt_m1s.mpg "${flt_v[@]}" "${flt_a44[@]}" -- -c:v mpeg1video -g 12 -bf 2 -b:v 600k -c:a mp2 -b:a 128k -ac 2 -f mpeg
# Video CD (PAL): 352x288 MPEG-1 + 44.1 kHz Layer II in the VCD multiplex.
mk flt_vcd.mpg -f lavfi -i "testsrc=size=352x288:rate=25:duration=2" "${flt_a44[@]}" -- -target pal-vcd
# MPEG-2 program streams: with Layer II, with AC-3 and with DVD LPCM audio.
mk flt_ps_mp2.mpg -f lavfi -i "testsrc=size=202x150:rate=25:duration=2" "${flt_a48[@]}" -- -c:v mpeg2video -g 12 -bf 2 -b:v 800k -c:a mp2 -b:a 192k -ac 2 -f vob
mk flt_ps_ac3.vob -f lavfi -i "testsrc=size=202x150:rate=25:duration=2" "${flt_a48[@]}" -- -c:v mpeg2video -g 12 -bf 2 -b:v 800k -c:a ac3 -b:a 192k -ac 2 -f dvd
mk flt_ps_lpcm.vob -f lavfi -i "testsrc=size=202x150:rate=25:duration=2" "${flt_a48[@]}" -- -c:v mpeg2video -g 12 -bf 2 -b:v 800k -c:a pcm_s16be -ac 1 -f vob
# Elementary streams.
mk flt_es1.m1v "${flt_v[@]}" -- -c:v mpeg1video -g 12 -bf 2 -b:v 600k -f mpeg1video
mk flt_es2.m2v -f lavfi -i "testsrc=size=202x150:rate=25:duration=2" -- -c:v mpeg2video -g 12 -bf 2 -b:v 800k -f mpeg2video
mk flt_tone.mp2 "${flt_a44[@]}" -- -c:a mp2 -b:a 128k -ac 2 -f mp2
mk flt_tone.mp3 "${flt_a44[@]}" -- -c:a libmp3lame -b:a 128k -ac 2 -f mp3
# WAVE and QuickTime.
mk flt_tone.wav -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=2" -- -c:a pcm_s16le -ac 1
mk flt_movie.mov -f lavfi -i "testsrc=size=190x142:rate=25:duration=2" "${flt_a44[@]}" -- -c:v mpeg4 -g 12 -bf 0 -q:v 4 -c:a pcm_s16le -ac 2 -f mov
# MPEG-4 part 2 under the FourCC XVID: its decoder's output goes through the colour converter.
mk flt_xvid.mov -f lavfi -i "testsrc=size=190x142:rate=25:duration=1" -- -c:v mpeg4 -tag:v XVID -g 12 -bf 0 -q:v 4 -f mov
mk flt_xvid.avi -f lavfi -i "testsrc=size=190x142:rate=25:duration=1" -- -c:v mpeg4 -tag:v XVID -g 12 -bf 0 -q:v 4 -f avi
