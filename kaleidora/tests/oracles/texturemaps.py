#!/usr/bin/env python3
"""Renders the first-image scene with a procedural texture layer over the material's diffuse
colour, placed by a texture locator, and judges every image against numpy's model of the
locator's projection and of the pattern.

Usage: texturemaps.py <scripts folder> <Kaleidora> <work folder>

The layer is the last of the render item's shader tree, so it sets the diffuse colour that
the material's Lambert term lights; the locator is linked to it in "shadeLoc" and placed by
transform items (scale, rotation, translation, in that stack order) or not at all.  numpy
traces every pixel's camera ray (firstimage.py), takes the hit into the locator's frame
(q = T^-1 (p - P), T = R diag(S)) and applies the projection: the solid coordinates q on the
plane of the projection axis, "planar", "cylindrical", "spherical", "cubic" and "box" of q
and the normal (on a turned cube, both in the cube's object frame) with the repeat counts,
the UV rotation, the UV transform, the tile modes and the planar occlusion flips, "front"
through the render camera's film, from the light (perspective, aperture 0.5) or from a second
camera through its own lens and film (perspective, or parallel with the focal length over
the focus distance), and "uv" from the plane's own UV map, its rotation and repeats about the
square's origin or centre.  Two kinds of case:

- "tones": the layer's first tone is red, its second white, with hard edges; a lit pixel
  whose green channel is 0 shows the first tone, one with green the second, and every such
  pixel away from a border of the pattern (and the tile seams) must show the tone numpy's
  checker, grid or dots gives at its hit;
- "mix": the first tone red and the second green (or a red layer over the material's own
  colour for the falloff), so the share of red in the pixel's linear colour is the layer's
  coverage whatever the light: numpy's soft checker edge through Schlick's bias and gain, the
  locator's falloff, which the layer weighs in twice, (1 - f)^2, once for its locator and
  once for the one copy it maps, or a gradient layer's ramps at its input, the screen place
  of the pixel that the effect its "param" names gives.

Every case sets locator or layer values away from their defaults (most at two settings, a
case each), and numpy's model at the defaults must tell at least 5 % of the judged pixels
apart from the model of the case, so an image that ignored the value would fail.  Keyed cases render two
frames of one run, each judged against its frame's value.

Prints one line per image: "<case> <frame> ok <judged pixels> <wrong pixels or the worst
coverage error> <share the value changes>", with "FAIL" in place of "ok" when the image is
not the model's.
"""
import math
import os
import sys

import numpy as np

