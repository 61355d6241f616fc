#!/usr/bin/env bash
# Builds the Windows service and starts it under Wine, which brings a real XInput library.
# It listens on 127.0.0.1:29378 until a client sends "STOP".
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh run
cmake --preset windows -DBUILD_TESTING=OFF >/dev/null
cmake --build --preset windows --target kestravel
export WINEDEBUG="${WINEDEBUG:--all}"
exec /usr/lib/wine/wine64 build/windows/service/kestravel.exe
