# Fixtures of the AVI file layer (platform/vfw) and the ASF header reader (platform/wmf).
# Two seconds of CIF colour bars with a counter and a sine tone.
vfw_src=(-f lavfi -i "testsrc=size=352x288:rate=25:duration=2" -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2")
# MJPEG + 16-bit PCM, every frame a key frame.
mk vfw_mjpeg_pcm.avi "${vfw_src[@]}" -- -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le -ac 2
# MPEG-4 part 2 (key frame every 12 frames, B-frames off) + MP3.
mk vfw_mpeg4_mp3.avi "${vfw_src[@]}" -- -c:v mpeg4 -g 12 -bf 0 -q:v 4 -c:a libmp3lame -b:a 128k -ac 2
# DV in AVI, type 2 (a 'vids' dvsd stream and an 'auds' PCM stream), PAL.
mk vfw_dv_type2.avi -f lavfi -i "testsrc=size=720x576:rate=25:duration=1" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1" -- -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2
# Raw DV (PAL, with 48 kHz audio in the frames), the source of the type-1 file our writer makes.
mk vfw_dv_raw.dv -f lavfi -i "testsrc=size=720x576:rate=25:duration=1" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1" -- -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 -f dv
# Windows Media: WMV 8 video + WMA 2 audio.
mk wmf_wmv2_wmav2.wmv "${vfw_src[@]}" -- -c:v wmv2 -b:v 500k -c:a wmav2 -b:a 64k -ac 2
