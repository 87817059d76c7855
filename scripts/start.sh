#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it headless in a
# private network namespace (loopback only), with its folders under
# ./run-data unless QVPTR_HOME / XDG_CONFIG_HOME are set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" release -DCMAKE_BUILD_TYPE=Release -DQVPTR_BUILD_TESTS=OFF -DQVPTR_BUILD_BENCH=OFF
data=${QVPTR_RUN_DATA:-$root/run-data}
mkdir -p "$data/home" "$data/config" "$data/runtime"
chmod 700 "$data/runtime"
export QVPTR_HOME=${QVPTR_HOME:-$data/home}
export XDG_CONFIG_HOME=${XDG_CONFIG_HOME:-$data/config}
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$data/runtime}
echo "Starting qvptr (settings: $XDG_CONFIG_HOME/NDX/Quorvel.ini, program folder: $QVPTR_HOME); Ctrl+C ends it."
exec "$root/tests/e2e/run-in-netns" "$root/build/release/qvptr" --headless "$@"
