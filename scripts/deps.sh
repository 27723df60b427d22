#!/usr/bin/env bash
# Installs every apt and npm dependency of the build and the tests.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$here/apt-packages.txt")
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js and npm: the machine's own when present (they may come from another
# source than Debian's, whose npm conflicts with such a nodejs), else Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends nodejs npm
fi

# npm packages live in an ignored folder of the build tree, never committed.
if [ -f "$root/scripts/package.json" ]; then
  npm_dir="$root/build/npm"
  mkdir -p "$npm_dir"
  if ! cmp -s "$root/scripts/package.json" "$npm_dir/package.json" || [ ! -d "$npm_dir/node_modules" ]; then
    cp "$root/scripts/package.json" "$npm_dir/package.json"
    [ -f "$root/scripts/package-lock.json" ] && cp "$root/scripts/package-lock.json" "$npm_dir/package-lock.json"
    (cd "$npm_dir" && npm install --no-audit --no-fund --loglevel=error)
  fi
fi
