#!/usr/bin/env python3
"""Renders the first-image scene with an occlusion texture layer over the material's diffuse
colour and judges the plane's pixels beside the cube, or the cube's own, against numpy's
quadrature of the measure the layer takes.

Usage: occlusionlayer.py <scripts folder> <Kaleidora> <work folder>

The layer's first tone (full occlusion) is red, its second green, so the share of red in a
pixel's linear colour, R / (R + G), is the layer's occlusion o whatever the light; the light
casts no shadow (type "none") and the output's gamma is 1.  The "hemisphere" type traces rays
in a cone about the normal, of full angle "spread": the polar angle asin(sqrt v) x spread / pi
of a cosine-distributed direction (spread pi: the cosine hemisphere), and o = 1 - the mean over
the rays of the distance to the first hit, held to "dist", divided by "dist".  numpy takes
that mean over a 64 x 64 grid of (u, v) for each plane point, tracing the cube (a box): 0 far
from the cube, rising towards its foot.  The "thickness" type sends its cone about the inward
normal into the cube, each ray's distance the one to where it leaves the cube (a 64 x 64 grid
for each point of the cube's faces).  The "concavity" type (angles 0 to 0.6, its value lifted
by a bias of 0.9, undone on the render's share) is numpy's draw of the cavity measure on the
plane beside the cube's foot, a right-angled hollow (concavity() says how).

With "useCache" on, the layer measures at the corners of the polygons a sample hits and
each sample blends its polygon's corners: the plane is then a grid of squares 0.25 m on a
side (the cube lifted 0.1 m off it, so that no corner lies on the cube), and numpy's value of
a point is the bilinear blend of its square's corner measures, within a quarter of the
corners' range more (a split of the square into two triangles blends otherwise).

Cases: the whole hemisphere within 0.25 m and within 0.6 m (256 rays, the second in two frame
passes), a cone of spread 1.2 within 0.6 m (256 rays) and 32 rays within 0.6 m; the corner
cache within 0.6 m and within 0.35 m (in two frame passes); the thickness within 1.5 m and
within 0.7 m (in two frame passes), on the cube's faces; the concavity within 0.6 m and within
1.2 m (in two frame passes).  Judged are the plane's pixels near the cube (the cube's, for the
thickness; for the concavity only those farther than 0.8 lift from it) whose neighbours show
the same surface: each within 0.02 plus six times the scatter of a pixel's own estimate,
sigma / sqrt(rays) (sigma numpy's spread of the capped distance over the cone, divided by
"dist"; the largest of the corners' for the cache; for the concavity, of its ratio, with
numpy's own draw's as well), and the mean difference over the pixels numpy has above 0.05
within 0.02; at least 300 pixels of each case have o above 0.05, and of these at least 100
lie over 0.1 from the measure of another distance (or of the whole hemisphere, for the cone;
or the points' own measure, for the cache).  The concavity's small values are judged at a
quarter of these steps.  Each case renders only the rectangle of the pixels it may judge (a
render region a pixel wider; the rest of the image stays black).

Prints one line per render: its case, "ok" or "FAIL", the judged pixels, the pixels numpy has
occluded, the worst excess over the tolerance (0 or less: all within), the mean difference
over the occluded pixels and the occluded pixels told apart from the other measure.
"""
import math
import os
import sys

import numpy as np

# (name, layer type (0 "hemisphere", 4 "concavity", 7 "thickness"), dist, rays, spread, frame
# passes, the dist and spread of the measure it is told apart from, or None for the corner
# cache: told apart from the points' own measure)
CASES = [("hemisphere within 0.25", 0, 0.25, 256, math.pi, 1, (0.6, math.pi)),
         ("hemisphere within 0.6, 2 passes", 0, 0.6, 256, math.pi, 2, (0.25, math.pi)),
         ("spread 1.2 within 0.6", 0, 0.6, 256, 1.2, 1, (0.6, math.pi)),
         ("32 rays within 0.6", 0, 0.6, 32, math.pi, 1, (0.25, math.pi)),
         ("corner cache within 0.6", 0, 0.6, 256, math.pi, 1, None),
         ("corner cache within 0.35, 2 passes", 0, 0.35, 256, math.pi, 2, None),
         ("thickness within 1.5", 7, 1.5, 256, math.pi, 1, (0.7, math.pi)),
         ("thickness within 0.7, 2 passes", 7, 0.7, 256, math.pi, 2, (1.5, math.pi)),
         ("concavity within 0.6", 4, 0.6, 256, math.pi, 1, (1.2, math.pi)),
         ("concavity within 1.2, 2 passes", 4, 1.2, 256, math.pi, 2, (0.6, math.pi))]
