#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev
  # signing: PKCS#11 through libp11, a software token and its tools for the tests
  libp11-dev softhsm2 opensc
  # end-to-end tests: private network namespaces, a real print spooler, HL7 parsing
  iproute2 util-linux procps psmisc python3 python3-hl7
  cups cups-bsd cups-client cups-filters poppler-utils
  # letters: CUPS client library for paper copies, an independent RTF reader for the tests
  libcups2-dev unrtf
  # the IPP printer inside the program, and ipptool for its conformance tests
  libpappl-dev cups-ipp-utils
  # desktop: Qt 6 Widgets, PDF print jobs to text, the splash picture, the window screenshot under Xvfb
  qt6-base-dev libpoppler-cpp-dev libjpeg62-turbo-dev xvfb xauth
  # the Debian package: cpack reads the run-time dependencies with dpkg-shlibdeps
  dpkg-dev file
  # the Windows build: the mingw-w64 cross compiler (posix threads); wine runs the
  # Windows tests (the program's platform layer and the signing library qvpPKI.dll)
  g++-mingw-w64-x86-64-posix wine64 wine
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The test scheduler is started by the tests themselves; keep the system one out of the way.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now cups cups-browsed >/dev/null 2>&1 || true
fi
echo "install-deps: done"
