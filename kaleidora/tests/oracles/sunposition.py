#!/usr/bin/env python3
"""Renders the first-image scene under a sun placed by its place and moment ("sunPos" on) and
judges every pixel against numpy's closed form of a sun along the direction that NOAA's
solar position formulas give.

Usage: sunposition.py <scripts folder> <Kaleidora> <work folder>

The reference is NOAA's "General Solar Position Calculations" (Global Monitoring Division):
the fractional year, the equation of time and the declination as its Fourier series, the true
solar time from the longitude and the time zone, the hour angle, the zenith and the azimuth
clockwise from north, with the standard refraction of the NOAA solar calculator at 15 degrees C
and 1013 mb.  Its stated accuracy (a few hundredths of a degree for the declination, under a
minute of time) is well inside what the image tells.  In the scene, Y is up, +X east and +Z
south (the sun vector of the solar routines: east sin a cos e, up sin e, south cos a cos e,
with a = 180 degrees less the azimuth from north, turned by "north").  A clock in summer time is
an hour ahead of standard time: 00:30 is 23:30 of the day before in standard time.

The light's stored aim points straight down, so an image that ignored the place and moment
fails.  The sun's "clamp" is "replace": its radiance and the colour of sunlight through the
air, which the judge takes per channel from the sunlit plane (its largest channel must be 1
within 2 %, the colour normalised, so the light's strength is the radiance); the cube's faces
and its shadow then judge the direction.  The model of the sun an hour off (for a summer time before
01:00, the same clock read as standard time of the same day) must move at least 200 pixels
by over 8 levels, so an image an hour off would fail.

With the scene's up axis Z (a "scene" item's "upAxis" 2) the scene is the Y-up one turned, not
mirrored: the sun vector above turned half a turn about the axis midway between Y and Z, which
carries Y (up) onto Z and Z (south) onto Y, and X (east) onto -X (west).  The scene's plane and
cube stay where they are, so the plane, facing +Y, is lit by a sun in the south.  For those
cases the model of the sun mirrored in X (east kept as +X) must move at least 200 pixels by
over 8 levels too.

A sun may hang under a turned locator (the parent graph), placed by a translation of its own
and no stored placement, so that its world transform is the locator's turn: with
"useWorldXfrm" on, the sun's turn to its place and moment is followed by that world transform,
so the sun vector above is turned by the locator's rotation (a right-handed turn about the
locator's axis); with it off the locator changes nothing.  Each such image must also lie at
least 200 pixels by over 8 levels from the model of the other choice (the sun turned when
"useWorldXfrm" is off, unturned when on).

Cases: New York on an autumn afternoon; Sydney on a summer morning in summer time; Svalbard
at 00:30 in summer time, under the midnight sun of the day before (the second in two frame
passes); Antarctica at 00:30 of New Year's day in summer time, the last day of the year
before, with "north" turned; a time of day keyed 10:00 then 15:30 over two frames; with Z up,
New York's autumn afternoon, and Madrid in November with the time keyed 10:30 then 15:30
over two frames; Madrid under a locator turned 25 degrees about Z, "useWorldXfrm" on and off,
and turned -30 degrees about X, on (two frame passes) and off; the turn about X keyed 25 then
-30 degrees over two frames, on.

The sun's colour is judged too: the colour of sunlight through the air for the sun's elevation
and "haze", from the extraterrestrial spectrum and the attenuation of Preetham, Shirley and
Smits (Angstrom aerosol of turbidity "haze", ozone, Rayleigh scattering, water vapour, mixed
gases; the tables and constants below), the Kasten-Young air mass of the zenith angle, times
0.05 haze^0.75 when "thinning" is on, integrated every 5 nm from 380 to 780 nm against the CIE
1931 2-degree colour-matching functions of the published table (/work/shared/data), reduced to
chromaticity, turned into the working RGB (the NTSC 1953 primaries, white illuminant C, mapped
to 1, 1, 1), shifted up by its most negative channel, divided by its largest and raised to
1 / "gamma".  Its strength is 5 nm times the sum of the spectrum's samples times the largest
channel before the division; the light shines with that colour (times the strength when that
is below 1) at the radiance ("clamp" "replace"), at the strength held to 1 ("clamp") or at the
strength itself ("none").  The plane's light per channel (the mean over the sunlit plane of the
render's levels, which it dithers, over the closed form of a white light) must be that within
0.004 of its largest channel, and at least 0.03 of it from the light of the other haze in the
table (2 and 8) at the same elevation, so a sun whose haze or elevation left its light
unchanged would fail.  Cases: Madrid in May with the time keyed 08:00 then 13:00 (an elevation
of about 22 then 69 degrees), at haze 2 and at haze 8 (that one in two frame passes),
"thinning" off, "gamma" 1 and "clamp" "replace"; at 08:00 with "thinning" on and "gamma" 2.2
at haze 8 and with "thinning" off and "gamma" 2.2 at haze 2; at 07:00 (about 11 degrees), haze
8, under "clamp" and under "none" (a strength of about 5).

Prints one line per image: "<case> <frame> ok <share within 2 levels> <worst> <pixels the hour
moves> <the colour's largest channel>" (for the colour cases "<case> <frame> ok <share within 2 levels>
<worst> <the light's worst channel off> <its distance from the other haze's>", both shares
of the light's largest channel), with "FAIL" in place of "ok" when the image is not the model's.
"""
import math
import os
import sys

