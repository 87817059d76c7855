#!/usr/bin/env bash
# Cross-builds the Windows side with mingw-w64 (warnings as errors) into
# build/win: the platform layer's tests and the signing library qvpPKI.dll
# with its test, and runs them under wine in a private network namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

echo "== Windows build (mingw-w64, -Werror) and its tests under wine"
cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DQVPTR_WERROR=ON >/dev/null
# The program itself follows once the whole core builds for Windows.
cmake --build build/win -j2 --target qvwin_test qvpPKI_win qvp_pki_wintest
# Every test in one loopback-only network namespace.
(cd build/win && "$root/tests/e2e/run-in-netns" ctest --output-on-failure --timeout 600)
