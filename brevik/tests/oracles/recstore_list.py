#!/usr/bin/python3
"""Independent reader of record store files, for the record store tests.

Usage: recstore_list.py FILE KIND   (or import it: read_entries, element_path)

Reads the file as the format is laid out (little-endian numbers, the entry's
identifier code big-endian):

  header    "ISIS", u32 0, kind padded with NUL to 8 bytes
  chunk     u64 next chunk offset (0: last), u64 chunk size, items
  items     0x33 entry: u64 data offset, u64 data size, u64 parent entry
                 offset, u32 code (big-endian), name, NUL
            0x55 free run: u64 length of the whole run
            0xFF one byte of a short free run

and prints one line per live record, sorted:

  <path> <size or -> <CRC-32 of the data (zlib), 8 hex digits, or ->

where the path is the elements from the top level down, joined by "/", each
written as <code as 8 hex digits>:<name bytes as hex>.  Prints "ERROR <why>"
and exits 2 when the file breaks the layout.
"""
import struct
import sys
import zlib


def fail(why):
    print("ERROR", why)
    sys.exit(2)


def read_entries(data, kind):
    """The entries of the file's bytes: {entry offset: (data offset, data size,
    parent entry offset, code, name bytes)}; fails when the layout is broken."""
    if len(data) < 16:
        fail("short header")
    magic, reserved = struct.unpack_from("<4sI", data, 0)
    if magic != b"ISIS" or reserved != 0:
        fail("bad magic")
    if data[8:16].split(b"\0", 1)[0] != kind[:8]:
        fail("wrong kind")
    entries = {}
    if len(data) > 16:
        chunk = 16
        visited = set()
        while True:
            if chunk in visited:
                fail("chunk chain loops")
            visited.add(chunk)
            if chunk + 16 > len(data):
                fail("chunk header outside the file")
            following, size = struct.unpack_from("<QQ", data, chunk)
            pos, end = chunk + 16, chunk + size
            while pos < end:
                tag = data[pos]
                if tag == 0x33:
                    offset, length, parent = struct.unpack_from("<QQQ", data, pos + 1)
                    (code,) = struct.unpack_from(">I", data, pos + 25)
                    nul = data.index(b"\0", pos + 29)
                    entries[pos] = (offset, length, parent, code, data[pos + 29:nul])
                    pos = nul + 1
                elif tag == 0x55:
                    (run,) = struct.unpack_from("<Q", data, pos + 1)
                    if run < 9:
                        fail("free run too short")
                    pos += run
                elif tag == 0xFF:
                    pos += 1
                else:
                    fail("unknown item 0x%02x at %d" % (tag, pos))
            if pos != end:
                fail("items do not fill the chunk at %d" % chunk)
            if following == 0:
                break
            chunk = following
    return entries


def element_path(entries, at):
    """The (code, name bytes) elements of the entry at `at`, from the top level down."""
    elements = []
    node, steps = at, 0
    while node:
        if node not in entries or steps > len(entries):
            fail("bad parent")
        o, l, p, c, n = entries[node]
        elements.append((c, n))
        node, steps = p, steps + 1
    return list(reversed(elements))


def main():
    path, kind = sys.argv[1], sys.argv[2].encode()
    with open(path, "rb") as f:
        data = f.read()
    entries = read_entries(data, kind)
    lines = []
    for at, (offset, length, parent, code, name) in entries.items():
        key = "/".join("%08x:%s" % (c, n.hex()) for c, n in element_path(entries, at))
        if offset == 0:
            lines.append("%s - -" % key)
        else:
            block = data[offset:offset + length]
            if len(block) != length:
                fail("data outside the file")
            lines.append("%s %d %08x" % (key, length, zlib.crc32(block)))
    for line in sorted(lines):
        print(line)


if __name__ == "__main__":
    main()
