#!/bin/sh
# usage: make_test_ca.sh DIR
# Writes DIR/ca.pem, DIR/ca.key (a throwaway test authority) and
# DIR/server.pem, DIR/server.key (for 127.0.0.1 and localhost, signed by it).
# EC P-256 keys keep it fast; nothing prompts. Never trust ca.pem system-wide.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
mkdir -p "$dir"
cd "$dir"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
# GnuTLS (aria2c) wants proper CA and leaf extensions, not bare certificates.
openssl req -x509 $ec -keyout ca.key -out ca.pem -days 3650 \
    -subj "/CN=quorvfetch test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new $ec -keyout server.key -out server.csr \
    -subj "/CN=127.0.0.1" 2>/dev/null
cat > server.ext <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -days 3650 -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl
chmod 600 ca.key server.key
