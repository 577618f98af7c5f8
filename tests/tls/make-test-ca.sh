#!/usr/bin/env bash
# Makes the certificates the fake services use, into the folder given:
#   ca.pem                              the test CA that tests trust
#   server.pem / server.key             localhost + 127.0.0.1 + ::1, signed by ca.pem
#   wrong-host-server.pem / .key        signed by ca.pem, but for another host name
#   untrusted-ca.pem                    a CA no test trusts
#   untrusted-server.pem / .key         localhost, signed by untrusted-ca.pem
set -euo pipefail
out=${1:?usage: make-test-ca.sh DIR}
mkdir -p "$out"
cd "$out"

make_ca() {  # name
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 30 \
        -subj "/CN=Vorrelin $1" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

make_server() {  # name ca subject-alt-names
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

make_ca ca
make_ca untrusted-ca
make_server server ca "DNS:localhost,IP:127.0.0.1,IP:::1"
make_server wrong-host-server ca "DNS:not-this-host.invalid"
make_server untrusted-server untrusted-ca "DNS:localhost,IP:127.0.0.1,IP:::1"
rm -f ./*.srl
