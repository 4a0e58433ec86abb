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

An environment linked to a texture locator (the "shadeLoc" graph) has its sphere turned by the
locator's world rotation R about the sphere's centre: the ray is taken into the locator's frame,
p = R^T (o - c) and d = R^T d, and the lookup direction is where it leaves the sphere there, in
that frame.  The locator is turned by a rotation item of its own (a right-handed turn about its
axis), or hangs under a turned locator (the parent graph), its world rotation then the parent's
turn after its own.

The camera looks 5 degrees up, so no ray meets the plane or the cube.  Cases: two spheres about
places away from the eye (the second in two frame passes), the eye outside a small sphere, the
flattened ground at two heights and sizes, the ground height keyed 0.2 then 0.8 over two frames;
a texture locator turned 40 degrees about X, one turned -25 degrees about Z (two frame passes) and
one with its ground turned 12 degrees about X, one turned 20 degrees about Z under a locator
turned 35 degrees about X, and one whose turn about X is keyed 20 then -35 degrees over two
frames.  Each image of a turned sphere must also lie at least 300 pixels more than 8 levels away
from the model of the unturned sphere.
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
LOCATOR = ENVIRONMENT + 2  # a texture locator of the environment, after its material
# Spheres turned by a texture locator: (case, radius, place, flattened ground, its height, frame
# passes, the locator's own turn (axis, degrees, or two keyed), the turn of a locator it hangs
# under (or None)).
TURNED = [("5 m sphere about (1, 2, -1) turned 40 about X", 5.0, (1.0, 2.0, -1.0), 0, 0.3, 1, ("X", 40.0), None),
          ("3 m sphere about (-1.5, -1, 0.5) turned -25 about Z, 2 passes", 3.0, (-1.5, -1.0, 0.5), 0, 0.3, 2,
           ("Z", -25.0), None),
          ("ground of a 6 m sphere at height 0.3 turned 12 about X", 6.0, (0.0, 1.0, 0.0), 1, 0.3, 1, ("X", 12.0),
           None),
          ("5 m sphere about (1, 2, -1) turned 20 about Z under a locator turned 35 about X", 5.0, (1.0, 2.0, -1.0),
           0, 0.3, 1, ("Z", 20.0), ("X", 35.0)),
          ("5 m sphere about (1, 2, -1) turn about X keyed 20 then -35", 5.0, (1.0, 2.0, -1.0), 0, 0.3, 1,
           ("X", (20.0, -35.0)), None)]


def lookup(eye, d, radius, place, ground, height, R=np.eye(3)):
    """The lookup directions of the rays from eye along d, on the sphere turned by R about its
    centre, which rays see black and which the ground."""
    d = d @ R
    p = np.broadcast_to((np.asarray(eye, float) - place) @ R, d.shape).copy()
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


def rotation(axis, degrees):
    """The column-vector matrix of a right-handed turn by degrees about the X, Y or Z axis."""
    a = np.radians(degrees)
    c, s = np.cos(a), np.sin(a)
    i, j = {"X": (1, 2), "Y": (2, 0), "Z": (0, 1)}[axis]
    R = np.eye(3)
    R[i, i], R[i, j], R[j, i], R[j, j] = c, -s, s, c
    return R


