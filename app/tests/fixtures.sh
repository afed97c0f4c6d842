# Media fixtures of the main window's tests (sourced by tests/fixtures/make-fixtures.sh).
# 1801 pictures (72 s between the first and the last) in closed groups of 25 without B pictures,
# so whole seconds are group starts.
mk app_closed_72s.mpg -f lavfi -i testsrc2=size=176x144:rate=25:duration=72.04 -f lavfi -i sine=frequency=440:beep_factor=4:sample_rate=48000:duration=72.04 -- -c:v mpeg2video -b:v 200k -g 25 -bf 0 -flags +cgop -c:a mp2 -b:a 64k -f vob
# A short second file, and one without sound.
mk app_short.mpg -f lavfi -i testsrc2=size=176x144:rate=25:duration=5 -f lavfi -i sine=frequency=660:sample_rate=48000:duration=5 -- -c:v mpeg2video -b:v 200k -g 12 -bf 2 -c:a mp2 -b:a 64k -f vob
mk app_silent.mpg -f lavfi -i testsrc2=size=176x144:rate=25:duration=3 -- -c:v mpeg2video -b:v 200k -g 12 -f vob
