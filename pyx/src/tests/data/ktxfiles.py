"""KTX 1.1 files for the texture tests and the fuzzing seeds.

Written from the published KTX 1.1 container layout (Khronos) with
struct.pack, and read back by a reader of the same layout that says what a
loader must make of each file: the GL target, size, level count, internal
format, key/value pairs and level 0 as GL holds it (the rows of an
uncompressed 2D image turned upside down, every row without its padding,
elements in the machine's byte order).

  python3 ktxfiles.py write FOLDER    writes every file into FOLDER
  python3 ktxfiles.py read FILE...    prints one JSON record per file
"""
import json
import random
import struct
import sys

IDENTIFIER = b'\xabKTX 11\xbb\r\n\x1a\n'

# GL enumerants (GL/glcorearb.h).
UNSIGNED_BYTE, FLOAT = 0x1401, 0x1406
RED, RGB, RGBA = 0x1903, 0x1907, 0x1908
R8, RGB8, RGBA8, RGBA32F, SRGB8_ALPHA8 = 0x8229, 0x8051, 0x8058, 0x8814, 0x8C43
COMPRESSED_RGB8_ETC2 = 0x9274
TEXTURE_1D, TEXTURE_2D, TEXTURE_3D, TEXTURE_CUBE_MAP = 0x0DE0, 0x0DE1, 0x806F, 0x8513

COMPONENTS = {RED: 1, RGB: 3, RGBA: 4}
TYPE_SIZE = {UNSIGNED_BYTE: 1, FLOAT: 4}


def pad4(n):
    return b'\0' * (3 - (n + 3) % 4)


