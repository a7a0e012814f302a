#!/usr/bin/env bash
# DEMO MATERIAL ONLY. Re-creates the demo PKI used by the reference update
# server and the tests: a root CA (root.cer) and a server certificate for
# 127.0.0.1 and localhost. The private keys are public; never ship them.
set -euo pipefail
cd "$(dirname "$0")"
days=36500
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days $days \
  -subj "/O=Mervo Demo (NOT FOR PRODUCTION)/CN=Mervo Demo Root CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout root.key -out root.cer
openssl req -newkey rsa:2048 -nodes -sha256 \
  -subj "/O=Mervo Demo (NOT FOR PRODUCTION)/CN=localhost" \
  -keyout server.key -out server.csr
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n' > server.ext
openssl x509 -req -in server.csr -CA root.cer -CAkey root.key -CAcreateserial \
  -sha256 -days $days -extfile server.ext -out server.cer
rm -f server.csr server.ext root.srl
