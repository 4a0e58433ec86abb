#!/usr/bin/env python3
"""Writes the OBJ and MTL fixtures of the model import tests into this folder.

Run by hand after a change: python3 make_fixtures.py
"""
import math
import os

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, text):
    with open(os.path.join(HERE, name), "w") as f:
        f.write(text)


def cube():
    # Counter-clockwise faces seen from outside, each with its own normal
    # and the texture coordinates 1 to 4 at its corners.
    v = [(x, y, z) for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]
    idx = {p: i + 1 for i, p in enumerate(v)}
    faces = [
        ((1, -1, -1), (1, 1, -1), (1, 1, 1), (1, -1, 1), (1, 0, 0)),
        ((-1, -1, 1), (-1, 1, 1), (-1, 1, -1), (-1, -1, -1), (-1, 0, 0)),
        ((-1, 1, 1), (1, 1, 1), (1, 1, -1), (-1, 1, -1), (0, 1, 0)),
        ((-1, -1, -1), (1, -1, -1), (1, -1, 1), (-1, -1, 1), (0, -1, 0)),
        ((-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1), (0, 0, 1)),
        ((1, -1, -1), (-1, -1, -1), (-1, 1, -1), (1, 1, -1), (0, 0, -1)),
    ]
    out = ["# cube", "mtllib cube.mtl"]
    out += ["v %g %g %g" % p for p in v]
    out += ["vn %g %g %g" % f[4] for f in faces]
    out += ["vt 0 0", "vt 1 0", "vt 1 1", "vt 0 1"]
    out.append("usemtl red")
    for n, f in enumerate(faces):
        if n == 3:
            out.append("usemtl textured")
        out.append("f " + " ".join("%d/%d/%d" % (idx[p], t + 1, n + 1) for t, p in enumerate(f[:4])))
    write("cube.obj", "\n".join(out) + "\n")
    write("cube.mtl", "# two materials\nnewmtl red\nKa 0.1 0 0\nKd 0.8 0.1 0.1\nKs 0.5 0.5 0.5\n"
          "Ns 32\nd 1\n\nnewmtl textured\nKd 0.2 0.6 0.3\nKs 0.1 0.2 0.3\nNs 5\nd 0.5\n"
          "map_Kd maps/checker.png\n")


def sphere(name, stacks, slices, normals=True):
    out = ["# UV sphere %d x %d" % (slices, stacks)]
    for i in range(stacks + 1):
        th = math.pi * i / stacks
        for j in range(slices):
            ph = 2 * math.pi * j / slices
            p = (math.sin(th) * math.cos(ph), math.cos(th), math.sin(th) * math.sin(ph))
            out.append("v %.7f %.7f %.7f" % p)
            if normals:
                out.append("vn %.7f %.7f %.7f" % p)
    for i in range(stacks):
        for j in range(slices):
            a = i * slices + j + 1
            b = i * slices + (j + 1) % slices + 1
            c = (i + 1) * slices + (j + 1) % slices + 1
            d = (i + 1) * slices + j + 1
            # Outward, counter-clockwise.
            if i == 0:
                quad = (a, c, d)
            elif i == stacks - 1:
                quad = (a, b, d)
            else:
                quad = (a, b, c, d)
            if normals:
                out.append("f " + " ".join("%d//%d" % (k, k) for k in quad))
            else:
                out.append("f " + " ".join(str(k) for k in quad))
    write(name, "\n".join(out) + "\n")


def torus():
    R, r, nu, nv = 2.0, 0.5, 24, 12
    out = ["# torus of quads", "mtllib torus.mtl", "usemtl ring"]
    for i in range(nu):
        u = 2 * math.pi * i / nu
        for j in range(nv):
            w = 2 * math.pi * j / nv
            out.append("v %.7f %.7f %.7f" % ((R + r * math.cos(w)) * math.cos(u), r * math.sin(w),
                                             (R + r * math.cos(w)) * math.sin(u)))
            out.append("vt %.6f %.6f" % (i / nu, j / nv))
    for i in range(nu):
        for j in range(nv):
            a = i * nv + j + 1
            b = ((i + 1) % nu) * nv + j + 1
            c = ((i + 1) % nu) * nv + (j + 1) % nv + 1
            d = i * nv + (j + 1) % nv + 1
            out.append("f " + " ".join("%d/%d" % (k, k) for k in (a, d, c, b)))
    write("torus.obj", "\n".join(out) + "\n")
    write("torus.mtl", "newmtl ring\nKd 0.9 0.8 0.1\nKs 0.3 0.3 0.3\nNs 64\nd 0.75\n"
          "map_Ks maps/stripes.png\n")


def polygons():
    out = ["# planar polygons", "o polygons"]
    faces = []
    base = 1
    for n, (cx, z) in zip((5, 6, 7), ((0, 0), (3, 0), (6, 0))):
        for k in range(n):
            a = 2 * math.pi * k / n
            out.append("v %.7f %.7f %.7f" % (cx + math.cos(a), math.sin(a), z))
        faces.append(list(range(base, base + n)))
        base += n
    # A concave octagon (a notched square) in the plane x + z = 4.
    octagon = [(0, 0), (3, 0), (3, 3), (2, 3), (2, 1), (1, 1), (1, 3), (0, 3)]
    for x, y in octagon:
        out.append("v %.7f %.7f %.7f" % (4 - x * 0.6, y, x * 0.6))
    faces.append(list(range(base, base + 8)))
    for f in faces:
        out.append("f " + " ".join(map(str, f)))
    write("polygons.obj", "\n".join(out) + "\n")


def negative():
    out = ["# relative indices", "v 0 0 0", "v 1 0 0", "v 1 1 0", "vt 0 0", "vt 1 0", "vt 1 1",
           "vn 0 0 1", "f -3/-3/-1 -2/-2/-1 -1/-1/-1", "v 2 0 0", "v 2 1 0",
           "f -4 -2 -1 -3"]
    write("negative.obj", "\n".join(out) + "\n")


def positions_only():
    out = ["v 0 0 0", "v 1 0 0", "v 1 1 0", "v 0 1 0", "v 0 0 1", "f 1 2 3 4", "f 1 5 2"]
    write("positions.obj", "\n".join(out) + "\n")


def maps():
    os.makedirs(os.path.join(HERE, "maps"), exist_ok=True)
    img = Image.new("RGBA", (8, 8))
    for y in range(8):
        for x in range(8):
            img.putpixel((x, y), (255, 255, 255, 255) if (x + y) % 2 else (40, 40, 40, 255))
    img.save(os.path.join(HERE, "maps", "checker.png"))
    grey = Image.new("L", (5, 3))
    for x in range(5):
        for y in range(3):
            grey.putpixel((x, y), 50 * x)
    grey.save(os.path.join(HERE, "maps", "stripes.png"))


if __name__ == "__main__":
    cube()
    sphere("sphere.obj", 16, 32)
    sphere("spherenonormals.obj", 16, 32, normals=False)
    torus()
    polygons()
    negative()
    positions_only()
    maps()
