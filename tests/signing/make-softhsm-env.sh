#!/bin/sh
# Makes a signing test environment in a folder of its own:
#   make-softhsm-env.sh DIR [PIN] [realistic]
# DIR/softhsm2.conf   the SoftHSM2 configuration (export SOFTHSM2_CONF=DIR/softhsm2.conf)
# DIR/tokens/         the token store, one token labelled QVTEST (SO PIN 5678, user PIN PIN or 1234)
# DIR/ca.crt          the test CA that issued the user certificate
# DIR/user.crt/.key   the user certificate (CN, L, ST, e-mail) and its key, also on the token (ID 01)
# DIR/qvpstore.psi    the store file naming the SoftHSM2 module and the token
# DIR/refuse/qvpstore.psi  a store naming a second token, QVREFUSE, that refuses
#                     every logon (its user PIN was never set)
# DIR/pin             the user PIN, mode 0600
# DIR/env             shell assignments of the above for sourcing
# With "realistic", also certificates like those on a practitioner's card:
# DIR/realistic/root.crt, intermediate.crt   a 4096-bit root and the 4096-bit
#                     intermediate that issues the users' certificates
# DIR/realistic/chain.pem   both, for verifying what the tokens sign
# DIR/realistic/rsaN/qvpstore.psi, user.crt  for N = 2048 and 4096: a token
#                     QVREALN holding an N-bit user key, its certificate with
#                     the usual extensions (ID 01) and the intermediate (ID 02);
#                     the store names no ID, so the library has to find the
#                     certificate that has a key among them
# Prints "SKIP: reason" and ends with 77 when the tools are missing.
set -eu
dir=${1:?usage: make-softhsm-env.sh DIR [PIN]}
pin=${2:-1234}
realistic=${3:-}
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

# The chain of a practitioner's card: user certificates with every extension
# a health PKI puts in, issued by an intermediate under a root, all large keys.
if [ "$realistic" = realistic ]; then
  mkdir -p realistic
  (
    cd realistic
    pki="/C=AU/O=Test Health PKI/OU=Certification Authorities"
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
authorityInfoAccess = caIssuers;URI:http://pki.test.example/root-ca.cer
[user]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection
subjectAltName = email:john.smith@harbourside.example.org
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
crlDistributionPoints = URI:http://crl.pki.test.example/individual-signing-ca.crl
certificatePolicies = @policy
[policy]
policyIdentifier = 1.2.36.1.333.1.1.2
CPS.1 = http://pki.test.example/cps/individual-signing.pdf
userNotice.1 = @notice
[notice]
explicitText = "Issued to a registered health practitioner for signing clinical messages only."
CNF
    quiet openssl req -newkey rsa:4096 -nodes -keyout root.key -out root.csr -subj "$pki/CN=Test Health Root CA"
    quiet openssl x509 -req -sha256 -in root.csr -signkey root.key -out root.crt -days 30 \
      -extfile ca.cnf -extensions root
    quiet openssl req -newkey rsa:4096 -nodes -keyout intermediate.key -out intermediate.csr \
      -subj "$pki/CN=Test Health Individual Signing CA"
    quiet openssl x509 -req -sha256 -in intermediate.csr -CA root.crt -CAkey root.key -CAcreateserial \
      -out intermediate.crt -days 30 -extfile ca.cnf -extensions intermediate
    cat intermediate.crt root.crt > chain.pem
    quiet openssl x509 -in intermediate.crt -outform DER -out intermediate.crt.der
    for bits in 2048 4096; do
      token=QVREAL$bits
      mkdir -p rsa$bits
      quiet softhsm2-util --init-token --free --label "$token" --so-pin "$so_pin" --pin "$pin"
      quiet openssl req -newkey rsa:$bits -nodes -keyout rsa$bits/user.key -out rsa$bits/user.csr \
        -subj "/C=AU/ST=NSW/L=Sydney/O=Harbourside Medical Centre/OU=General Practice/CN=John Smith/emailAddress=john.smith@harbourside.example.org"
      quiet openssl x509 -req -sha256 -in rsa$bits/user.csr -CA intermediate.crt -CAkey intermediate.key \
        -CAcreateserial -out rsa$bits/user.crt -days 30 -extfile ca.cnf -extensions user
      quiet openssl pkcs8 -topk8 -nocrypt -in rsa$bits/user.key -outform DER -out rsa$bits/user.key.der
      quiet openssl x509 -in rsa$bits/user.crt -outform DER -out rsa$bits/user.crt.der
      # The CA certificate first, as cards often list it: it has no key and must be passed over.
      quiet pkcs11-tool --module "$module" --token-label "$token" --login --pin "$pin" \
        --write-object intermediate.crt.der --type cert --id 02 --label qvca
      quiet pkcs11-tool --module "$module" --token-label "$token" --login --pin "$pin" \
        --write-object rsa$bits/user.key.der --type privkey --id 01 --label qvkey
      quiet pkcs11-tool --module "$module" --token-label "$token" --login --pin "$pin" \
        --write-object rsa$bits/user.crt.der --type cert --id 01 --label qvcert
      printf '# A %s-bit key with a certificate issued by an intermediate.\nmodule=%s\ntoken=%s\n' \
        "$bits" "$module" "$token" > rsa$bits/qvpstore.psi
      rm -f rsa$bits/user.csr rsa$bits/user.key.der rsa$bits/user.crt.der
    done
    rm -f root.csr intermediate.csr intermediate.crt.der
  )
fi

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
