#!/usr/bin/env python3
"""Judges Kaleidora's render of the first-image scene by two oracles.

Usage: firstimage.py <scripts folder> <render.tga> <work folder>

Both oracles take the geometry, the light and the camera from the scene generator
(scripts/make_first_scene.py), and the material's albedo, per channel the diffuse
colour times the diffuse amount, from the rendered scene file itself (the material
item's values in the setup action, the channel defaults 0.6 and 0.8 where it has none):

- POV-Ray renders the same scene from a .pov written here.  The generator's
  scene is right-handed (Y up, the camera looking down its -Z), POV-Ray's
  left-handed, so every point and vector has its Z negated.  The point light
  falls off with the inverse square of the distance: POV-Ray's fade
  2 / (1 + (d / f)^2) with f = 1e-3 is 2 f^2 / d^2 to a part in 10^6 at a
  metre, so its colour is the radiance / (2 f^2).  A Lambert surface of
  albedo rho reflects rho / pi of the irradiance; POV-Ray's "diffuse k"
  reflects k of its pigment, so the pigment is rho and k = 1 / pi.  No
  ambient, radiosity, specular or
  background light.  POV-Ray writes linear 16-bit PPM (File_Gamma 1.0), and
  the colour output's gamma is applied here.
- numpy traces every pixel's camera ray through the cube (a box) and the
  plane, and gives each hit rho / pi x I x cos / d^2, 0 when the segment to
  the light crosses the cube, 0 for a miss.  Only pixels whose 3 x 3
  neighbourhood hits the same thing in the same light are judged, so that a
  silhouette or a shadow edge a ray grazes is no fault.

An 8-bit channel is within one level of 255 v^(1/gamma): it is rounded after
a dither of at most half a level.

Prints one line: the share of pixels within 2 levels of POV-Ray's, the most
any pixel differs from POV-Ray's, the pixels judged against numpy, the
largest difference among them, the judged pixels that should be black but
are not, and the judged pixels of the cube, of the lit plane, of the shadow
and of the background.
"""
import math
import os
import subprocess
import sys

import xml.etree.ElementTree as ET

import numpy as np
from PIL import Image

FADE = 1e-3


def pov(v):
    return "<%r, %r, %r>" % (float(v[0]), float(v[1]), -float(v[2]))


def camera(g):
    """Position, forward, right and up (scaled to the film) of the generator's camera."""
    t = math.radians(g.PITCH)
    forward = np.array([0.0, -math.sin(t), -math.cos(t)]) * g.FOCAL
    fw, fh = g.FILM
    aspect = g.WIDTH / g.HEIGHT
    if fw / fh > aspect:  # the film's width is fitted to the frame, its height kept
        fw = fh * aspect
    else:
        fh = fw / aspect
    right = np.array([fw, 0.0, 0.0])
    up = np.array([0.0, math.cos(t), -math.sin(t)]) * fh
    return np.array(g.CAMERA, float), forward, right, up


def mesh(points, faces):
    tris = []
    for f in faces:
        for k in range(1, len(f) - 1):
            tris.append("    triangle { %s, %s, %s }" % (pov(points[f[0]]), pov(points[f[k]]), pov(points[f[k + 1]])))
    return "mesh {\n%s\n  material { M }\n}\n" % "\n".join(tris)


def albedo(scene):
    """Diffuse colour x diffuse amount of the scene's advanced material, per channel."""
    root = ET.parse(scene).getroot()
    number = {i + 1: item.get("type") for i, item in enumerate(root.findall("item"))}
    values = {}
    for f in root.iter("fval"):
        if number.get(int(f.get("item"), 16)) == "advancedMaterial":
            values[f.get("chan")] = float(f.get("val"))
    amount = values.get("diffAmt", 0.8)
    return np.array([values.get("diffCol." + c, 0.6) * amount for c in "RGB"])


def pov_scene(g, rho):
    eye, forward, right, up = camera(g)
    return "\n".join([
        "#version 3.7;",
        "global_settings { assumed_gamma 1.0 ambient_light rgb 0 max_trace_level 1 }",
        "background { rgb 0 }",
        "camera { perspective location %s direction %s right %s up %s }" % (pov(eye), pov(forward), pov(right), pov(up)),
        "light_source { %s color rgb %r fade_distance %r fade_power 2 }"
        % (pov(g.LIGHT), g.RADIANCE / (2 * FADE * FADE), FADE),
        "#declare M = material { texture { pigment { rgb <%r, %r, %r> } finish { ambient 0 emission 0"
        " diffuse %r specular 0 phong 0 reflection 0 } } }" % (rho[0], rho[1], rho[2], 1 / math.pi),
        mesh(g.CUBE_POINTS, g.CUBE_FACES),
        mesh(g.PLANE_POINTS, g.PLANE_FACES),
    ])


