/*
 * Checks signed schema-1 manifests by running a Python script with the manifest on its standard
 * input. The script's standard output becomes the returned payload and its standard error the text
 * of the returned error. Tests should ask CanVerifySchema1Signatures first, since the check needs
 * both the interpreter and its cryptography package.
 */
#include "testing/schema1_signature.h"

#include <unistd.h>

#include "base/process.h"

namespace testing_support {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

// The payload is written only after every signature has passed; sys.exit with a string prints it
// to standard error and exits with status 1. All signatures must cover the same payload. An ES256
// signature is two 32-byte integers back to back, which the library wants re-encoded as DER. The
// key ID is the first 30 bytes of the key's SHA-256 in base32, 48 characters, written as 12 groups
// of four joined by colons.
constexpr std::string_view kCheck = R"PY(
import base64, hashlib, json, sys
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

def unb64(s):
    return base64.urlsafe_b64decode(s + '=' * (-len(s) % 4))

def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b'=').decode()

text = sys.stdin.buffer.read()
signatures = json.loads(text)['signatures']
if not signatures:
    sys.exit('no signatures')
payload = None
for s in signatures:
    protected = json.loads(unb64(s['protected']))
    p = text[:protected['formatLength']] + unb64(protected['formatTail'])
    if payload is not None and p != payload:
        sys.exit('signatures over different payloads')
    payload = p
    if s['header']['alg'] != 'ES256':
        sys.exit('algorithm %s' % s['header']['alg'])
    jwk = s['header']['jwk']
    if jwk['kty'] != 'EC' or jwk['crv'] != 'P-256':
        sys.exit('key type %s %s' % (jwk['kty'], jwk['crv']))
    key = ec.EllipticCurvePublicNumbers(int.from_bytes(unb64(jwk['x']), 'big'),
                                        int.from_bytes(unb64(jwk['y']), 'big'),
                                        ec.SECP256R1()).public_key()
    sig = unb64(s['signature'])
    if len(sig) != 64:
        sys.exit('signature of %d bytes' % len(sig))
    der_sig = utils.encode_dss_signature(int.from_bytes(sig[:32], 'big'),
                                         int.from_bytes(sig[32:], 'big'))
    try:
        key.verify(der_sig, (s['protected'] + '.' + b64(p)).encode(), ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        sys.exit('signature does not verify')
    spki = key.public_bytes(serialization.Encoding.DER,
                            serialization.PublicFormat.SubjectPublicKeyInfo)
    kid = base64.b32encode(hashlib.sha256(spki).digest()[:30]).decode()
    if jwk['kid'] != ':'.join(kid[i:i + 4] for i in range(0, 48, 4)):
        sys.exit('key ID %s does not name the key' % jwk['kid'])
sys.stdout.buffer.write(payload)
)PY";

}  // namespace

bool CanVerifySchema1Signatures() {
  if (::access(kPython, X_OK) != 0) return false;
  // Importing the package is the actual test, as the interpreter may be installed without it.
  return base::Run({.path = kPython, .args = {"python3", "-c", "import cryptography"}}).ok();
}

base::Result<std::string> VerifySchema1Signatures(std::string_view signed_manifest) {
  auto r = base::Run({.path = kPython, .args = {"python3", "-c", std::string(kCheck)}},
                     signed_manifest);
  if (!r) {
    // Null when the failure was not an exit status, in which case there is no script output to
    // quote.
    const base::ExitError* exit = r.error().As<base::ExitError>();
    return r.error().Wrapf("schema-1 signature check: {}", exit ? exit->stderr_text : "");
  }
  return std::move(r->out);
}

}  // namespace testing_support