SETUP = '    <fval item="1" chan="resX"'
SCENE_ACTION = ('  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
                '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
LAYER, LOCATOR = 10, 11  # after the first scene's nine items
# The two tones of the "tones" cases (hard edges) and of the "mix" cases.
RED_WHITE = [("color1.R", 1.0), ("color1.G", 0.0), ("color1.B", 0.0), ("transWidth", 0.0)]
RED_GREEN = [("color1.R", 1.0), ("color1.G", 0.0), ("color1.B", 0.0),
             ("color2.R", 0.0), ("color2.G", 1.0), ("color2.B", 0.0)]
ALL_RED = RED_GREEN[:3] + [("color2.R", 1.0), ("color2.G", 0.0), ("color2.B", 0.0)]
# The U and V axes of projection axes X, Y, Z.
AXIS_U, AXIS_V = np.array([2, 0, 0]), np.array([1, 2, 1])
# The locator's placement in the placed cases.
SCALE, TURN, MOVE = (1.5, 0.8, 1.2), 0.5, (0.3, -0.2, -3.4)


def text_of(g, layer, layer_values, locator_values=(), place=(), keys=(), projector=None, uv=False,
            cube=None, gradients=(), camera=None, cube_place=()):
    """The first scene with the layer and its locator (locator_values None: no locator), the
    locator's transform items place = [(type, channel, values)] in stack order, keyed values
    keys = [(item, channel, (frame 0, frame 1))], the locator's projector, the plane's UV map,
    the cube's translation (or its transform items cube_place, as place), the layer's gradients [(channel, [(input, value)])] and a second
    camera: dict(pos, aim, values=[(channel, value)]), the last item, which projector
    "camera" names."""
    s = g.scene()
    end = s.index("\n", s.rindex("  <item ")) + 1
    items = '  <item id="%s%03d" type="%s" name="Texture"/>\n' % (layer, LAYER, layer)
    if locator_values is not None:
        items += '  <item id="txtrLocator%03d" type="txtrLocator" name="Locator"/>\n' % LOCATOR
    values = [(LAYER, c, v) for c, v in layer_values] + [(LOCATOR, c, v) for c, v in locator_values or ()]
    transforms = []  # (item, owner)
    number = LOCATOR + 1
    for owner, typ, chan, vals in [(LOCATOR,) + p for p in place] + [(3,) + p for p in cube_place]:
        items += '  <item id="%s%03d" type="%s" name="Transform"/>\n' % (typ, number, typ)
        values += [(number, "type", 1)] + [(number, "%s.%s" % (chan, c), v) for c, v in zip("XYZ", vals)]
        transforms.append((number, owner))
        number += 1
    if cube is not None:
        items += '  <item id="translation%03d" type="translation" name="Cube Position"/>\n' % number
        values += [(number, "type", 1)] + [(number, "pos." + c, v) for c, v in zip("XYZ", cube)]
        transforms.append((number, 3))
        number += 1
    matrices = []
    if camera is not None:
        items += '  <item id="camera%03d" type="camera" name="Projector"/>\n' % number
        values += [(number, c, v) for c, v in camera.get("values", ())]
        matrices = [(number, "wposMatrix", g.world_position(*camera["pos"])),
                    (number, "wrotMatrix", g.world_aim(camera["aim"]))]
        if projector == "camera":
            projector = number
    s = s[:end] + items + s[end:]
    s = s.replace("  </graph>\n", "    <link>%x 1</link>\n  </graph>\n" % LAYER, 1)
    links = "" if locator_values is None else "    <link>%x %x</link>\n" % (LAYER, LOCATOR)
    if projector:
        links += "    <link>%x %x</link>\n" % (LOCATOR, projector)
    s = s.replace('  <graph name="shadeLoc">\n', '  <graph name="shadeLoc">\n' + links, 1)
    if transforms:
        graph = s.index("  <graph ")
        s = s[:graph] + '  <graph name="xfrmCore">\n%s  </graph>\n' % "".join(
            "    <link>%x %x</link>\n" % t for t in transforms) + s[graph:]
    lines = ""
    for item, chan, v in values:
        if isinstance(v, str):
            lines += '    <chan item="%x" chan="%s" type="string">%s</chan>\n' % (item, chan, v)
        else:
            lines += '    <fval item="%x" chan="%s" val="%r"/>\n' % (item, chan, v)
    for item, chan, matrix in matrices:
        lines += '    <chan item="%x" chan="%s" type="matrix4">%s</chan>\n' % (
            item, chan, " ".join("%r" % float(x) for x in matrix))
    for chan, points in gradients:
        lines += '    <grad item="%x" chan="%s"><gkey time="0.0">%s</gkey></grad>\n' % (
            LAYER, chan, "".join("<key>%r 0 6 %r 0 0</key>" % (float(x), float(v)) for x, v in points))
    s = s.replace(SETUP, lines + SETUP)
    if keys:
        env = "".join('    <fenv item="%x" chan="%s">%s</fenv>\n' % (
            item, chan, "".join("<key>%r 0 6 %r 0 0</key>" % (t, v) for t, v in zip((0.0, 0.001), pair)))
            for item, chan, pair in keys)
        s = s.replace(SCENE_ACTION, SCENE_ACTION + env)
        s = s.replace(SETUP, '    <chan item="1" chan="frmRange" type="+intrange">0-1</chan>\n' + SETUP)
    if uv:  # the plane's corners at the corners of the UV square
        block = '    <vmap type="texture" name="Texture">1 0 0.0 0.0 2 0 1.0 0.0 3 0 1.0 1.0 4 0 0.0 1.0</vmap>\n'
        start = s.index('  <mesh id="2">')
        close = s.index("  </mesh>", start)
        s = s[:close] + block + s[close:]
    return s


# ---- numpy's model ------------------------------------------------------------------------------

def frac(x):
    return x - np.floor(x)


def tile(x, mode):
    """One coordinate outside [0, 1] under a tile mode (1 repeat, 2 mirror, 3 edge)."""
    if mode == 1:
        return frac(x)
    if mode == 2:
        return np.where(frac(x / 2) <= 0.5, frac(x), 1 - frac(x))
    if mode == 3:
        return np.clip(x, 0.00001, 0.99999)
    return x


def turned(scale=SCALE, turn=TURN):
    """T = R diag(S) of a locator turned about +Y and scaled."""
    c, s = math.cos(turn), math.sin(turn)
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]]) @ np.diag(scale)


def pick(a, i):
    return np.take_along_axis(a, i[..., None], -1)[..., 0]


def turn_uv(x, y, angle):
    c, s = math.cos(angle), math.sin(angle)
    return c * x - s * y, s * x + c * y


