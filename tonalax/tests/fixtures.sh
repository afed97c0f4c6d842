# AC-3 streams for the decoder tests, made by ffmpeg's AC-3 encoder from seeded pink noise
# (one independent noise per channel), 2 seconds each.
tonalax_noise() {  # NAME LAYOUT CHANNELS RATE -- encoder args...
  local name=$1 layout=$2 n=$3 rate=$4; shift 4
  local ins=() graph="" i
  for ((i = 0; i < n; i++)); do
    ins+=(-f lavfi -i "anoisesrc=c=pink:r=$rate:d=2:a=0.25:seed=$((i + 11))")
    graph+="[$i]"
  done
  if [ "$n" -gt 1 ]; then graph+="amerge=inputs=$n,aformat=channel_layouts=$layout"
  else graph="[0]aformat=channel_layouts=mono"; fi
  mk "$name" "${ins[@]}" -- -filter_complex "$graph" -c:a ac3 "$@"
}
tonalax_noise tonalax_20_48k_192k.ac3 stereo 2 48000 -b:a 192k
tonalax_noise tonalax_20_48k_96k_cpl.ac3 stereo 2 48000 -b:a 96k -channel_coupling 1
tonalax_noise tonalax_20_44k_128k.ac3 stereo 2 44100 -b:a 128k
tonalax_noise tonalax_20_32k_64k.ac3 stereo 2 32000 -b:a 64k
tonalax_noise tonalax_10_48k_64k.ac3 mono 1 48000 -b:a 64k
tonalax_noise tonalax_30_48k_192k.ac3 3.0 3 48000 -b:a 192k
tonalax_noise tonalax_21_48k_192k.ac3 "3.0(back)" 3 48000 -b:a 192k
tonalax_noise tonalax_51_44k_384k.ac3 "5.1(side)" 6 44100 -b:a 384k
tonalax_noise tonalax_51_48k_192k_cpl.ac3 "5.1(side)" 6 48000 -b:a 192k -channel_coupling 1
tonalax_noise tonalax_50_32k_320k.ac3 "5.0(side)" 5 32000 -b:a 320k
tonalax_noise tonalax_51_48k_448k_mix.ac3 "5.1(side)" 6 48000 -b:a 448k -center_mixlev 0.5 -surround_mixlev 0
tonalax_noise tonalax_51_48k_448k_mix0.ac3 "5.1(side)" 6 48000 -b:a 448k -center_mixlev 0.707 -surround_mixlev 0.707
# A loud 1 kHz tone in both channels.
mk tonalax_20_tone.ac3 -f lavfi -i "sine=f=1000:r=48000:d=1" -- -af "volume=0.9" -ac 2 -c:a ac3 -b:a 192k
# Two loud tones a quarter period apart, without coupling: rematrixing set on afterwards in the
# test makes the left output overshoot the 16-bit range.
mk tonalax_20_quadrature.ac3 -f lavfi -i "aevalsrc=0.9*sin(2*PI*3000*t)|0.9*cos(2*PI*3000*t):s=48000:d=1" -- -c:a ac3 -b:a 192k -channel_coupling 0
# 3/2 with LFE where only the LFE channel carries sound.
mk tonalax_51_lfe_only.ac3 -f lavfi -i "sine=f=60:r=48000:d=1" -- -af "pan=5.1(side)|LFE=c0" -c:a ac3 -b:a 384k
