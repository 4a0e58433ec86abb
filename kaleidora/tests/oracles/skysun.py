#!/usr/bin/env python3
"""Renders a physical sky whose sun is placed by its place and moment, through a camera aimed
where NOAA's solar calculator puts the sun, and judges where the sky shows the sun's disc; then
judges the sky's own colour against the published Hosek-Wilkie tables.

Usage: skysun.py <scripts folder> <Kaleidora> <work folder>

The first scene's environment material is a physical sky ("type" 4) linked to the scene's sun
light, whose "sunPos" is on; the camera looks along the sun vector of sunposition.py's model
(NOAA's solar calculator, with the summer-time hour and "north"), the sky's own convention
(+X east, Y up, +Z south).  The sky draws the sun's disc, in its disc colour, where a ray lies
within "disc" x 0.2626 degrees of the sun; the disc colour is pure green, so the disc's pixels
are those without red or blue.  Their set must be numpy's (the pixels whose ray lies that close
to the model's sun, away from its rim) with an intersection over union of at least 0.9, and
the disc must be a model's whose sun is half the disc's radius away at most (its centre of mass
within half a radius of the image centre), so a sky whose sun is off by more would fail.

Disc cases: Sydney at noon in winter, disc 8; Svalbard at 00:30 in summer time, under the midnight
sun of the day before, with "north" turned 20 degrees and disc 12 (in two frame passes); Madrid
with the time keyed 12:00 then 12:20 over two frames, the camera aimed at the first; and with
"sunPos" off, the sky's sun against the light's own aim.  With the scene's up axis Z (a "scene"
item's "upAxis" 2) the scene is the Y-up one turned, not mirrored (sunposition.py's z_up: X west,
Y south, Z up), and the sky's sun must be NOAA's sun turned so, where the sun light shines from:
New York on an autumn afternoon; Madrid in November with the time keyed 10:30 then 10:50 over
two frames; and with "sunPos" off, against the light's own aim.

Prints one line per image: "<case> <frame> ok <intersection over union> <disc pixels> <centre
off by, in disc radii>", with "FAIL" in place of "ok" when the image is not the model's.

Then the sky's own colour: with no disc ("disc" 0), albedo 0 and the sun placed by the light's
aim, the camera looks over the horizon 30 degrees beside the sun, and every pixel must be the
Hosek-Wilkie sky built here from the published tables in the shared data folder (the CIE XYZ
configuration and radiance datasets, cooked over the sun's elevation, turbidity and albedo 0,
the nine-coefficient radiance function times each channel's radiance, the fixed XYZ-to-sRGB
matrix, a negative minimum lifted, the exposure 1/m of the brightest of the two probes, or m
cubed when that is at most 1, the inverse gamma, and the fade to the ground below the horizon),
within rounding.  Cases: the sun 20 then 35 degrees high at turbidity 2.5, and 20 degrees at
turbidity 6 over two frame passes, with "clampedGamma" 2.2.  Prints "<case> <frame> ok <pixels
within 2 levels> <largest difference> <pixels the other case's sky moves>".
"""
import math
import os
import re
import sys

import numpy as np

SIZE = 96
LAYER, LIGHT = 12, 6  # the environment material and the sun of the first scene with an environment
# (case, year, day of the year, clock time (or two keyed), time zone, longitude, latitude,
# summer time, north (degrees), disc, frame passes, the scene's up axis)
CASES = [("Sydney winter noon, disc 8", 2023, 172, 12.5, 10.0, 151.21, -33.87, 0, 0.0, 8.0, 1, 1),
         ("Svalbard 00:30 in summer time, north 20, disc 12, 2 passes", 2016, 172, 0.5, 1.0, 15.65, 78.22, 1,
          20.0, 12.0, 2, 1),
         ("Madrid time keyed 12:00 then 12:20, disc 10", 2030, 140, (12.0, 12 + 1 / 3), 1.0, -3.70, 40.42, 0,
          0.0, 10.0, 1, 1),
         # "sunPos" off: the sky's sun lies against the light's own aim.
         ("sun placed by its aim, disc 9", None, (0.35, 0.5, -0.79), None, 0.0, 0.0, 0.0, 0, 0.0, 9.0, 1, 1),
         ("Z up, New York autumn afternoon, disc 10", 2022, 300, 15 + 20 / 60, -5.0, -74.006, 40.713, 0, 0.0,
          10.0, 1, 2),
         ("Z up, Madrid in November, time keyed 10:30 then 10:50, disc 10", 2030, 330, (10.5, 10.5 + 1 / 3), 1.0,
          -3.70, 40.42, 0, 0.0, 10.0, 1, 2),
         ("Z up, sun placed by its aim, disc 9", None, (0.35, -0.79, 0.5), None, 0.0, 0.0, 0.0, 0, 0.0, 9.0, 1, 2)]


