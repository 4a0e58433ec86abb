#!/usr/bin/env python3
"""Renders the first-image plane lit by a mesh light: a square of two triangles above it
that a "meshLight" item turns into an emitter through its shader-tree link, and judges every
plane pixel against numpy's form factor of the square.

Usage: meshlights.py <scripts folder> <Kaleidora> <work folder>

The square hangs above the camera, out of its view; the cube stands far behind the camera,
out of the way.  A Lambert surface of albedo rho under an emitter of radiance R falling off
with the inverse square sends back rho x R x F, F the point-to-polygon form factor of the
square at the pixel's plane point: (1 / 2 pi) x the sum over the square's edges of the angle
each edge spans from the point times the cosine between the plane's normal and the normal of
the plane through the point and the edge (Lambert's formula).  Without falloff, or falling off
linearly, F is 1 / pi x the integral of both cosines times the falloff over the square (a
midpoint sum).  The render samples the square at random points, so each pixel lies within 5
standard deviations of the noise numpy gives for its sample count (the spread of one sample's
estimate over the square, over the root of the count, and an 8-bit level) and the mean over
the judged pixels within three standard errors of the exact mean.  Two sides and two
radiances (one render in two frame passes), a square facing away from the plane (which stays
black: the light is one-sided), a square placed by a turned and moved light ("useSrcXfrm"
off) and one placed by its own moved mesh item ("useSrcXfrm" on), and the three falloffs.
Then the light's own surface seen by the camera, judged as visiblelights.py judges a
rectangle light's (SEEN).

Prints one line per case: its name, "ok" or "FAIL", the worst pixel's distance from the exact
value in its own standard deviations, the mean's distance in standard errors, the pixels
judged and the exact mean level (for SEEN: visiblelights.py's line).
"""
import math
import os
import sys

import numpy as np

SAMPLES = 64
# Where the square hangs: its centre, in the world.
CENTRE = np.array([0.0, 1.5, -3.0])
# A turned light: its position and the world direction its -Z turns onto.
TURNED = ((0.3, 1.5, -3.2), (0.35, -0.45, -1.0))
# (name, side of the square in metres, radiance, frame passes, how the square is placed, whether
# it faces up, away from the plane, its falloff type: 2 the inverse square, 1 linear, 0 none).  Placed "world": the mesh's points in the world, the light
# at the origin unturned; "light": the mesh's points about its own origin, the light turned and
# moved (TURNED) with its "useSrcXfrm" off, which takes the mesh there; "source": the mesh item
# itself moved to CENTRE, its points about its origin, the light elsewhere with "useSrcXfrm" on
# (its default), which takes the light there.
CASES = [
    ("a square of 1 m at radiance 2", 1.0, 2.0, 1, "world", False, 2),
    ("a square of 0.5 m at radiance 6, two frame passes", 0.5, 6.0, 2, "world", False, 2),
    ("a square of 0.8 m facing away from the plane", 0.8, 4.0, 1, "world", True, 2),
    ("a square of 0.7 m placed by the turned light", 0.7, 4.0, 1, "light", False, 2),
    ("a square of 0.7 m placed by its own mesh item", 0.7, 4.0, 1, "source", False, 2),
    ("a square of 0.6 m without falloff", 0.6, 1.0, 1, "world", False, 0),
    ("a square of 0.6 m falling off linearly", 0.6, 2.5, 1, "world", False, 1),
]
# The light's own surface seen by the camera: a rectangle standing upright, facing the
# camera, where the camera's rays past it miss the scene, shown only with "visCam" on and at a
# quarter of the light's radiance (the light cache scales the surfaces of a light whose power
# it derives from them by 0.25): (name, its centre, its half-width and half-height, radiance,
# visCam).
SEEN = [
    ("a rectangle of 1 x 0.4 m seen by the camera at radiance 2", (1.0, -0.15, -8.0), (0.5, 0.2), 2.0, 1),
    ("a square of 0.6 m seen by the camera at radiance 1.2", (-0.8, 0.0, -8.0), (0.3, 0.3), 1.2, 1),
    ("a rectangle of 1 x 0.4 m hidden from the camera", (1.0, -0.15, -8.0), (0.5, 0.2), 2.0, 0),
]


def square(side, up=False):
    """The square's corners about the origin, level, wound so that e1 x e2 of its triangles
    points down (or up)."""
    h = side / 2
    corners = [np.array([x, 0.0, z]) for x, z in ((-h, -h), (h, -h), (h, h), (-h, h))]
    return corners[::-1] if up else corners


