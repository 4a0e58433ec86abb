#!/usr/bin/env python3
"""Renders the visible disc of a sun on the horizon through a camera turning about its Y axis
under motion blur, and judges the streak against numpy's mean over the shutter.

Usage: yawblur.py <scripts folder> <Kaleidora> <work folder>

The camera stands at the first scene's eye, looking level, placed by a translation and a
rotation item; the rotation's "rot.Y" is keyed along a straight line, YAW_PATH, turning the
view from -Z towards -X (a right-handed turn about +Y), and held beyond its keys.  At the
moment t the pixel whose camera-space direction is d looks along R_Y(yaw(t)) d, and it shows
the disc while that lies within half the spread of the way towards the sun (-Z: the light
shines along +Z), so a turning camera smears the disc along the image's rows, to the right as
the view turns left.  Over the shutter (blurLen of a frame about the frame's time moved by blurOff of a frame, at 30
frames a second) a pixel shows the disc's radiance times the share of the shutter it sees the
disc, numpy's mean over 128 moments and 4 x 4 points of the pixel.

Each frame (8 samples a pixel, 32 frame passes, rendered over a region: the box of the pixels
judged in either frame) is judged in linear light over the pixels the
streak may reach, leaving out those the disc's edge crosses for over a quarter of the shutter
(there the render's own points in the pixel decide): the render's root mean square distance
from the model at most 1.5 times the binomial spread of its 256 samples about the model's share
plus 0.01, the mean difference within 0.005; the models of the camera turning the other way and
of a shutter half as long at least twice as far.  Cases: a shutter of one frame moved by 0.3 and
one of half a frame moved by -0.2, each over two frames (the second while the turn ends inside
its shutter).

Prints one line per image: "<case> <frame> ok <rms apart> <binomial spread> <mirrored rms>
<short rms> <mean difference>", with "FAIL" in place of "ok" when the image is not the
model's.
"""
import math
import os
import sys

import numpy as np

WIDTH, HEIGHT, SPREAD, LEVEL = 96, 64, 0.1, 0.8
FPS, SAMPLES = 30.0, 8 * 32
YAW_PATH = ((-1.0 / FPS, -0.15), (1.0 / FPS, 0.15))
CAMERA, RENDER = 5, 1  # the first scene's camera and render items
# (case, blurLen, blurOff)
CASES = [("shutter 1 frame moved by 0.3, two frames", 1.0, 0.3),
         ("shutter 0.5 of a frame moved by -0.2, two frames", 0.5, -0.2)]


def yaw(t):
    (t0, v0), (t1, v1) = YAW_PATH
    return v0 + (v1 - v0) * min(max((t - t0) / (t1 - t0), 0.0), 1.0)


def camera_directions(g):
    """Unit camera-space directions (x right, y up, -z ahead) of 4 x 4 points of every pixel,
    HEIGHT x WIDTH x 16 x 3, the film's height kept and its width fitted to the frame."""
    film_h = g.FILM[1]
    film_w = film_h * WIDTH / HEIGHT
    k = (np.arange(4) + 0.5) / 4
    sx, sy = [v.ravel() for v in np.meshgrid(k, k)]
    ys, xs = np.mgrid[0:HEIGHT, 0:WIDTH]
    fx = 0.5 * film_w * (2 * (xs[..., None] + sx) / WIDTH - 1)
    fy = 0.5 * film_h * (1 - 2 * (ys[..., None] + sy) / HEIGHT)
    d = np.stack([fx, fy, -g.FOCAL * np.ones_like(fx)], axis=-1)
    return d / np.linalg.norm(d, axis=-1, keepdims=True)


def share(d, frame, length, offset, turn=1.0):
    """The share of the shutter each pixel sees the disc, the camera's turn scaled by turn; and
    the share of it the disc's edge crosses the pixel."""
    seen, edge = np.zeros(d.shape[:2]), np.zeros(d.shape[:2])
    centre = (frame + offset) / FPS
    moments = centre + length / FPS * ((np.arange(128) + 0.5) / 128 - 0.5)
    for t in moments:
        a = turn * yaw(t)
        # the world direction's -Z component: the cosine of the angle to the sun
        covered = (d[..., 0] * math.sin(a) - d[..., 2] * math.cos(a) > math.cos(SPREAD / 2)).mean(axis=-1)
        seen += covered
        edge += (covered > 0) & (covered < 1)
    return seen / len(moments), edge / len(moments)


