#!/usr/bin/env bash
# Cross-builds the Windows side with mingw-w64 (warnings as errors) into
# build/win: the program qvptr.exe, the signing library qvpPKI.dll, the
# platform layer's and the core's tests, and runs them under wine in a
# private network namespace, the program itself end to end
# (tests/windows/e2e-under-wine.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

echo "== Windows build (mingw-w64, -Werror) and its tests under wine"
cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DQVPTR_WERROR=ON >/dev/null
cmake --build build/win -j2
# Every test in one loopback-only network namespace.
(cd build/win && "$root/tests/e2e/run-in-netns" ctest --output-on-failure --timeout 600)
