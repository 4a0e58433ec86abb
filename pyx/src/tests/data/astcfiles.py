"""ASTC files for the texture tests and the fuzzing seeds.

Seeded numpy pictures (smooth gradients with noise, and an alpha ramp) are
saved as PNG with Pillow and encoded by Debian's astcenc, in the linear
("-cl") or the sRGB ("-cs") profile; astcenc then decodes each file again
("-dl" or "-ds"), and the decoded RGBA8 pixels are stored beside it as
"<file>.expected", rows from the top of the picture as the blocks hold them.

  python3 astcfiles.py write FOLDER    the test files and their expectations
  python3 astcfiles.py seeds FOLDER    small files for the fuzzing seeds
"""
import os
import subprocess
import sys

import numpy as np
from PIL import Image

FOOTPRINTS = ['4x4', '6x6', '8x5', '10x10', '12x12']


def picture(rng, width, height):
    y, x = np.mgrid[0:height, 0:width]
    noise = rng.integers(-24, 25, (height, width, 4))
    base = np.stack([x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1),
                     (x + y) * 255 // max(width + height - 2, 1), 255 - x * 128 // max(width - 1, 1)], axis=2)
    return np.clip(base + noise, 0, 255).astype(np.uint8)


def encode(folder, name, pixels, footprint, profile):
    png = os.path.join(folder, name + '.png')
    astc = os.path.join(folder, name)
    decoded = os.path.join(folder, name + '.decoded.png')
    Image.fromarray(pixels, 'RGBA').save(png)
    subprocess.run(['astcenc', '-c' + profile, png, astc, footprint, '-fastest', '-silent'], check=True)
    subprocess.run(['astcenc', '-d' + profile, astc, decoded, '-silent'], check=True)
    out = np.asarray(Image.open(decoded).convert('RGBA'), dtype=np.uint8)
    os.remove(png)
    os.remove(decoded)
    return out


def write(folder):
    rng = np.random.default_rng(106)
    for footprint in FOOTPRINTS:
        for profile in 'ls':
            name = '%s-%s.astc' % (footprint, profile)
            # Sizes that leave partial blocks at the right and the top.
            decoded = encode(folder, name, picture(rng, 37, 23), footprint, profile)
            with open(os.path.join(folder, name + '.expected'), 'wb') as f:
                f.write(decoded.tobytes())


def seeds(folder):
    rng = np.random.default_rng(7)
    for footprint, size in [('4x4', (8, 4)), ('5x4', (7, 3)), ('12x12', (13, 12))]:
        encode(folder, 'crafted-%s.astc' % footprint, picture(rng, *size), footprint, 'l')
    with open(os.path.join(folder, 'crafted-4x4.astc'), 'rb') as f:
        data = f.read()
    damaged = {
        'crafted-short.astc': data[:-1],
        'crafted-header-only.astc': data[:16],
        'crafted-cut-header.astc': data[:9],
        'crafted-block-width-0.astc': data[:4] + b'\0' + data[5:],
        'crafted-4x5.astc': data[:4] + bytes([4, 5]) + data[6:],
        'crafted-huge.astc': data[:7] + b'\xff\xff\xff\xff\xff\xff\xff\xff\xff' + data[16:],
    }
    for name, data in damaged.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


def main(args):
    if args[0] == 'write':
        write(args[1])
    else:
        seeds(args[1])


if __name__ == '__main__':
    main(sys.argv[1:])
