#!/usr/bin/env bash
# Configures and builds one flavour of the project into build/<name>.
#   scripts/build.sh <name> [cmake options...]
set -euo pipefail
name=$1; shift
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build/$name" "$@" >/dev/null
cmake --build "$root/build/$name" -j2