def physical_sky(g, F, aim, values, passes=1):
    """The first scene with its environment a physical sky linked to the sun light, the
    material's other channel values set, seen by the camera aimed along aim."""
    s = re.sub(r'    <fval item="%x" chan="(type|zenColor\.[RGB])" val="[^"]*"/>\n' % LAYER, "", g.scene())
    s = s.replace('  <graph name="shadeLoc">\n', '  <graph name="shadeLoc">\n    <link>%x %x</link>\n' % (LAYER, LIGHT))
    aimed = " ".join("%r" % float(v) for v in g.world_aim(aim))
    s = re.sub(r'(<chan item="5" chan="wrotMatrix" type="matrix4">)[^<]*(</chan>)', r"\g<1>%s\g<2>" % aimed, s)
    return F.with_values(s, LAYER, [("type", 4)] + values, passes)


def scene_text(g, F, P, case, aim):
    """The scene of a case, its camera aimed along aim."""
    _, year, doy, clock, tz, lon, lat, summer, north, disc, passes, up = case
    if year is None:  # the sun light turned away from doy, the way towards the sun
        g.LIGHT_AIM = tuple(-np.array(doy) / np.linalg.norm(doy))
    s = physical_sky(g, F, aim, [("disc", disc), ("discCol.R", 0.0), ("discCol.G", 1.0), ("discCol.B", 0.0)])
    s = P.with_z_up(F, s) if up == 2 else s
    if year is None:
        return s
    keyed = isinstance(clock, tuple)
    values = [("sunPos", 1), ("lon", math.radians(lon)), ("lat", math.radians(lat)), ("day", year * 1000 + doy),
              ("timeZone", tz), ("summerTime", summer), ("north", math.radians(north))]
    return F.with_values(s, LIGHT, values + ([] if keyed else [("time", clock)]), passes, keyed and ("time", clock))


def pixel_directions(g, aim):
    """The unit direction of every pixel centre's ray of the camera aimed along aim."""
    m = np.array(g.world_aim(aim), float).reshape(4, 4)[:3, :3]  # rows: the camera's X, Y and Z
    film = g.FILM[1]
    ys, xs = np.mgrid[0:SIZE, 0:SIZE]
    fx, fy = 0.5 * film * (2 * (xs + 0.5) / SIZE - 1), 0.5 * film * (1 - 2 * (ys + 0.5) / SIZE)
    d = fx[..., None] * m[0] + fy[..., None] * m[1] - g.FOCAL * m[2]
    return d / np.linalg.norm(d, axis=-1, keepdims=True)


DATA = "/work/shared/data"
# (case, sun elevation (degrees), turbidity, frame passes)
SKY_CASES = [("sky colour, sun 20 degrees, turbidity 2.5", 20.0, 2.5, 1),
             ("sky colour, sun 35 degrees, turbidity 2.5", 35.0, 2.5, 1),
             ("sky colour, sun 20 degrees, turbidity 6, 2 passes", 20.0, 6.0, 2)]
SUN_AZIMUTH, INVERSE_GAMMA = math.radians(40.0), 1 / 2.2