# The concavity's layer: the angle range 0 ... MAX_ANGLE, and the bias that lifts its small
# values (Schlick's, undone on the render's share).
MAX_ANGLE, CAVITY_BIAS = 0.6, 0.9
# The pairs of directions numpy draws for the concavity.
PAIRS = 8000
# The corner cache's plane: a grid of squares STEP on a side, the cube lifted LIFT off it; the
# first scene's plane and cube (set by main()).
STEP, LIFT = 0.25, 0.1
BASE = None


def concavity(g, F, P, dist, n=PAIRS):
    """The concavity at the points P of the plane (k x 3, each farther than 0.8 lift from the
    cube), and the scatter of one ray of its ratio.  The lift is l = 0.333 dist; each ray
    starts 0.8 l above the point against a direction d1 of the cosine hemisphere about the
    inward normal (the cone of spread pi) and runs along another, d2; a hit within 4 l counts
    with the weight f = 1 - t / 4 l.  A hit on the plane bends by 0, one on the cube's side by a
    right angle towards the point (so -MAX_ANGLE, the range's end), over the hit's distance
    len from the point across the normal; c = sum(b f / len) / sum(f), and the concavity is
    -x for x = c 0.5 l / MAX_ANGLE below 0 (0 otherwise).  numpy draws n pairs (d1, d2)."""
    rng = np.random.default_rng(7)

    def cone():
        theta, phi = np.arcsin(np.sqrt(rng.random(n))), 2 * np.pi * rng.random(n)
        return np.stack([np.sin(theta) * np.cos(phi), -np.cos(theta), np.sin(theta) * np.sin(phi)], -1)
    d1, d2 = cone(), cone()
    lift = float(np.float32(dist * 0.333))
    reach = 4 * lift
    corners = np.array(g.CUBE_POINTS)
    lo, hi = corners.min(axis=0), corners.max(axis=0)
    value, sigma = np.zeros(len(P)), np.zeros(len(P))
    scale = 0.5 * lift / MAX_ANGLE
    # A ray's start and its hit on the plane, from its point: the same for every point.
    start = -0.8 * lift * d1
    tp = -start[:, 1] / d2[:, 1]
    for k in range(0, len(P), 16):
        p = P[k:k + 16, None, :]
        d = np.broadcast_to(d2, (len(p),) + d2.shape)
        tc, _ = F.box_hits(p + start, d, lo, hi, with_axis=False)
        t = np.minimum(tc, tp)
        f = np.where((t > 0) & (t <= reach), (reach - t) / reach, 0.0)
        side = tc < tp  # the hit across the normal from the point, on the cube
        b = np.zeros(t.shape)
        b[side] = -MAX_ANGLE * f[side] / np.hypot(start[:, 0] + t * d2[:, 0], start[:, 2] + t * d2[:, 2])[side]
        c = b.sum(axis=-1) / f.sum(axis=-1)
        value[k:k + 16] = np.maximum(-c * scale, 0.0)
        sigma[k:k + 16] = np.sqrt(np.mean((b - c[:, None] * f) ** 2, axis=-1)) / np.mean(f, axis=-1) * scale
    return value, sigma


def grid(g, cached):
    """The first scene's plane and cube, or (cached) the plane as a grid of squares STEP on a
    side under the cube lifted LIFT; the grid's point number of column i and row j."""
    g.PLANE_POINTS, g.PLANE_FACES, g.CUBE_POINTS = BASE
    n = int(round(10 / STEP))
    number = lambda i, j: j * (n + 1) + i
    if cached:
        g.PLANE_POINTS = [(-5 + STEP * i, g.FLOOR, -g.DISTANCE - 5 + STEP * j)
                          for j in range(n + 1) for i in range(n + 1)]
        g.PLANE_FACES = [(number(i, j), number(i, j + 1), number(i + 1, j + 1), number(i + 1, j))
                         for j in range(n) for i in range(n)]
        g.CUBE_POINTS = [(x, y + LIFT, z) for x, y, z in g.CUBE_POINTS]
    return number


