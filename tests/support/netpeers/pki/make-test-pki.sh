#!/usr/bin/env bash
# TEST MATERIAL ONLY. Re-creates a certificate authority that nothing trusts
# and a server certificate for 127.0.0.1 and localhost signed by it. The tests
# use them to show that a server outside the trusted roots is refused. The
# private keys are public; never use them for anything else.
set -euo pipefail
cd "$(dirname "$0")"
days=36500
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days $days \
  -subj "/O=Mervo Tests (UNTRUSTED TEST CA)/CN=Mervo Untrusted Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout untrusted-root.key -out untrusted-root.cer
openssl req -newkey rsa:2048 -nodes -sha256 \
  -subj "/O=Mervo Tests (UNTRUSTED TEST CA)/CN=localhost" \
  -keyout untrusted-server.key -out untrusted-server.csr
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n' > untrusted-server.ext
openssl x509 -req -in untrusted-server.csr -CA untrusted-root.cer -CAkey untrusted-root.key \
  -CAcreateserial -sha256 -days $days -extfile untrusted-server.ext -out untrusted-server.cer
rm -f untrusted-server.csr untrusted-server.ext untrusted-root.srl