import numpy as np

LIGHT = 6  # the light, the sixth of the first scene's items
# (case, year, day of the year, clock time (hours, or two keyed), time zone, longitude and
# latitude (degrees), summer time, north (degrees), radiance, frame passes, the scene's up axis)
CASES = [("New York autumn afternoon", 2022, 300, 15 + 20 / 60, -5.0, -74.006, 40.713, 0, 0.0, 6.0, 1, 1),
         ("Sydney summer morning in summer time", 2021, 20, 9.5, 10.0, 151.21, -33.87, 1, 0.0, 2.0, 1, 1),
         ("Svalbard 00:30 in summer time, 2 passes", 2016, 172, 0.5, 1.0, 15.65, 78.22, 1, 0.0, 6.0, 2, 1),
         ("Antarctica New Year 00:30 in summer time, north 20", 2016, 1, 0.5, 1.0, 15.65, -78.22, 1, 20.0,
          2.0, 1, 1),
         ("Madrid time keyed 10:00 then 15:30", 2030, 140, (10.0, 15.5), 1.0, -3.70, 40.42, 0, 0.0, 2.0, 1, 1),
         ("Z up, New York autumn afternoon", 2022, 300, 15 + 20 / 60, -5.0, -74.006, 40.713, 0, 0.0, 6.0, 1, 2),
         ("Z up, Madrid in November, time keyed 10:30 then 15:30", 2030, 330, (10.5, 15.5), 1.0, -3.70, 40.42, 0,
          0.0, 2.0, 1, 2)]

# Under a turned locator: (case, the clock time in Madrid on day 140 of 2030, the axis of the
# locator's turn, its angle in degrees (or two keyed), "useWorldXfrm", frame passes).
PARENTED = [("Madrid 10:00 under a locator turned 25 about Z, world transform on", 10.0, "Z", 25.0, 1, 1),
            ("Madrid 10:00 under a locator turned 25 about Z, world transform off", 10.0, "Z", 25.0, 0, 1),
            ("Madrid 15:30 under a locator turned -30 about X, world transform on, 2 passes", 15.5, "X", -30.0, 1,
             2),
            ("Madrid 15:30 under a locator turned -30 about X, world transform off", 15.5, "X", -30.0, 0, 1),
            ("Madrid 10:00 under a locator turn about X keyed 25 then -30, world transform on", 10.0, "X",
             (25.0, -30.0), 1, 1)]


# The sun's colour: (case, clock time (or two keyed) in Madrid on day 140 of 2030, haze,
# "thinning", "gamma", "clamp", frame passes).
COLOURED = [("colour, Madrid 08:00 then 13:00, haze 2", (8.0, 13.0), 2.0, 0, 1.0, 2, 1),
            ("colour, Madrid 08:00 then 13:00, haze 8, 2 passes", (8.0, 13.0), 8.0, 0, 1.0, 2, 2),
            ("colour, Madrid 08:00, haze 8, thinning, gamma 2.2", 8.0, 8.0, 1, 2.2, 2, 1),
            ("colour, Madrid 08:00, haze 2, gamma 2.2", 8.0, 2.0, 0, 2.2, 2, 1),
            ("colour and strength, Madrid 07:00, haze 8, clamp", 7.0, 8.0, 0, 1.0, 1, 1),
            ("colour and strength, Madrid 07:00, haze 8, none", 7.0, 8.0, 0, 1.0, 0, 1)]