def corner_values(g, F, P, dist, spread, number):
    """The corner cache's value at the points P of the grid (k x 3): the bilinear blend of the
    measures at their square's corners (a split of the square into triangles may differ by up
    to a quarter of the corners' range, returned too), and the corners' largest spread."""
    fx, fz = (P[:, 0] + 5) / STEP, (P[:, 2] + g.DISTANCE + 5) / STEP
    i, j = np.floor(fx).astype(int), np.floor(fz).astype(int)
    a, b = fx - i, fz - j
    points = np.array(g.PLANE_POINTS)
    corners = [number(i, j), number(i + 1, j), number(i, j + 1), number(i + 1, j + 1)]
    need = np.unique(np.concatenate(corners))
    (mean, sigma), = measure(g, F, points[need], [dist], spread)
    value, spread_of = np.zeros(len(points)), np.zeros(len(points))
    value[need], spread_of[need] = 1 - mean, sigma
    c = [value[k] for k in corners]
    blend = (1 - a) * (1 - b) * c[0] + a * (1 - b) * c[1] + (1 - a) * b * c[2] + a * b * c[3]
    return blend, 0.25 * (np.max(c, axis=0) - np.min(c, axis=0)), np.max([spread_of[k] for k in corners], axis=0)


def scene_text(g, T, layer_type, dist, rays, spread, passes):
    for k, v in {"WIDTH": 160, "HEIGHT": 120, "INDIRECT": 0, "ENVIRONMENT": None, "GAMMA": 1.0,
                 "RADIANCE": 40.0, "DIFFUSE_COLOR": (1.0, 1.0, 1.0), "DIFFUSE_AMOUNT": 1.0}.items():
        setattr(g, k, v)
    values = T.RED_GREEN + [("type", layer_type), ("dist", dist), ("rays", rays), ("spread", spread)]
    if layer_type == 4:
        values += [("minAngle", 0.0), ("maxAngle", MAX_ANGLE), ("bias", CAVITY_BIAS)]
    text = T.text_of(g, "occlusion", values, locator_values=None)
    extra = [(6, "shadType", 0), (1, "frmPasses", passes)]
    lines = "".join('    <fval item="%x" chan="%s" val="%r"/>\n' % v for v in extra)
    return text.replace(T.SETUP, lines + T.SETUP)


def cone(spread, n):
    """The local directions of an n x n grid of (u, v) over the cone (z the axis)."""
    u, v = np.meshgrid((np.arange(n) + 0.5) / n, (np.arange(n) + 0.5) / n)
    phi, theta = 2 * math.pi * u.ravel(), np.arcsin(np.sqrt(v.ravel())) * spread / math.pi
    return np.stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)], -1)


def capped(t, dists):
    """The mean and the spread over the rays (last axis) of the distances t capped at each of
    dists, as shares of it."""
    out = []
    for dist in dists:
        x = np.minimum(t, dist) / dist
        out.append((x.mean(axis=-1), x.std(axis=-1)))
    return out


def measure(g, F, P, dists, spread, n=64):
    """The mean capped distance over the cone about the plane's normal, as a share of each of
    dists, and its spread over the rays, at the points P (k x 3): a (mean, sigma) pair a
    distance (the rays' hits are the same for every distance)."""
    d = cone(spread, n)[:, [0, 2, 1]]  # about +Y
    corners = np.array(g.CUBE_POINTS)
    lo, hi = corners.min(axis=0), corners.max(axis=0)
    out = [(np.zeros(len(P)), np.zeros(len(P))) for _ in dists]
    for k in range(0, len(P), 64):
        p = P[k:k + 64, None, :]
        t, _ = F.box_hits(np.broadcast_to(p, (len(p),) + d.shape), np.broadcast_to(d, (len(p),) + d.shape), lo, hi,
                          with_axis=False)
        for (mean, sigma), (m, sd) in zip(out, capped(t, dists)):
            mean[k:k + 64], sigma[k:k + 64] = m, sd
    return out


