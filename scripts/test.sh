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

# The Windows tests run under Wine in a prefix of the build's own (build/windows/wine/prefix),
# served by one Wine server that its launcher starts; the user's own prefix is never touched.
wine_launch=build/windows/tests/wine-launch
wine_started=
end_wine() { [[ -z $wine_started ]] || "$wine_launch" --end; }  # when ctest did not get to it
trap end_wine EXIT

for preset in "${presets[@]}"; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [[ $preset == windows ]]; then
    # The prefix (made on first use) and the server, ready before CTest starts anything, so
    # that a failure stops the run here and says why.
    wine_started=1
    "$wine_launch" --start
  fi
  ctest --preset "$preset" -j "$jobs"
done
echo "All tests passed: ${presets[*]}"
