#!/usr/bin/env bash
# Layer II encoder against twolame and libavcodec's mp2 at 224 kbit/s stereo, at 48 and 44.1 kHz,
# on signals that rank encoders: music-like (a chord with tremolo, partials, a glide and noise),
# tonal (pure and mixed tones), noise (pink, white) and tones over noise at three levels. For each
# signal and peer: the SNR of the decoded stream against the input (delay aligned by
# cross-correlation) and the achieved bit rate; then ours against each peer. The encode speed
# (best of three) is measured on the music-like signal.
# usage: bench/mp2/run.sh BUILD_DIR [--smoke]   (--smoke: 3 s of signal, one run each, 48 kHz)
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=20
runs=3
rates="48000 44100"
if [ "${2:-}" = "--smoke" ]; then seconds=3; runs=1; rates=48000; fi
bin="$build/bin"
for tool in "$bin/mp2_encode" "$bin/mp2_snr"; do
  [ -x "$tool" ] || { echo "missing $tool (build the release preset first)" >&2; exit 1; }
done
command -v twolame >/dev/null || { echo "twolame is not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
FF=(ffmpeg -nostdin -v error -y)

# signal NAME RATE: writes $work/in.raw (16-bit stereo at RATE).
signal() {
  local d=$seconds r=$2
  local tones="aevalsrc=0.3*sin(2*PI*440*t)+0.2*sin(2*PI*1500*t)|0.3*sin(2*PI*660*t)+0.1*sin(2*PI*3000*t):s=$r:d=$d"
  local noise="anoisesrc=c=pink:r=$r:seed=3:d=$d"
  case $1 in
    music)
      "${FF[@]}" -f lavfi -i "aevalsrc='0.22*sin(2*PI*220*t)*(1+0.4*sin(2*PI*0.7*t))+0.12*sin(2*PI*330*t)+0.05*sin(2*PI*2637*t)+0.06*sin(2*PI*(200+40*t)*t)|0.2*sin(2*PI*277.2*t)+0.1*sin(2*PI*440*t)*(1+0.5*sin(2*PI*0.3*t))+0.04*sin(2*PI*5274*t)':s=$r:d=$d" \
        -f lavfi -i "anoisesrc=c=pink:r=$r:a=0.06:seed=7:d=$d" \
        -filter_complex "[1]aformat=channel_layouts=stereo[n];[0][n]amix=inputs=2:normalize=0" \
        -ac 2 -ar "$r" -f s16le -acodec pcm_s16le "$work/in.raw" ;;
    sine440|sine3000)
      "${FF[@]}" -f lavfi -i "sine=f=${1#sine}:r=$r:d=$d" -ac 2 -ar "$r" -f s16le -acodec pcm_s16le "$work/in.raw" ;;
    twotones)
      "${FF[@]}" -f lavfi -i "aevalsrc=0.4*sin(2*PI*440*t)+0.2*sin(2*PI*5000*t)|0.4*sin(2*PI*300*t)+0.2*sin(2*PI*7000*t):s=$r:d=$d" \
        -ac 2 -ar "$r" -f s16le -acodec pcm_s16le "$work/in.raw" ;;
    pink|white)
      "${FF[@]}" -f lavfi -i "anoisesrc=c=$1:r=$r:a=0.25:seed=5:d=$d" -ac 2 -ar "$r" -f s16le -acodec pcm_s16le "$work/in.raw" ;;
    tones+pink*)
      "${FF[@]}" -f lavfi -i "$noise:a=${1#tones+pink}" -f lavfi -i "$tones" \
        -filter_complex "[0]aformat=channel_layouts=stereo[n];[n][1]amix=inputs=2:normalize=0" \
        -ac 2 -ar "$r" -f s16le -acodec pcm_s16le "$work/in.raw" ;;
  esac
}

now() { date +%s.%N; }
best_time() {  # best wall time in seconds of "$@" over $runs runs
  local best=""
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(now); "$@" >/dev/null 2>&1; t1=$(now)
    best=$(awk -v a="$t0" -v b="$t1" -v c="$best" 'BEGIN { d = b - a; if (c == "" || d < c) print d; else print c }')
  done
  echo "$best"
}
snr() {
  "${FF[@]}" -i "$1" -f s16le -acodec pcm_s16le "$work/dec.raw"
  "$bin/mp2_snr" "$work/in.raw" "$work/dec.raw" 2 | awk '{ print $2 }'
}
kbps() { awk -v b="$(stat -c %s "$1")" -v s="$seconds" 'BEGIN { printf "%.1f", b * 8 / s / 1000 }'; }

encode_all() {  # RATE
  "$bin/mp2_encode" "$work/in.raw" "$work/ours.mp2" "$1" 2 224 >/dev/null
  twolame --quiet -r -s "$1" -N 2 -m s -b 224 "$work/in.raw" "$work/twolame.mp2"
  "${FF[@]}" -f s16le -ar "$1" -ac 2 -i "$work/in.raw" -c:a mp2 -b:a 224k "$work/ff.mp2"
}

printf '%-8s %-15s %22s %22s %22s %s\n' rate signal "ours SNR dB (kbit/s)" "libavcodec mp2" "twolame" "ours-lavc ours-twolame"
for rate in $rates; do
  for sig in music sine440 sine3000 twotones pink white tones+pink0.02 tones+pink0.05 tones+pink0.1; do
    signal "$sig" "$rate"
    encode_all "$rate"
    so=$(snr "$work/ours.mp2"); sf=$(snr "$work/ff.mp2"); st=$(snr "$work/twolame.mp2")
    printf '%-8s %-15s %13s (%6s) %13s (%6s) %13s (%6s) %+8.2f %+8.2f\n' "$rate" "$sig" \
      "$so" "$(kbps "$work/ours.mp2")" "$sf" "$(kbps "$work/ff.mp2")" "$st" "$(kbps "$work/twolame.mp2")" \
      "$(awk -v a="$so" -v b="$sf" 'BEGIN { print a - b }')" "$(awk -v a="$so" -v b="$st" 'BEGIN { print a - b }')"
  done
done

signal music 48000
t_ours=$(best_time "$bin/mp2_encode" "$work/in.raw" "$work/ours.mp2" 48000 2 224)
t_twolame=$(best_time twolame --quiet -r -s 48000 -N 2 -m s -b 224 "$work/in.raw" "$work/twolame.mp2")
t_ff=$(best_time "${FF[@]}" -f s16le -ar 48000 -ac 2 -i "$work/in.raw" -c:a mp2 -b:a 224k "$work/ff.mp2")
awk -v sec="$seconds" -v to="$t_ours" -v tt="$t_twolame" -v tf="$t_ff" 'BEGIN {
  printf "speed on %d s of music-like 48 kHz stereo: ours %.1fx realtime, twolame %.1fx, libavcodec mp2 %.1fx\n", sec, sec / to, sec / tt, sec / tf
  printf "speed ratio vs twolame %.2f, vs libavcodec mp2 %.2f (above 1: faster)\n", tt / to, tf / to
}'
