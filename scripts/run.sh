#!/usr/bin/env bash
# Builds the Windows service and starts it under Wine, which brings a real XInput library.
# It listens on 127.0.0.1:29378 until a client sends "STOP" or Ctrl-C ends it; the exit status
# is the service's.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh run
# A build directory of its own, so that the test builds of build/windows keep their settings.
cmake --preset windows -B build/windows-run -DBUILD_TESTING=OFF >/dev/null
cmake --build build/windows-run --target kestravel
export WINEDEBUG="${WINEDEBUG:--all}"
# The service writes its lines in the console's output code page. Wine takes that from the
# locale, and a UTF-8 locale such as C.UTF-8 gives code page 437, which has no Chinese; so the
# service runs with code page 936 (GBK), and its output is passed on as UTF-8 line by line.
exec python3 scripts/console-to-utf8.py gbk \
  env LC_ALL=zh_CN.UTF-8 /usr/lib/wine/wine64 build/windows-run/service/kestravel.exe
