#!/usr/bin/python3
"""Independent reader of an SQLCipher 3 database's first page.

Usage: sqlcipher_page1.py FILE PASSPHRASE

SQLCipher 3's defaults, as published: page 1024 bytes, of which the last 48
are reserved; the file's first 16 bytes are the salt; the key is
PBKDF2-HMAC-SHA1(pass phrase, salt, 64000 iterations, 32 bytes); bytes
16..975 of a page are AES-256-CBC with the IV at 976..991; the page's HMAC
(HMAC-SHA1 at 992..1011) covers bytes 16..991 and the page number (4 bytes,
little-endian), keyed with PBKDF2-HMAC-SHA1(key, salt XOR 0x3a, 2, 32).

Prints "hmac-ok" or "hmac-bad", then the first 8 decrypted bytes in hex
(the SQLite header's bytes 16..23: page size, versions, reserve, fractions).
"""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

path, passphrase = sys.argv[1], sys.argv[2].encode()
with open(path, "rb") as f:
    page = f.read(1024)
salt = page[:16]
key = hashlib.pbkdf2_hmac("sha1", passphrase, salt, 64000, 32)
mac_key = hashlib.pbkdf2_hmac("sha1", key, bytes(b ^ 0x3A for b in salt), 2, 32)
body, iv, tag = page[16:976], page[976:992], page[992:1012]
expected = hmac.new(mac_key, page[16:992] + (1).to_bytes(4, "little"), "sha1").digest()
decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
plain = decryptor.update(body) + decryptor.finalize()
print("hmac-ok" if hmac.compare_digest(expected, tag) else "hmac-bad", plain[:8].hex())
