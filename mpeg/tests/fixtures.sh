# Media fixtures of the MPEG tests (sourced by tests/fixtures/make-fixtures.sh).
V="-f lavfi -i testsrc2=size=352x288:rate=25"
A="-f lavfi -i sine=frequency=440:beep_factor=4"
# MPEG-1 system stream, open groups of 12 with B pictures.
mk mpeg_ps1.mpg $V:duration=8 $A:sample_rate=44100:duration=8 -- -c:v mpeg1video -b:v 900k -g 12 -bf 2 -c:a mp2 -b:a 128k -f mpeg
# VideoCD, PAL and NTSC.
mk mpeg_vcd_pal.mpg $V:duration=6 $A:sample_rate=44100:duration=6 -- -target pal-vcd
mk mpeg_vcd_ntsc.mpg -f lavfi -i testsrc2=size=352x240:rate=30000/1001:duration=6 $A:sample_rate=44100:duration=6 -- -target ntsc-vcd
# MPEG-2 program streams: open groups (long enough for the jump toward a range), closed groups,
# and one long group of 300 pictures.
mk mpeg_ps2_open.mpg $V:duration=30 $A:sample_rate=48000:duration=30 -- -c:v mpeg2video -b:v 800k -g 15 -bf 2 -c:a mp2 -b:a 128k -f vob
mk mpeg_ps2_closed.mpg $V:duration=6 $A:sample_rate=48000:duration=6 -- -c:v mpeg2video -b:v 800k -g 12 -bf 2 -flags +cgop -c:a mp2 -b:a 128k -f vob
mk mpeg_ps2_long.mpg -f lavfi -i testsrc2=size=176x144:rate=25:duration=16 $A:sample_rate=48000:duration=16 -- -c:v mpeg2video -b:v 300k -g 300 -bf 2 -c:a mp2 -b:a 96k -f vob
# Super VideoCD and DVD (MP2 audio at 48 kHz, and the DVD default AC-3 audio).
mk mpeg_svcd.mpg -f lavfi -i testsrc2=size=480x576:rate=25:duration=4 $A:sample_rate=44100:duration=4 -- -target pal-svcd
mk mpeg_dvd_mp2.mpg -f lavfi -i testsrc2=size=720x576:rate=25:duration=4 $A:sample_rate=48000:duration=4 -- -target pal-dvd -aspect 4:3 -c:a mp2 -b:a 192k
mk mpeg_dvd_ac3.mpg -f lavfi -i testsrc2=size=720x576:rate=25:duration=3 $A:sample_rate=48000:duration=3 -- -target pal-dvd -aspect 4:3
# Time stamps past 2^32 ticks, and a wrap of the 33-bit clock inside the file.
mk mpeg_ts_high.mpg $V:duration=8 $A:sample_rate=48000:duration=8 -- -c:v mpeg2video -b:v 800k -g 12 -bf 2 -c:a mp2 -b:a 128k -output_ts_offset 47719 -f vob
mk mpeg_ts_wrap.mpg $V:duration=8 $A:sample_rate=48000:duration=8 -- -c:v mpeg2video -b:v 800k -g 12 -bf 2 -c:a mp2 -b:a 128k -output_ts_offset 95440 -f vob
# Video elementary streams.
mk mpeg_es1.m1v $V:duration=3 -- -c:v mpeg1video -b:v 900k -g 12 -bf 2 -f mpeg1video
mk mpeg_es2.m2v $V:duration=3 -- -c:v mpeg2video -b:v 900k -g 12 -bf 2 -f mpeg2video
# Long enough (1200 pictures) for the audio pass's own jump toward a range.
mk mpeg_ps2_48s.mpg -f lavfi -i testsrc2=size=176x144:rate=25:duration=48 $A:sample_rate=48000:duration=48 -- -c:v mpeg2video -b:v 300k -g 15 -bf 2 -c:a mp2 -b:a 96k -f vob
# Sync by content: a white picture at frame 12 of every 75 and a 40 ms beep at the same time.
SV="color=black:size=176x144:rate=25:duration=12,drawbox=c=white:t=fill:enable='eq(mod(n\,75)\,12)'"
SA="aevalsrc='if(gte(mod(t\,3)\,0.48)*lt(mod(t\,3)\,0.52)\,0.8*sin(2*PI*1000*t)\,0)':s=48000:d=12"
SE="-c:v mpeg2video -b:v 300k -g 12 -bf 2 -c:a mp2 -b:a 128k -f vob"
mk mpeg_sync.mpg -f lavfi -i "$SV" -f lavfi -i "$SA" -- $SE
# A piece cut out with ffmpeg: its sound starts well before its first picture.
mk mpeg_sync_lead.mpg -ss 2.3 -i "$FIXTURES/mpeg_sync.mpg" -- -c copy -t 6 -f vob
# The sound starts 2 s after the pictures.
mk mpeg_sync_late.mpg -f lavfi -i "$SV" -itsoffset 2 -f lavfi -i "$SA,atrim=start=2,asetpts=PTS-STARTPTS" -- $SE
# A one-second piece looped: at every join the sound overlaps by about one frame.
mk mpeg_sync_piece.mpg -f lavfi -i "color=black:size=176x144:rate=25:duration=1,drawbox=c=white:t=fill:enable='eq(n\,12)'" -f lavfi -i "aevalsrc='if(gte(t\,0.48)*lt(t\,0.52)\,0.8*sin(2*PI*1000*t)\,0)':s=48000:d=1" -- $SE
mk mpeg_sync_loop.mpg -stream_loop 7 -i "$FIXTURES/mpeg_sync_piece.mpg" -- -c copy -f vob
# A DVD-layout stream with one group of 300 pictures (12 s).
mk mpeg_dvd_longgop.mpg -f lavfi -i testsrc2=size=720x576:rate=25:duration=12 $A:sample_rate=48000:duration=12 -- -target pal-dvd -aspect 4:3 -g 300 -b:v 1500k -maxrate 3000k -c:a mp2 -b:a 128k
# Cut short: inside a packet, and on a pack boundary (no end codes either way).
mkcmd mpeg_cut_packet.mpg sh -c 'head -c 333333 "$FIXTURES/mpeg_ps2_closed.mpg" > "$TMPOUT"'
mkcmd mpeg_cut_pack.mpg sh -c 'head -c 331776 "$FIXTURES/mpeg_ps2_closed.mpg" > "$TMPOUT"'
# Two program streams joined by cat: the time stamps restart in the middle.
mk mpeg_sync5.mpg -f lavfi -i "$SV" -f lavfi -i "$SA" -- -t 5 $SE
mkcmd mpeg_restart.mpg sh -c 'cat "$FIXTURES/mpeg_sync5.mpg" "$FIXTURES/mpeg_sync5.mpg" > "$TMPOUT"'
# DVD layout with two sound tracks: MP2 first, AC-3 second.
mk mpeg_dvd_two.mpg -f lavfi -i testsrc2=size=720x576:rate=25:duration=3 $A:sample_rate=48000:duration=3 -- -map 0:v -map 1:a -map 1:a -target pal-dvd -aspect 4:3 -c:a:0 mp2 -b:a:0 192k -c:a:1 ac3
# MPEG audio elementary streams: two bit rates, one behind an ID3v2 tag whose bytes hold 0B 77,
# and both rates joined with junk between them.
mk mpeg_a128.mp2 $A:sample_rate=48000:duration=2 -- -c:a mp2 -b:a 128k -f mp2
mk mpeg_a192.mp2 $A:sample_rate=48000:duration=2 -- -c:a mp2 -b:a 192k -f mp2
mkcmd mpeg_a_id3.mp2 sh -c '{ printf "ID3\003\000\000\000\000\000\040"; for i in 1 2 3 4 5 6 7 8; do printf "\013\167AC3?"; done | head -c 32; cat "$FIXTURES/mpeg_a128.mp2"; } > "$TMPOUT"'
mkcmd mpeg_a_mixed.mp2 sh -c '{ cat "$FIXTURES/mpeg_a128.mp2"; printf "junk between the frames\377\373"; cat "$FIXTURES/mpeg_a192.mp2"; } > "$TMPOUT"'