RADIANCE = 4.0
HAZES = (2.0, 8.0)
DATA = "/work/shared/data"

# Extraterrestrial solar spectral irradiance (W/m^2 per nm) at 380, 390, ..., 780 nm, and the
# absorption of ozone (450 to 770 nm), of water vapour and of mixed gases (690 to 800 nm), every
# 10 nm, 0 outside.
SOLAR = [1.289, 1.223, 1.649, 1.502, 1.76, 1.136, 1.715, 2.146, 2.042, 1.879, 2.037, 2.009, 1.859, 1.949,
         1.833, 1.954, 1.772, 1.864, 1.845, 1.772, 1.84, 1.815, 1.748, 1.705, 1.736, 1.67, 1.62, 1.58, 1.56,
         1.52, 1.5, 1.46, 1.38, 1.386, 1.33, 1.32, 1.27, 1.268, 1.24, 1.204, 1.188]
OZONE = [0.003, 0.006, 0.009, 0.014, 0.021, 0.03, 0.04, 0.048, 0.063, 0.075, 0.085, 0.103, 0.12, 0.12, 0.115,
         0.125, 0.12, 0.105, 0.09, 0.079, 0.067, 0.057, 0.048, 0.036, 0.028, 0.023, 0.018, 0.014, 0.011, 0.01,
         0.009, 0.007, 0.004]
WATER = [0.016, 0.024, 0.0125, 1.0, 0.87, 0.061, 0.001, 0.00001, 0.00001, 0.0006, 0.0175, 0.036]
GASES = [0.15, 0, 0, 0, 0, 0, 0, 3.0, 0.21, 0, 0, 0]


def noaa(year, doy, hours, tz, lon, lat):
    """The NOAA solar calculator's sun at the clock time hours (standard time in the time zone,
    negative before midnight of the day): azimuth clockwise from north and elevation with
    refraction, in degrees."""
    jd = julian_day(year, doy) + (hours - tz) / 24
    T = (jd - 2451545.0) / 36525
    L0 = (280.46646 + T * (36000.76983 + T * 0.0003032)) % 360
    M = math.radians(357.52911 + T * (35999.05029 - 0.0001537 * T))
    ecc = 0.016708634 - T * (0.000042037 + 0.0000001267 * T)
    centre = (math.sin(M) * (1.914602 - T * (0.004817 + 0.000014 * T)) + math.sin(2 * M) * (0.019993 - 0.000101 * T)
              + math.sin(3 * M) * 0.000289)
    omega = math.radians(125.04 - 1934.136 * T)
    apparent = math.radians(L0 + centre - 0.00569 - 0.00478 * math.sin(omega))
    mean_obliquity = 23 + (26 + (21.448 - T * (46.815 + T * (0.00059 - T * 0.001813))) / 60) / 60
    obliquity = math.radians(mean_obliquity + 0.00256 * math.cos(omega))
    decl = math.asin(math.sin(obliquity) * math.sin(apparent))
    y = math.tan(obliquity / 2) ** 2
    l0 = math.radians(L0)
    eqtime = 4 * math.degrees(y * math.sin(2 * l0) - 2 * ecc * math.sin(M) + 4 * ecc * y * math.sin(M) * math.cos(2 * l0)
                              - 0.5 * y * y * math.sin(4 * l0) - 1.25 * ecc * ecc * math.sin(2 * M))
    ha = math.radians(((hours * 60 + eqtime + 4 * lon - 60 * tz) % 1440) / 4 - 180)
    phi = math.radians(lat)
    zenith = math.acos(math.sin(phi) * math.sin(decl) + math.cos(phi) * math.cos(decl) * math.cos(ha))
    azimuth = math.degrees(math.atan2(math.sin(ha), math.cos(ha) * math.sin(phi) - math.tan(decl) * math.cos(phi)))
    e = 90 - math.degrees(zenith)
    t = math.tan(math.radians(e))
    refraction = (58.1 / t - 0.07 / t ** 3 + 0.000086 / t ** 5) / 3600 * 283 / 288 if 5 < e <= 85 else 0.0
    return (azimuth + 180) % 360, e + refraction


def sampled(table, first, wavelengths):
    """A table sampled every 10 nm from first, linear between its samples, 0 outside."""
    return np.interp(wavelengths, first + 10 * np.arange(len(table)), table, left=0.0, right=0.0)


