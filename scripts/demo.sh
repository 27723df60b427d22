#!/usr/bin/env bash
# A meeting recorded through tarvex-host (make demo). The scene is made here:
# a far-end talker (espeak-ng) on the system output, its echo through a small
# room on the microphone over a little room noise, and a near-end talker
# (flite, which the echo detector does not confuse with espeak) on the
# microphone from 5 s on. The recording streams to fake-voice on 127.0.0.1;
# the events are printed in short form (scripts/demo_events.py), the
# recorder's log goes to a file, and the files are listed as read back.
#
#   scripts/demo.sh [BUILD_DIR]     DEMO_OUT=DIR writes there instead of a new temporary folder
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build/main}" && pwd)
host="$build/tools/host/tarvex-host"
fake="$build/tools/fake-voice/fake-voice"
export TARVEX_RECORDER_BIN="$build/tarvex-recorder"
if [ -n "${DEMO_OUT:-}" ]; then
  out=$DEMO_OUT
  mkdir -p "$out"
else
  out=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-demo-XXXXXX")
fi
scene="$out/scene"
mkdir -p "$scene"

# ---- the scene: 12.5 s at 48 kHz ----
far_text="Good morning everyone, and thank you for joining. The numbers for the last quarter look better \
than we expected. After that, we go through the plans for the new region."
near_text="Sorry to interrupt. Could you share the slides again? I missed the part about the new region."
espeak-ng -v en-us -s 165 -w "$scene/far-talker.wav" "$far_text"
flite -voice slt -t "$near_text" -o "$scene/near-talker.wav"
length=12.5
sox -V1 "$scene/far-talker.wav" -r 48000 -c 1 -b 16 "$scene/system.wav" pad 0.5 3 trim 0 "$length"
# The room: a short reverberant tail, 12 ms of travel, about 9 dB quieter.
sox -V1 "$scene/system.wav" "$scene/echo.wav" reverb 40 50 20 100 0 0 delay 0.012 vol 0.35 trim 0 "$length"
sox -V1 "$scene/near-talker.wav" -r 48000 -c 1 "$scene/near.wav" pad 5 2
sox -V1 -n -r 48000 -c 1 "$scene/room-noise.wav" synth "$length" pinknoise vol 0.02
sox -V1 -m "$scene/echo.wav" "$scene/near.wav" "$scene/room-noise.wav" -b 16 "$scene/microphone.wav" trim 0 "$length"
rm -f "$scene/echo.wav" "$scene/near.wav" "$scene/room-noise.wav"
cat >"$scene/scene.json" <<'EOF'
{"version": 1, "audio": {
  "devices": [
    {"id": 73, "name": "Built-in Microphone", "transport": "bltn", "nominal_sample_rate": 48000,
     "input": {"channels": 1, "buffer_frames": 480, "source": {"kind": "wav", "path": "microphone.wav"}}},
    {"id": 80, "name": "Built-in Output", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
     "nominal_sample_rate": 48000, "output": {"channels": 2, "buffer_frames": 480}}],
  "default_input": 73, "default_output": 80,
  "system_output": {"source": {"kind": "wav", "path": "system.wav"}, "sample_rate": 48000, "buffer_frames": 480}}}
EOF

# ---- the speech service: fake-voice on a free port, kept alive by an open stdin ----
# Everything talks to 127.0.0.1: a proxy from the environment would only be in the way.
unset http_proxy https_proxy all_proxy grpc_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
mkfifo "$out/fake-voice.in"
"$fake" <"$out/fake-voice.in" >"$out/fake-voice.jsonl" 2>"$out/fake-voice.log" &
fake_pid=$!
exec 3>"$out/fake-voice.in"
stop_fake() {
  kill "$fake_pid" 2>/dev/null || true
  wait "$fake_pid" 2>/dev/null || true
  exec 3>&-
  rm -f "$out/fake-voice.in"
}
trap stop_fake EXIT
url=""
for _ in $(seq 100); do
  url=$(head -n 1 "$out/fake-voice.jsonl" | sed -n 's/.*"url":"\([^"]*\)".*/\1/p')
  [ -n "$url" ] && break
  kill -0 "$fake_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "demo: fake-voice did not start (log: $out/fake-voice.log)" >&2
  exit 1
