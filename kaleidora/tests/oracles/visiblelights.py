#!/usr/bin/env python3
"""Renders the first-image scene lit by a rectangle area light that stands in
the camera's view, facing it, and judges where the light's own surface shows.

Usage: visiblelights.py <scripts folder> <Kaleidora> <work folder>

The rectangle (1 m wide, 0.4 m high) stands above the far part of the plane,
where the camera's rays past it miss the scene.  numpy traces every pixel's
camera ray (kaleidora/tests/oracles/firstimage.py): straight at the rectangle
for the camera's view, and once mirrored by the surface it first hits for the
reflection's, the cube's faces in the way.  For refraction a rectangle of 1 m
by 0.6 m stands just behind the cube, most of it hidden by it, and the cube
and plane pass all light unbent (transparency 1 at index 1): the light shows
where the camera's straight rays meet it through the cube.  A pixel shows the light when its
colour lies within 3 levels of the light's radiance through the output's gamma
(the light is white, its radiance below 1).  Each case prints its name, "ok" or
"FAIL", the intersection over union of the rendered footprint with numpy's, and
the pixels numpy's footprint holds.

A sun of a spread shows its disc, the directions within half its spread of the way towards
it (against its aim), at its radiance over the disc's solid angle: to the camera, where the
camera's rays miss the scene, with and without a black environment, and in a mirror (the
cube and plane with a sharp reflection and no diffuse light) where the mirrored rays leave
the scene.  Judged as the rectangle is, against numpy's footprint of the disc.

A point light of a radius shows its sphere, a spot light of a radius its disc across its
aim, and a photometric light of a width and height the ellipse they span, each at its
radiance over the area it shows head-on (pi r squared, or pi x width x height / 4); an ellipse
area light shows its ellipse and a cylinder light its open tube at its radiance; each at two
sizes (ROUND_CASES): judged as the rectangle is, against numpy's footprint of the ray's hit
on the sphere, disc, ellipse or tube.
"""
import os
import sys

import numpy as np

CENTRE, HALF = np.array([1.0, -0.15, -8.0]), np.array([0.5, 0.2])
# The rectangle behind the cube, for the views through it.
BEHIND, BEHIND_HALF = np.array([0.0, -0.3, -5.5]), np.array([0.5, 0.3])
# A mirror: no diffuse or specular light, a sharp reflection without Fresnel weight.
MIRROR = [("material", "diffAmt", 0.0), ("material", "reflAmt", 1.0), ("material", "reflSpec", 0),
          ("material", "reflBlur", 0)]
# Reflections sample the light by multiple importance only when the render's "directMIS"
# holds bit 1 (its default 3 does, for a light falling off with the inverse square): then
# the light shows in them whatever its "visRefl".  Bit 0 alone leaves it to "visRefl".
NO_MIS = [("render", "directMIS", 1)]
# Glass of index 1: no diffuse light, everything passed straight on.
CLEAR = [("material", "diffAmt", 0.0), ("material", "tranAmt", 1.0), ("material", "refIndex", 1.0)]
# (name, radiance, extra setup values, the view judged, whether the light shows there).
CASES = [
    ("seen by the camera at radiance 0.5", 0.5, [("light", "visCam", 1)], "camera", True),
    ("seen by the camera at radiance 0.2", 0.2, [("light", "visCam", 1)], "camera", True),
    ("hidden from the camera", 0.5, [], "camera", False),
    ("seen in a mirror at radiance 0.5", 0.5, MIRROR + NO_MIS + [("light", "visRefl", 1)], "mirror", True),
    ("seen in a mirror at radiance 0.3", 0.3, MIRROR + NO_MIS + [("light", "visRefl", 1)], "mirror", True),
    ("hidden from reflections", 0.5, MIRROR + NO_MIS + [("light", "visCam", 1)], "mirror", False),
    ("seen in a mirror through reflection sampling", 0.5, MIRROR, "mirror", True),
    ("seen through glass at radiance 0.5", 0.5, CLEAR + NO_MIS + [("light", "visRefr", 1)], "refraction", True),
    ("seen through glass at radiance 0.3", 0.3, CLEAR + NO_MIS + [("light", "visRefr", 1)], "refraction", True),
    ("hidden from refraction", 0.5, CLEAR + NO_MIS + [("light", "visRefr", 0)], "refraction", False),
]


