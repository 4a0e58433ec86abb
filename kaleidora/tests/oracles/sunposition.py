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

Prints one line per image: "<case> <frame> ok <share within 2 levels> <worst> <pixels the hour
moves> <the colour's largest channel>", with "FAIL" in place of "ok" when the image is not the model's.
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


if __name__ == "__main__":
    main()