def with_locator(F, text, turn, parent):
    """The scene text with a texture locator of the environment turned by a rotation item
    (turn = (axis, degrees, or two keyed over two frames)), under a locator turned by one of its
    own (parent = (axis, degrees)) when parent is given."""
    end = text.index("\n", text.rindex("  <item ")) + 1
    items = ('  <item id="txtrLocator%03d" type="txtrLocator" name="Sphere Locator"/>\n' % LOCATOR +
             '  <item id="rotation%03d" type="rotation" name="Turn"/>\n' % (LOCATOR + 1))
    stacks = "    <link>%x %x</link>\n" % (LOCATOR + 1, LOCATOR)
    if parent:
        items += ('  <item id="locator%03d" type="locator" name="Mount"/>\n' % (LOCATOR + 2) +
                  '  <item id="rotation%03d" type="rotation" name="Mount Turn"/>\n' % (LOCATOR + 3))
        stacks += "    <link>%x %x</link>\n" % (LOCATOR + 3, LOCATOR + 2)
        text = text.replace('  <graph name="parent">\n', '  <graph name="parent">\n    <link>%x %x</link>\n'
                            % (LOCATOR, LOCATOR + 2), 1)
        text = F.with_values(text, LOCATOR + 3, [("type", 1), ("rot." + parent[0], np.radians(parent[1]))])
    text = text[:end] + items + text[end:]
    graph = text.index("  <graph ")
    text = text[:graph] + '  <graph name="xfrmCore">\n%s  </graph>\n' % stacks + text[graph:]
    text = text.replace('  <graph name="shadeLoc">\n', '  <graph name="shadeLoc">\n    <link>%x %x</link>\n'
                        % (ENVIRONMENT, LOCATOR), 1)
    axis, degrees = turn
    keyed = isinstance(degrees, tuple)
    values = [("type", 1)] + ([] if keyed else [("rot." + axis, np.radians(degrees))])
    return F.with_values(text, LOCATOR + 1, values, 1, keyed and ("rot." + axis, tuple(np.radians(degrees))))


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
    cases = [c + (None, None) for c in CASES] + TURNED
    for index, (name, radius, place, ground, height, passes, turn, parent) in enumerate(cases):
        text = E.scene_text(g, F, 1, 4.0, 4.0, 1)
        for chan, colour in (("zenColor", ZENITH), ("nadColor", NADIR)):
            text = F.with_values(text, E.LAYER, [("%s.%s" % (chan, c), v) for c, v in zip("RGB", colour)])
        keyed = isinstance(height, tuple)
        values = [("sphereVis", 1), ("size", radius), ("flattenGround", ground)]
        values += [("pos." + c, v) for c, v in zip("XYZ", place)] + ([] if keyed else [("groundHeight", height)])
        text = F.with_values(text, ENVIRONMENT, values, passes, keyed and ("groundHeight", height))
        heights = height if keyed else (height,)
        turns = [np.eye(3)]
        if turn:
            text = with_locator(F, text, turn, parent)
            above = rotation(*parent) if parent else np.eye(3)
            turns = [above @ rotation(turn[0], a) for a in (turn[1] if isinstance(turn[1], tuple) else (turn[1],))]
        frames = max(len(heights), len(turns))
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "case%d" % index), "sky", text,
                                    frames, g.scene())
        eye, d = F.pixel_rays(g, s, E.WIDTH, E.HEIGHT)
        t, _, _ = F.trace(g, np.broadcast_to(eye, d.shape), d)
        plain = F.encode(gradient(d[..., 1:2]), 1.0)
        for frame, ours in enumerate(images):
            h = heights[min(frame, len(heights) - 1)]
            look, black, floored = lookup(eye, d, radius, np.array(place), ground, h, turns[min(frame, len(turns) - 1)])
            want = F.encode(np.where(black[..., None], 0.0, gradient(look[..., 1:2])), 1.0)
            apart = np.abs(ours - want).max(axis=-1)[F.same_neighbours(black.astype(int))]
            moved = (np.abs(want - plain).max(axis=-1) > 8).sum()
            if turn:  # the turn shows: the unturned sphere's image lies elsewhere
                still, dark, _ = lookup(eye, d, radius, np.array(place), ground, h)
                unturned = F.encode(np.where(dark[..., None], 0.0, gradient(still[..., 1:2])), 1.0)
                moved = min(moved, (np.abs(want - unturned).max(axis=-1) > 8).sum())
            ok = np.isinf(t).all() and apart.max() <= 1.5 and moved >= 300 and (floored.sum() >= 200 or not ground)
            print("%s frame%d %s %d %.2f %d %d" % (name.replace(" ", "_").replace(",", ""), frame,
                                                   "ok" if ok else "FAIL", apart.size, apart.max(), moved,
                                                   floored.sum()))


if __name__ == "__main__":
    main()