# A sun of a spread shows its disc (the directions within half the spread of the way towards
# it, against its aim) at its radiance over the disc's solid angle, with or without an
# environment: (name, spread, radiance, extra setup values, the view, the pixel whose camera
# ray (or its mirrored ray) points at the sun, whether the disc shows, an environment).
SUN_CASES = [
    ("sun's disc of 0.2 rad seen by the camera", 0.2, 0.01, [("light", "visCam", 1)], "camera", (20, 6), True,
     None),
    ("sun's disc of 0.3 rad seen by the camera over a black environment", 0.3, 0.02, [("light", "visCam", 1)],
     "camera", (44, 5), True, (0.0, 0.0, 0.0)),
    ("sun's disc hidden from the camera", 0.2, 0.01, [], "camera", (20, 6), False, None),
    ("sun's disc of 0.25 rad seen in a mirror", 0.25, 0.01, MIRROR + NO_MIS + [("light", "visRefl", 1)], "mirror",
     (12, 40), True, None),
]


def rays(F, g):
    """Every pixel's camera ray: origins, directions, and the first hit's distance, kind and
    normal."""
    width, height = g.WIDTH, g.HEIGHT
    eye, forward, right, up = F.camera(g)
    xs, ys = np.meshgrid(np.arange(width), np.arange(height))
    nx, ny = 2 * (xs + 0.5) / width - 1, 1 - 2 * (ys + 0.5) / height
    d = forward + 0.5 * nx[..., None] * right + 0.5 * ny[..., None] * up
    d /= np.linalg.norm(d, axis=-1, keepdims=True)
    o = np.broadcast_to(eye, d.shape)
    t, kind, normal = F.trace(g, o, d)
    return o, d, t, kind, normal


def mirrored(F, g, o, d, t, normal):
    """Where the camera's rays first hit, their mirrored directions, and how far those go
    before the scene stops them (inf: out of the scene)."""
    p = o + np.where(np.isfinite(t), t, 0.0)[..., None] * d
    r = d - 2 * (d * normal).sum(axis=-1, keepdims=True) * normal
    t2, _, _ = F.next_hit(g, p, r)
    return p, r, t2


def sun_footprint(F, g, view, pixel, spread):
    """The sun's direction (towards it) and the pixels that see its disc."""
    o, d, t, kind, normal = rays(F, g)
    if view == "camera":
        towards = d[pixel[1], pixel[0]]
        return towards, (kind == 0) & ((d * towards).sum(axis=-1) > np.cos(spread / 2))
    _, r, t2 = mirrored(F, g, o, d, t, normal)
    towards = r[pixel[1], pixel[0]]
    return towards, (kind != 0) & np.isinf(t2) & ((r * towards).sum(axis=-1) > np.cos(spread / 2))


def on_rectangle(o, d, centre=CENTRE, half=HALF):
    """Whether rays o + t d (t > 0) cross the rectangle, and at what distance."""
    with np.errstate(divide="ignore", invalid="ignore"):
        t = (centre[2] - o[..., 2]) / d[..., 2]
    p = o + np.where(np.isfinite(t), t, 0.0)[..., None] * d
    inside = (t > 1e-6) & (np.abs(p[..., 0] - centre[0]) <= half[0]) & (np.abs(p[..., 1] - centre[1]) <= half[1])
    return inside, np.where(inside, t, np.inf)


