#!/usr/bin/env python3
"""Renders the visible disc of a sun straight ahead through a camera focused close by, so that
the disc spreads into the image of the iris, and judges it against numpy's geometry of the
aperture.

Usage: bokeh.py <scripts folder> <Kaleidora> <work folder>

A point at infinity seen through a lens focused at the distance F lights the film point x
through the lens point l when x - (f / F) l lies in its pinhole image, here the sun's disc of
film radius f tan(spread / 2) about the image centre (f the focal length).  The iris is a
regular polygon of n blades inscribed in the lens circle of radius f / (2 x f-stop), its
corners at the iris rotation plus multiples of 2 pi / n, measured from the camera's up axis
towards its right; the lens points are spread evenly over it.  So a pixel shows the disc's
radiance times the share of the polygon, scaled by f / F, that the disc about the pixel
covers: numpy counts the points of an even spread over the disc that fall inside the polygon
(its corners' half planes).

Each image is then fitted: the iris rotation that brings the model closest to the render (in
steps of 0.08 over the polygon's period, then of 0.01 about the best) must be the set one within 0.04 rad, the set number
of blades must fit better than one blade more or fewer, and the light the image holds must be
the model's within 3 % (and no pixel beyond the iris's reach over 2 levels).  Cases: five blades at two rotations, six blades, six blades with the
rotation keyed over two frames.  64 frame passes of 16 samples a pixel.

Prints one line per image: "<case> <frame> ok <fitted rotation> <set rotation> <flux ratio>
<root mean square apart>", with "FAIL" in place of "ok" when the image is not the model's.
"""
import math
import os
import sys

import numpy as np

SIZE, SPREAD, LEVEL = 96, 0.04, 0.8
FOCUS, FSTOP = 0.4, 0.6
CAMERA, LIGHT, RENDER = 5, 6, 1  # the first scene's camera, light and render items
# (case, blades, iris rotation (or its two keyed values))
CASES = [("five blades turned 0.3", 5, 0.3), ("five blades turned 1.0", 5, 1.0),
         ("six blades turned 0.25", 6, 0.25), ("six blades, rotation keyed 0.1 then 0.7", 6, (0.1, 0.7))]


def sun_ahead(g, F, width, height, spread, level):
    """The first scene's text seen by a level camera of width x height pixels at gamma 1 under a
    sun on the horizon straight ahead (shining along +Z), its disc of the spread visible to the
    camera at the radiance level and too faint to light the scene."""
    g.WIDTH, g.HEIGHT, g.PITCH, g.GAMMA = width, height, 0.0, 1.0
    g.LIGHT_KIND, g.LIGHT_AIM = "sunLight", (0.0, 0.0, 1.0)
    g.RADIANCE = level * 2 * math.pi * (1 - math.cos(spread / 2))
    return F.with_values(g.scene(), LIGHT, [("spread", spread), ("visCam", 1)])


def film_points(g):
    """Every pixel centre's film point (metres, x right and y up), SIZE x SIZE x 2."""
    film = g.FILM[1]  # the film's height kept, its width fitted to the square frame
    ys, xs = np.mgrid[0:SIZE, 0:SIZE]
    return np.stack([0.5 * film * (2 * (xs + 0.5) / SIZE - 1), 0.5 * film * (1 - 2 * (ys + 0.5) / SIZE)], axis=-1)


def disc_points(count=256):
    """An even spread of count points over the unit disc (Vogel's sunflower)."""
    k = np.arange(count) + 0.5
    r, phi = np.sqrt(k / count), math.pi * (3 - math.sqrt(5)) * k
    return np.stack([r * np.cos(phi), r * np.sin(phi)], axis=-1)


