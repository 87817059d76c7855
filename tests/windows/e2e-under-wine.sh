#!/usr/bin/env bash
# The Windows program end to end under wine:
#   e2e-under-wine.sh BUILD_FOLDER
# BUILD_FOLDER holds qvptr.exe and qvpPKI.dll. Each run copies them into a
# program folder of its own (the program's folder is the .exe's), writes its
# settings into the registry of a private wine prefix, starts the program
# headless and talks to its job port on loopback as a print queue would.
# Runs itself inside a private network namespace. Exits non-zero, saying
# why, at the first failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ "${QV_IN_NETNS:-}" != 1 ]; then exec "$root/tests/e2e/run-in-netns" "$0" "$@"; fi
if [ $# -ne 1 ]; then echo "usage: e2e-under-wine.sh BUILD_FOLDER" >&2; exit 2; fi
build=$(cd "$1" && pwd)
for f in qvptr.exe qvpPKI.dll; do
  [ -f "$build/$f" ] || { echo "e2e-under-wine: $build/$f is not built" >&2; exit 2; }
done

export WINEPREFIX="$build/e2e-wineprefix"
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
work=$(mktemp -d /tmp/qvwine-e2e.XXXXXX)
port=9105
key='HKCU\Software\NDX\Quorvel\Quorvel Virtual Printer'
program_pid=

fail() {
  echo "e2e-under-wine: FAILED: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  [ -n "$program_pid" ] && wait "$program_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A Windows path of a Linux one: wine maps / to drive Z:.
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }

# The prefix: a copy of the one the unit tests made when there is one
# (wineboot takes long), else a fresh one.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  rm -rf "$WINEPREFIX"
  if [ -f "$build/wineprefix/system.reg" ]; then
    cp -a "$build/wineprefix" "$WINEPREFIX"
  else
    mkdir -p "$WINEPREFIX"
    wine wineboot -i >/dev/null 2>&1 || true
    "$wineserver" -w 2>/dev/null || true
  fi
  [ -f "$WINEPREFIX/system.reg" ] || fail "wineboot could not make the prefix $WINEPREFIX"
fi
# One wine server for every step, so that each wine call starts quickly.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -p 60

# Settings: a fresh key each run. Numbers are REG_DWORD, texts REG_SZ; "Job
# Idle Timeout" is given as text on purpose and must be ignored.
out="$work/out"
mkdir -p "$out"
reg_add() { # NAME TYPE DATA
  wine reg add "$key" /v "$1" /t "$2" /d "$3" /f >>"$work/settings.log" 2>&1 ||
    fail "the setting $1 could not be written"
}
wine reg delete "$key" /f >/dev/null 2>&1 || true
reg_add "Port" REG_DWORD "$port"
reg_add "Save Mode" REG_DWORD 1
reg_add "Save Path" REG_SZ "$(winpath "$out")\\"
reg_add "Short Date Order" REG_SZ DMY
reg_add "Job Idle Timeout" REG_SZ 300
wine reg query "$key" /v "Save Path" 2>/dev/null | grep -qF "$(winpath "$out")\\" ||
  fail "the settings are not in the registry"

# start NAME: a program folder $work/NAME (qvptr.exe and what is already
# in it), the program started in it headless, its output in $work/NAME.log.
start() {
  local name=$1
  mkdir -p "$work/$name"
  cp "$build/qvptr.exe" "$work/$name/"
  wine "$work/$name/qvptr.exe" --headless >"$work/$name.log" 2>&1 &
  program_pid=$!
  wait_for_log "$name" "Ready: " 60 || fail "$name: no Ready line"
  grep -q "Ready: waiting for print jobs" "$work/$name.log" || fail "$name: the program is not listening"
}
# wait_for_log NAME TEXT SECONDS
wait_for_log() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$work/$1.log" 2>/dev/null && return 0
    kill -0 "$program_pid" 2>/dev/null || { grep -qF -- "$2" "$work/$1.log" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}
stop() {
  "$wineserver" -k 2>/dev/null || true
  wait "$program_pid" 2>/dev/null || true
  program_pid=
  "$wineserver" -p 60
}
# send FILE: all its bytes to the job port, our side shut, then wait for
# the program to close the connection.
send() {
  python3 - "$1" "$port" <<'PY' || fail "the job $1 could not be sent"
import socket, sys
data = open(sys.argv[1], "rb").read()
s = socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=30)
s.sendall(data)
s.shutdown(socket.SHUT_WR)
while s.recv(4096):
    pass
s.close()
PY
}

# 1. A printed referral becomes a PIT file in the output folder.
mkdir -p "$work/main"
cp "$build/qvpPKI.dll" "$work/main/"
start main
# Wine has no printer administration scripts: the printer cannot be made,
# and the program must say so rather than report a printer it has not got.
grep -q "Printer Quorvel could not be created on socket://127.0.0.1:$port: " "$work/main.log" ||
  fail "the failed printer creation was not reported"
if grep -q "Printer Quorvel created" "$work/main.log"; then fail "a printer that does not exist was reported created"; fi
grep -qF 'The setting "Job Idle Timeout" in the registry is REG_SZ, not REG_DWORD; it keeps its default.' \
  "$work/main.log" || fail "the text value of a number setting was not reported"