def coordinates(geo, mode, axis=2, T=np.eye(3), pos=(0, 0, 0), S=(1, 1, 1), wrap=(1, 1), tiles=(1, 1),
                M=np.eye(3), uvrot=0.0, front=None, occlusion=0, centred=False):
    """The texture position (and the axis its plane is taken on) of every pixel's hit.  front
    is "camera" (the render camera), "light" or a second camera: dict(R, focal, aperture,
    offset, focus=None) with R's rows its axes (a focus distance: a parallel projection, the
    focal length over it in place of the perspective division); occlusion the planar mode
    that flips or clears the coordinates where the surface faces away from the axis; centred
    a UV map's repeat and transform about the square's centre rather than its origin."""
    P, normal = geo["P"], geo["n"]
    S, pos = np.array(S, float), np.array(pos, float)
    d = P - pos
    Ti = np.linalg.inv(T)
    if mode == 0:
        return d @ Ti.T, axis
    if mode == 6:  # the plane's UV map: turned about the square's centre, then repeated
        u, v = (P[..., 0] + 5) / 10, (P[..., 2] + 9) / 10
        if uvrot:
            u, v = turn_uv(u - 0.5, v - 0.5, uvrot)
            u, v = u + 0.5, v + 0.5
        if centred:  # about the centre, which stays there through the UV transform
            u, v = (u - 0.5) * wrap[0], (v - 0.5) * wrap[1]
            u, v = M[0, 0] * u + M[0, 1] * v + M[0, 2] + 0.5, M[1, 0] * u + M[1, 1] * v + M[1, 2] + 0.5
        else:  # about the square's origin
            u, v = u * wrap[0], v * wrap[1]
            u, v = M[0, 0] * u + M[0, 1] * v + M[0, 2], M[1, 0] * u + M[1, 1] * v + M[1, 2]
        uvrot, M = 0.0, np.eye(3)
    elif mode == 5:
        if front == "camera":
            u, v = (geo["xs"] + 0.5) / geo["w"], 1 - (geo["ys"] + 0.5) / geo["h"]
        elif isinstance(front, dict):  # the second camera, at pos, through its own film
            c = d @ front["R"].T
            f, focus = front["focal"], front.get("focus")
            c = c * (f / focus) if focus else c * (f / -c[..., 2:3])
            (ax, ay), (ox, oy) = front["aperture"], front.get("offset", (0.0, 0.0))
            u, v = (c[..., 0] - ox) / ax + 0.5, (c[..., 1] - oy) / ay + 0.5
        else:  # the light as projector: perspective, focal length 1, apertures 0.5
            u, v = d[..., 0] / -d[..., 2] / 0.5 + 0.5, d[..., 1] / -d[..., 2] / 0.5 + 0.5
    else:
        t = d @ Ti.T / S
        if mode in (4, 9):  # the face: the largest component of the normal
            nn = normal @ (Ti * S[:, None]).T if mode == 4 else normal
            k = np.argmax(np.abs(nn), axis=-1)
            negative = pick(nn, k) < 0
        else:
            k = np.full(P.shape[:-1], axis)
            negative = np.zeros(P.shape[:-1], bool)
        A, B = AXIS_U[k], AXIS_V[k]
        tA, tB, tK = pick(t, A), pick(t, B), pick(t, k)
        if mode in (1, 4):
            u, v = tA * S[A] + 0.5, tB * S[B] + 0.5
            away = (normal @ Ti[axis]) < 0
            if mode == 1 and occlusion == 1:
                u, v = np.where(away, 0.0, u), np.where(away, 0.0, v)
            elif mode == 1 and occlusion:
                u = np.where(away & (occlusion in (2, 3)), 1 - u, u)
                v = np.where(away & (occlusion in (2, 4)), 1 - v, v)
            if mode == 4:
                u = np.where(((k == 0) & ~negative) | ((k == 2) & negative), 1 - u, u)
                v = np.where((k == 1) & ~negative, 1 - v, v)
        elif mode in (2, 3):
            u = wrap[0] * (np.arctan2(tA, tB) / (2 * np.pi) + 0.5)
            if mode == 2:
                v = wrap[1] * tK * S[k] + 0.5
            else:
                v = wrap[1] * (np.arctan2(tK, np.hypot(tA, tB)) / np.pi + 0.5)
        else:  # box: unturned, sized by the scale's X and Y on every face
            dA, dB = pick(d, A), pick(d, B)
            u = np.where(k == 0, dB, dA) / S[0] + 0.5
            v = np.where(k == 0, dA, dB) / S[1] + 0.5
            u = np.where(((k == 0) & negative) | ((k == 1) & ~negative), 1 - u, u)
            v = np.where((k == 2) & negative, 1 - v, v)
    if uvrot:
        u, v = turn_uv(u - 0.5, v - 0.5, uvrot)
        u, v = u + 0.5, v + 0.5
    u, v = M[0, 0] * u + M[0, 1] * v + M[0, 2], M[1, 0] * u + M[1, 1] * v + M[1, 2]
    outside = (u < 0) | (u > 1) | (v < 0) | (v > 1)
    u, v = np.where(outside, tile(u, tiles[0]), u), np.where(outside, tile(v, tiles[1]), v)
    return np.stack([u, v, np.zeros_like(u)], -1), 2