def transmittance(wavelengths, m, turbidity):
    """The share of sunlight that passes an air mass m of the given turbidity."""
    lm = wavelengths / 1000
    beta = 0.04608 * turbidity + 0.04586
    t1 = np.exp(-m * (beta * lm ** -1.3 + 0.35 * sampled(OZONE, 450, wavelengths)
                      + 1 / (lm ** 4 * (115.6406 - 1.335 / lm ** 2))))
    w = sampled(WATER, 690, wavelengths) * 1.4 * m
    kg = sampled(GASES, 690, wavelengths)
    return t1 * np.exp(-0.2385 * w / (1 + 20.07 * w) ** 0.45) * np.exp(-1.41 * kg * m / (1 + 118.3 * kg * m) ** 0.45)


def sun_colour(elevation, haze, thinning, gamma):
    """The colour of sunlight at the elevation (degrees), its largest channel 1, and its
    strength (5 nm times the sum of the spectrum's samples, times the largest channel before
    the division)."""
    z = math.radians(90 - min(max(elevation, 0.0), 90.0))
    m = 1 / (math.cos(z) + 0.50572 * (96.07995 - math.degrees(z)) ** -1.6364)
    m *= 0.05 * haze ** 0.75 if thinning else 1.0
    cmf = np.loadtxt(os.path.join(DATA, "cie1931_2deg_cmf_5nm.txt"), comments="#")
    spectrum = np.interp(cmf[:, 0], 380 + 10 * np.arange(len(SOLAR)), SOLAR) * transmittance(cmf[:, 0], m, haze)
    xyz = cmf[:, 1:].T @ spectrum
    primaries = np.array([[0.67, 0.21, 0.14], [0.33, 0.71, 0.08]])
    inverse = np.linalg.inv(np.vstack([primaries, 1 - primaries.sum(axis=0)]))
    white = np.array([0.3101, 0.3162, 1 - 0.3101 - 0.3162]) / 0.3162
    rgb = inverse / (inverse @ white)[:, None] @ (xyz / xyz.sum())
    rgb = rgb - min(rgb.min(), 0.0)
    strength = 5 * spectrum.sum() * rgb.max()
    rgb = rgb / rgb.max()
    return rgb ** (1 / gamma) if gamma > 0 and gamma != 1 else rgb, strength


def sun_light(elevation, haze, thinning, gamma, clamp):
    """The colour the sun light shines with, relative to its radiance RADIANCE: the colour of
    sunlight (times its strength when that is below 1) at the strength "clamp" chooses: the
    radiance ("replace"), the strength held to 1 ("clamp") or the strength itself ("none")."""
    colour, b = sun_colour(elevation, haze, thinning, gamma)
    return colour * min(b, 1.0) * (1.0 if clamp == 2 else min(b, 1.0) / RADIANCE if clamp == 1 else b / RADIANCE)


def julian_day(year, doy):
    """The Julian day at 0h UT of the day of the year (the Gregorian calendar)."""
    y = year - 1
    return 1721424.5 + 365 * y + y // 4 - y // 100 + y // 400 + doy


def sun_vector(azimuth, elevation, north):
    a, e = math.radians(180 - azimuth + north), math.radians(elevation)
    return (math.sin(a) * math.cos(e), math.sin(e), math.cos(a) * math.cos(e))


def z_up(v):
    """The Y-up sun vector v in the Z-up scene: half a turn about n, midway between Y and Z
    (v -> 2 (n.v) n - v)."""
    n = np.array([0.0, 1.0, 1.0]) / math.sqrt(2)
    v = np.asarray(v, float)
    return tuple(2 * n.dot(v) * n - v)


def with_z_up(F, text):
    """The first scene's text with a "scene" item, after the others, whose up axis is Z."""
    number = text.count("  <item ") + 1
    text = text.replace('  <graph name="parent">\n',
                        '  <item id="scene%03d" type="scene" name="Scene"/>\n  <graph name="parent">\n' % number, 1)
    return F.with_values(text, number, [("upAxis", 2)])


def turned(axis, degrees, v):
    """v turned right-handedly by degrees about the X, Y or Z axis."""
    a = math.radians(degrees)
    c, s = math.cos(a), math.sin(a)
    i, j = {"X": (1, 2), "Y": (2, 0), "Z": (0, 1)}[axis]
    out = list(v)
    out[i], out[j] = c * v[i] - s * v[j], s * v[i] + c * v[j]
    return tuple(out)


