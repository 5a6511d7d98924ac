#!/usr/bin/env bash
# The release's signing path with a throwaway certificate made here: a CA and
# a code-signing certificate it issued, both with openssl, no time-stamping
# (the network may be closed). Builds the plugin release signed into a folder
# of its own; the release script verifies the signature against the CA and
# runs the signed DLL under wine in the stand-in host and both sample
# hosts. Here the signature must verify against that CA and not against
# another one.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
source scripts/lib.sh "plugin signing"
work=$(mktemp -d)
on_exit 'rm -rf "$work"'

# make_ca <name>: a self-signed CA in $work/<name>.pem and .key.
make_ca() {
  openssl req -x509 -newkey rsa:3072 -nodes -sha256 -days 2 -subj "/CN=vesk throwaway $1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$work/$1.key" -out "$work/$1.pem" 2>/dev/null
}
make_ca ca
make_ca other-ca
openssl req -newkey rsa:3072 -nodes -sha256 -subj "/CN=vesk throwaway code signing" \
  -keyout "$work/signer.key" -out "$work/signer.csr" 2>/dev/null
printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature extendedKeyUsage=codeSigning \
  >"$work/signer.ext"
openssl x509 -req -in "$work/signer.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -sha256 -extfile "$work/signer.ext" -out "$work/signer.pem" 2>/dev/null
cat "$work/signer.pem" "$work/ca.pem" >"$work/chain.pem"

VESK_SIGN_CERT=$work/chain.pem VESK_SIGN_KEY=$work/signer.key VESK_SIGN_CA=$work/ca.pem \
VESK_DIST=$work/dist VESK_PLUGIN_RELEASE_BUILD=build/plugin-release-signed \
  bash scripts/plugin-release.sh

version=$(python3 -c 'import json; print(json.load(open("package.json"))["version"])')
dll=$work/dist/veskplugin-$version-win64/veskplugin.dll
osslsigncode verify -CAfile "$work/ca.pem" -in "$dll" >"$work/verify.log" 2>&1 \
  || { cat "$work/verify.log"; die "the signed DLL does not verify against its CA"; }
if osslsigncode verify -CAfile "$work/other-ca.pem" -in "$dll" >"$work/other.log" 2>&1; then
  die "the signature also verifies against an unrelated CA"
fi
log "signed, verifies against its CA only"