def plane(p, axis):
    if axis == 0:
        return -p[..., 2], p[..., 1]
    if axis == 1:
        return p[..., 0], -p[..., 2]
    return p[..., 0], p[..., 1]


def checker(p, axis, kind=0):
    """The checker's first-tone parity and the offset m from its square's centre (0.5 on a border)."""
    w = [2 * frac(c + 0.5) for c in plane(p, axis)] if kind == 0 else [2 * frac(p[..., k] + 0.5) for k in range(3)]
    odd = sum((x < 1).astype(int) for x in w) & 1
    m = np.max([np.abs(np.where(x < 1, x - 0.5, x - 1.5)) for x in w], axis=0)
    return odd, m


def checker_tones(kind=0):
    def f(q, axis):
        odd, m = checker(q, axis, kind)
        return odd, 0.5 - m
    return f


def grid_tones(kind, line):
    def f(q, axis):
        u, v = plane(q, axis)
        if kind == 0:
            m = np.abs(frac(q[..., (axis + 1) % 2]) - 0.5)
        elif kind == 2:
            m = np.maximum(np.abs(frac(u + 0.5) - 0.5), np.abs(frac(v + 0.5) - 0.5))
        else:  # hexagons
            s = v / math.sqrt(3)
            a, b = np.abs(3 * frac(s) - 1.5), np.abs(frac(u + 0.5) - 0.5)
            near = b > 1 - a
            a, b = np.where(near, 1.5 - a, a), np.where(near, 0.5 - b, b)
            m = np.maximum(0.5 * (a + b), b)
        h = 0.5 - 0.5 * line
        return (m >= h).astype(int), np.abs(m - h)
    return f


def dots_tones(kind, width):
    def f(q, axis):
        if kind == 0:
            u, v = plane(q, axis)
            dist = np.hypot(frac(u + 0.5) - 0.5, frac(v + 0.5) - 0.5)
        else:
            dist = np.sqrt(sum((frac(q[..., k] + 0.5) - 0.5) ** 2 for k in range(3)))
        return (dist <= 0.5 * width).astype(int), np.abs(dist - 0.5 * width)
    return f


def schlick(x, bias, gain):
    """Schlick's bias, then gain with the gain's complement, on x in (0, 1)."""
    if bias != 0.5:
        x = x / ((1 / bias - 2) * (1 - x) + 1)
    g = 1 - gain
    if g != 0.5:
        k, d = 1 / g - 2, 1 - 2 * x
        x = np.where(x < 0.5, x / (k * d + 1), (k * d - x) / (k * d - 1))
    return x


def soft_checker(width, bias=0.5, gain=0.5):
    def f(q, axis):
        odd, m = checker(q, axis)
        e = 0.5 - 0.5 * width
        s = odd + (m - e) * (0.5 - odd) / (0.5 * width)
        t = np.where(m > e, s * s * (3 - 2 * s), odd)
        inside = (t > 0) & (t < 1)
        return np.where(inside, schlick(np.clip(t, 1e-9, 1 - 1e-9), bias, gain), t)
    return f


def falloff(kind, rates, centre):
    """The texture's strength (1 - f)^2 under the locator's falloff f (an unturned locator)."""
    def f(geo):
        d, r = geo["P"] - np.array(centre), np.array(rates)
        if kind == 0:
            fade = np.abs(d) @ r
        elif kind == 1:
            fade = np.sqrt(((d * r) ** 2).sum(-1))
        else:
            fade = np.abs(d[..., kind - 2] * r[kind - 2])
        return (1 - np.clip(fade, 0, 1)) ** 2
    return f


# ---- the judges ------------------------------------------------------------------------------------

def linear(image):
    return (image / 255.0) ** 2.2


