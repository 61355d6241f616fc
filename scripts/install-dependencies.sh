#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the builds and tests need and the machine lacks.
# Usage: scripts/install-dependencies.sh [run|test]   (run: only what building the service needs)
set -euo pipefail

packages=(cmake ninja-build g++ g++-mingw-w64-x86-64-posix wine64 libasio-dev)
if [[ "${1:-test}" == test ]]; then
  packages+=(googletest python3 clang libclang-rt-dev)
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
