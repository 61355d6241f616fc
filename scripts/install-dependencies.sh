#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the builds and tests need and the machine lacks.
# Usage: scripts/install-dependencies.sh [run|test]   (run: only what scripts/run.sh needs)
set -euo pipefail

# python3: scripts/run.sh passes the service's console output on through a Python script.
packages=(cmake ninja-build g++ g++-mingw-w64-x86-64-posix wine64 libasio-dev python3)
if [[ "${1:-test}" == test ]]; then
  packages+=(googletest clang libclang-rt-dev)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q "${missing[@]}" </dev/null