send "$root/tests/data/jobs/referral.txt"
wait_for_log main "Saved message for john.smith@harbourside.example.org" 30 || fail "the referral was not saved"
pit=$(find "$out" -maxdepth 1 -name 'john.smith@harbourside.example.org_*.pit' | head -n 1)
[ -n "$pit" ] || fail "no .pit file in $out: $(ls -A "$out")"
python3 - "$pit" <<'PY' || fail "the PIT file $pit is not as it should be"
import sys
data = open(sys.argv[1], "rb").read()
problems = []
if not data.endswith(b"\r\n"):
    problems.append("the last line has no CR LF")
if data.replace(b"\r\n", b"").count(b"\n") or data.replace(b"\r\n", b"").count(b"\r"):
    problems.append("a line ends otherwise than in CR LF")
lines = data.decode("latin-1").split("\r\n")[:-1]
first = "001 Hillside Clinic" + " " * (68 - 19) + "05"
if not lines or lines[0] != first:
    problems.append("first line %r, not %r" % (lines[0] if lines else None, first))
if not lines or not lines[-1].startswith("999 END OF LISTING - Run Number:0001 "):
    problems.append("last line %r" % (lines[-1] if lines else None))
birth = [l for l in lines if l.startswith("104 ")]
if birth != ["104                       Birthdate: 12/03/1950     Age: Y00.0 Sex: F"]:
    problems.append("day-first dates not used: %r" % birth)
for p in problems:
    print(p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY

# 2. A job that is no health message is reported, and nothing is saved for it.
printf 'Quarterly stock list\r\nPaper, A4: 12 reams\r\n' >"$work/plain.txt"
send "$work/plain.txt"
wait_for_log main "Printed document could not be handled by QVP." 30 || fail "the plain job was not reported"
stop
[ "$(find "$out" -type f | wc -l)" -eq 1 ] || fail "the output folder holds more than the message: $(ls -A "$out")"
temp=$(find "$WINEPREFIX/drive_c/users" -maxdepth 4 -type d -iname temp | head -n 1)
[ -n "$temp" ] || fail "the prefix has no temporary folder"
leftover=$(find "$out" "$work/main" "$temp" -type f \( -name '*.___' -o -name '*.prn' -o -name '*.job' \
  -o -name '*.again' \) 2>/dev/null)
[ -z "$leftover" ] || fail "temporary files left behind: $leftover"

# 3. Server mode: names a peer sends that Windows would refuse or read as a
# device are saved under safe names, never as the device.
reg_add "Save Mode" REG_DWORD 2
mkdir -p "$work/server"
cp "$build/qvpPKI.dll" "$work/server/"
start server
frame() { # NAME EXTENSION BODY: one forwarded-message frame as a client copy sends it
  printf '\002%s:%s\003%s' "$1" "$2" "$3" >"$work/frame.bin"
  send "$work/frame.bin"
}
frame aux .pit 'for the device name'
frame 'x<y>z' .pit 'for the forbidden characters'
frame 'Lpt1' .hl7 'for the printer port'
for expected in "_aux.pit:for the device name" "x-y-z.pit:for the forbidden characters" \
  "_Lpt1.hl7:for the printer port"; do
  file=${expected%%:*}
  body=${expected#*:}
  i=0
  while [ ! -f "$out/$file" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  [ -f "$out/$file" ] || fail "the forwarded message was not saved as $file: $(ls -A "$out")"
  [ "$(cat "$out/$file")" = "$body" ] || fail "$file does not hold what was sent"
done
grep -qF 'Forwarded message name "aux:.pit" reduced to "_aux.pit".' "$work/server.log" ||
  fail "the changed name of a forwarded message was not logged"
stop
rm -f "$out/_aux.pit" "$out/x-y-z.pit" "$out/_Lpt1.hl7"
reg_add "Save Mode" REG_DWORD 1

# 4. No signing library beside the program: said so, the program runs on.
start nolib
wait_for_log nolib "Signing library not loaded: QV ZOV PKI Library missing (no qvpPKI.dll in $(winpath "$work/nolib")\\" 10 ||
  fail "a missing signing library was not reported with the folder it was looked for in"
stop

# 5. A qvpPKI.dll that is no library at all: the log names the file and why.
mkdir -p "$work/badlib"
printf 'This is not a library.\r\n' >"$work/badlib/qvpPKI.dll"
start badlib
wait_for_log badlib "$(winpath "$work/badlib")\\qvpPKI.dll cannot be loaded: ERROR: 193 (" 10 ||
  fail "a signing library that is not a DLL was not reported with its file name and system error"
grep -qE 'qvpPKI\.dll cannot be loaded: ERROR: 193 \([A-Za-z].+\)' "$work/badlib.log" ||
  fail "the reason a signing library cannot be loaded is not given in words"
stop

# 6. A qvpPKI.dll that is a DLL without the signing entry points: named, and
# the missing entry points listed.
noentry="$build/tests/windows/noentry.dll"
[ -f "$noentry" ] || fail "$noentry is not built"
mkdir -p "$work/noentry"
cp "$noentry" "$work/noentry/qvpPKI.dll"
start noentry
wait_for_log noentry "The signing library $(winpath "$work/noentry")\\qvpPKI.dll lacks the entry points Status, SetStore, TokenLogon, SignBig, CloseStore" 10 ||
  fail "a signing library without its entry points was not reported with its file name and what it lacks"
stop

echo "e2e-under-wine: all checks passed"
