#!/bin/sh
# Makes the signed test programs the signature tests check, into OUT: a test CA, code-signing
# certificates issued by it (and by a second, unknown CA) and a tiny Windows program signed
# with each. Keys are made fresh on every build and never leave the build folder.
#
#   make_signed_files.sh OUT
set -eu
OUT=$1
rm -rf "$OUT.tmp"
mkdir -p "$OUT.tmp"
cd "$OUT.tmp"
q() { "$@" >/dev/null 2>&1 || { echo "fehlgeschlagen: $*" >&2; exit 1; }; }

printf 'int main(void) { return 0; }\n' >main.c
cat >ext.cnf <<'CNF'
[code_signing]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
CNF
q x86_64-w64-mingw32-gcc -s -o unsigned.exe main.c

for ca in ca rogue_ca; do
  q openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj "/CN=$ca Test" -keyout $ca.key -out $ca.pem \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
done

serial=1000
# issue STEM SUBJECT CA
issue() {
  serial=$((serial + 1))
  q openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2"
  q openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "$serial" -out "$1.pem" -days 7 \
    -extfile ext.cnf -extensions code_signing
}
issue publisher "/C=DE/O=Korvandt GmbH/CN=Korvandt GmbH" ca
issue foreign "/C=DE/O=Fremde Firma AG/CN=Fremde Firma AG" ca
issue lookalike "/O=Fremd/CN=Fremd\/CN=Korvandt GmbH" ca
issue rogue "/C=DE/O=Korvandt GmbH/CN=Korvandt GmbH" rogue_ca
# The name only where a display name would fall back to it, or next to another signer name.
issue orgonly "/C=DE/O=Korvandt GmbH" ca
issue twocn "/C=DE/CN=Korvandt GmbH/CN=Fremde Firma AG" ca
q openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj "/C=DE/O=Korvandt GmbH/CN=Korvandt GmbH" \
  -keyout selfsigned.key -out selfsigned.pem -addext keyUsage=critical,digitalSignature \
  -addext extendedKeyUsage=codeSigning

for s in publisher foreign lookalike rogue orgonly twocn selfsigned; do
  name=$s.exe
  [ "$s" = publisher ] && name=signed.exe
  q osslsigncode sign -certs "$s.pem" -key "$s.key" -n Tavolin -in unsigned.exe -out "$name"
done

# One byte of the code changed after signing.
cp signed.exe tampered.exe
byte=$(od -An -tu1 -j2000 -N1 tampered.exe | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of=tampered.exe bs=1 seek=2000 conv=notrunc 2>/dev/null
printf 'kein Programm\n' >text.exe

rm -f ./*.csr ./*.srl main.c ext.cnf
rm -rf "$OUT"
mv "$OUT.tmp" "$OUT"