def read_ppm(path):
    data = open(path, "rb").read()
    words, i = [], 0
    while len(words) < 4:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            while data[i:i + 1] != b"\n":
                i += 1
            continue
        j = i
        while not data[j:j + 1].isspace():
            j += 1
        words.append(data[i:j])
        i = j
    w, h, top = int(words[1]), int(words[2]), int(words[3])
    return np.frombuffer(data[i + 1:], ">u2" if top > 255 else "u1").reshape(h, w, 3) / top


def box_hits(o, d, lo, hi):
    """Entry distance (inf for a miss) and the entry axis of rays o + t d into the box."""
    with np.errstate(divide="ignore", invalid="ignore"):
        t0, t1 = (lo - o) / d, (hi - o) / d
    near, far = np.minimum(t0, t1), np.maximum(t0, t1)
    tn, tf = near.max(axis=-1), far.min(axis=-1)
    hit = (tn <= tf) & (tf > 1e-9)
    return np.where(hit, np.maximum(tn, 0.0), np.inf), near.argmax(axis=-1)


def closed_form(g, rho):
    """Linear radiance per channel and hit class (0 miss, 1 cube, 2 lit plane, 3 shadowed plane) of every pixel."""
    eye, forward, right, up = camera(g)
    xs, ys = np.meshgrid(np.arange(g.WIDTH), np.arange(g.HEIGHT))
    nx, ny = 2 * (xs + 0.5) / g.WIDTH - 1, 1 - 2 * (ys + 0.5) / g.HEIGHT
    d = forward + 0.5 * nx[..., None] * right + 0.5 * ny[..., None] * up
    d /= np.linalg.norm(d, axis=-1, keepdims=True)
    cube = np.array(g.CUBE_POINTS)
    lo, hi = cube.min(axis=0), cube.max(axis=0)
    tc, axis = box_hits(eye, d, lo, hi)
    plane = np.array(g.PLANE_POINTS)
    with np.errstate(divide="ignore"):
        tp = (g.FLOOR - eye[1]) / d[..., 1]
    p = eye + tp[..., None] * d
    on = (tp > 0) & (p[..., 0] >= plane[:, 0].min()) & (p[..., 0] <= plane[:, 0].max()) & \
         (p[..., 2] >= plane[:, 2].min()) & (p[..., 2] <= plane[:, 2].max())
    tp = np.where(on, tp, np.inf)
    t = np.minimum(tc, tp)
    kind = np.where(np.isinf(t), 0, np.where(tc <= tp, 1, 2))
    P = eye + np.where(np.isinf(t), 0, t)[..., None] * d
    normal = np.zeros_like(P)
    normal[..., 1] = 1.0
    for k in range(3):  # the entered face's outward normal
        sel = (kind == 1) & (axis == k)
        normal[sel] = 0.0
        normal[sel, k] = -np.sign(d[sel, k])
    L = np.array(g.LIGHT) - P
    r = np.linalg.norm(L, axis=-1)
    cos = np.clip((L * normal).sum(axis=-1) / r, 0.0, None)
    start = P + 1e-6 * normal
    ts, _ = box_hits(start, L, lo, hi)  # the segment to the light meets the cube before t = 1
    shadow = (kind == 2) & (ts < 1.0)
    kind = np.where(shadow, 3, kind)
    value = np.where((kind == 1) | (kind == 2), g.RADIANCE / math.pi * cos / r ** 2, 0.0)
    return value[..., None] * rho, kind


def encode(v, gamma):
    return np.clip(v, 0.0, 1.0) ** (1.0 / gamma) * 255.0


def main():
    scripts, render, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    import make_first_scene as g
    rho = albedo(os.path.join(work, "first.ovx"))
    ours = np.asarray(Image.open(render).convert("RGB")).astype(float)
    pov_file, ppm = os.path.join(work, "first.pov"), os.path.join(work, "first.ppm")
    with open(pov_file, "w") as f:
        f.write(pov_scene(g, rho))
    subprocess.run(["povray", "+I" + pov_file, "+O" + ppm, "+W%d" % g.WIDTH, "+H%d" % g.HEIGHT, "-A", "+FP16",
                    "File_Gamma=1.0", "-D", "-V", "+WT2", "-GA"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    theirs = encode(read_ppm(ppm), g.GAMMA)
    apart = np.abs(ours - theirs).max(axis=-1)
    value, kind = closed_form(g, rho)
    want = encode(value, g.GAMMA)
    same = np.ones_like(kind, bool)
    pad = np.pad(kind, 1, mode="edge")
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            same &= pad[1 + dy:1 + dy + kind.shape[0], 1 + dx:1 + dx + kind.shape[1]] == kind
    judged = np.abs(ours - want).max(axis=-1)[same]
    dark = ((kind == 0) | (kind == 3)) & same
    print("%.6f %.3f %d %.3f %d %d %d %d %d" % (
        (apart <= 2.0).mean(), apart.max(), same.sum(), judged.max(), (ours.max(axis=-1)[dark] > 0).sum(),
        ((kind == 1) & same).sum(), ((kind == 2) & same).sum(), ((kind == 3) & same).sum(),
        ((kind == 0) & same).sum()))


if __name__ == "__main__":
    main()