def form_factor(P, corners, normal):
    """Lambert's point-to-polygon form factor of the polygon for points P (... x 3) facing normal."""
    total = np.zeros(P.shape[:-1])
    for a, b in zip(corners, corners[1:] + corners[:1]):
        ra, rb = np.asarray(a) - P, np.asarray(b) - P
        ra /= np.linalg.norm(ra, axis=-1, keepdims=True)
        rb /= np.linalg.norm(rb, axis=-1, keepdims=True)
        gamma = np.arccos(np.clip((ra * rb).sum(axis=-1), -1.0, 1.0))
        cross = np.cross(ra, rb)
        cross /= np.linalg.norm(cross, axis=-1, keepdims=True)
        total += gamma * (cross * normal).sum(axis=-1)
    return np.abs(total) / (2 * math.pi)


FALLOFF = {0: lambda d2: 1.0, 1: lambda d2: 1.0 / (np.sqrt(d2) + 1e-4), 2: lambda d2: 1.0 / (d2 + 1e-4)}


def one_sample(P, corners, emits, normal, falloff=2):
    """The mean and the standard deviation of the estimate of the form factor at P (facing
    normal) from one point drawn evenly over the parallelogram of corners 0, 1 and 3 (emitting
    along emits), its light falling off by the falloff type (1 / pi x the integral of both
    cosines times the falloff over the parallelogram, a midpoint sum of 48 x 48 points)."""
    k = (np.arange(48) + 0.5) / 48
    a, b = [v.ravel() for v in np.meshgrid(k, k)]
    points = corners[0] + a[:, None] * (corners[1] - corners[0]) + b[:, None] * (corners[3] - corners[0])
    area = np.linalg.norm(np.cross(corners[1] - corners[0], corners[3] - corners[0]))
    first, second = np.zeros(P.shape[:-1]), np.zeros(P.shape[:-1])
    for q in points:
        L = q - P
        d2 = (L * L).sum(axis=-1)
        Lu = L / np.sqrt(d2)[..., None]
        est = area * np.clip((Lu * normal).sum(axis=-1), 0, None) * np.clip(-(Lu * emits).sum(axis=-1), 0, None) * \
            FALLOFF[falloff](d2) / math.pi
        first += est
        second += est * est
    first /= len(points)
    return first, np.sqrt(np.clip(second / len(points) - first * first, 0, None))