def thickness(g, F, P, normal, dists, spread, n=64):
    """The mean capped distance to where the rays of the cone about the inward normal leave
    the cube, as a share of each of dists, and its spread over the rays, at the points P of
    its faces: a (mean, sigma) pair a distance."""
    local = cone(spread, n)
    corners = np.array(g.CUBE_POINTS)
    lo, hi = corners.min(axis=0), corners.max(axis=0)
    out = [(np.zeros(len(P)), np.zeros(len(P))) for _ in dists]
    # The points of one face share its cone: taken a face and a batch of points at a time.
    faces, face_of = np.unique(normal, axis=0, return_inverse=True)
    for f, outward in enumerate(faces):
        a = -outward
        e1 = np.cross(a, [1.0, 0.0, 0.0] if abs(a[0]) < 0.9 else [0.0, 1.0, 0.0])
        e1 /= np.linalg.norm(e1)
        d = local[:, :1] * e1 + local[:, 1:2] * np.cross(a, e1) + local[:, 2:] * a
        index = np.flatnonzero(face_of.ravel() == f)
        for k in range(0, len(index), 64):
            at = index[k:k + 64]
            o = (P[at] + 1e-6 * a)[:, None, :]
            _, far, _, _ = F.slabs(np.broadcast_to(o, (len(at),) + d.shape), d, lo, hi, with_axes=False)
            for (mean, sigma), (m, sd) in zip(out, capped(far, dists)):
                mean[at], sigma[at] = m, sd
    return out


class Shared:
    """numpy's measures of the pixels, each taken once for every case that judges it: the
    cases of one scene share its camera and so each pixel's point, and one pass of a cone's
    rays gives the capped distances' statistics at every distance the cases ask of it.  A
    measure is named by (layer type, spread), the concavity's (whose scene moves with its
    distance) by (4, dist); its values are held a pixel for each distance."""

    def __init__(self, shape):
        self.shape, self.values = shape, {}

    def get(self, name, dist, judged, compute, dists):
        """The (mean, sigma) of the judged pixels at dist; compute(mask, dists) measures the
        pixels of mask not yet taken, a (mean, sigma) pair for each of dists."""
        held = self.values.setdefault(name, {"done": np.zeros(self.shape, bool)})
        missing = judged & ~held["done"]
        if missing.any():
            for at, (mean, sigma) in zip(dists, compute(missing, dists)):
                m, sd = held.setdefault(at, (np.zeros(self.shape), np.zeros(self.shape)))
                m[missing], sd[missing] = mean, sigma
            held["done"] |= missing
        mean, sigma = held[dist]
        return mean[judged], sigma[judged]


def candidates(g, F, s, layer_type, dist):
    """The points, hit classes and normals of the camera's pixels in the scene settings s, and
    the pixels a case may judge: the plane's near the cube (the rest is open, o = 0, within any
    distance here), the concavity's only those farther than 0.8 lift from it, or the cube's
    faces for the thickness; each with neighbours on the same surface."""
    eye, d = F.pixel_rays(g, s, int(s["polyRender"]["resX"]), int(s["polyRender"]["resY"]))
    t, kind, normal = F.trace(g, eye, d)
    P = eye + np.where(np.isinf(t), 0.0, t)[..., None] * d
    corners = np.array(g.CUBE_POINTS)
    near = (kind == (1 if layer_type == 7 else 2)) & F.same_neighbours(kind) & \
        np.all((P >= corners.min(axis=0) - 0.7) & (P <= corners.max(axis=0) + 0.7), axis=-1)
    if layer_type == 4:
        gap = np.maximum(np.maximum(corners.min(axis=0) - P, P - corners.max(axis=0)), 0.0)
        near &= gap[..., [0, 2]].max(axis=-1) > 0.8 * 0.333 * dist + 0.02
    return P, kind, normal, near


