# Media fixtures of the video encoder tests (sourced by tests/fixtures/make-fixtures.sh).
# One second of moving test pattern at 352x288, 25 fps, as bottom-up 24-bit BGR rows (the
# layout of a DIB), and the same frames as planar 4:2:0 for comparison.
mk venc_cif_dib.rgb -f lavfi -i "testsrc2=size=352x288:rate=25:duration=1" -- -vf vflip -f rawvideo -pix_fmt bgr24
mk venc_cif.yuv -f lavfi -i "testsrc2=size=352x288:rate=25:duration=1" -- -f rawvideo -pix_fmt yuv420p
