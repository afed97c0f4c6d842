# Fixtures of the AVI, DV and Windows Media filters: two seconds of colour bars with a counter
# and a sine tone (one second for DV).
avf_src=(-f lavfi -i "testsrc=size=352x288:rate=25:duration=2" -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2")
avf_dv=(-f lavfi -i "testsrc=size=720x576:rate=25:duration=1" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1")
mk avf_mjpeg_pcm.avi "${avf_src[@]}" -- -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le -ac 2
mk avf_mpeg4_mp3.avi "${avf_src[@]}" -- -c:v mpeg4 -g 12 -bf 0 -q:v 4 -c:a libmp3lame -b:a 128k -ac 2
# DV in AVI type 2 ('vids' dvsd + 'auds' PCM), PAL; raw DV, the source of the type-1 file.
mk avf_dv_type2.avi "${avf_dv[@]}" -- -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2
mk avf_dv_raw.dv "${avf_dv[@]}" -- -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 -f dv
# Windows Media: WMV 8 video + WMA 2 audio, and WMA 2 alone.
mk avf_wmv2_wmav2.wmv "${avf_src[@]}" -- -c:v wmv2 -b:v 500k -c:a wmav2 -b:a 64k -ac 2
mk avf_tone.wma -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2" -- -c:a wmav2 -b:a 64k -ac 2
mk avf_mjpeg_pcm8.avi "${avf_src[@]}" -- -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_u8 -ac 2
