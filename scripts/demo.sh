#!/usr/bin/env bash
# The main job on the built-in scene, driven through tarvex-host.
set -euo pipefail
build=${1:-build/main}
host="$build/tools/host/tarvex-host"
export TARVEX_RECORDER_BIN="$build/tarvex-recorder"
echo "== tarvex-recorder through tarvex-host (events below, log on stderr) =="
"$host" --pretty --wait-ms 1500 '{"check":{"session_id":"demo","user_id":"demo-user","device_id":"demo-device"}}'
