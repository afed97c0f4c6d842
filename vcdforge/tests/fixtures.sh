# Media fixtures of the vcdforge tests (sourced by tests/fixtures/make-fixtures.sh).
VF="-f lavfi -i testsrc2=size=352x288:rate=25"
AF="-f lavfi -i sine=frequency=440:beep_factor=4"
# Raw frames for the encoder build.
mk vf_pal.yuv $VF:duration=1.6 -- -pix_fmt yuv420p -f rawvideo
# VideoCD elementary streams for the multiplexer build.
mk vf_vcd.m1v $VF:duration=4 -- -target pal-vcd -an -f mpeg1video
mk vf_vcd.mp2 $AF:sample_rate=44100:duration=4 -- -c:a mp2 -b:a 224k -ac 2 -f mp2
