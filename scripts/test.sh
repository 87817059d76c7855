#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: first a normal
# build with warnings as errors, then the same tests under ASan+UBSan, then
# the threaded parts under TSan, then a short run of every fuzz target, then
# the Windows build and its tests under wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

echo "== build and test (RelWithDebInfo, -Werror)"
bash scripts/build.sh ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVPTR_WERROR=ON
(cd build/ci && ctest -j2 --output-on-failure --timeout 600)

echo "== build and test with AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/build.sh asan -DCMAKE_BUILD_TYPE=Debug -DQVPTR_WERROR=ON -DQVPTR_BUILD_BENCH=OFF -DQVPTR_BUILD_GUI=OFF \
  "-DQVPTR_SANITIZE=address,undefined"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j2 --output-on-failure --timeout 900 -LE soak)

echo "== threaded parts with ThreadSanitizer"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DQVPTR_WERROR=ON -DQVPTR_BUILD_BENCH=OFF -DQVPTR_BUILD_GUI=OFF \
  -DQVPTR_SANITIZE=thread >/dev/null
cmake --build build/tsan -j2 --target qvptr qvpPKI jobintake_test application_test locator_test serverdirectory_test \
  tokensession_test signingmonitor_test delivery_test intake_e2e_test compose_e2e_test peers_e2e_test signing_e2e_test \
  livesettings_e2e_test outbox_e2e_test limits_e2e_test network_test joblistener_test jobjournal_test
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  ctest -j2 --output-on-failure --timeout 900 -R 'JobIntake|JobListener|JobJournal|Application|ActivityLog|Locator|ServerDirectory|DomainList|FindServer|ProbePeers|QueryServer|ResolveServer|TokenSession|MonitorPass|SignatureBox|DeliveryTest|ProbePeersForJob|TcpTest|TcpListenerTest|UdpTest|intake_e2e|compose_e2e|peers_e2e|signing_e2e|livesettings_e2e|outbox_e2e|limits_e2e')

echo "== fuzz targets, a short smoke run each"
bash fuzz/run 6

# The Windows build and its tests under wine.
bash scripts/test-windows.sh
