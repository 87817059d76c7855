#!/usr/bin/env bash
# Cross-builds the Windows side with mingw-w64 (warnings as errors) into
# build/win and runs its tests under wine, in a private network namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

echo "== Windows build (mingw-w64, -Werror) and its tests under wine"
cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DQVPTR_WERROR=ON >/dev/null
cmake --build build/win -j2 --target qvwin_test
(cd build/win && ctest --output-on-failure --timeout 600 -L windows)
