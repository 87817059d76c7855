#!/usr/bin/env bash
# Renders the status window under Xvfb into docs/main-window.png, as a first
# start shows it: saving to a folder, the signing library loaded, no token.
# Runs in a private network namespace (loopback only), like the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QVPTR_SHOT_BUILD:-$root/build/screenshot}
out=${1:-$root/docs/main-window.png}
command -v xvfb-run >/dev/null || bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVPTR_BUILD_TESTS=OFF -DQVPTR_BUILD_BENCH=OFF \
  -DQVPTR_BUILD_GUI=ON >/dev/null
cmake --build "$build" -j2 --target qvptr_window_shot qvpPKI >/dev/null

work=$(mktemp -d /tmp/qvptr-shot.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config/NDX" "$work/runtime" "$work/Outbox" "$work/ToSign"
chmod 700 "$work/runtime"
cp "$build/qvpPKI.so" "$work/home/"
cat > "$work/config/NDX/Quorvel.ini" <<INI
[Quorvel Virtual Printer]
Port=9105
PortName=Quorvel
Report Printer=Quorvel
Save Mode=1
Save Path=$work/Outbox/
HeSA Tokens=1
Monitor Signing Path=0
Monitor Path=$work/ToSign/
Letterhead Path=$work/home/
INI
mkdir -p "$(dirname "$out")"
env QVPTR_HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  XDG_RUNTIME_DIR="$work/runtime" TMP="$work" TEMP="$work" CUPS_SERVER=127.0.0.1:1 QT_QPA_PLATFORM=xcb \
  "$root/tests/e2e/run-in-netns" xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build/gui/qvptr_window_shot" "$out"
echo "screenshot: $out"
