#!/usr/bin/env bash
# The main job on the built-in scene, driven through
# tarvex-host: a permission check, then a recording started, paused, resumed
# and stopped, with a checkpoint folder and an output file; the events are
# printed in short form, the log goes to stderr, and the files are listed.
set -euo pipefail
build=${1:-build/main}
host="$build/tools/host/tarvex-host"
export TARVEX_RECORDER_BIN="$build/tarvex-recorder"
out=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-demo-XXXXXX")
ids='"session_id":"demo","user_id":"demo-user","device_id":"demo-device"'
files="\"checkpoint\":\"$out/checkpoint\",\"audio_output\":\"$out/recording.m4a\""
echo "== tarvex-recorder through tarvex-host (events below, log on stderr) =="
"$host" --pretty --wait-ms 1200 \
  "{\"check\":{$ids,\"request_microphone_permission\":false,\"request_screenshot_permission\":false,\"request_system_audio_permission\":false,\"request_accessibility_permission\":false}}" \
  "{\"start\":{$ids,\"num_bands\":8,$files,\"otel_carrier\":{}}}" --sleep 1500 \
  "{\"pause\":{$ids}}" --sleep 700 \
  "{\"resume\":{$ids}}" --sleep 1500 \
  "{\"stop\":{$ids}}"
echo "== files written in $out =="
find "$out" -type f -printf '%P  %s bytes\n' | sort
echo "== $out/checkpoint/metadata.json =="
cat "$out/checkpoint/metadata.json"
echo