def footprint(F, g, view):
    o, d, t, kind, normal = rays(F, g)
    hit, tl = on_rectangle(o, d)
    if view == "camera":
        return hit & (tl < t)
    if view == "refraction":
        hit, tl = on_rectangle(o, d, BEHIND, BEHIND_HALF)
        return hit & (kind == 1) & (t < tl)
    p, r, t2 = mirrored(F, g, o, d, t, normal)
    hit2, tl2 = on_rectangle(p, r)
    return (kind != 0) & (t < tl) & hit2 & (tl2 < t2)


def judge(name, image, level, want, shows, least):
    """Prints the case's line: the pixels within 3 levels of level are the light's footprint,
    which must cover numpy's (want) by an intersection over union of least, or miss it."""
    seen = np.abs(image - level).max(axis=-1) <= 3.0
    union = (seen | want).sum()
    iou = (seen & want).sum() / union if union else 1.0
    good = want.sum() > 10 and (iou >= least if shows else not (seen & want).any())
    print("%s %s %.4f %d" % (name, "ok" if good else "FAIL", iou, want.sum()))


# A point light of a radius shows a sphere of it, a spot light of a radius a disc across its
# aim, a photometric light of a width and height the ellipse those span across its aim, each
# at its radiance over the area of the disc or ellipse it shows head-on; an ellipse area light
# its ellipse and a cylinder light its open tube (about its aim, here along x) at its radiance:
# (name, kind, the sphere's radius, the disc's or ellipse's half-axes along the light's X and Y,
# or the tube's radius and half-length, radiance).
ROUND_CASES = [
    ("point light's sphere of 0.3 m seen by the camera", "pointLight", 0.3, 0.12),
    ("point light's sphere of 0.5 m seen by the camera", "pointLight", 0.5, 0.5),
    ("spot light's disc of 0.3 m seen by the camera", "spotLight", (0.3, 0.3), 0.1),
    ("spot light's disc of 0.5 m seen by the camera", "spotLight", (0.5, 0.5), 0.45),
    ("photometric light's ellipse of 0.8 x 0.4 m seen by the camera", "photometryLight", (0.4, 0.2), 0.1),
    ("photometric light's ellipse of 0.4 x 0.6 m seen by the camera", "photometryLight", (0.2, 0.3), 0.1),
    ("ellipse area light of 1 x 0.4 m seen by the camera", "areaLight", (0.5, 0.2), 0.5),
    ("ellipse area light of 0.5 x 0.7 m seen by the camera", "areaLight", (0.25, 0.35), 0.3),
    ("cylinder light of 0.12 m by 1.2 m seen by the camera", "cylinderLight", (0.12, 0.6), 0.4),
    ("cylinder light of 0.25 m by 0.6 m seen by the camera", "cylinderLight", (0.25, 0.3), 0.6),
]


def round_size(kind, size):
    """The case's size channels."""
    if kind in ("photometryLight", "areaLight"):
        return [("light", "width", 2 * size[0]), ("light", "height", 2 * size[1])] + \
            ([("light", "shape", 1)] if kind == "areaLight" else [])
    if kind == "cylinderLight":
        return [("light", "radius", size[0]), ("light", "length", 2 * size[1])]
    return [("light", "radius", size if kind == "pointLight" else size[0])]