def published(name, count):
    """The numbers of a published table, in order."""
    with open(os.path.join(DATA, name)) as f:
        v = np.array([float(x) for line in f if not line.startswith("#") for x in line.split()])
    assert v.size == count, (name, v.size)
    return v


def cooked(dataset, stride, width, turbidity, elevation):
    """The published cooking of one channel (albedo 0) over its six elevation control points."""
    e = np.cbrt(elevation / (math.pi / 2))
    b = np.array([math.comb(5, k) * (1 - e) ** (5 - k) * e ** k for k in range(6)])
    t, f = int(turbidity), turbidity - int(turbidity)
    block = lambda u: b @ dataset[stride * (u - 1):stride * (u - 1) + 6 * width].reshape(6, width)
    return (1 - f) * block(t) + (f * block(t + 1) if t < 10 else 0)


def hw_sky(dirs, sun, turbidity):
    """Linear sRGB and Y of the Hosek-Wilkie CIE XYZ sky (albedo 0) along unit directions."""
    config, radiance = published("hw_xyz_config.txt", 3240), published("hw_xyz_radiance.txt", 360)
    elevation = math.asin(sun[1])
    xyz = []
    for c in range(3):
        A, B, C, D, E, F, G, I, H = cooked(config[1080 * c:], 54, 9, turbidity, elevation)
        R = cooked(radiance[120 * c:], 6, 1, turbidity, elevation)[0]
        cos_t = dirs[..., 1]
        cos_g = np.clip(dirs @ sun, -1, 1)
        g = np.arccos(cos_g)
        xyz.append((1 + A * np.exp(B / (cos_t + 0.01))) *
                   (C + D * np.exp(E * g) + F * cos_g ** 2 + G * (1 + cos_g ** 2) / (1 + H * H - 2 * H * cos_g) ** 1.5
                    + I * np.sqrt(cos_t)) * R)
    xyz = np.stack(xyz, -1)
    rgb = xyz @ np.array([[3.240479, -1.53715, -0.498535], [-0.969256, 1.875992, 0.041556],
                          [0.055648, -0.204043, 1.057311]]).T
    rgb -= np.minimum(rgb.min(axis=-1, keepdims=True), 0)
    return rgb, xyz[..., 1]


def sky_image(g, aim, sun, turbidity):
    """The expected 8-bit image of the sky through the camera aimed along aim."""
    d = pixel_directions(g, aim)
    h = d[..., 1]
    flat = d.copy()
    flat[..., 1] = np.maximum(h, 0)  # below the horizon the ray is laid flat
    flat /= np.linalg.norm(flat, axis=-1, keepdims=True)
    rgb, _ = hw_sky(flat, sun, turbidity)
    e, a = math.asin(sun[1]), math.atan2(sun[0], sun[2])
    probe = np.array([math.sin(a) * math.sin(e), math.cos(e), math.cos(a) * math.sin(e)])
    flat_probe = probe * (1, 0, 1) / np.linalg.norm(probe * (1, 0, 1))
    m = max(hw_sky(np.array([probe, flat_probe]), sun, turbidity)[1])
    k = 1 / m if m > 1 else m ** 3
    rgb = (rgb * k) ** INVERSE_GAMMA
    rgb *= 1 - np.clip(-h / 0.47123889803846897, 0, 1)[..., None]  # towards the ground's albedo 0
    return np.clip(rgb, 0, 1) * 255


