#!/bin/sh
# Makes a signing test environment in a folder of its own:
#   make-softhsm-env.sh DIR [PIN]
# DIR/softhsm2.conf   the SoftHSM2 configuration (export SOFTHSM2_CONF=DIR/softhsm2.conf)
# DIR/tokens/         the token store, one token labelled QVTEST (SO PIN 5678, user PIN PIN or 1234)
# DIR/ca.crt          the test CA that issued the user certificate
# DIR/user.crt/.key   the user certificate (CN, L, ST, e-mail) and its key, also on the token (ID 01)
# DIR/qvpstore.psi    the store file naming the SoftHSM2 module and the token
# DIR/refuse/qvpstore.psi  a store naming a second token, QVREFUSE, that refuses
#                     every logon (its user PIN was never set)
# DIR/pin             the user PIN, mode 0600
# DIR/env             shell assignments of the above for sourcing
# Prints "SKIP: reason" and ends with 77 when the tools are missing.
set -eu
dir=${1:?usage: make-softhsm-env.sh DIR [PIN]}
pin=${2:-1234}
so_pin=5678
label=QVTEST

module=""
for m in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so \
         /usr/lib64/pkcs11/libsofthsm2.so /usr/local/lib/softhsm/libsofthsm2.so; do
  if [ -f "$m" ]; then module=$m; break; fi
done
for tool in softhsm2-util pkcs11-tool openssl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -n "$module" ] || { echo "SKIP: the SoftHSM2 module libsofthsm2.so is not installed"; exit 77; }

mkdir -p "$dir/tokens"
dir=$(cd "$dir" && pwd)
cd "$dir"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir" > softhsm2.conf
SOFTHSM2_CONF=$dir/softhsm2.conf
export SOFTHSM2_CONF

quiet() { "$@" > "$dir/last-command.log" 2>&1 || { cat "$dir/last-command.log" >&2; exit 1; }; }

quiet softhsm2-util --init-token --free --label "$label" --so-pin "$so_pin" --pin "$pin"

quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 \
  -subj "/CN=Test Signing CA/O=Test Authority"
quiet openssl req -newkey rsa:2048 -nodes -keyout user.key -out user.csr \
  -subj "/CN=John Smith/L=Sydney/ST=NSW/emailAddress=john.smith@harbourside.example.org"
printf 'subjectAltName=email:john.smith@harbourside.example.org\nkeyUsage=digitalSignature,nonRepudiation\nextendedKeyUsage=emailProtection\n' > ext.cnf
quiet openssl x509 -req -in user.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out user.crt -days 30 -extfile ext.cnf

quiet openssl pkcs8 -topk8 -nocrypt -in user.key -outform DER -out user.key.der
quiet openssl x509 -in user.crt -outform DER -out user.crt.der
quiet pkcs11-tool --module "$module" --token-label "$label" --login --pin "$pin" \
  --write-object user.key.der --type privkey --id 01 --label qvkey
quiet pkcs11-tool --module "$module" --token-label "$label" --login --pin "$pin" \
  --write-object user.crt.der --type cert --id 01 --label qvcert

cat > qvpstore.psi <<STORE
# Signing store of the Quorvel Virtual Printer test environment.
module=$module
token=$label
id=01
STORE

# A token that refuses to log anyone on: initialised without a user PIN.
free_slot=$(pkcs11-tool --module "$module" -L 2>/dev/null |
  awk '/^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { id = $3 } /uninitialized/ { gsub(/[():]/, "", id); print id; exit }')
[ -n "$free_slot" ] || { echo "no free SoftHSM2 slot for the refusing token" >&2; exit 1; }
quiet pkcs11-tool --module "$module" --slot "$free_slot" --init-token --label QVREFUSE --so-pin "$so_pin"
mkdir -p refuse
printf '# A token that refuses every logon.\nmodule=%s\ntoken=QVREFUSE\n' "$module" > refuse/qvpstore.psi

umask 077
printf '%s\n' "$pin" > pin
chmod 0600 pin

cat > env <<ENV
SOFTHSM2_CONF='$dir/softhsm2.conf'
QV_PKCS11_MODULE='$module'
QV_TOKEN_LABEL='$label'
QV_SO_PIN='$so_pin'
QV_USER_PIN='$pin'
ENV
rm -f last-command.log user.csr ext.cnf user.key.der user.crt.der
echo "OK $dir"
