#!/bin/sh
# Checks qvpPKI.dll under Wine against the current user's certificate store:
#   test-under-wine.sh [BUILD_DIR]
# BUILD_DIR holds qvpPKI.dll and qvp_pki_wintest.exe (a Windows cross build);
# without it both are built here with Debian's mingw-w64 compiler.
# Everything happens in a temporary folder of its own: a Wine prefix, a test
# PKI made with openssl (root CA, intermediate, end-entity certificate for
# signing e-mail, RSA 2048, SHA-256) and its PFX. What the library signs is
# verified on Linux with openssl and compared with the shape of what OpenSSL
# itself writes. Runs inside a network namespace of its own, loopback only.
# Ends with 0 when every check passes, 1 when one fails, 77 when a tool is
# missing.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

if [ "${QVP_WINE_NETNS:-}" != 1 ]; then
  command -v unshare >/dev/null 2>&1 || { echo "SKIP: unshare is not installed"; exit 77; }
  if [ "$(id -u)" -eq 0 ]; then ns="-n"; else ns="-rn"; fi
  QVP_WINE_NETNS=1 exec unshare $ns sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

build=${1:-}
[ -z "$build" ] || build=$(cd "$build" && pwd)

wine=""
for w in "$(command -v wine64 2>/dev/null || true)" /usr/lib/wine/wine64 "$(command -v wine 2>/dev/null || true)"; do
  if [ -n "$w" ] && [ -x "$w" ]; then wine=$w; break; fi
