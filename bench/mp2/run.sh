#!/usr/bin/env bash
# Layer II encoder against twolame and libavcodec's mp2 on the same 48 kHz stereo signal at
# 224 kbit/s: encode speed (best of three runs) and the SNR of each decoded stream against the
# input (delay aligned by cross-correlation), printed as ratios to the peers.
# usage: bench/mp2/run.sh BUILD_DIR [--smoke]   (--smoke: 3 s of signal, one run each)
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=60
runs=3
if [ "${2:-}" = "--smoke" ]; then seconds=3; runs=1; fi
bin="$build/bin"
for tool in "$bin/mp2_encode" "$bin/mp2_snr"; do
  [ -x "$tool" ] || { echo "missing $tool (build the release preset first)" >&2; exit 1; }
done
command -v twolame >/dev/null || { echo "twolame is not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pcm="$work/in.raw"
# A chord with slow tremolo, a bright partial, a rising tone and some pink noise; different in
# the two channels.
ffmpeg -nostdin -v error -f lavfi -i "aevalsrc='0.22*sin(2*PI*220*t)*(1+0.4*sin(2*PI*0.7*t))+0.12*sin(2*PI*330*t)+0.05*sin(2*PI*2637*t)+0.06*sin(2*PI*(200+40*t)*t)|0.2*sin(2*PI*277.2*t)+0.1*sin(2*PI*440*t)*(1+0.5*sin(2*PI*0.3*t))+0.04*sin(2*PI*5274*t)':s=48000:d=$seconds" \
  -f lavfi -i "anoisesrc=c=pink:r=48000:a=0.06:seed=7:d=$seconds" \
  -filter_complex "[1]aformat=channel_layouts=stereo[n];[0][n]amix=inputs=2:normalize=0" \
  -ac 2 -ar 48000 -f s16le -acodec pcm_s16le "$pcm"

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

t_ours=$(best_time "$bin/mp2_encode" "$pcm" "$work/ours.mp2" 48000 2 224)
t_twolame=$(best_time twolame --quiet -r -s 48000 -N 2 -m s -b 224 "$pcm" "$work/twolame.mp2")
t_ff=$(best_time ffmpeg -nostdin -v error -y -f s16le -ar 48000 -ac 2 -i "$pcm" -c:a mp2 -b:a 224k "$work/ff.mp2")

snr() {
  ffmpeg -nostdin -v error -y -i "$1" -f s16le -acodec pcm_s16le "$work/dec.raw"
  "$bin/mp2_snr" "$pcm" "$work/dec.raw" 2 | awk '{ print $2 }'
}
s_ours=$(snr "$work/ours.mp2")
s_twolame=$(snr "$work/twolame.mp2")
s_ff=$(snr "$work/ff.mp2")

awk -v sec="$seconds" -v to="$t_ours" -v tt="$t_twolame" -v tf="$t_ff" \
    -v so="$s_ours" -v st="$s_twolame" -v sf="$s_ff" 'BEGIN {
  printf "signal: %d s of 48 kHz stereo, 224 kbit/s\n", sec
  printf "%-22s %8s %12s %9s\n", "encoder", "time s", "x realtime", "SNR dB"
  printf "%-22s %8.3f %12.1f %9.2f\n", "vcdforge mp2enc", to, sec / to, so
  printf "%-22s %8.3f %12.1f %9.2f\n", "twolame", tt, sec / tt, st
  printf "%-22s %8.3f %12.1f %9.2f\n", "ffmpeg -c:a mp2", tf, sec / tf, sf
  printf "speed ratio vs twolame %.2f, vs libavcodec mp2 %.2f (above 1: faster)\n", tt / to, tf / to
  printf "SNR vs twolame %+.2f dB (noise power ratio %.2f), vs libavcodec mp2 %+.2f dB (%.2f)\n", so - st, 10 ^ ((st - so) / 10), so - sf, 10 ^ ((sf - so) / 10)
}'