def scene_text(g, F, xs, plain, length, offset, box):
    """The scene with the camera turning under a shutter of the length and offset (frames),
    rendered over the region of the pixel box (first and last column, first and last row)."""
    x0, x1, y0, y1 = box
    text = F.with_values(plain, RENDER, [("frmPasses", 32), ("aa", 3), ("region", 1),
                                         ("regX0", x0 / (WIDTH - 1)), ("regX1", x1 / (WIDTH - 1)),
                                         ("regY0", y0 / (HEIGHT - 1)), ("regY1", y1 / (HEIGHT - 1))])
    text = F.with_values(text, CAMERA, [("motionBlur", 1), ("blurLen", length), ("blurOff", offset)])
    mover = text.count("  <item ") + 1  # the translation item, and the rotation item after it
    text = xs.with_translation(xs.unplaced(text, CAMERA), "translation%03d" % mover, mover, CAMERA, stored=g.CAMERA)
    end = text.index("\n", text.rindex("  <item ")) + 1
    text = text[:end] + '  <item id="rotation%03d" type="rotation" name="Turn"/>\n' % (mover + 1) + text[end:]
    text = text.replace('  <graph name="xfrmCore">\n',
                        '  <graph name="xfrmCore">\n    <link>%x %x</link>\n' % (mover + 1, CAMERA), 1)
    (t0, v0), (t1, v1) = YAW_PATH
    slope = (v1 - v0) / (t1 - t0)
    keys = "".join("<key>%r 0 0 %r %r 0</key>" % (t, v, slope) for t, v in YAW_PATH)
    import scenecases as S
    return S.two_frames(text, '    <fenv item="%x" chan="rot.Y">%s</fenv>\n' % (mover + 1, keys))


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import xformscene as xs
    import bokeh
    plain = bokeh.sun_ahead(g, F, WIDTH, HEIGHT, SPREAD, LEVEL)
    d = camera_directions(g)
    # A turn about Y keeps every direction's height, and a direction within half the spread of
    # the sun lies that near the horizon: rows none of whose points do never see the disc.
    band = (np.abs(d[..., 1]) < math.sin(SPREAD / 2)).any(axis=(1, 2))

    def shares(frame, length, offset, turn=1.0):
        out = np.zeros((2, HEIGHT, WIDTH))
        out[:, band] = share(d[band], frame, length, offset, turn)
        return out

    import scenecases as S
    for index, (name, length, offset) in enumerate(CASES):
        frames = []
        for frame in range(2):
            p, edge = shares(frame, length, offset)
            # Where the streak may reach, away from pixels the disc's edge crosses for long (there
            # the render's own points in the pixel decide).
            reach = shares(frame, 1.5 * length, offset)[0] + shares(frame, 1.5 * length, offset, -1.0)[0] > 0
            frames.append((p, reach & (edge <= 0.25), shares(frame, length, offset, -1.0)[0],
                           shares(frame, 0.5 * length, offset)[0]))
        # Only the pixels the streak may reach in either frame are judged: the render covers
        # their box alone.
        rows, columns = np.nonzero(frames[0][1] | frames[1][1])
        box = columns.min(), columns.max(), rows.min(), rows.max()
        folder = os.path.join(work, "case%d" % index)
        os.makedirs(folder, exist_ok=True)
        text = scene_text(g, F, xs, plain, length, offset, box)
        region = S.region_mask({"polyRender": {"resX": WIDTH, "resY": HEIGHT, "regX0": box[0] / (WIDTH - 1),
                                               "regX1": box[1] / (WIDTH - 1), "regY0": box[2] / (HEIGHT - 1),
                                               "regY1": box[3] / (HEIGHT - 1)}})
        _, images = xs.render(kaleidora, folder, "turn", text, 2)
        for frame, (image, (p, reach, mirrored_p, short_p)) in enumerate(zip(images, frames)):
            ours = image[..., 0] / 255.0

            def rms(q):
                return math.sqrt(((ours - LEVEL * q)[reach] ** 2).mean())

            # The samples' binomial spread about the model, in the mean over the pixels.
            spread = math.sqrt((LEVEL ** 2 * p * (1 - p) / SAMPLES)[reach].mean())
            apart, mirrored, short = rms(p), rms(mirrored_p), rms(short_p)
            bias = abs((ours - LEVEL * p)[reach].mean())
            ok = apart <= 1.5 * spread + 0.01 and bias <= 0.005 and min(mirrored, short) >= 2 * apart and \
                region[reach].all()
            print("%s frame%d %s %.4f %.4f %.4f %.4f %.4f" % (name.replace(" ", "_").replace(",", ""), frame,
                                                              "ok" if ok else "FAIL", apart, spread, mirrored, short,
                                                              bias))


if __name__ == "__main__":
    main()