def judge_tones(name, image, geo, pattern, model, default, default_pattern=None, mask=True, least=1500,
                default_geo=None):
    """Each lit pixel's tone against the pattern at the model's coordinates, away from its
    borders; the default's coordinates (and pattern, on default_geo's hits when given) must
    tell 5 % of them apart."""
    q, axis = coordinates(geo, **model)
    want, room = pattern(q, axis)
    r, g = image[..., 0], image[..., 1]
    shown = np.where((r > 12) & (g <= 1), 1, np.where(g > 12, 0, -1))
    judged = (geo["kind"] > 0) & mask & (shown >= 0) & (room > 0.03)
    wrong = int((judged & (shown != want)).sum())
    q0, axis0 = coordinates(default_geo or geo, **default)
    changed = (judged & ((default_pattern or pattern)(q0, axis0)[0] != want)).sum() / max(judged.sum(), 1)
    ok = judged.sum() >= least and wrong <= 0.002 * judged.sum() and changed >= 0.05
    print("%s %s %d %d %.3f" % (name, "ok" if ok else "FAIL", judged.sum(), wrong, changed))


def judge_mix(name, image, geo, want, default, over_material=False):
    """The share of the first tone in every lit pixel's linear colour against the coverage."""
    lin = linear(image)
    r, g = lin[..., 0], lin[..., 1]
    if over_material:  # red over the material's (0.9, 0.6, 0.3): the red's share from g / r
        q = g / np.maximum(r, 1e-9)
        got = (0.6 - 0.9 * q) / (0.6 + 0.1 * q)
        judged = (geo["kind"] > 0) & (image[..., 0] > 90)
    else:
        got = r / np.maximum(r + g, 1e-9)
        judged = (geo["kind"] > 0) & (r + g > 0.05)
    error = np.abs(got - want)[judged]
    changed = (np.abs(want - default)[judged] > 0.05).mean()
    worst = error.max() if error.size else 1.0
    ok = judged.sum() >= 1500 and worst <= 0.035 and error.mean() <= 0.006 and changed >= 0.05
    print("%s %s %d %.4f %.3f" % (name, "ok" if ok else "FAIL", judged.sum(), worst, changed))


def geometry(g, fi, cube=None):
    saved = g.CUBE_POINTS
    if cube is not None:
        g.CUBE_POINTS = [tuple(np.add(p, cube)) for p in saved]
    try:
        o, d = fi.pixel_rays(g, {}, g.WIDTH, g.HEIGHT)
        t, kind, normal = fi.trace(g, o, d)
    finally:
        g.CUBE_POINTS = saved
    xs, ys = np.meshgrid(np.arange(g.WIDTH), np.arange(g.HEIGHT))
    return {"P": o + np.where(np.isfinite(t), t, 0.0)[..., None] * d, "kind": kind, "n": normal,
            "xs": xs, "ys": ys, "w": g.WIDTH, "h": g.HEIGHT}


