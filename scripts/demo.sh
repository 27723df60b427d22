#!/usr/bin/env bash
# The main job, as far as it has landed, on the built-in scene, driven through
# tarvex-host: a permission check, then a session started, paused, resumed and
# stopped; the events are printed in short form, the log goes to stderr.
set -euo pipefail
build=${1:-build/main}
host="$build/tools/host/tarvex-host"
export TARVEX_RECORDER_BIN="$build/tarvex-recorder"
ids='"session_id":"demo","user_id":"demo-user","device_id":"demo-device"'
echo "== tarvex-recorder through tarvex-host (events below, log on stderr) =="
"$host" --pretty --wait-ms 1200 \
  "{\"check\":{$ids,\"request_microphone_permission\":false,\"request_screenshot_permission\":false,\"request_system_audio_permission\":false,\"request_accessibility_permission\":false}}" \
  "{\"start\":{$ids,\"num_bands\":8,\"otel_carrier\":{}}}" --sleep 700 \
  "{\"pause\":{$ids}}" --sleep 700 \
  "{\"resume\":{$ids}}" --sleep 700 \
  "{\"stop\":{$ids}}"