def under_locator(F, text, axis, degrees):
    """The first scene's text with its light unplaced and hung under a locator turned about the
    axis by a rotation item (degrees, or two keyed over two frames), the light placed by a
    translation item of its own."""
    import xformscene as xs
    text = xs.unplaced(text, LIGHT)
    locator = text.count("  <item ") + 1
    end = text.index("\n", text.rindex("  <item ")) + 1
    text = (text[:end] + '  <item id="locator%03d" type="locator" name="Mount"/>\n' % locator +
            '  <item id="rotation%03d" type="rotation" name="Turn"/>\n' % (locator + 1) +
            '  <item id="translation%03d" type="translation" name="Position"/>\n' % (locator + 2) + text[end:])
    graph = text.index("  <graph ")
    text = (text[:graph] + '  <graph name="xfrmCore">\n    <link>%x %x</link>\n    <link>%x %x</link>\n  </graph>\n'
            % (locator + 1, locator, locator + 2, LIGHT) + text[graph:])
    text = text.replace('  <graph name="parent">\n', '  <graph name="parent">\n    <link>%x %x</link>\n'
                        % (LIGHT, locator), 1)
    keyed = isinstance(degrees, tuple)
    values = [("type", 1)] + ([] if keyed else [("rot." + axis, math.radians(degrees))])
    return F.with_values(text, locator + 1, values, 1, keyed and ("rot." + axis, tuple(map(math.radians, degrees))))


def model(g, F, folder, name, towards):
    """The closed form (linear radiance and hit class) of the scene lit along -towards."""
    g.LIGHT_AIM = tuple(-c for c in towards)
    path = os.path.join(folder, name + ".ovx")
    with open(path, "w") as f:
        f.write(g.scene())
    return F.closed_form(g, s=F.settings(path))


