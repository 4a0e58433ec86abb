"""Radiance HDR files for the texture tests and the fuzzing seeds.

Seeded numpy images are written as PFM and converted by ImageMagick's
convert and by OpenImageIO's oiiotool, which write run-length encoded
scanlines for wide images and flat ones for images narrower than 8.  Each
file's pixels, as OpenImageIO's Python module reads them, are stored beside
it as "<file>.expected": little-endian float32 RGB, rows in GL order (the
bottom row of the picture first; OpenImageIO reports a "+Y" file, whose
scanlines keep file order, with Orientation 4).  The pixel-marker form,
which neither program reads or writes, is written here from a list of runs,
its expected pixels decoded from the same list (m * 2^(E - 136)).

  python3 hdrfiles.py write FOLDER    the test files and their expectations
  python3 hdrfiles.py seeds FOLDER    small files for the fuzzing seeds
"""
import math
import os
import subprocess
import sys

import numpy as np
import OpenImageIO as oiio


def write_pfm(path, pixels):
    """pixels: rows from the top, RGB float32; PFM stores rows bottom-up."""
    h, w, _ = pixels.shape
    with open(path, 'wb') as f:
        f.write(b'PF\n%d %d\n-1.0\n' % (w, h))
        f.write(np.ascontiguousarray(pixels[::-1], dtype='<f4').tobytes())


def oiio_pixels(path):
    """The pixels as OpenImageIO reads them, rows in GL order."""
    image = oiio.ImageInput.open(path)
    orientation = image.spec().get_int_attribute('Orientation', 1)
    pixels = image.read_image(oiio.FLOAT)
    image.close()
    if pixels is None:
        raise SystemExit('OpenImageIO cannot read ' + path)
    return pixels if orientation == 4 else pixels[::-1]


def convert(tool, pfm, hdr):
    if tool == 'convert':
        subprocess.run(['/usr/bin/convert', pfm, hdr], check=True)
    else:
        subprocess.run(['oiiotool', pfm, '-o', hdr], check=True)


def rgbe_value(m, e):
    return 0.0 if e == 0 else float(np.float32(m * math.ldexp(1.0, e - 136)))


def marker_file(rng, width, rows):
    """A marker-form file of rows of runs, and its pixels in GL order."""
    out = bytearray(b'#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n' % (len(rows), width))
    decoded = []
    for runs in rows:
        assert sum(runs) == width
        row = []
        for count in runs:
            # A pixel that does not start 1, 1, 1 (it would read as a marker).
            pixel = [int(rng.integers(2, 256)), int(rng.integers(0, 256)), int(rng.integers(0, 256)),
                     int(rng.integers(120, 140))]
            out += bytes([1, 1, 1, count & 255])
            shift = 8
            while count >> shift:
                out += bytes([1, 1, 1, (count >> shift) & 255])
                shift += 8
            out += bytes(pixel)
            row += [[rgbe_value(pixel[c], pixel[3]) for c in range(3)]] * count
        decoded.append(row)
    return bytes(out), np.array(decoded[::-1], dtype='<f4')


def old_rle_file(rng, width, rows):
    """The Radiance format's old run-length form of rows of runs: each run's
    pixel as it stands, then markers 1, 1, 1, n repeating it (count - 1)
    times, 8 bits a marker from the low end; and the same pixels flat, for
    OpenImageIO, which reads flat scanlines but not the old form."""
    head = b'#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n' % (len(rows), width)
    old, flat = bytearray(head), bytearray(head)
    for runs in rows:
        assert sum(runs) == width
        for count in runs:
            # Red from 3 up: never a marker, nor the 2, 2 of the new form.
            pixel = bytes([int(rng.integers(3, 256)), int(rng.integers(0, 256)),
                           int(rng.integers(0, 256)), int(rng.integers(120, 140))])
            flat += pixel * count
            old += pixel
            rest, shift = count - 1, 0
            while rest >> shift:
                old += bytes([1, 1, 1, (rest >> shift) & 255])
                shift += 8
    return bytes(old), bytes(flat)