def with_region(text, T, mask):
    """The scene text rendering only the render region of the rows and columns of mask, a
    pixel more on each side (the rest of the image stays black)."""
    h, w = mask.shape
    rows, columns = np.flatnonzero(mask.any(axis=1)), np.flatnonzero(mask.any(axis=0))
    y0, y1 = max(rows[0] - 1, 0), min(rows[-1] + 1, h - 1)
    x0, x1 = max(columns[0] - 1, 0), min(columns[-1] + 1, w - 1)
    values = [(1, "region", 1), (1, "regX0", x0 / (w - 1)), (1, "regX1", x1 / (w - 1)),
              (1, "regY0", y0 / (h - 1)), (1, "regY1", y1 / (h - 1))]
    lines = "".join('    <fval item="%x" chan="%s" val="%r"/>\n' % v for v in values)
    return text.replace(T.SETUP, lines + T.SETUP)


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import texturemaps as T
    import fogscene
    global BASE
    BASE = (list(g.PLANE_POINTS), list(g.PLANE_FACES), list(g.CUBE_POINTS))
    # The distances each measure of the first scene is asked at, over all the cases, and the
    # measures taken so far.
    asked = {}
    for _, layer_type, dist, _, spread, _, other in CASES:
        for at, cone_spread in ((dist, spread), other) if other else ():
            asked.setdefault((layer_type, cone_spread), set()).add(at)
    asked = {k: sorted(v) for k, v in asked.items()}
    shared = None
    for n, (name, layer_type, dist, rays, spread, passes, other) in enumerate(CASES):
        cached = other is None
        folder = os.path.join(work, "occlusion%d" % n)
        number = grid(g, cached)
        text = scene_text(g, T, layer_type, dist, rays, spread, passes)
        if cached:
            text = text.replace(T.SETUP, '    <fval item="%x" chan="useCache" val="1"/>\n' % T.LAYER + T.SETUP)
        # Only the pixels that can be judged are rendered: the scene's camera says which.
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "fog.ovx"), "w") as f:
            f.write(text)
        text = with_region(text, T, candidates(g, F, F.settings(os.path.join(folder, "fog.ovx")), layer_type, dist)[3])
        done = fogscene.rendered(g, F, kaleidora, folder, name, text)
        if not done:
            continue
        ours, s, eye, d = done
        h, w = ours.shape[:2]
        P, kind, normal, near = candidates(g, F, s, layer_type, dist)
        bright = ours[..., 0] + ours[..., 1]
        judged = near & (bright > 60)
        if shared is None:
            shared = Shared(kind.shape)

        def of(dist, spread):
            if layer_type == 4:  # (as the share of dist that 1 - o is for the others)
                compute = lambda mask, dists: [(1 - v, sd) for v, sd in [concavity(g, F, P[mask], dists[0])]]
                return shared.get((4, dist), dist, judged, compute, [dist])
            if layer_type == 7:
                compute = lambda mask, dists: thickness(g, F, P[mask], normal[mask], dists, spread)
            else:
                compute = lambda mask, dists: measure(g, F, P[mask], dists, spread)
            return shared.get((layer_type, spread), dist, judged, compute, asked[layer_type, spread])
        if cached:  # the gridded scene's, its own
            (mean, sigma), = measure(g, F, P[judged], [dist], spread)
        else:
            mean, sigma = of(dist, spread)
        want, split = 1 - mean, 0.0
        if cached:
            other = want
            want, split, sigma = corner_values(g, F, P[judged], dist, spread, number)
        else:
            other = 1 - of(*other)[0]
        share = ours[..., 0][judged] / bright[judged]
        # The concavity's small values are told apart at a quarter of the others' steps.
        step = 0.25 if layer_type == 4 else 1.0
        if layer_type == 4:
            share = T.schlick(share, 1 - CAVITY_BIAS, 0.5)
        tolerance = 6 * sigma / math.sqrt(rays) + 0.02 * step + split
        if layer_type == 4:  # and numpy's own draw
            tolerance += 6 * sigma / math.sqrt(PAIRS)
        worst = float((np.abs(share - want) - tolerance).max())
        occluded = want > 0.05 * step
        bias = float((share[occluded] - want[occluded]).mean()) if occluded.any() else float("inf")
        apart = int((occluded & (np.abs(want - other) > 0.1 * step)).sum())
        ok = worst <= 0.0 and abs(bias) <= 0.02 * step and occluded.sum() >= 300 and apart >= 100
        print(name.replace(" ", "_"), "ok" if ok else "FAIL", int(judged.sum()), int(occluded.sum()),
              round(worst, 3), round(bias, 4), apart)
        if os.environ.get("OCCLUSION_DUMP"):
            from PIL import Image
            img = np.zeros((h, w, 3))
            img[..., 0][judged] = 255 * share
            img[..., 1][judged] = 255 * want
            Image.fromarray(img.astype(np.uint8)).save(os.path.join(folder, "compare.png"))


if __name__ == "__main__":
    main()
