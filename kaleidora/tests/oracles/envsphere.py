#!/usr/bin/env python3
"""Renders the first-image scene's camera turned up to the sky under a two-colour gradient
environment projected on a sphere ("sphereVis"), and judges every pixel against numpy's
projection of each camera ray.

Usage: envsphere.py <scripts folder> <Kaleidora> <work folder>

A projected environment is a sphere of radius r ("size") about its place ("pos"): a camera ray
from the eye o along d looks the environment up in the direction from the centre to where it
leaves the sphere, the far root of |o - c + t d| = r.  A ray that misses the sphere, or whose
far root lies behind the eye, is black.  With "flattenGround" the sphere stands r h higher
("groundHeight" h, held to 0.01 ... 1) and its lower part is a flat ground at the height of its
place: a ray from above that leaves the sphere below that ground looks it up where it meets the
ground instead.  The gradient of the lookup direction's rise y is N + (Z - N)(0.5 y + 0.5).

The camera looks 5 degrees up, so no ray meets the plane or the cube.  Cases: two spheres about
places away from the eye (the second in two frame passes), the eye outside a small sphere, the
flattened ground at two heights and sizes, the ground height keyed 0.2 then 0.8 over two frames.
Each image must lie within 1.5 levels of the model (away from the black edge of a sphere seen
from outside, where a ray grazes it), and at least 300 pixels of it more than 8
levels away from the plain gradient of the rays' own directions, so an image that ignored the
sphere would fail; with the ground, at least 200 rays look it up.

Prints one line per image: "<case> <frame> ok <pixels> <worst difference in 8-bit levels>
<pixels the sphere moves> <rays on the ground>", with "FAIL" in place of "ok" when the image is not the model's.
"""
import os
import sys

import numpy as np

ENVIRONMENT = 11  # the environment item of the first scene with an environment
ZENITH, NADIR = np.array([1.0, 0.9, 0.05]), np.array([0.0, 0.1, 1.0])
# (case, radius, place, flattened ground, its height (or its two keyed values), frame passes)
CASES = [("sphere of 5 m about (1, 2, -1)", 5.0, (1.0, 2.0, -1.0), 0, 0.3, 1),
         ("sphere of 3 m about (-1.5, -1, 0.5), 2 passes", 3.0, (-1.5, -1.0, 0.5), 0, 0.3, 2),
         ("eye outside a sphere of 0.6 m about (0.2, 1.6, -1.5)", 0.6, (0.2, 1.6, -1.5), 0, 0.3, 1),
         ("ground of a 6 m sphere at height 0.3", 6.0, (0.0, 1.0, 0.0), 1, 0.3, 1),
         ("ground of a 4 m sphere at height 0.6 about (0.5, 0.8, 0)", 4.0, (0.5, 0.8, 0.0), 1, 0.6, 1),
         ("ground height of a 5 m sphere keyed 0.2 then 0.8", 5.0, (1.5, 0.9, -1.0), 1, (0.2, 0.8), 1)]


def lookup(eye, d, radius, place, ground, height):
    """The lookup directions of the rays from eye along d, which rays see black and which the
    ground."""
    p = np.broadcast_to(np.asarray(eye, float) - place, d.shape).copy()
    if ground:
        p[..., 1] -= radius * height
    b = (d * p).sum(axis=-1)
    disc = b * b - ((p * p).sum(axis=-1) - radius * radius)
    t = -b + np.sqrt(np.maximum(disc, 0.0))
    x = p + t[..., None] * d
    floored = np.zeros(t.shape, bool)
    if ground:
        floor = -radius * min(max(height, 0.01), 1.0)
        with np.errstate(divide="ignore", invalid="ignore"):
            on = p + ((floor - p[..., 1]) / d[..., 1])[..., None] * d
        floored = (x[..., 1] < floor) & (p[..., 1] > floor)
        x = np.where(floored[..., None], on, x)
    return x / np.linalg.norm(x, axis=-1, keepdims=True), (disc < 0) | (t < 0), floored


def gradient(y):
    return NADIR + (ZENITH - NADIR) * (0.5 * y + 0.5)


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import xformscene as xs
    import envgradient as E
    for index, (name, radius, place, ground, height, passes) in enumerate(CASES):
        text = E.scene_text(g, F, 1, 4.0, 4.0, 1)
        for chan, colour in (("zenColor", ZENITH), ("nadColor", NADIR)):
            text = F.with_values(text, E.LAYER, [("%s.%s" % (chan, c), v) for c, v in zip("RGB", colour)])
        keyed = isinstance(height, tuple)
        values = [("sphereVis", 1), ("size", radius), ("flattenGround", ground)]
        values += [("pos." + c, v) for c, v in zip("XYZ", place)] + ([] if keyed else [("groundHeight", height)])
        text = F.with_values(text, ENVIRONMENT, values, passes, keyed and ("groundHeight", height))
        heights = height if keyed else (height,)
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "case%d" % index), "sky", text,
                                    len(heights), g.scene())
        eye, d = F.pixel_rays(g, s, E.WIDTH, E.HEIGHT)
        t, _, _ = F.trace(g, np.broadcast_to(eye, d.shape), d)
        plain = F.encode(gradient(d[..., 1:2]), 1.0)
        for frame, ours in enumerate(images):
            look, black, floored = lookup(eye, d, radius, np.array(place), ground, heights[frame])
            want = F.encode(np.where(black[..., None], 0.0, gradient(look[..., 1:2])), 1.0)
            apart = np.abs(ours - want).max(axis=-1)[F.same_neighbours(black.astype(int))]
            moved = (np.abs(want - plain).max(axis=-1) > 8).sum()
            ok = np.isinf(t).all() and apart.max() <= 1.5 and moved >= 300 and (floored.sum() >= 200 or not ground)
            print("%s frame%d %s %d %.2f %d %d" % (name.replace(" ", "_").replace(",", ""), frame,
                                                   "ok" if ok else "FAIL", apart.size, apart.max(), moved,
                                                   floored.sum()))


if __name__ == "__main__":
    main()