def image(rng, w, h, d, gltype, glformat):
    """One image of random texels, rows padded to 4 bytes."""
    row = w * COMPONENTS[glformat] * TYPE_SIZE[gltype]
    out = b''
    for _ in range(max(h, 1) * max(d, 1)):
        if gltype == FLOAT:
            data = struct.pack('<%df' % (row // 4), *[rng.uniform(-2, 2) for _ in range(row // 4)])
        else:
            data = bytes(rng.randrange(256) for _ in range(row))
        out += data + pad4(row)
    return out


def ktx(levels, w, h=0, d=0, gltype=UNSIGNED_BYTE, glformat=RGBA, internal=RGBA8, faces=1,
        arrays=0, count=None, pairs=(), order='<'):
    """A file of the given levels (each a list of per-face images)."""
    size = TYPE_SIZE.get(gltype, 1)
    kv = b''
    for pair in pairs:
        kv += struct.pack(order + 'I', len(pair)) + pair + pad4(len(pair))
    base = {RGBA8: RGBA, RGBA32F: RGBA, SRGB8_ALPHA8: RGBA, RGB8: RGB, R8: RED}.get(internal, RGB)
    header = IDENTIFIER + struct.pack(
        order + '13I', 0x04030201, gltype, size, glformat, internal, base, w, h, d, arrays, faces,
        len(levels) if count is None else count, len(kv))
    body = b''
    for faces_data in levels:
        each = len(faces_data[0]) if faces == 6 and arrays == 0 else sum(map(len, faces_data))
        body += struct.pack(order + 'I', each)
        for face in faces_data:
            body += swap(face, size) if order == '>' else face
            body += pad4(len(face))
    return header + kv + body


def swap(data, unit):
    if unit not in (2, 4):
        return data
    return b''.join(data[i:i + unit][::-1] for i in range(0, len(data) - len(data) % unit, unit))


def mip_chain(rng, w, h, n, **kw):
    out = []
    for _ in range(n):
        out.append([image(rng, w, h, 0, kw.get('gltype', UNSIGNED_BYTE), kw.get('glformat', RGBA))])
        w, h = max(w // 2, 1), max(h // 2, 1)
    return out


def files():
    rng = random.Random(104)
    f = {}
    f['rgba8.ktx'] = ktx(mip_chain(rng, 5, 3, 1), 5, 3)
    f['rgba8-be.ktx'] = ktx(mip_chain(random.Random(104), 5, 3, 1), 5, 3, order='>')
    f['rgb8-padded.ktx'] = ktx(mip_chain(rng, 5, 3, 1, glformat=RGB), 5, 3, glformat=RGB,
                               internal=RGB8)
    f['rgba8-3levels.ktx'] = ktx(mip_chain(rng, 8, 4, 3), 8, 4)
    f['rgba8-0levels.ktx'] = ktx(mip_chain(rng, 6, 4, 1), 6, 4, count=0)
    f['srgb8.ktx'] = ktx(mip_chain(rng, 4, 3, 1), 4, 3, internal=SRGB8_ALPHA8)
    chain = lambda r: mip_chain(r, 3, 2, 1, gltype=FLOAT)
    f['rgba32f.ktx'] = ktx(chain(random.Random(7)), 3, 2, gltype=FLOAT, internal=RGBA32F)
    f['rgba32f-be.ktx'] = ktx(chain(random.Random(7)), 3, 2, gltype=FLOAT, internal=RGBA32F,
                              order='>')
    f['cube.ktx'] = ktx([[image(rng, 4, 4, 0, UNSIGNED_BYTE, RGBA) for _ in range(6)]], 4, 4,
                        faces=6)
    f['line1d.ktx'] = ktx([[image(rng, 7, 0, 0, UNSIGNED_BYTE, RGBA)]], 7)
    f['volume3d.ktx'] = ktx([[image(rng, 4, 3, 2, UNSIGNED_BYTE, RGBA)]], 4, 3, 2)
    # A pair of 23 bytes (padded by 1) and one of 4.
    f['keyvalue.ktx'] = ktx(mip_chain(rng, 2, 2, 1), 2, 2,
                            pairs=(b'KTXorientation\0S=r,T=u\0', b'k\0v\0'))
    # Four ETC2 blocks of 8 bytes: any 64 bits are a valid block.
    blocks = bytes(rng.randrange(256) for _ in range(32))
    f['etc2.ktx'] = ktx([[blocks]], 8, 8, gltype=0, glformat=0, internal=COMPRESSED_RGB8_ETC2)
    f['array2d.ktx'] = ktx([[image(rng, 2, 2, 0, UNSIGNED_BYTE, RGBA) * 2]], 2, 2, arrays=2)
    f['cubearray.ktx'] = ktx([[image(rng, 2, 2, 0, UNSIGNED_BYTE, RGBA) * 12]], 2, 2, faces=6,
                             arrays=2)
    return f


def read(data):
    """What a loader must make of a well-formed file."""
    assert data[:12] == IDENTIFIER
    order = '<' if struct.unpack('<I', data[12:16])[0] == 0x04030201 else '>'
    (_, gltype, size, glformat, internal, _, w, h, d, arrays, faces, levels,
     kvlen) = struct.unpack(order + '13I', data[12:64])
    pairs, pos = [], 64
    while pos < 64 + kvlen:
        (n,) = struct.unpack(order + 'I', data[pos:pos + 4])
        key, _, value = data[pos + 4:pos + 4 + n].partition(b'\0')
        pairs.append([key.decode(), value.rstrip(b'\0').decode()])
        pos += 4 + n + len(pad4(n))
    target = (TEXTURE_CUBE_MAP if faces == 6 else TEXTURE_1D if h == 0 else
              TEXTURE_2D if d == 0 else TEXTURE_3D)
    (image_size,) = struct.unpack(order + 'I', data[pos:pos + 4])
    pos += 4
    level0 = []
    for _ in range(faces):
        raw = data[pos:pos + image_size]
        pos += image_size + len(pad4(image_size))
        if gltype == 0:
            level0.append(raw.hex())
            continue
        if order == '>':
            raw = swap(raw, size)
        row = w * COMPONENTS[glformat] * TYPE_SIZE[gltype]
        stride = row + len(pad4(row))
        rows = [raw[i:i + row] for i in range(0, max(h, 1) * max(d, 1) * stride, stride)]
        if target == TEXTURE_2D:
            rows.reverse()
        level0.append(b''.join(rows).hex())
    return dict(target=target, width=w, height=h, depth=d, levels=levels, arrays=arrays,
                internalFormat=internal, glFormat=glformat, glType=gltype,
                compressed=gltype == 0, pairs=pairs, level0=level0)


def main(args):
    if args[0] == 'write':
        for name, data in files().items():
            with open(args[1] + '/' + name, 'wb') as out:
                out.write(data)
    else:
        for path in args[1:]:
            with open(path, 'rb') as f:
                print(json.dumps(dict(read(f.read()), file=path.rsplit('/', 1)[-1])))


if __name__ == '__main__':
    main(sys.argv[1:])