def encoded(F, ours, want, first):
    """The model in the render's 8-bit levels, its colour per channel taken from the sunlit plane."""
    sel = (first == 2) & (want.max(axis=-1) > 0.05)
    k = np.median(ours[sel] / 255.0 / want[sel], axis=0)
    return F.encode(want * k, 1.0), k


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import xformscene as xs
    g.LIGHT_KIND, g.GAMMA = "sunLight", 1.0
    for index, (name, year, doy, clock, tz, lon, lat, summer, north, radiance, passes, up) in enumerate(CASES):
        g.RADIANCE = radiance
        g.LIGHT_AIM = (0.0, -1.0, 0.0001)
        keyed = isinstance(clock, tuple)
        values = [("sunPos", 1), ("lon", math.radians(lon)), ("lat", math.radians(lat)), ("day", year * 1000 + doy),
                  ("timeZone", tz), ("clamp", 2), ("summerTime", summer), ("north", math.radians(north))]
        values += [] if keyed else [("time", clock)]
        text = F.with_values(g.scene(), LIGHT, values, passes, keyed and ("time", clock))
        turn = z_up if up == 2 else tuple
        text = with_z_up(F, text) if up == 2 else text
        folder = os.path.join(work, "case%d" % index)
        os.makedirs(folder, exist_ok=True)
        _, images = xs.render(kaleidora, folder, "sun", text, 2 if keyed else 1)
        for frame, ours in enumerate(images):
            hours = (clock[frame] if keyed else clock) - summer
            sun = turn(sun_vector(*noaa(year, doy, hours, tz, lon, lat), north))
            want, first = model(g, F, folder, "model", sun)
            theirs, colour = encoded(F, ours, want, first)
            apart = np.abs(ours - theirs).max(axis=-1)
            # An hour later (in summer time, the clock read as standard time of the same day); with
            # Z up also the sun mirrored in X.
            others = [turn(sun_vector(*noaa(year, doy, hours + 1, tz, lon, lat), north))]
            others += [(-sun[0], sun[1], sun[2])] if up == 2 else []
            moved = min((np.abs(encoded(F, ours, *model(g, F, folder, "off", o))[0] - theirs).max(axis=-1) > 8).sum()
                        for o in others)
            near = (apart <= 2.0).mean()
            ok = near >= 0.995 and moved >= 200 and (first == 3).sum() >= 20 and abs(colour.max() - 1) <= 0.02
            print("%s frame%d %s %.4f %.1f %d %.3f" % (name.replace(" ", "_").replace(",", ""), frame,
                                                       "ok" if ok else "FAIL", near, apart.max(), moved,
                                                       colour.max()))
    for index, (name, clock, axis, degrees, world, passes) in enumerate(PARENTED):
        g.RADIANCE, g.LIGHT_AIM = 2.0, (0.0, -1.0, 0.0001)
        year, doy, tz, lon, lat = 2030, 140, 1.0, -3.70, 40.42
        values = [("sunPos", 1), ("lon", math.radians(lon)), ("lat", math.radians(lat)), ("day", year * 1000 + doy),
                  ("timeZone", tz), ("clamp", 2), ("time", clock), ("useWorldXfrm", world)]
        text = under_locator(F, F.with_values(g.scene(), LIGHT, values, passes), axis, degrees)
        folder = os.path.join(work, "parented%d" % index)
        os.makedirs(folder, exist_ok=True)
        turns = degrees if isinstance(degrees, tuple) else (degrees,)
        _, images = xs.render(kaleidora, folder, "sun", text, len(turns))
        sun = sun_vector(*noaa(year, doy, clock, tz, lon, lat), 0.0)
        for frame, ours in enumerate(images):
            along, other = turned(axis, turns[frame], sun), sun
            if not world:
                along, other = other, along
            want, first = model(g, F, folder, "model", along)
            theirs, colour = encoded(F, ours, want, first)
            apart = np.abs(ours - theirs).max(axis=-1)
            moved = (np.abs(encoded(F, ours, *model(g, F, folder, "off", other))[0] - theirs).max(axis=-1) > 8).sum()
            near = (apart <= 2.0).mean()
            ok = near >= 0.995 and moved >= 200 and (first == 3).sum() >= 20 and abs(colour.max() - 1) <= 0.02
            print("%s frame%d %s %.4f %.1f %d %.3f" % (name.replace(" ", "_").replace(",", ""), frame,
                                                       "ok" if ok else "FAIL", near, apart.max(), moved,
                                                       colour.max()))
    for index, (name, clock, haze, thinning, gamma, clamp, passes) in enumerate(COLOURED):
        g.RADIANCE, g.LIGHT_AIM = RADIANCE, (0.0, -1.0, 0.0001)
        year, doy, tz, lon, lat = 2030, 140, 1.0, -3.70, 40.42
        keyed = isinstance(clock, tuple)
        values = [("sunPos", 1), ("lon", math.radians(lon)), ("lat", math.radians(lat)), ("day", year * 1000 + doy),
                  ("timeZone", tz), ("clamp", clamp), ("haze", haze), ("thinning", thinning), ("gamma", gamma)]
        values += [] if keyed else [("time", clock)]
        text = F.with_values(g.scene(), LIGHT, values, passes, keyed and ("time", clock))
        folder = os.path.join(work, "colour%d" % index)
        os.makedirs(folder, exist_ok=True)
        _, images = xs.render(kaleidora, folder, "sun", text, 2 if keyed else 1)
        for frame, ours in enumerate(images):
            azimuth, elevation = noaa(year, doy, clock[frame] if keyed else clock, tz, lon, lat)
            want, first = model(g, F, folder, "model", sun_vector(azimuth, elevation, 0.0))
            theirs, _ = encoded(F, ours, want, first)
            apart = np.abs(ours - theirs).max(axis=-1)
            near = (apart <= 2.0).mean()
            # The render dithers its levels, so the mean over the sunlit plane keeps the colour
            # finer than a level.
            sel = (first == 2) & (want.max(axis=-1) > 0.05)
            colour = (ours[sel] / 255.0 / want[sel]).mean(axis=0)
            light = sun_light(elevation, haze, thinning, gamma, clamp)
            off = np.abs(colour - light).max() / light.max()
            other = [h for h in HAZES if h != haze][0]
            far = np.abs(colour - sun_light(elevation, other, thinning, gamma, clamp)).max() / light.max()
            ok = near >= 0.995 and off <= 0.004 and far >= 0.03
            print("%s frame%d %s %.4f %.1f %.4f %.3f" % (name.replace(" ", "_").replace(",", ""), frame,
                                                         "ok" if ok else "FAIL", near, apart.max(), off, far))


if __name__ == "__main__":
    main()