def round_footprint(F, g, kind, size):
    """The pixels whose camera ray meets the light's sphere (or its disc or ellipse across the
    view, facing the camera, its X along -x) before the scene."""
    o, d, t, hit, _ = rays(F, g)
    rel = o - CENTRE
    if kind == "pointLight":
        b = (rel * d).sum(axis=-1)
        disc = b * b - ((rel * rel).sum(axis=-1) - size * size)
        tl = np.where(disc > 0, -b - np.sqrt(np.clip(disc, 0.0, None)), np.inf)
    elif kind == "cylinderLight":  # the nearer crossing of the tube within its length, or the farther
        a = d[..., 1] ** 2 + d[..., 2] ** 2
        b = rel[..., 1] * d[..., 1] + rel[..., 2] * d[..., 2]
        disc = b * b - a * (rel[..., 1] ** 2 + rel[..., 2] ** 2 - size[0] ** 2)
        root = np.sqrt(np.clip(disc, 0.0, None))
        tl = np.full(disc.shape, np.inf)
        for crossing in ((-b + root) / a, (-b - root) / a):
            along = np.abs(rel[..., 0] + crossing * d[..., 0]) <= size[1]
            tl = np.where((disc > 0) & along & (crossing > 0), crossing, tl)
    else:
        tl = -rel[..., 2] / d[..., 2]
        p = rel + tl[..., None] * d
        tl = np.where((p[..., 0] / size[0]) ** 2 + (p[..., 1] / size[1]) ** 2 <= 1.0, tl, np.inf)
    return (tl > 0) & np.isfinite(tl) & (tl < t)


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import firstimage as F
    import make_first_scene as g
    import scenecases as S
    g.WIDTH, g.HEIGHT = 64, 48
    g.LIGHT_KIND, g.LIGHT_AIM = "areaLight", (0.0, 0.0, 1.0)
    for n, (name, radiance, extra, view, shows) in enumerate(CASES):
        centre, half = (BEHIND, BEHIND_HALF) if view == "refraction" else (CENTRE, HALF)
        g.LIGHT, g.RADIANCE = tuple(centre), radiance
        size = [("light", "width", 2 * half[0]), ("light", "height", 2 * half[1])]
        text = S.scene_text(g, {}, size + extra)
        tga, err = S.run(kaleidora, os.path.join(work, "case%d" % n), "case.ovx", text)
        if tga is None or len(tga) != 1:
            print("%s FAIL %s" % (name, err or " ".join(tga)))
            continue
        judge(name, S.load(tga[0]), F.encode(np.array([radiance]), g.GAMMA)[0], footprint(F, g, view), shows, 0.98)
    for n, (name, kind, size, radiance) in enumerate(ROUND_CASES):
        g.LIGHT_KIND, g.LIGHT, g.RADIANCE = kind, tuple(CENTRE), radiance
        g.LIGHT_AIM = (1.0, 0.0, 0.0) if kind == "cylinderLight" else (0.0, 0.0, 1.0)
        text = S.scene_text(g, {}, round_size(kind, size) + [("light", "visCam", 1)])
        tga, err = S.run(kaleidora, os.path.join(work, "round%d" % n), "case.ovx", text)
        if tga is None or len(tga) != 1:
            print("%s FAIL %s" % (name, err or " ".join(tga)))
            continue
        half = (size, size) if kind == "pointLight" else size
        shown = radiance if kind in ("areaLight", "cylinderLight") else radiance / (np.pi * half[0] * half[1])
        level = F.encode(np.array([shown]), g.GAMMA)[0]
        judge(name, S.load(tga[0]), level, round_footprint(F, g, kind, size), True, 0.95)
    g.LIGHT_KIND, g.LIGHT = "sunLight", (2.0, 3.2, -1.0)
    for n, (name, spread, radiance, extra, view, pixel, shows, environment) in enumerate(SUN_CASES):
        towards, want = sun_footprint(F, g, view, pixel, spread)
        g.LIGHT_AIM, g.RADIANCE = tuple(-towards), radiance
        text = S.scene_text(g, {"ENVIRONMENT": environment}, [("light", "spread", spread)] + extra)
        tga, err = S.run(kaleidora, os.path.join(work, "sun%d" % n), "case.ovx", text)
        if tga is None or len(tga) != 1:
            print("%s FAIL %s" % (name, err or " ".join(tga)))
            continue
        level = F.encode(np.array([radiance / (2 * np.pi * (1 - np.cos(spread / 2)))]), g.GAMMA)[0]
        judge(name, S.load(tga[0]), level, want, shows, 0.97)


if __name__ == "__main__":
    main()