def sky_cases(g, F, xs, kaleidora, work):
    """Renders and judges the sky's colour cases."""
    side = SUN_AZIMUTH + math.radians(30)  # 30 degrees beside the sun, 8 degrees up
    aim = tuple(np.array([math.sin(side), math.tan(math.radians(8)), math.cos(side)]) /
                np.linalg.norm([math.sin(side), math.tan(math.radians(8)), math.cos(side)]))
    suns = [np.array([math.sin(SUN_AZIMUTH) * math.cos(math.radians(e)), math.sin(math.radians(e)),
                      math.cos(SUN_AZIMUTH) * math.cos(math.radians(e))]) for _, e, _, _ in SKY_CASES]
    theirs = [sky_image(g, aim, sun, case[2]) for sun, case in zip(suns, SKY_CASES)]
    for index, (name, elevation, turbidity, passes) in enumerate(SKY_CASES):
        g.LIGHT_AIM = tuple(-suns[index])
        s = physical_sky(g, F, aim, [("disc", 0.0), ("clampedGamma", 1 / INVERSE_GAMMA)] +
                         [("albedo." + c, 0.0) for c in "RGB"], passes)
        s = F.with_values(s, LIGHT, [("sunPos", 0), ("haze", turbidity)])
        folder = os.path.join(work, "sky%d" % index)
        os.makedirs(folder, exist_ok=True)
        _, images = xs.render(kaleidora, folder, "sky", s, 1)
        # The other sun elevation (case 1 against 0) or turbidity (case 2 against 0) must move the sky.
        moved = (np.abs(theirs[index] - theirs[1 if index == 0 else 0]).max(axis=-1) > 8).sum()
        for frame, image in enumerate(images):
            apart = np.abs(image - theirs[index]).max(axis=-1)
            near = (apart <= 2.0).mean()
            ok = near >= 0.995 and moved >= 0.2 * SIZE * SIZE
            print("%s frame%d %s %.4f %.1f %d" % (name.replace(" ", "_").replace(",", ""), frame,
                                                  "ok" if ok else "FAIL", near, apart.max(), moved))




def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import xformscene as xs
    import sunposition as P
    g.WIDTH, g.HEIGHT, g.GAMMA, g.ENVIRONMENT = SIZE, SIZE, 1.0, (0.0, 0.0, 0.0)
    g.LIGHT_KIND, g.LIGHT_AIM, g.RADIANCE = "sunLight", (0.0, -1.0, 0.0001), 1.0
    for index, case in enumerate(CASES):
        name, year, doy, clock, tz, lon, lat, summer, north, disc, _, up = case
        turn = P.z_up if up == 2 else tuple
        clocks = clock if isinstance(clock, tuple) else (clock,)
        if year is None:
            suns = [np.array(doy) / np.linalg.norm(doy)]
        else:
            suns = [np.array(turn(P.sun_vector(*P.noaa(year, doy, c - summer, tz, lon, lat), north)))
                    for c in clocks]
        folder = os.path.join(work, "case%d" % index)
        os.makedirs(folder, exist_ok=True)
        _, images = xs.render(kaleidora, folder, "sky", scene_text(g, F, P, case, tuple(suns[0])), len(clocks))
        d = pixel_directions(g, tuple(suns[0]))
        radius = disc * 0.004583234615737
        for frame, image in enumerate(images):
            ours = (image[..., 0] < 2) & (image[..., 2] < 2) & (image[..., 1] > 50)
            angle = np.arccos(np.clip((d * suns[frame]).sum(axis=-1), -1, 1))
            want, rim = angle < radius, np.abs(angle - radius) < 0.6 * g.FILM[1] / SIZE / g.FOCAL
            iou = (ours & want & ~rim).sum() / max(((ours | want) & ~rim).sum(), 1)
            # The disc's centre against the model's, in disc radii.
            ys, xs_ = np.nonzero(ours)
            pixel = radius * g.FOCAL / (g.FILM[1] / SIZE)  # the disc's radius in pixels
            seen = np.array([xs_.mean(), ys.mean()]) if len(ys) else np.array([1e9, 1e9])
            ws, wx = np.nonzero(want)
            off = np.linalg.norm(seen - np.array([wx.mean(), ws.mean()])) / pixel
            ok = iou >= 0.9 and off <= 0.5 and ours.sum() >= 30
            print("%s frame%d %s %.3f %d %.2f" % (name.replace(" ", "_").replace(",", ""), frame,
                                                  "ok" if ok else "FAIL", iou, ours.sum(), off))
    sky_cases(g, F, xs, kaleidora, work)


if __name__ == "__main__":
    main()