def main():
    scripts, kaleidora, folder = sys.argv[1:4]
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, scripts)
    sys.path.insert(0, here)
    import make_first_scene as g
    import firstimage as fi
    import xformscene as xs

    def render(kaleidora, folder, name, text, frames):
        return xs.render(kaleidora, folder, name, text, frames)[1]
    os.makedirs(folder, exist_ok=True)
    geo = geometry(g, fi)
    placed = [("scale", "scl", SCALE), ("rotation", "rot", (0.0, TURN, 0.0)), ("translation", "pos", MOVE)]
    T, at = turned(), dict(T=turned(), pos=MOVE, S=SCALE)
    check = checker_tones()

    def tones(name, locator, model, default, layer="checker", values=(), pattern=check, default_pattern=None,
              on=None, mask=True, least=1500, default_geo=None, **scene):
        text = text_of(g, layer, RED_WHITE + list(values), locator, **scene)
        image, = render(kaleidora, folder, name.replace(" ", "-"), text, 1)
        judge_tones(name, image, on or geo, pattern, model, default, default_pattern, mask, least, default_geo)

    # The projections of a placed locator, each mode at two settings.
    for axis in (1, 0):
        tones("solid axis %d placed" % axis, [("projAxis", axis)], dict(mode=0, axis=axis, **at),
              dict(mode=0, axis=axis), place=placed)
    tones("planar axis 1 placed", [("projType", 1), ("projAxis", 1)], dict(mode=1, axis=1, **at),
          dict(mode=1, axis=1), place=placed)
    tones("planar axis 0 mirror U", [("projType", 1), ("projAxis", 0), ("tileU", 2)],
          dict(mode=1, axis=0, tiles=(2, 1), **at), dict(mode=1, axis=0, **at), place=placed)
    for wrap in ((3.0, 2.0), (5.0, 0.5)):
        tones("cylindrical repeats %g %g" % wrap, [("projType", 2), ("projAxis", 1), ("wrapU", wrap[0]),
              ("wrapV", wrap[1])], dict(mode=2, axis=1, wrap=wrap, **at), dict(mode=2, axis=1, **at), place=placed)
    for axis, wrap in ((1, (4.0, 3.0)), (2, (2.0, 5.0))):
        tones("spherical axis %d repeats %g %g" % ((axis,) + wrap), [("projType", 3), ("projAxis", axis),
              ("wrapU", wrap[0]), ("wrapV", wrap[1])], dict(mode=3, axis=axis, wrap=wrap, **at),
              dict(mode=3, axis=axis, **at), place=placed)
    for mode in (4, 9):
        tones("%s placed" % ("cubic" if mode == 4 else "box"), [("projType", mode)], dict(mode=mode, **at),
              dict(mode=mode), place=placed)
    # "cubic" and "box" on a cube turned a quarter turn about Y and moved back where it stood:
    # the same pixels, but object positions and normals turned, and for "cubic" the face taken
    # from the normal in the object's frame, then the locator's (turned a radian about X, so
    # the two turns do not commute and the top face's normal leans to the locator's Z).
    quarter = np.array([[0.0, 0, 1], [0, 1, 0], [-1, 0, 0]])
    back = (4.0, 0.0, -4.0)
    inside = dict(geo, P=(geo["P"] - back) @ quarter, n=geo["n"] @ quarter)
    c, s_ = math.cos(1.0), math.sin(1.0)
    tilted = dict(T=np.array([[1, 0, 0], [0, c, -s_], [0, s_, c]]) @ np.diag(SCALE), pos=MOVE, S=SCALE)
    for mode in (4, 9):
        tones("%s placed on a turned cube" % ("cubic" if mode == 4 else "box"), [("projType", mode)],
              dict(mode=mode, **tilted), dict(mode=mode, **tilted), on=inside, mask=geo["kind"] == 1, least=600,
              default_geo=geo, place=[("scale", "scl", SCALE), ("rotation", "rot", (1.0, 0.0, 0.0)),
                                      ("translation", "pos", MOVE)],
              cube_place=[("rotation", "rot", (0.0, math.pi / 2, 0.0)), ("translation", "pos", back)])
    # The UV transform, the UV rotation and the tile modes.
    for m, M in (([("m00", 3.0), ("m11", 2.0)], np.diag([3.0, 2.0, 1.0])),
                 ([("m01", 0.5), ("m02", 0.3), ("m12", 0.2)], np.array([[1, 0.5, 0.3], [0, 1, 0.2], [0, 0, 1.0]]))):
        tones("planar UV transform %s" % " ".join("%s %g" % c for c in m), [("projType", 1), ("projAxis", 1)] + m,
              dict(mode=1, axis=1, M=M), dict(mode=1, axis=1))
    for angle in (0.4, 1.1):
        tones("planar UV rotation %g" % angle, [("projType", 1), ("projAxis", 1), ("uvRotation", angle)],
              dict(mode=1, axis=1, uvrot=angle), dict(mode=1, axis=1))
    # "front" through the render camera (overscan widens the film) and from the light.
    for over in (0.2, 0.5):
        M = np.array([[1 + over, 0, -0.5 * over], [0, 1 + over, -0.5 * over], [0, 0, 1.0]])
        tones("front camera overscan %g" % over, [("projType", 5), ("overscan", over)],
              dict(mode=5, front="camera", M=M), dict(mode=5, front="camera"), projector=5)
    for offset in ((0.3, 0.0), (0.0, 0.2)):
        M = np.array([[1, 0, offset[0]], [0, 1, offset[1]], [0, 0, 1.0]])
        tones("front light offset %g %g" % offset, [("projType", 5), ("m02", offset[0]), ("m12", offset[1])],
              dict(mode=5, front="light", pos=g.LIGHT, M=M), dict(mode=5, front="light", pos=g.LIGHT), projector=6,
              mask=geo["P"][..., 2] < g.LIGHT[2] - 0.3)  # behind the light the layer fades out
    # "front" from a second camera above and to the right of the render camera, aimed at the
    # cube: its own lens and film (perspective at two focal lengths, with an offset, and
    # parallel at two focus distances), with a 3 x 3 repeat of the checker.
    eye = (1.0, 4.0, 0.5)
    aim = tuple(np.subtract((0.0, -0.3, -4.0), eye))
    R = np.array(g.world_aim(aim), float).reshape(4, 4)[:3, :3]
    lens = dict(R=R, focal=0.05, aperture=(0.036, 0.024))
    three = [("projType", 5), ("m00", 3.0), ("m11", 3.0)]
    M3 = np.diag([3.0, 3.0, 1.0])
    second = dict(mode=5, pos=eye, M=M3)
    for focal, offset in ((0.035, (0.004, 0.0)), (0.07, (0.0, -0.003))):
        values = [("focalLen", focal), ("offsetX", offset[0]), ("offsetY", offset[1])]
        tones("front second camera focal %g offset %g %g" % ((focal,) + offset), three,
              dict(second, front=dict(lens, focal=focal, offset=offset)), dict(second, front=lens),
              projector="camera", camera=dict(pos=eye, aim=aim, values=values))
    for focus in (4.0, 7.0):
        tones("front second camera parallel focus %g" % focus, three,
              dict(second, front=dict(lens, focus=focus)), dict(second, front=dict(lens, focus=1.0)),
              projector="camera", camera=dict(pos=eye, aim=aim, values=[("projType", 1), ("focusDist", focus)]))
    # The tile modes "edge" and "mirror" of the plane's coordinates, beyond [0, 1] on both axes.
    for tiles in ((3, 2), (1, 3)):
        tones("planar axis 1 tile U %d V %d dots" % tiles, [("projType", 1), ("projAxis", 1), ("tileU", tiles[0]),
              ("tileV", tiles[1])], dict(mode=1, axis=1, tiles=tiles), dict(mode=1, axis=1), layer="dots",
              pattern=dots_tones(0, 0.8))
    # Occlusion: a locator turned half a turn projects along -Z, so the cube's front face
    # faces away from it and has its U (or V) flipped.
    half = dict(T=turned((1, 1, 1), math.pi))
    for mode in (3, 4):
        tones("planar occlusion %d half turn" % mode, [("projType", 1), ("useOcclusion", mode)],
              dict(mode=1, axis=2, occlusion=mode, **half), dict(mode=1, axis=2, **half),
              place=[("rotation", "rot", (0.0, math.pi, 0.0))], mask=geo["kind"] == 1, least=600)
    # The plane's UV map with the repeat counts.
    for wrap in ((3.0, 2.0), (5.0, 4.0)):
        tones("uv map repeats %g %g" % wrap, [("projType", 6), ("uvMap", "Texture"), ("wrapU", wrap[0]),
              ("wrapV", wrap[1])], dict(mode=6, wrap=wrap), dict(mode=6), uv=True, mask=geo["kind"] == 2)
    # The UV rotation of a UV map, and both about the centre ("legacyUVRotation" 0) with an offset.
    for legacy, angle in ((1, 0.6), (0, 1.2)):
        model = dict(mode=6, wrap=(3.0, 2.0), uvrot=angle, centred=not legacy, M=np.array([[1, 0, 0.2], [0, 1, 0], [0, 0, 1.0]]))
        tones("uv map rotation %g legacy %d" % (angle, legacy), [("projType", 6), ("uvMap", "Texture"), ("wrapU", 3.0),
              ("wrapV", 2.0), ("uvRotation", angle), ("legacyUVRotation", legacy), ("m02", 0.2)], model,
              dict(model, uvrot=0.0, centred=False), uv=True, mask=geo["kind"] == 2)
    # Object or world positions of a moved cube (the cube's pixels judged).
    cube = (0.3, 0.0, 0.0)
    moved = geometry(g, fi, cube)
    moved = dict(moved, kind=np.where(moved["kind"] == 1, 1, 0))
    for world in (0, 1):
        tones("solid world %d moved cube" % world, [("projAxis", 1), ("world", world)],
              dict(mode=0, axis=1, pos=(0, 0, 0) if world else cube), dict(mode=0, axis=1, pos=cube if world else (0, 0, 0)),
              cube=cube, on=moved, least=600)  # the cube's pixels alone
    # The patterns' own settings.
    tones("checker cube placed", [], dict(mode=0, **at), dict(mode=0, **at), values=[("type", 1)],
          pattern=checker_tones(1), default_pattern=check, place=placed)
    for kind, line in ((2, 0.45), (3, 0.35), (0, 0.3)):
        tones("grid type %d line width %g" % (kind, line), [("projAxis", 1)], dict(mode=0, axis=1),
              dict(mode=0, axis=1), layer="grid", values=[("type", kind), ("lineWidth", line)],
              pattern=grid_tones(kind, line), default_pattern=grid_tones(2, 0.1))
    for kind, width in ((0, 0.5), (2, 1.2)):
        tones("dots type %d dot width %g" % (kind, width), [("projAxis", 1)], dict(mode=0, axis=1),
              dict(mode=0, axis=1), layer="dots", values=[("type", kind), ("dotWidth", width)],
              pattern=dots_tones(kind, width), default_pattern=dots_tones(0, 0.8))
    # Soft checker edges through bias and gain.
    for width, bias, gain in ((0.6, 0.3, 0.5), (0.8, 0.7, 0.3)):
        values = RED_GREEN + [("transWidth", width), ("bias", bias), ("gain", gain)]
        image, = render(kaleidora, folder, "soft-%g-%g-%g" % (width, bias, gain),
                        text_of(g, "checker", values, [("projAxis", 1)]), 1)
        q, axis = coordinates(geo, 0, axis=1)
        judge_mix("checker edge %g bias %g gain %g" % (width, bias, gain), image, geo,
                  soft_checker(width, bias, gain)(q, axis), soft_checker(0.1)(q, axis))
    # The locator's falloff about its position.
    for kind, rates in ((0, (0.3, 0.0, 0.4)), (3, (0.0, 0.8, 0.0))):
        centre = (0.4, 0.0, -3.0)
        values = [("fallType", kind)] + [("falloff." + c, r) for c, r in zip("XYZ", rates)]
        image, = render(kaleidora, folder, "falloff-%d" % kind,
                        text_of(g, "checker", ALL_RED, values, place=[("translation", "pos", centre)]), 1)
        judge_mix("falloff type %d rates %g %g %g" % ((kind,) + rates), image, geo, falloff(kind, rates, centre)(geo),
                  np.ones(geo["kind"].shape), over_material=True)
    # A gradient layer maps its input, the texture effect its "param" names, through its colour
    # gradients: red rising and green falling over inputs -1 to 2, keyed every 0.05, so the
    # share of red is (x + 1) / 3 of the effect's value x: the pixel's place on the screen.
    inputs = np.round(np.arange(-1.0, 2.0001, 0.05), 4)
    ramps = [("color.R", [(x, (x + 1) / 3) for x in inputs]), ("color.G", [(x, (2 - x) / 3) for x in inputs]),
             ("color.B", [(x, 0.0) for x in inputs])]
    screen = {"screenX": geo["xs"] / geo["w"], "screenY": geo["ys"] / geo["h"]}
    for param, other in (("screenX", "screenY"), ("screenY", "screenX")):
        image, = render(kaleidora, folder, "gradient-" + param,
                        text_of(g, "gradient", [("param", param)], None, gradients=ramps), 1)
        judge_mix("gradient input %s" % param, image, geo, (screen[param] + 1) / 3, (screen[other] + 1) / 3)
    # Its default input, "slope": the angle between the normal and the up axis, Y in a scene
    # without a scene item (the up-axis channel's default), not X.
    slope = {axis: np.arccos(np.clip(geo["n"][..., axis], -1.0, 1.0)) for axis in (0, 1)}
    image, = render(kaleidora, folder, "gradient-slope", text_of(g, "gradient", [], None, gradients=ramps), 1)
    judge_mix("gradient input slope, Y up", image, geo, (slope[1] + 1) / 3, (slope[0] + 1) / 3)
    # Keyed values: both frames of one run, each as its own value says.
    keyed = [("UV transform m00 keyed 1 3", [("projType", 1), ("projAxis", 1)], [(LOCATOR, "m00", (1.0, 3.0))],
              [dict(mode=1, axis=1), dict(mode=1, axis=1, M=np.diag([3.0, 1.0, 1.0]))]),
             ("projection axis keyed 1 0", [("projType", 1)], [(LOCATOR, "projAxis", (1, 0))],
              [dict(mode=1, axis=1), dict(mode=1, axis=0)]),
             ("checker type keyed 0 1", [("projAxis", 1)], [(LAYER, "type", (0, 1))],
              [dict(mode=0, axis=1), dict(mode=0, axis=1)]),
             ("second camera focal keyed 0.035 0.07", three, [(LOCATOR + 1, "focalLen", (0.035, 0.07))],
              [dict(second, front=dict(lens, focal=0.035)), dict(second, front=dict(lens, focal=0.07))])]
    for name, locator, keys, models in keyed:
        scene = dict(projector="camera", camera=dict(pos=eye, aim=aim)) if "second camera" in name else {}
        images = render(kaleidora, folder, name.replace(" ", "-"),
                        text_of(g, "checker", RED_WHITE, locator, keys=keys, **scene), 2)
        for frame, image in enumerate(images):
            kinds = (frame, 1 - frame) if name.startswith("checker type") else (0, 0)
            judge_tones("%s frame %d" % (name, frame), image, geo, checker_tones(kinds[0]), models[frame],
                        models[1 - frame], checker_tones(kinds[1]))


if __name__ == "__main__":
    main()
