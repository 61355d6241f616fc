#!/usr/bin/env bash
# Installs what is missing, builds every preset (native, AddressSanitizer + UBSan,
# ThreadSanitizer, Windows, the libFuzzer build) and runs all their tests; the Windows ones
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh test

jobs=$(nproc)
presets=("$@")
((${#presets[@]})) || presets=(native asan tsan windows fuzz)

export WINEDEBUG=-all
wineserver=/usr/lib/wine/wineserver64
cleanup() { [[ -x $wineserver ]] && "$wineserver" -k 2>/dev/null || true; }
trap cleanup EXIT

for preset in "${presets[@]}"; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [[ $preset == windows ]]; then
    # One Wine server and a ready prefix for the whole run: each start of a test is then quick.
    "$wineserver" -p || true  # fails when one already runs, which serves as well
    /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
  fi
  ctest --preset "$preset" -j "$jobs"
done
echo "All tests passed: ${presets[*]}"