def lens_points(g, film, blades, kept={}):
    """For every pixel, how many of its lens points lie within the iris's inscribed circle
    (inside the polygon at any rotation); and the points between that circle and the corners'
    circle, whose side turns with the rotation: their pixel, their angle (from the film's y axis
    towards its x axis) and the least angle from the nearest edge normal at which they lie
    inside.  Points beyond the corners' circle lie outside at any rotation.  Kept for the film
    last asked about, by blade count, since a fit asks for the same ones many times."""
    if kept.get("film") is not film:
        seen = film[..., None, :] + g.FOCAL * math.tan(SPREAD / 2) * disc_points()  # pixels x disc points x 2
        kept.clear()
        kept.update(film=film, radius=np.hypot(seen[..., 0], seen[..., 1]),
                    angle=np.arctan2(seen[..., 0], seen[..., 1]))
    if blades not in kept:
        r = kept["radius"]
        radius = g.FOCAL / FOCUS * g.FOCAL * 0.5 / FSTOP  # the iris's corner radius on the film
        apothem = radius * math.cos(math.pi / blades)
        rim = (r > apothem) & (r <= radius)
        # A point at distance r and angle off the nearest edge normal lies inside when
        # r cos(off) is within the apothem, that is when off is at least acos(apothem / r).
        kept[blades] = ((r <= apothem).sum(axis=-1), np.nonzero(rim)[0], kept["angle"][rim],
                        np.arccos(apothem / r[rim]))
    return kept[blades]


def model(g, film, blades, turn):
    """The share of each pixel's lens points that see the disc, times its radiance."""
    radius = g.FOCAL / FOCUS * g.FOCAL * 0.5 / FSTOP  # the iris's corner radius on the film
    period = 2 * math.pi / blades
    mid = turn + math.pi / blades  # the first edge's outward normal; the others a period apart
    # A point lies inside the polygon when its distance along the nearest edge normal is
    # within the apothem (r cos(a - angle) is largest for the normal a nearest its angle).
    sure, pixel, angle, least = lens_points(g, film, blades)
    off = np.mod(angle - mid, period)
    inside = sure + np.bincount(pixel, weights=np.minimum(off, period - off) >= least, minlength=len(film))
    # The disc's share of the polygon's area, as the pixel's share of the lens points.
    share = inside / len(disc_points()) * math.pi * (g.FOCAL * math.tan(SPREAD / 2)) ** 2
    return LEVEL * share / (0.5 * blades * radius * radius * math.sin(2 * math.pi / blades))


def fitted(g, film, ours, blades, around):
    """The rotation within half a period of around whose model lies closest (in steps of 0.08,
    then of 0.01 about the best), and its root mean square distance."""
    def apart(t):
        return np.sqrt(((ours - model(g, film, blades, t)) ** 2).mean())
    period = 2 * math.pi / blades
    coarse = min(around + np.arange(-0.5 * period, 0.5 * period, 0.08), key=apart)
    best = min(coarse + np.arange(-0.08, 0.0801, 0.01), key=apart)
    return best, apart(best)


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import xformscene as xs
    plain = sun_ahead(g, F, SIZE, SIZE, SPREAD, LEVEL)
    film = film_points(g)
    near = np.abs(film).max(axis=-1) <= 1.2 * g.FOCAL / FOCUS * g.FOCAL * 0.5 / FSTOP + g.FOCAL * SPREAD
    film = film[near]
    for index, (name, blades, turn) in enumerate(CASES):
        keyed = isinstance(turn, tuple)
        text = F.with_values(plain, RENDER, [("frmPasses", 64), ("aa", 4)])
        lens = [("dof", 1), ("focusDist", FOCUS), ("fStop", FSTOP), ("irisBlades", blades)]
        text = F.with_values(text, CAMERA, lens + ([] if keyed else [("irisRot", turn)]), 1,
                             keyed and ("irisRot", turn))
        folder = os.path.join(work, "case%d" % index)
        os.makedirs(folder, exist_ok=True)
        _, images = xs.render(kaleidora, folder, "bokeh", text, 2 if keyed else 1)
        for frame, image in enumerate(images):
            ours = image[..., 0][near] / 255.0
            beyond = image[..., 0][~near].max()  # what the faint sun lights of the scene, at most
            want = turn[frame] if keyed else turn
            best, apart = fitted(g, film, ours, blades, want)
            others = min(fitted(g, film, ours, n, want)[1] for n in (blades - 1, blades + 1))
            flux = ours.sum() / model(g, film, blades, want).sum()
            ok = abs(best - want) <= 0.04 and others > apart and abs(flux - 1) <= 0.03 and beyond <= 2
            print("%s frame%d %s %.2f %.2f %.3f %.4f" % (name.replace(" ", "_").replace(",", ""), frame,
                                                         "ok" if ok else "FAIL", best, want, flux, apart))


if __name__ == "__main__":
    main()
