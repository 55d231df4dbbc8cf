#!/usr/bin/env python3
"""Builds and opens profile transfer files with python3-cryptography, for interop tests.

Reads one JSON request from standard input and writes one JSON answer to standard output:
  {"op": "export", "config": {...}, "password": "...", "passphrase": "..."}
      -> {"file": "<the transfer file's text>"}
  {"op": "import", "file": "<text>", "passphrase": "..."}
      -> {"payload_text": "<decrypted bytes as text>", "canonical": true/false, "payload": {...}}
"canonical" tells whether the payload bytes are exactly what json.dumps writes for them.
Exit code 3 when the cryptography module is missing.
"""
import base64
import json
import os
import sys

try:
    from cryptography.fernet import Fernet
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
except ImportError:
    sys.exit(3)

FILE_FORMAT = "Tavolin-Profil-v1"
ITERATIONS = 390000


def derive_key(passphrase, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=ITERATIONS)
    return base64.urlsafe_b64encode(kdf.derive(passphrase.encode("utf-8")))


def main():
    req = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    if req["op"] == "export":
        payload = json.dumps({"config": req["config"], "password": req["password"]}).encode("utf-8")
        salt = os.urandom(16)
        token = Fernet(derive_key(req["passphrase"], salt)).encrypt(payload)
        envelope = {"format": FILE_FORMAT, "salt": base64.b64encode(salt).decode("ascii"),
                    "token": token.decode("ascii")}
        out = {"file": json.dumps(envelope, indent=2)}
    elif req["op"] == "import":
        envelope = json.loads(req["file"])
        assert envelope["format"] == FILE_FORMAT
        salt = base64.b64decode(envelope["salt"])
        plain = Fernet(derive_key(req["passphrase"], salt)).decrypt(envelope["token"])
        payload = json.loads(plain)
        out = {"payload_text": plain.decode("utf-8"),
               "canonical": json.dumps(payload).encode("utf-8") == plain,
               "payload": payload}
    elif req["op"] == "derive":
        out = {"key": derive_key(req["passphrase"], base64.b64decode(req["salt"])).decode("ascii")}
    else:
        sys.exit(2)
    sys.stdout.write(json.dumps(out))


if __name__ == "__main__":
    main()