fi

# ---- the recording ----
ids='"session_id":"demo","user_id":"demo-user","device_id":"demo-device"'
files="\"checkpoint\":\"$out/checkpoint\",\"audio_output\":\"$out/recording.m4a\""
people='"meeting_config":{"people":[{"name":"Ann","uuid":"p-ann"},{"name":"Ben","uuid":"p-ben"}]}'
log="$out/recorder.log"
echo "== a meeting recorded by tarvex-recorder through tarvex-host, streamed to fake-voice (pid $fake_pid) at $url =="
echo "   far end (espeak-ng) on the system output from 0.5 s, its echo and room noise on the microphone,"
echo "   near end (flite) on the microphone from 5 s; log: $log"
status=0
TARVEX_RECORDER_SCENE="$scene/scene.json" TARVEX_VOICE_GRPC_URL="$url" TARVEX_VOICE_TOKEN=demo-token NO_COLOR=1 \
  "$host" --wait-ms 1500 \
  "{\"check\":{$ids,\"request_microphone_permission\":false,\"request_screenshot_permission\":false,\"request_system_audio_permission\":false,\"request_accessibility_permission\":false}}" \
  "{\"start\":{$ids,\"num_bands\":8,$files,\"otel_carrier\":{},$people}}" --sleep 13000 \
  "{\"stop\":{$ids}}" 2>"$log" | /usr/bin/python3 "$root/scripts/demo_events.py" || status=$?
stop_fake
trap - EXIT
echo "== what fake-voice received (each call: $out/fake-voice.jsonl) =="
/usr/bin/python3 "$root/scripts/demo_events.py" --service "$out/fake-voice.jsonl"
[ "$status" -eq 0 ] || { echo "demo: the recorder or tarvex-host failed (status $status); log: $log" >&2; exit "$status"; }

# ---- what was written, as read back ----
audio_facts() {  # format, codec, rate, channels and duration of an audio file, as ffprobe reads it
  local f=$1 facts
  facts=$(ffprobe -v error -show_entries format=format_name,duration:stream=codec_name,sample_rate,channels \
    -of default=noprint_wrappers=1 "$f" 2>/dev/null) || return 1
  # A raw ADTS stream has no duration field (ffprobe estimates it from the bit rate), so its
  # packets are counted: 1024 samples each, the encoder's 1024 priming samples among them.
  local packets=""
  [[ $facts == *format_name=aac* ]] &&
    packets=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$f")
  awk -F= -v packets="$packets" '{v[$1]=$2} END {
    if (v["format_name"] == "") exit 1
    d = v["duration"]; note = ""
    if (packets != "") { d = packets * 1024 / v["sample_rate"]; note = sprintf(" (%d AAC frames, 64 ms of priming first)", packets) }
    printf "%s: %s, %d Hz, %d ch, %.3f s%s", v["format_name"], v["codec_name"], v["sample_rate"], v["channels"], d, note }' <<<"$facts"
}
echo "== files in $out =="
while IFS= read -r f; do
  rel=${f#"$out"/}
  size=$(stat -c %s "$f")
  case "$f" in
    *.wav | *.flac | *.m4a | *.aac)
      facts=$(audio_facts "$f") || facts="not readable as audio"
      if [[ $f == *.flac ]]; then
        facts="$facts; flac: $(flac -s -t "$f" 2>&1 && echo ok)"
      fi
      printf '  %-28s %8d bytes  %s\n' "$rel" "$size" "$facts" ;;
    *) printf '  %-28s %8d bytes\n' "$rel" "$size" ;;
  esac
done < <(find "$out" -type f | sort)
echo "== $out/checkpoint/metadata.json =="
cat "$out/checkpoint/metadata.json"
echo
echo "== to listen (ffplay comes with ffmpeg; audio.flac holds the microphone and the system track, aligned) =="
echo "  ffplay -autoexit -nodisp $out/recording.m4a"
echo "  ffplay -autoexit -nodisp $out/checkpoint/audio.flac"
echo "  ffplay -autoexit -nodisp $out/scene/microphone.wav    # what the microphone heard"
