#!/usr/bin/python3
"""Writes tokens.json: compact JWE tokens made by jwcrypto, an encoder independent of ours, for
every supported alg and enc pair. The C++ tests (tests/zintra_ridizirad/utils/jwe_test.cpp) must
reproduce each token byte for byte from the same key, header, plaintext and random values, and
decrypt it; the SDK check has npm's jose decrypt them. Run by hand when the set changes:

    /usr/bin/python3 tests/data/jwe/generate.py

Needs Debian 12's python3-jwcrypto (1.1.0-1+deb12u1) and python3-cryptography. The tests need no
Python.
"""
import hashlib
import json
import pathlib

from jwcrypto import jwa, jwe, jwk
from jwcrypto.common import base64url_encode

ENCS = ["A128GCM", "A192GCM", "A256GCM", "A128CBC-HS256", "A192CBC-HS384", "A256CBC-HS512"]
ALGS = ["dir", "A128KW", "A192KW", "A256KW", "A128GCMKW", "A192GCMKW", "A256GCMKW"]
CEK_BYTES = {"A128GCM": 16, "A192GCM": 24, "A256GCM": 32, "A128CBC-HS256": 32, "A192CBC-HS384": 48,
             "A256CBC-HS512": 64}
KEK_BYTES = {"A128KW": 16, "A192KW": 24, "A256KW": 32, "A128GCMKW": 16, "A192GCMKW": 24, "A256GCMKW": 32}
# The Datasaur invoker's key: the secret's UTF-8 bytes cut or padded with zero bytes.
SECRET = "vudureve-shared-secret".encode()
# About the size of a Datasaur payload: caller claims, then iat, iss and exp.
CLAIMS = json.dumps({"user": "ana@example.com", "team": "Équipe 7", "iat": 1767225600, "iss": "vudureve",
                     "exp": 1767229200})


class Draws:
    """jwcrypto's random values, made reproducible and recorded in the order they are drawn."""

    def __init__(self, label):
        self.label = label
        self.values = []

    def __call__(self, bits):
        seed = f"{self.label}/{len(self.values)}".encode()
        value = hashlib.sha512(seed).digest()[: bits // 8]
        self.values.append(value)
        return value


def token(alg, enc):
    size = CEK_BYTES[enc] if alg == "dir" else KEK_BYTES[alg]
    key = SECRET[:size].ljust(size, b"\0")
    header = json.dumps({"alg": alg, "enc": enc})  # Python's default separators, as the invoker sends it
    draws = Draws(f"{alg}+{enc}")
    jwa._randombits = draws
    jwe_token = jwe.JWE(CLAIMS.encode(), protected=header)
    jwe_token.add_recipient(jwk.JWK(kty="oct", k=base64url_encode(key)))
    compact = jwe_token.serialize(compact=True)
    # What was drawn: KW and GCMKW draw the CEK first, GCMKW then its wrap IV; the content IV is
    # the last draw (jwcrypto encrypts a GCMKW token's content again once the wrap's iv and tag
    # are in the protected header, with a fresh IV).
    values = draws.values
    cek = values[0] if alg != "dir" else b""
    key_wrap_iv = values[1] if alg.endswith("GCMKW") else b""
    entry = {"alg": alg, "enc": enc, "header": header, "key": base64url_encode(key), "plaintext": CLAIMS,
             "cek": base64url_encode(cek), "iv": base64url_encode(values[-1]),
             "key_wrap_iv": base64url_encode(key_wrap_iv), "token": compact}
    # jwcrypto must read its own token back.
    check = jwe.JWE()
    check.deserialize(compact, jwk.JWK(kty="oct", k=base64url_encode(key)))
    assert check.payload.decode() == CLAIMS
    return entry


def main():
    entries = [token(alg, enc) for alg in ALGS for enc in ENCS]
    out = pathlib.Path(__file__).with_name("tokens.json")
    out.write_text(json.dumps(entries, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
