#!/usr/bin/env python3
"""Renders the first-image scene with a replicator through Kaleidora, two frames in one run,
and judges each frame against POV-Ray's render of the same cubes.

Usage: replicascene.py <scripts folder> <Kaleidora> <work folder>

The scene is the first-image scene (scripts/make_first_scene.py) with three items more: a
mesh of loose points (no polygons: it renders nothing itself), a small cube centred on its
own origin (the prototype, standing under the camera, out of its view) and a replicator
whose particle source is the points and whose prototype is the small cube ("particle"
graph: the source links to the replicator, the replicator to the prototype).  Every point
carries one copy of the small cube, scaled by the replicator's base scale and moved along X
by its position variation, both of which the scene animates: BASE_SCALE[0] and no variation
at frame 0, BASE_SCALE[1] and POSITION_X from a moment later on (frame 1).  The render's
frame list is 0-1, so the second frame is rendered by the same render context as the first.

Where the variation moves each copy is modelled here from the replicator's settings alone:
the particle ids of the loose points (the base-2 radical inverse of the point's index plus
the first Park-Miller draw of the replicator's seed, below 1), the seeds of the replicator
(its seed stepped by the 32-bit LCG 1664525 x + 1013904223, 31 bits kept) and one
Park-Miller draw per copy from the id's 31-bit fixed-point form XOR the seventh seed: the
copy moves by (2 r - 1) x POSITION_X.

POV-Ray renders each frame from firstimage.py's scene (same camera, light, material and
gamma) with the prototype and the copies added as meshes of their own: the copy at point p
of the cube's point q is p + (d, 0, 0) + s q.  Without the copies POV-Ray's image differs from the
copies' image at many pixels: those pixels are judged on their own too, so that a render
that lost or misplaced the copies cannot pass on the rest of the picture.

Prints one line per frame: "frame <n> ok <share within 2 levels> <worst> <copy pixels>
<share of copy pixels within 2 levels>", with "FAIL" in place of "ok" when a share is
below 0.99 or the copies cover fewer than 300 pixels; or one "FAIL" line and why.
"""
import os
import subprocess
import sys

import numpy as np
from PIL import Image

# The particles: loose points of the source mesh (world space; the source item stands at
# the origin), and the prototype cube's half size.
POINTS = [(-1.3, -0.45, -3.6), (1.1, -0.45, -3.3), (0.2, -0.45, -2.9), (-0.5, -0.45, -5.5)]
HALF = 0.25
# The replicator's base scale at frame 0 and at frame 1 (its default is 1), its position
# variation along X at frame 1 (0 at frame 0, its default) and its seed (the default).
BASE_SCALE = (0.7, 1.4)
POSITION_X = 0.6
SEED = 401


def draw(key, seed):
    """One Park-Miller step from (the low 32 bits of key x 2^31) XOR seed, as a float below 1."""
    state = (int(float(np.float32(key)) * 2147483648.0) & 0xffffffff) ^ seed
    state = state - (1 << 32) if state >= (1 << 31) else state
    state = max(state, 1) * 16807 % 2147483647
    return float(min(np.float32(state * 2.0 ** -31), np.nextafter(np.float32(1), np.float32(0))))


def moves():
    """Per point the X distance its copy moves at frame 1."""
    x, seeds = SEED & 0xffffffff, [0]
    for _ in range(12):
        x = (x * 1664525 + 1013904223) & 0xffffffff
        seeds.append(x & 0x7fffffff)
    offset = np.float32(SEED * 16807 % 2147483647 * 2.0 ** -31)
    out = []
    for k in range(len(POINTS)):
        inverse, w, n = 0.0, 0.5, k
        while n:
            inverse += w if n & 1 else 0.0
            n >>= 1
            w *= 0.5
        key = np.float32(inverse + float(offset))
        key = np.float32(key - 1.0) if key >= 1.0 else key
        out.append((2 * draw(key, seeds[6]) - 1) * POSITION_X)
    return out


def cube(half):
    return [(x * half, y * half, z * half) for y in (-1, 1) for z in (-1, 1) for x in (-1, 1)]


