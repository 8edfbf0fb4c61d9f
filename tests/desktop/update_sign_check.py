#!/usr/bin/env python3
"""qorvi-update-sign's files, opened without the project's code: the public
key text and the signature text are taken apart by hand, and the signature is
checked by the openssl command line over a DER key built from the raw bytes."""

import base64
import os
import stat
import subprocess
import sys
import tempfile

# SubjectPublicKeyInfo of an Ed25519 key (RFC 8410), before the 32 key bytes.
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def two_lines(text, payload_size, comment):
    lines = base64.b64decode(text.strip(), validate=True).decode().split("\n")
    assert len(lines) == 3 and lines[2] == "", lines
    assert lines[0].startswith(comment), lines[0]
    raw = base64.b64decode(lines[1], validate=True)
    assert len(raw) == 8 + payload_size, len(raw)
    assert lines[0].endswith(raw[:8].hex()), "the comment names the key id"
    return raw[:8], raw[8:]


def openssl_verifies(workdir, public_key, signature, path):
    der = os.path.join(workdir, "pub.der")
    sig = os.path.join(workdir, "sig.bin")
    with open(der, "wb") as f:
        f.write(ED25519_SPKI_PREFIX + public_key)
    with open(sig, "wb") as f:
        f.write(signature)
    done = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", der, "-keyform", "DER",
                           "-rawin", "-in", path, "-sigfile", sig], capture_output=True)
    return done.returncode == 0


def main(tool):
    with tempfile.TemporaryDirectory() as work:
        pub_text = subprocess.run([tool, "keygen", work], check=True, capture_output=True, text=True).stdout
        key_file = os.path.join(work, "update.key")
        assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600, oct(os.stat(key_file).st_mode)
        key_id, public_key = two_lines(pub_text, 32, "qorvi update public key ")

        artifact = os.path.join(work, "artifact")
        with open(artifact, "wb") as f:
            f.write(b"\x7fELF" + bytes(range(256)) * 40)
        sig_text = subprocess.run([tool, "sign", key_file, artifact], check=True, capture_output=True,
                                  text=True).stdout
        sig_id, signature = two_lines(sig_text, 64, "qorvi update signature by key ")
        assert sig_id == key_id, "the signature names the key that made it"
        assert openssl_verifies(work, public_key, signature, artifact), "openssl rejects the signature"

        # The same check fails for a file with one byte changed.
        with open(artifact, "r+b") as f:
            f.seek(10)
            f.write(b"\x00")
        assert not openssl_verifies(work, public_key, signature, artifact), "openssl accepts a changed file"
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])