done
[ -n "$wine" ] || { echo "SKIP: wine64 is not installed"; exit 77; }
command -v openssl >/dev/null 2>&1 || { echo "SKIP: openssl is not installed"; exit 77; }
command -v python3 >/dev/null 2>&1 || { echo "SKIP: python3 is not installed"; exit 77; }
cxx=x86_64-w64-mingw32-g++-posix
if [ -z "$build" ]; then
  command -v $cxx >/dev/null 2>&1 || { echo "SKIP: $cxx is not installed"; exit 77; }
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qvp-wine-pki.XXXXXX")
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver 2>/dev/null || echo true)
cleanup() {
  # Only this prefix's server is stopped.
  [ -d "$WINEPREFIX" ] && "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

failures=0
pass() { echo "ok - $1"; }
fail() { echo "FAIL - $1"; failures=$((failures + 1)); }
check() {  # check WHAT COMMAND...: passes when the command succeeds
  what=$1; shift
  if "$@" >"$tmp/check.log" 2>&1; then pass "$what"; else fail "$what"; sed 's/^/    /' "$tmp/check.log"; fi
}
refused() {  # refused WHAT COMMAND...: passes when the command fails
  what=$1; shift
  if "$@" >"$tmp/check.log" 2>&1; then fail "$what"; sed 's/^/    /' "$tmp/check.log"; else pass "$what"; fi
}
quiet() { "$@" >"$tmp/last.log" 2>&1 || { cat "$tmp/last.log" >&2; echo "FAIL - $*" >&2; exit 1; }; }
win() { "$wine" "$@"; }

# ---- the library and the driver program ----
if [ -z "$build" ]; then
  mkdir -p "$tmp/build"
  build=$tmp/build
  echo "# building qvpPKI.dll and qvp_pki_wintest.exe with $cxx"
  quiet $cxx -std=c++20 -O2 -Wall -Wextra -shared -s -o "$build/qvpPKI.dll" "$here/qvpPKI.cpp" -I"$src/src" \
    -static -static-libgcc -static-libstdc++ -lbcrypt -lncrypt -lcrypt32
  quiet $cxx -std=c++20 -O2 -Wall -Wextra -s -o "$build/qvp_pki_wintest.exe" "$here/tests/qvp_pki_wintest.cpp" \
    -I"$src/src" -static -static-libgcc -static-libstdc++ -lcrypt32
fi
dll=$build/qvpPKI.dll
driver=$(find "$build" -name qvp_pki_wintest.exe -print | head -n 1)
[ -f "$dll" ] || { echo "FAIL - no qvpPKI.dll in $build"; exit 1; }
[ -n "$driver" ] || { echo "FAIL - no qvp_pki_wintest.exe under $build"; exit 1; }

# The library must need nothing beyond Windows' own DLLs.
if command -v x86_64-w64-mingw32-objdump >/dev/null 2>&1; then
  x86_64-w64-mingw32-objdump -p "$dll" | awk '/DLL Name:/ { print tolower($3) }' > "$tmp/imports"
  extra=$(grep -v -x -E 'kernel32.dll|advapi32.dll|crypt32.dll|ncrypt.dll|bcrypt.dll|msvcrt.dll|user32.dll' "$tmp/imports" || true)
  if [ -z "$extra" ]; then pass "qvpPKI.dll imports only system DLLs"; else fail "qvpPKI.dll needs $extra"; fi
fi

# ---- a production-like PKI ----
pki=$tmp/pki
mkdir -p "$pki"
cd "$pki"
cat > ca.cnf <<'CNF'
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = URI:http://crl.pki.test.example/root-ca.crl
certificatePolicies = 1.2.36.1.333.1.1
[user]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection
subjectAltName = email:john.smith@harbourside.example.org
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
crlDistributionPoints = URI:http://crl.pki.test.example/individual-signing-ca.crl
certificatePolicies = 1.2.36.1.333.1.1.2
CNF
org="/C=AU/O=Test Health PKI/OU=Certification Authorities"
quiet openssl req -newkey rsa:2048 -sha256 -nodes -keyout root.key -out root.csr -subj "$org/CN=Test Health Root CA"
quiet openssl x509 -req -sha256 -in root.csr -signkey root.key -out root.pem -days 30 -extfile ca.cnf -extensions root
quiet openssl req -newkey rsa:2048 -sha256 -nodes -keyout int.key -out int.csr -subj "$org/CN=Test Health Individual Signing CA"
quiet openssl x509 -req -sha256 -in int.csr -CA root.pem -CAkey root.key -CAcreateserial -out int.pem -days 30 \
  -extfile ca.cnf -extensions intermediate
quiet openssl req -newkey rsa:2048 -sha256 -nodes -keyout user.key -out user.csr \
  -subj "/C=AU/ST=NSW/L=Sydney/O=Harbourside Medical Centre/CN=John Smith/emailAddress=john.smith@harbourside.example.org"
quiet openssl x509 -req -sha256 -in user.csr -CA int.pem -CAkey int.key -CAcreateserial -out user.pem -days 30 \
  -extfile ca.cnf -extensions user
quiet openssl pkcs12 -export -inkey user.key -in user.pem -certfile int.pem -name "John Smith" \
  -passout pass:Harbour-2048 -out user.pfx
cat int.pem root.pem > chain.pem
# A CA that issued none of it: what it vouches for must not verify.
quiet openssl req -x509 -newkey rsa:2048 -sha256 -nodes -keyout other.key -out other.pem -days 30 -subj "/CN=Other CA"
int_thumb=$(openssl x509 -in int.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
root_thumb=$(openssl x509 -in root.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
quiet openssl x509 -in root.pem -outform DER -out root.der

# ---- the texts to sign: MIME blocks as the program builds them ----
cd "$tmp"
printf 'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="QVP-7f3a"\r\n\r\n--QVP-7f3a\r\nContent-Type: text/plain; charset="windows-1252"\r\n\r\n001 Harbourside Medical Centre\r\n100 Start Patient  :      Citizen,Jane Anne\r\n301 Chest pain on exertion; ECG reviewed \xb1 troponin, caf\xe9 visit.\r\n999 END\r\n--QVP-7f3a--\r\n' > in1.txt
i=0
while [ $i -lt 120 ]; do
  printf '301 %d Follow-up in two weeks; repeat bloods and review medication list.\r\n' $i
  i=$((i + 1))
done > in2.txt
printf 'Subject line of a second message\r\n' >> in2.txt

# ---- Windows ----
echo "# Wine prefix in $WINEPREFIX"
"$wine" wineboot -i >"$tmp/wineboot.log" 2>&1 || true
"$wineserver" -w >/dev/null 2>&1 || true
[ -f "$WINEPREFIX/system.reg" ] || { cat "$tmp/wineboot.log"; echo "FAIL - wineboot made no prefix"; exit 1; }

cp "$pki/user.pfx" "$tmp/user.pfx"
printf '; the first certificate in MY that can sign\r\n' > default.psi
printf 'thumbprint=%s\n' "$int_thumb" > intermediate.psi
printf 'thumbprint=00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00 11 22 33\n' > absent.psi
printf 'subject=Jane Nobody\n' > nobody.psi
printf 'thumbprint=%s\n' "$root_thumb" > keyless.psi
printf 'thumbprint=12345\n' > badthumb.psi

check "an empty store: the logon says there is no certificate" \
  win "$driver" logon-fails "$dll" default.psi "No certificate with its private key"
check "a missing store file: SetStore says so" win "$driver" store-fails "$dll" nowhere.psi "cannot be read"
check "a malformed thumbprint: SetStore says so" win "$driver" store-fails "$dll" badthumb.psi "not 40 hexadecimal"

if ! win "$driver" import user.pfx Harbour-2048 > thumb.txt; then
  echo "FAIL - the PFX could not be imported into MY"; exit 1
fi
thumb=$(tr -d '\r\n' < thumb.txt)
pass "PFX imported into the current user's MY store (end-entity $thumb)"
# The thumbprint as certmgr shows it: lower case, in pairs.
printf 'store=MY\nthumbprint=%s\n' "$(echo "$thumb" | tr 'A-F' 'a-f' | sed 's/\(..\)/\1 /g')" > named.psi

check "a thumbprint not in the store: the logon names it" \
  win "$driver" logon-fails "$dll" absent.psi "No certificate with thumbprint 00112233445566778899AABBCCDDEEFF00112233"
check "a subject not in the store: the logon names it" \
  win "$driver" logon-fails "$dll" nobody.psi "No certificate with subject \"Jane Nobody\""
check "a CA certificate named: the logon says why it cannot sign" \
  win "$driver" logon-fails "$dll" intermediate.psi "is a certification authority's"
# Someone else's certificate in MY, as a mail client leaves them: no key of ours.
check "a certificate without a key added to MY" win "$driver" add-cert "$pki/root.der"
check "a certificate without a key named: the logon says it has no private key" \
  win "$driver" logon-fails "$dll" keyless.psi "has no private key"

for store in default named; do
  check "$store store file: log on, sign (too-small buffer first), sign another text, Signfile, log off" \
    win "$driver" sign "$dll" $store.psi in1.txt in2.txt $store-1.eml $store-2.eml $store-file.eml $store-logon.txt
done

# ---- Linux: what Windows signed ----
serial=$(openssl x509 -in "$pki/user.pem" -noout -serial | sed 's/.*=//')
subject=$(openssl x509 -in "$pki/user.pem" -noout -subject -nameopt sep_comma_plus_space | sed 's/^subject=//')
issuer=$(openssl x509 -in "$pki/user.pem" -noout -issuer -nameopt sep_comma_plus_space | sed 's/^issuer=//')
crlf() { printf '%s\r\n' "$1"; }
{
  crlf "Signer=John Smith <john.smith@harbourside.example.org>"
  crlf "SERIAL NUM=$serial"
  crlf "SUBJECT=$subject"
  crlf "Email=john.smith@harbourside.example.org"
  crlf "ISSUER=$issuer"
} > logon-expected.txt
for store in default named; do
  check "$store: the logon text describes the certificate as the Linux library does" \
    sh -c "grep -v -E '^Token (ID|Label)=' $store-logon.txt | cmp - logon-expected.txt && grep -q -E '^Token ID=.+' $store-logon.txt"
done

# The message as the program sends it: its own header lines, then the signed text.
message() { printf 'From: john.smith@harbourside.example.org\r\nTo: results@hospital.example.org\r\nSubject: Report\r\n'; cat "$1"; }
cat > shape.py <<'PY'
import re, sys
# The S/MIME text with its random boundary and its Base64 body set aside; the
# body must be lines of 64 characters ending in a bare LF, the last shorter.
def shape(path):
    msg = open(path, 'rb').read()
    m = re.search(rb'boundary="----([0-9A-F]{32})"', msg)
    if not m:
        sys.exit(path + ': no boundary of 32 hexadecimal digits')
    msg = msg.replace(m.group(1), b'BOUNDARY')
    head, rest = msg.split(b'filename="smime.p7s"\r\n\r\n', 1)
    body, tail = rest.split(b'\r\n------BOUNDARY--', 1)
    lines = body.split(b'\n')
    if lines[-1] != b'' or len(lines) < 2:
        sys.exit(path + ': the Base64 does not end in a line end')
    lines = lines[:-1]
    for i, line in enumerate(lines):
        if not re.fullmatch(rb'[A-Za-z0-9+/=]+', line):
            sys.exit(path + ': Base64 line %d is not Base64 or ends in CR' % i)
        if len(line) != 64 and i != len(lines) - 1 or len(line) > 64:
            sys.exit(path + ': Base64 line %d has %d characters' % (i, len(line)))
    return head + b'filename="smime.p7s"\r\n\r\n<BASE64>\r\n------BOUNDARY--' + tail
a, b = shape(sys.argv[1]), shape(sys.argv[2])
if a != b:
    sys.exit('the shapes differ:\n%r\n%r' % (a, b))
PY
attrs() { openssl cms -cmsout -print -noout -in "$1" |
  awk '/signedAttrs:/ { f = 1 } /signatureAlgorithm:/ { f = 0 } f && /object:/ { print $2 }'; }
for input in in1.txt in2.txt; do
  openssl cms -sign -binary -stream -crlfeol -in $input -signer "$pki/user.pem" -inkey "$pki/user.key" -out $input.reference
  attrs $input.reference > $input.attrs
done
# What OpenSSL's own signatures carry, or the comparisons below would prove nothing.
check "OpenSSL's signatures carry contentType, signingTime, messageDigest and S/MIME capabilities" \
  sh -c "cat in1.txt.attrs | tr '\n' ' ' | grep -qx 'contentType signingTime messageDigest S/MIME '"

for store in default named; do
  for pair in "1 in1.txt" "2 in2.txt" "file in1.txt"; do
    set -- $pair
    signed=$store-$1.eml input=$2
    [ -s "$signed" ] || { fail "$signed was not written"; continue; }
    message "$signed" > "$signed.msg"
    check "$signed: openssl cms -verify accepts it against the root" \
      openssl cms -verify -in "$signed.msg" -CAfile "$pki/chain.pem" -out "$signed.content"
    check "$signed: the signed content is the input byte for byte" cmp "$signed.content" "$input"
    check "$signed: openssl smime -verify accepts it too" \
      openssl smime -verify -in "$signed.msg" -CAfile "$pki/chain.pem" -out /dev/null
    refused "$signed: a CA that issued none of it does not vouch for it" \
      openssl cms -verify -in "$signed.msg" -CAfile "$pki/other.pem" -out /dev/null
    LC_ALL=C sed 's/Citizen,Jane Anne/Citizen,Joan Anne/; s/ 7 Follow-up/ 8 Follow-up/' "$signed.msg" > "$signed.tampered"
    refused "$signed: a changed content does not verify" \
      openssl cms -verify -in "$signed.tampered" -CAfile "$pki/chain.pem" -out /dev/null
    check "$signed: MIME headers, boundary and Base64 lines as OpenSSL writes them" \
      python3 shape.py "$signed" $input.reference
    attrs "$signed" > "$signed.attrs"
    check "$signed: the same signed attributes as OpenSSL's, in the same order" cmp "$signed.attrs" $input.attrs
    check "$signed: the signer's certificate is the one certificate carried" \
      sh -c "openssl cms -cmsout -in '$signed' -outform DER | openssl pkcs7 -inform DER -print_certs -noout |
             grep -c '^subject=' | grep -qx 1"
  done
done

echo "# $failures failed"
[ "$failures" -eq 0 ]
