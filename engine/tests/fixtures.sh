# Media fixtures of the edit target's tests (sourced by tests/fixtures/make-fixtures.sh).
# An MPEG-2 program stream whose picture flashes white at frames 50, 125 and 170 while a 40 ms
# beep sounds at the same moments (2.0, 5.0 and 6.8 s): A/V sync can be judged by content.
mk edit_flash_beep.mpg -f lavfi -i "color=c=0x202020:s=352x288:r=25:d=8,drawbox=c=white:t=fill:enable='eq(n,50)+eq(n,125)+eq(n,170)'" \
  -f lavfi -i "aevalsrc=exprs='0.5*sin(2*PI*1000*t)*(between(t,2,2.04)+between(t,5,5.04)+between(t,6.8,6.84))':s=48000:d=8" \
  -- -c:v mpeg2video -b:v 800k -g 12 -bf 2 -c:a mp2 -b:a 128k -ac 2 -f vob