def write(folder):
    rng = np.random.default_rng(37)
    # ImageMagick's default build keeps colours in [0, 1]; OpenImageIO keeps
    # floats, so its image spans a wide range of exponents.
    wide_unit = rng.random((23, 37, 3), dtype=np.float32)
    wide = (rng.random((23, 37, 3)) * 10.0 ** rng.uniform(-6, 4, (23, 37, 1))).astype(np.float32)
    wide[0, :5] = 0.0  # black pixels: exponent 0
    narrow = rng.random((4, 5, 3), dtype=np.float32)
    files = {}
    for name, tool, pixels in [('convert-rle.hdr', 'convert', wide_unit),
                               ('convert-flat.hdr', 'convert', narrow),
                               ('oiio-rle.hdr', 'oiiotool', wide),
                               ('oiio-flat.hdr', 'oiiotool', narrow * 50.0)]:
        pfm = os.path.join(folder, name + '.pfm')
        write_pfm(pfm, pixels)
        convert(tool, pfm, os.path.join(folder, name))
        os.remove(pfm)
        files[name] = None
    # The same scanlines under a "+Y" resolution line.
    with open(os.path.join(folder, 'oiio-rle.hdr'), 'rb') as f:
        data = f.read()
    with open(os.path.join(folder, 'oiio-rle-up.hdr'), 'wb') as f:
        f.write(data.replace(b'\n-Y 23 +X 37\n', b'\n+Y 23 +X 37\n', 1))
    files['oiio-rle-up.hdr'] = None
    # Runs of one to 300 pixels (two markers from 256 on).
    data, pixels = marker_file(rng, 300, [[300], [1, 255, 44], [256, 2, 40, 1, 1]])
    with open(os.path.join(folder, 'markers.hdr'), 'wb') as f:
        f.write(data)
    files['markers.hdr'] = pixels
    # The old form, runs of one pixel to 300 (a zero byte in the markers of
    # 257); its pixels are OpenImageIO's reading of the flat twin.
    data, flat = old_rle_file(rng, 300, [[300], [1, 255, 44], [257, 2, 40, 1], [1] * 60 + [240]])
    with open(os.path.join(folder, 'radiance-old-rle.hdr'), 'wb') as f:
        f.write(data)
    twin = os.path.join(folder, 'radiance-old-rle-flat.hdr')
    with open(twin, 'wb') as f:
        f.write(flat)
    files['radiance-old-rle.hdr'] = oiio_pixels(twin)
    os.remove(twin)
    for name, pixels in files.items():
        if pixels is None:
            pixels = oiio_pixels(os.path.join(folder, name))
        with open(os.path.join(folder, name + '.expected'), 'wb') as f:
            f.write(np.ascontiguousarray(pixels, dtype='<f4').tobytes())


def seeds(folder):
    rng = np.random.default_rng(8)
    for name, tool, shape in [('crafted-convert-rle.hdr', 'convert', (3, 9)),
                              ('crafted-oiio-rle.hdr', 'oiiotool', (4, 12)),
                              ('crafted-oiio-flat.hdr', 'oiiotool', (2, 3))]:
        pfm = os.path.join(folder, name + '.pfm')
        write_pfm(pfm, rng.random(shape + (3,), dtype=np.float32) * 4.0)
        convert(tool, pfm, os.path.join(folder, name))
        os.remove(pfm)
    data, _ = marker_file(rng, 260, [[260], [3, 257]])
    old, _ = old_rle_file(rng, 12, [[12], [1, 10, 1]])
    files = {'crafted-markers.hdr': data, 'crafted-old-rle.hdr': old}
    # Damaged files: runs past their row, a zero count, data ending early, a
    # scanline naming another width, a header without its blank line.
    signature = b'#?RADIANCE\n'
    header = signature + b'FORMAT=32-bit_rle_rgbe\nEXPOSURE=1.5\n\n-Y 2 +X 9\n'
    fill = bytes([128 + 9, 200])
    good = bytes([2, 2, 0, 9]) + fill * 3 + bytes([128 + 9, 129])
    marker = bytes([1, 1, 1, 5, 9, 9, 9, 130])
    files.update({
        'crafted-run-past-row.hdr': header + good + bytes([2, 2, 0, 9, 5]) + b'aaaaa' + bytes([128 + 6, 1]),
        'crafted-zero-count.hdr': header + good + bytes([2, 2, 0, 9, 0]) + fill * 4,
        'crafted-truncated.hdr': header + good[:-1],
        'crafted-bad-width.hdr': header + bytes([2, 2, 0, 8]) + fill * 4 + good,
        'crafted-marker-past-row.hdr': header + good + marker + marker,
        'crafted-plus-y.hdr': signature + b'\n+Y 2 +X 3\n' + bytes(range(100, 124)),
        'crafted-no-blank-line.hdr': signature + b'# comment\n-Y 2 +X 3\n' + bytes(24),
    })
    for name, data in files.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


def main(args):
    if args[0] == 'write':
        write(args[1])
    else:
        seeds(args[1])


if __name__ == '__main__':
    main(sys.argv[1:])