def scene(g):
    """The first-image scene with the points, the prototype and the replicator (items 10 to
    12), the base scale animated and frames 0 and 1 in the frame list."""
    s = g.scene()
    anchor = '  <item id="lightMaterial009" type="lightMaterial" name="Light Material"/>\n'
    graph = '  <graph name="shadeLoc">'
    edit = '    <chan item="4" chan="mesh" type="mesh" val="2"/>\n'
    scene_action = ('  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
                    '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
    setup = '    <fval item="1" chan="resX"'
    if any(a not in s for a in (anchor, graph, edit, scene_action, setup)) or "item010" in s:
        raise SystemExit("FAIL the first scene changed its layout")
    s = s.replace(anchor, anchor + '  <item id="mesh010" type="mesh" name="Points"/>\n'
                  '  <item id="mesh011" type="mesh" name="Prototype"/>\n'
                  '  <item id="replicator012" type="replicator" name="Replicator"/>\n')
    s = s.replace(graph, '  <graph name="particle">\n    <link>a c</link>\n    <link>c b</link>\n'
                  '  </graph>\n' + graph)
    s = s.replace(edit, edit + '    <chan item="a" chan="mesh" type="mesh" val="3"/>\n'
                  '    <chan item="b" chan="mesh" type="mesh" val="4"/>\n')
    # Two keys a thousandth of a second apart: frame 0 (time 0) takes the first, frame 1 (a
    # frame later at any usual rate) the second, the envelope holding its last value.
    keys = lambda values: "".join("<key>%r 0 6 %r 0 0</key>" % (t, v) for t, v in zip((0.0, 0.001), values))
    s = s.replace(scene_action, scene_action + '    <fenv item="c" chan="baseScl">%s</fenv>\n' % keys(BASE_SCALE) +
                  '    <fenv item="c" chan="posRand.X">%s</fenv>\n' % keys((0.0, POSITION_X)))
    s = s.replace(setup, '    <chan item="1" chan="frmRange" type="+intrange">0-1</chan>\n' + setup)
    points = " ".join("%x 0 %r %r %r" % (i + 1, x, y, z) for i, (x, y, z) in enumerate(POINTS))
    blocks = ('  <mesh id="3">\n    <vmap type="position">%s</vmap>\n  </mesh>\n' % points +
              g.mesh_block(4, cube(HALF), g.CUBE_FACES))
    return s.replace("</orvan-cinema>", blocks + "</orvan-cinema>")


def povray(fi, g, rho, folder, name, copies, shifts=None):
    """POV-Ray's image of the first scene with the prototype and the copies at scale copies
    (none for None), each moved along X by its shift, encoded as the colour output encodes."""
    extra = [fi.mesh(cube(HALF), g.CUBE_FACES)]
    if copies is not None:
        for p, d in zip(POINTS, shifts or [0.0] * len(POINTS)):
            at = (p[0] + d, p[1], p[2])
            extra.append(fi.mesh([tuple(c + copies * q for c, q in zip(at, v)) for v in cube(HALF)], g.CUBE_FACES))
    return pov_image(fi, g, rho, folder, name, extra)


def pov_image(fi, g, rho, folder, name, extra):
    """POV-Ray's image of the first scene of g with the extra objects, encoded as the colour
    output encodes."""
    pov_file, ppm = os.path.join(folder, name + ".pov"), os.path.join(folder, name + ".ppm")
    with open(pov_file, "w") as f:
        f.write(fi.pov_scene(g, rho) + "\n" + "\n".join(extra))
    subprocess.run(["povray", "+I" + pov_file, "+O" + ppm, "+W%d" % g.WIDTH, "+H%d" % g.HEIGHT, "-A", "+FP16",
                    "File_Gamma=1.0", "-D", "-V", "+WT2", "-GA"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return fi.encode(fi.read_ppm(ppm), g.GAMMA)


def main():
    scripts, kaleidora, folder = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as fi

    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "replicas.ovx")
    with open(path, "w") as f:
        f.write(scene(g))
    done = subprocess.run([kaleidora, "replicas.ovx"], cwd=folder, capture_output=True, text=True)
    images = sorted(l for l in done.stdout.splitlines() if l.endswith(".tga"))
    if done.returncode != 0 or len(images) != 2:
        raise SystemExit("FAIL exit %d, images %s: %s" % (done.returncode, images, done.stderr.strip()[-300:]))
    rho = fi.albedo(path)
    bare = povray(fi, g, rho, folder, "bare", None)
    shifts = ([0.0] * len(POINTS), moves())
    for frame, (image, scale, shift) in enumerate(zip(images, BASE_SCALE, shifts)):
        ours = np.asarray(Image.open(image).convert("RGB")).astype(float)
        theirs = povray(fi, g, rho, folder, "frame%d" % frame, scale, shift)
        apart = np.abs(ours - theirs).max(axis=-1)
        copies = np.abs(theirs - bare).max(axis=-1) > 8
        near, near_copies = (apart <= 2.0).mean(), (apart[copies] <= 2.0).mean() if copies.any() else 0.0
        ok = near >= 0.99 and near_copies >= 0.99 and copies.sum() >= 300
        print("frame %d %s %.4f %.1f %d %.4f" % (frame, "ok" if ok else "FAIL", near, apart.max(), copies.sum(),
                                                  near_copies))


if __name__ == "__main__":
    main()
