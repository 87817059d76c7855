#!/usr/bin/env bash
# The Debian package, end to end: cpack builds it from this build folder; its
# control fields and file list are checked; it is unpacked with dpkg -x into
# a temporary root and the unpacked program is started headless on a free
# port. A PIT job and an RTF letter job are printed to it over TCP; the test
# finds the PIT file, checks that the letter was filled from the unpacked
# fall-back letterhead and that the signing library was loaded from the
# unpacked lib/qvptr/, then ends the program with SIGTERM. As root, on a
# machine where the package is not installed, it also installs the package
# with dpkg -i, runs qvptr --version and removes it again.
#
#   package_test.sh <build folder> <source folder> <version> <with signing library: 0|1>
#
# Run it inside tests/e2e/run-in-netns: the program broadcasts at start-up.
set -euo pipefail

build=$1
src=$2
version=$3
with_pki=$4
cpack=${CPACK:-cpack}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
ok() { echo "ok: $*"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qvptr-package.XXXXXX")
work=$(realpath "$work")
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# A hang guard, not a measurement: generous enough for a loaded CI machine.
readonly kWaitLimitSeconds=120

# Waits until the command succeeds; fails with the message when the program
# ends first or the guard runs out.
wait_for() {
    local what=$1
    shift
    local deadline=$((SECONDS + kWaitLimitSeconds))
    until "$@"; do
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            cat "$work/qvptr.log" >&2 || true
            fail "the program ended before $what"
        fi
        [ $SECONDS -lt $deadline ] || {
            cat "$work/qvptr.log" >&2 || true
            fail "no $what after ${kWaitLimitSeconds}s"
        }
        sleep 0.2
    done
}

# ---- build the package ------------------------------------------------------
[ -f "$build/CPackConfig.cmake" ] || fail "$build has no CPackConfig.cmake"
if ! (cd "$build" && "$cpack" -G DEB -B "$work/pkg" --config "$build/CPackConfig.cmake") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack -G DEB failed"
fi
shopt -s nullglob
debs=("$work"/pkg/*.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, found ${#debs[@]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "qvptr_${version}_${arch}.deb" ] || fail "unexpected package file name $(basename "$deb")"
ok "built $(basename "$deb")"

# ---- control fields ---------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qvptr ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
maintainer_form='^.+ <[^@ ]+@[^@ ]+>$'
[[ "$(field Maintainer)" =~ $maintainer_form ]] || fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
# Computed by dpkg-shlibdeps from what the program and the signing library link.
for lib in libc6 libstdc++6 libcups2 libssl3 libpoppler-cpp; do
    [[ ",$depends" =~ [,\ ]"$lib" ]] || fail "Depends lacks $lib: $depends"
done
if [ "$with_pki" = 1 ]; then
    [[ "$depends" =~ libp11 ]] || fail "Depends lacks libp11 (the signing library links it): $depends"
fi
for p in cups opensc; do
    [[ ", $(field Recommends)," =~ [,\ ]"$p"[,\ ] ]] || fail "Recommends lacks $p: $(field Recommends)"
done
[[ "$(field Suggests)" =~ softhsm2 ]] || fail "Suggests lacks softhsm2: $(field Suggests)"
ok "control fields (Depends: $depends)"

# ---- file list --------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | sort >"$work/files"
wanted=(
    /usr/bin/qvptr
    /usr/share/qvptr/defaultlh.rtf
    /usr/share/applications/qvptr.desktop
    /usr/share/icons/hicolor/scalable/apps/qvptr.svg
    /usr/share/man/man1/qvptr.1.gz
    /usr/share/doc/qvptr/README.md
    /usr/share/doc/qvptr/copyright
    /usr/lib/systemd/user/qvptr.service
)
if [ "$with_pki" = 1 ]; then wanted+=(/usr/lib/qvptr/qvpPKI.so); fi
for f in "$src"/resources/*; do wanted+=("/usr/share/qvptr/$(basename "$f")"); done
for f in "${wanted[@]}"; do grep -qxF "$f" "$work/files" || fail "the package lacks $f"; done
# Nothing outside /usr, and nothing of the build or the tests.
grep -v -e '^/$' -e '^/usr/' "$work/files" && fail "files outside /usr (above)"
grep -E '_test$|fake|/usr/local/|/include/' "$work/files" && fail "files that do not belong in the package (above)"
ok "file list ($(grep -vc '/$' "$work/files") files)"

# ---- unpack and look at the installed files ---------------------------------
root=$work/root
dpkg -x "$deb" "$root"
usr=$root/usr
[ -x "$usr/bin/qvptr" ] || fail "bin/qvptr is not executable"
[ "$("$usr/bin/qvptr" --version)" = "qvptr $version" ] || fail "qvptr --version says '$("$usr/bin/qvptr" --version)'"
cmp -s "$usr/share/qvptr/defaultlh.rtf" "$src/resources/defaultlh.rtf" || fail "the installed defaultlh.rtf differs from resources/"
grep -qxF 'ExecStart=/usr/bin/qvptr --headless' "$usr/lib/systemd/user/qvptr.service" || fail "the service does not start /usr/bin/qvptr --headless"
grep -qxF 'Restart=on-failure' "$usr/lib/systemd/user/qvptr.service" || fail "the service is not restarted on failure"
grep -qxF 'StandardOutput=journal' "$usr/lib/systemd/user/qvptr.service" || fail "the service does not log to the journal"
grep -qxF 'Exec=qvptr' "$usr/share/applications/qvptr.desktop" || fail "the menu entry does not start qvptr"
grep -qxF 'Icon=qvptr' "$usr/share/applications/qvptr.desktop" || fail "the menu entry has no qvptr icon"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$usr/share/applications/qvptr.desktop" || fail "desktop-file-validate"
fi
if command -v systemd-analyze >/dev/null; then
    # Checked against the unpacked program; the unit itself names /usr/bin.
    mkdir -p "$work/verify-runtime" && chmod 700 "$work/verify-runtime"
    sed "s|/usr/bin/qvptr|$usr/bin/qvptr|" "$usr/lib/systemd/user/qvptr.service" >"$work/qvptr.service"
    if ! XDG_RUNTIME_DIR="$work/verify-runtime" systemd-analyze verify --man=no "$work/qvptr.service" \
        >"$work/verify.log" 2>&1 || [ -s "$work/verify.log" ]; then
        cat "$work/verify.log" >&2
        fail "systemd-analyze verify found problems in the service"
    fi
fi
if command -v groff >/dev/null; then
    man_warnings=$(gzip -dc "$usr/share/man/man1/qvptr.1.gz" | groff -man -ww -z -Tutf8 2>&1)
    [ -z "$man_warnings" ] || fail "the manual page has troff warnings: $man_warnings"
    gzip -dc "$usr/share/man/man1/qvptr.1.gz" | groff -man -Tutf8 2>/dev/null | grep -q 'qvptr' || fail "the manual page renders empty"
fi
# The copyright file in the Debian machine-readable format: a header
# paragraph, then Files paragraphs each with Copyright and License.
copyright=$usr/share/doc/qvptr/copyright
head -1 "$copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file does not start with the machine-readable Format line"
awk -v RS= '
    NR == 1 { if ($0 !~ /(^|\n)Upstream-Name: /) bad = bad " header lacks Upstream-Name;"; next }
    /(^|\n)Files: / {
        files++
        if ($0 !~ /\nCopyright: /) bad = bad " a Files paragraph lacks Copyright;"
        if ($0 !~ /\nLicense: [^ ]/) bad = bad " a Files paragraph lacks License;"
    }
    END { if (!files) bad = bad " no Files paragraph;"; if (bad) { print bad; exit 1 } }' "$copyright" ||
    fail "the copyright file is not in the machine-readable format"
grep -q 'All rights reserved' "$copyright" && fail "the copyright file says All rights reserved"
ok "installed files"

# ---- start the unpacked program ---------------------------------------------
home=$work/home config=$work/config runtime=$work/runtime out=$work/out letterheads=$work/letterheads
mkdir -p "$home" "$config/NDX" "$runtime" "$out" "$letterheads"
chmod 700 "$runtime"
# The letter asks for no letterhead and neither folder holds a default one:
# the program must take the fall-back from the unpacked share/qvptr/. The
# program also knows the source tree's copy (for runs from the build folder),
# so the unpacked copy is stamped to tell which of the two was read.
stamp="unpacked-letterhead-$$"
sed -i "s|Quorvel V1.5|Quorvel V1.5 $stamp|" "$usr/share/qvptr/defaultlh.rtf"
grep -q "$stamp" "$usr/share/qvptr/defaultlh.rtf" || fail "could not stamp the unpacked letterhead"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$config/NDX/Quorvel.ini" <<EOF
[Quorvel Virtual Printer]
Port=$port
Save Mode=1
Save Path=$out/
Letterhead Path=$letterheads/
HeSA Tokens=1
EOF

env -i PATH=/usr/bin:/bin HOME="$home" QVPTR_HOME="$home" XDG_CONFIG_HOME="$config" XDG_DATA_HOME="$home/data" \
    XDG_RUNTIME_DIR="$runtime" TMP="$home" TEMP="$home" CUPS_SERVER=127.0.0.1:1 \
    "$usr/bin/qvptr" --headless >"$work/qvptr.log" 2>&1 &
pid=$!
wait_for "Ready line" grep -q '^[0-9:]* Ready: waiting for print jobs$' "$work/qvptr.log"
ok "the unpacked program listens on 127.0.0.1:$port"

if [ "$with_pki" = 1 ]; then
    grep -qF "Signing library loaded from $usr/lib/qvptr/" "$work/qvptr.log" || {
        cat "$work/qvptr.log" >&2
        fail "the signing library was not loaded from the unpacked lib/qvptr/"
    }
    ok "signing library loaded from the unpacked lib/qvptr/"
fi

print_job() {
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    cat "$1" >&3
    exec 3>&-
}
print_job "$src/tests/data/jobs/referral.txt"
print_job "$src/tests/data/jobs/letter.txt"

has_final() { compgen -G "$out/*$1" >/dev/null; }
wait_for "PIT file in the output folder" has_final .pit
wait_for "RTF letter in the output folder" has_final .rtf
pit=$(compgen -G "$out/*.pit")
letter=$(compgen -G "$out/*.rtf")
[[ "$(basename "$pit")" == john.smith@harbourside.example.org_* ]] || fail "PIT file named $(basename "$pit")"
grep -q '^021 .*Citizen,Jane Anne .*Referral to cardiologist' "$pit" || fail "the PIT file lacks its report line: $(head -c 600 "$pit")"
grep -q '^301 Thank you for seeing Jane, who has had chest pain' "$pit" || fail "the PIT file lacks the message text"
ok "PIT file $(basename "$pit")"

head -c 6 "$letter" | grep -qF '{\rtf1' || fail "the letter is not RTF"
grep -qF "Quorvel V1.5 $stamp" "$letter" || fail "the letter was not filled from the unpacked share/qvptr/defaultlh.rtf"
grep -qF 'Dear Dr Smith,' "$letter" || fail "the letter's placeholders were not filled"
grep -qF '<<Addressee:' "$letter" && fail "the letter still holds placeholders"
ok "letter filled from the unpacked fall-back letterhead"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "the program ended with status $status after SIGTERM"
grep -q 'Quorvel Virtual Printer ended$' "$work/qvptr.log" || fail "no end line after SIGTERM"
ok "ended on SIGTERM"

# ---- dpkg -i / dpkg -r round trip -------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
    echo "install round trip not run: needs root"
elif [ "${QV_PACKAGE_NO_INSTALL:-0}" = 1 ]; then
    echo "install round trip not run: QV_PACKAGE_NO_INSTALL=1"
elif dpkg-query -W -f='${Status}' qvptr 2>/dev/null | grep -qx 'install ok installed' || [ -e /usr/bin/qvptr ]; then
    echo "install round trip not run: qvptr is installed on this machine already, and is left alone"
else
    dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1 || {
        cat "$work/dpkg-i.log" >&2
        dpkg --purge qvptr >/dev/null 2>&1 || true
        fail "dpkg -i failed"
    }
    installed_version=$(/usr/bin/qvptr --version) || true
    listed=$(dpkg -L qvptr)
    dpkg -r qvptr >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log" >&2; fail "dpkg -r failed"; }
    dpkg --purge qvptr >/dev/null 2>&1 || true
    [ "$installed_version" = "qvptr $version" ] || fail "installed qvptr --version said '$installed_version'"
    grep -qxF /usr/share/man/man1/qvptr.1.gz <<<"$listed" || fail "dpkg -L lacks the manual page"
    for f in /usr/bin/qvptr /usr/lib/qvptr /usr/share/qvptr /usr/lib/systemd/user/qvptr.service; do
        [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
    done
    ok "dpkg -i, qvptr --version, dpkg -r"
fi
echo "package test passed"
