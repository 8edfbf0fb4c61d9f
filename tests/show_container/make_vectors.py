#!/usr/bin/python3
"""Show-file vectors, computed apart from the application's code with Debian's
python3-cryptography: HKDF-SHA256 and AES-256-GCM over the key material, the
label, and chosen salts and nonces.

  make_vectors.py write DIR   writes vectors.json and sealed_show.qrv into DIR
  make_vectors.py check DIR   recomputes both and fails when a byte differs
"""
import json
import pathlib
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

KEY_MATERIAL = bytes.fromhex("3f5a37a8940ecc5eced70d3104b5ab4341b2acbd127fcedc7cb5ee8dcfeca74e")
LABEL = b"qorvi-show-container-v1"


def seal(plaintext: bytes, salt: bytes, nonce: bytes) -> bytes:
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=LABEL).derive(KEY_MATERIAL)
    header = b"QORVISHW" + bytes([1]) + salt + nonce
    return header + AESGCM(key).encrypt(nonce, plaintext, header)


def vectors():
    salt = bytes(range(16))
    nonce = bytes(range(0xA0, 0xAC))
    cases = []
    for text in ["", '{"shows":[{"name":"Hall","lanes":[]}]}']:
        file = seal(text.encode(), salt, nonce)
        cases.append({"plaintext": text, "salt": salt.hex(), "nonce": nonce.hex(), "file": file.hex()})
    # Bytes that are not UTF-8, sealed: the tag verifies, the text does not.
    bad = seal(b"\xff\xfeshow", salt, nonce)
    fixture_text = '{"shows":[{"name":"Spukhaus – Tür 3 👻","triggers":[1,2]}]}'
    fixture = seal(fixture_text.encode(), bytes.fromhex("f0e1d2c3b4a5968778695a4b3c2d1e0f"),
                   bytes.fromhex("0123456789abcdef01234567"))
    document = {
        "keyMaterial": KEY_MATERIAL.hex(),
        "label": LABEL.decode(),
        "seal": cases,
        "invalidUtf8File": bad.hex(),
        "fixtureText": fixture_text,
    }
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n", fixture


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("write", "check"):
        sys.exit(__doc__)
    folder = pathlib.Path(sys.argv[2])
    text, fixture = vectors()
    if sys.argv[1] == "write":
        (folder / "vectors.json").write_text(text, encoding="utf-8")
        (folder / "sealed_show.qrv").write_bytes(fixture)
        return
    if (folder / "vectors.json").read_text(encoding="utf-8") != text:
        sys.exit("vectors.json differs from what python3-cryptography computes")
    if (folder / "sealed_show.qrv").read_bytes() != fixture:
        sys.exit("sealed_show.qrv differs from what python3-cryptography computes")
    print("vectors.json and sealed_show.qrv match")


if __name__ == "__main__":
    main()