def scene(g, S, side, radiance, passes, placed, up, local=None, extra=()):
    """The case's scene text and the square's corners in the world (or the corners local,
    placed as they are)."""
    local = square(side, up) if local is None else local
    extra = [("light", "samples", SAMPLES), ("render", "frmPasses", passes)] + list(extra)
    if placed == "world":
        g.LIGHT, g.LIGHT_AIM = (0.0, 0.0, 0.0), None
        points, corners = [tuple(CENTRE + q) for q in local], [CENTRE + q for q in local]
    elif placed == "light":
        g.LIGHT, g.LIGHT_AIM = TURNED
        rot = np.array(g.world_aim(TURNED[1])).reshape(4, 4)[:3, :3]
        points, corners = [tuple(q) for q in local], [np.array(TURNED[0]) + q @ rot for q in local]
        extra.append(("light", "useSrcXfrm", 0))
    else:
        g.LIGHT, g.LIGHT_AIM = TURNED
        points, corners = [tuple(q) for q in local], [CENTRE + q for q in local]
        extra.append(("light", "useSrcXfrm", 1))
    g.RADIANCE = radiance
    text = S.scene_text(g, {}, extra)
    emitter = text.count("  <item ") + 1
    last = text.index("\n", text.rindex("  <item ")) + 1
    text = text[:last] + '  <item id="mesh%03d" type="mesh" name="Emitter"/>\n' % emitter + text[last:]
    # The light's shader-tree link names its mesh.
    text = text.replace('<graph name="shadeLoc">\n', '<graph name="shadeLoc">\n    <link>%x %x</link>\n'
                        % (S.ITEMS["light"], emitter), 1)
    text = text.replace('chan="mesh" type="mesh" val="2"/>\n', 'chan="mesh" type="mesh" val="2"/>\n'
                        '    <chan item="%x" chan="mesh" type="mesh" val="3"/>\n' % emitter, 1)
    if placed == "source":
        anchor = '    <chan item="5" chan="wposMatrix"'
        text = text.replace(anchor, '    <chan item="%x" chan="wposMatrix" type="matrix4">%s</chan>\n'
                            % (emitter, " ".join("%r" % float(v) for v in g.world_position(*CENTRE))) + anchor, 1)
    text = text.replace("</orvan-cinema>\n", g.mesh_block(3, points, [(0, 1, 2, 3)]) + "</orvan-cinema>\n")
    return text, corners


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import firstimage as F
    import make_first_scene as g
    import scenecases as S
    g.CUBE_POINTS = [(x, y, z + 30.0) for x, y, z in g.CUBE_POINTS]  # behind the camera
    g.LIGHT_KIND = "meshLight"
    rho = np.array(g.DIFFUSE_COLOR) * g.DIFFUSE_AMOUNT
    up = np.array([0.0, 1.0, 0.0])
    for n, (name, side, radiance, passes, placed, facing_up, falloff) in enumerate(CASES):
        text, corners = scene(g, S, side, radiance, passes, placed, facing_up, extra=[("light", "fallType", falloff)])
        folder = os.path.join(work, "case%d" % n)
        tga, err = S.run(kaleidora, folder, "case.ovx", text)
        if tga is None or len(tga) != 1:
            print("%s FAIL %s" % (name, err or " ".join(tga or [])))
            continue
        s = F.settings(os.path.join(folder, "case.ovx"))
        o, d = F.pixel_rays(g, s, S.SMALL["WIDTH"], S.SMALL["HEIGHT"])
        t, kind, _ = F.trace(g, np.broadcast_to(o, d.shape), d)
        P = o + np.where(np.isinf(t), 0.0, t)[..., None] * d
        plane = np.isfinite(t) & (np.abs(P[..., 1] - g.FLOOR) < 1e-6)
        image = S.load(tga[0])
        if facing_up:  # one-sided: the plane gets nothing
            dark = S.judged(np.where(plane, 1, -1))
            worst = image[dark].max() if dark.any() else float("inf")
            print("%s %s %.2f 0.00 %d 0.0" % (name, "ok" if dark.sum() > 300 and worst <= 1 else "FAIL", worst,
                                               dark.sum()))
            continue
        normal = np.cross(corners[1] - corners[0], corners[2] - corners[0])
        normal /= np.linalg.norm(normal)
        mean, spread = one_sample(P, corners, normal, up, falloff)
        if falloff == 2:  # exactly
            mean = form_factor(P, corners, up)
        exact = rho * (radiance * mean)[..., None]
        spread = rho * (radiance * spread)[..., None] / math.sqrt(SAMPLES * passes)
        level = F.encode(exact, g.GAMMA)
        same = S.judged(np.where(plane, 1, -1)) & (level.min(axis=-1) >= 10) & (level.max(axis=-1) <= 250)
        # The dither and the 8-bit step: a level about the pixel's value, in linear light.
        linear = (image / 255.0) ** g.GAMMA
        step = np.abs(((image + 1.0) / 255.0) ** g.GAMMA - linear)
        sigma = np.sqrt(spread ** 2 + step ** 2)
        z = np.abs(linear - exact) / sigma
        worst = z[same].max() if same.any() else float("inf")
        error = (linear - exact)[same]
        se = math.sqrt((sigma[same] ** 2).mean() / error.size) if error.size else 1.0
        mean = error.mean() / se if error.size else float("inf")
        good = same.sum() > 300 and worst < 5.0 and abs(mean) < 3.0
        print("%s %s %.2f %.2f %d %.2f" % (name, "ok" if good else "FAIL", worst, mean, same.sum(),
                                           level[same].mean() if same.any() else 0.0))
    import visiblelights as V
    for n, (name, centre, half, radiance, visible) in enumerate(SEEN):
        centre, half = np.array(centre), np.array(half)
        local = [centre + (x * half[0], y * half[1], 0.0) for x, y in ((-1, -1), (1, -1), (1, 1), (-1, 1))]
        text, _ = scene(g, S, 0.0, radiance, 1, "world", False, local - CENTRE, [("light", "visCam", visible)])
        tga, err = S.run(kaleidora, os.path.join(work, "seen%d" % n), "case.ovx", text)
        if tga is None or len(tga) != 1:
            print("%s FAIL %s" % (name, err or " ".join(tga or [])))
            continue
        g.WIDTH, g.HEIGHT = S.SMALL["WIDTH"], S.SMALL["HEIGHT"]
        o, d, t, _, _ = V.rays(F, g)
        hit, tl = V.on_rectangle(o, d, centre, half)
        V.judge(name, S.load(tga[0]), F.encode(np.array([0.25 * radiance]), g.GAMMA)[0], hit & (tl < t), bool(visible), 0.98)


if __name__ == "__main__":
    main()
