#!/usr/bin/env python3
"""Renders the first-image scene under a light that shadows through its deep shadow map and
judges every pixel of the plane against numpy's model of the map: its pixels' rays, their
visibility curves and the filter that reads them.

Usage: deepshadow.py <scripts folder> <Kaleidora> <work folder>

The scene is the first image's (scripts/make_first_scene.py) with a white Lambert material,
the output's gamma 1 and one light with shadow type 2 ("shadowmap").  A spot's map is one
perspective face of R x R pixels ("shadRes") along the light's own axes: pixel (x, y) looks
along third + a first + b second, a = (x + 0.5) / R 2 s - s (b likewise from y), s = sin of
half the cone.  A point light's is a cube of six such faces, s just under 1, each point read
on the face its direction's largest component names; a sun's a parallel window of half-width
w = "mapSize" across its axes, pixel (x, y) a ray along its aim from a = (x + 0.5) / R 2 w - w
(b likewise).  numpy traces every map pixel's ray through the scene (the cube, or a card in
its place, and the plane) and makes its visibility curve: the opacity 1 - prod T of the
surfaces nearer than a depth, T = 1 - opacity of each (the material's transparency
"tranAmt"), stopping at an opaque one; a pixel's depth is its nearest surface's (0 for a ray
that meets nothing).  A plane point at distance z0 from the light (along the aim, for the
sun) projects to u, v = ((first . l) / (third . l) + s) / (2 s) (l its direction from the
light; the sun's (first . p + w) / (2 w), p its offset from the light); outside 0 ... 1 the
map has no answer and the light is not shadowed.  It is looked up at z0 less the bias
sin(2 A / R) z0 (the sun's 2 w / R) over the cosine of incidence: the four pixels around
(u R, v R) bilinearly, those that met nothing left out; with softness ("shadSpot") N above
1, N x N jittered positions within N / 2 pixels of the centre pixel, each weighed by the
length of its offset (the jitter tables drawn from the Park-Miller generator seeded with
1963).  The point is shadowed only when the filtered depth lies in front of it, its light
then scaled by 1 - the filtered opacity.  The unshadowed light is firstimage.py's closed form
of the light (falloff, a spot's cone and edge), times 1 - tranAmt, the share of its diffuse
light a transparent surface keeps.

Cases: under the spot, the cube at two map resolutions (the second in two frame passes) and
at two softnesses, and a card (one square, the material 70 % and 40 % transparent, so 0.7 and
0.4 of the light pass) hanging over the plane at two transparencies (the second in two frame
passes); under the sun and under the point light, the cube at two resolutions each (the
second in two frame passes); and the point light placed by a translation keyed over two frames
of one render, each frame through the map of the light where it stands then.  Judged are the
pixels that see the plane first, within 1.5 levels plus half the spread of the model over the
pixel's corners; at least 30 judged pixels must also lie over 4 levels from the model of a
ray-traced shadow (the exact, unfiltered one), so the map's own resolution, softness and
transparency show.

Prints one line per image: its case, "ok" or "FAIL", the judged pixels, the worst excess over
the tolerance in 8-bit levels (0 or less: all within), the pixels the map's shadow puts apart
from the traced one and the judged pixels numpy's map shadows; for the keyed light also the
judged pixels whose shadow the two frames' maps set apart (at least 300).
"""
import math
import os
import sys

import numpy as np

# The lights: the spot straight above and to the left of the cube, aimed down, its "cone"
# 1.6; the sun aimed down and across, its map a window "mapSize" on each side of its place;
# the point light low beside the cube, the cube's shadow across two faces of its map.
LIGHTS = {"spotLight": ((-1.0, 2.4, -3.6), (0.0, -1.0, 0.0), [(6, "cone", 1.6)], 30.0),
          "sunLight": ((-1.0, 2.4, -3.6), (0.5, -1.0, 0.3), [(6, "mapSize", 2.5)], 2.5),
          "pointLight": ((-1.2, 1.0, -3.0), None, [], 12.0)}
# (name, light, shadRes, shadSpot, tranAmt, card, frame passes)
CASES = [("cube, resolution 40", "spotLight", 40, 1.0, 0.0, False, 1),
         ("cube, resolution 96, 2 passes", "spotLight", 96, 1.0, 0.0, False, 2),
         ("cube, resolution 40, softness 2.5", "spotLight", 40, 2.5, 0.0, False, 1),
         ("cube, resolution 40, softness 4", "spotLight", 40, 4.0, 0.0, False, 1),
         ("card 0.7 transparent", "spotLight", 64, 1.0, 0.7, True, 1),
         ("card 0.4 transparent, 2 passes", "spotLight", 64, 1.0, 0.4, True, 2),
         ("sun, resolution 48", "sunLight", 48, 1.0, 0.0, False, 1),
         ("sun, resolution 120, 2 passes", "sunLight", 120, 1.0, 0.0, False, 2),
         ("point light, resolution 32", "pointLight", 32, 1.0, 0.0, False, 1),
         ("point light, resolution 80, 2 passes", "pointLight", 80, 1.0, 0.0, False, 2)]
# The point light's keyed places at frames 0 and 1, and its map's resolution.
LIGHT_KEYS, KEYED_RESOLUTION = ((-1.2, 1.0, -3.0), (1.4, 1.2, -3.3)), 48
# The card: a square across x and z, 0.9 m over the plane.
CARD = [(x, -0.8 + 0.9, z) for z in (-4.5, -3.5) for x in (-0.4, 0.4)]


def jitter_tables():
    """The tables A, B and P: Park and Miller's minimal standard generator seeded with 1963,
    1024 values for A, 1024 for B, then P = the truncation of 1024 x value."""
    state = [1963]

    def draw():
        s = state[0]
        s = 16807 * (s % 127773) - 2836 * (s // 127773)
        if s <= 0:
            s += 2147483647
        state[0] = s
        return float(np.float32(np.float32(s) * np.float32(2.0 ** -31)))
    A = np.array([draw() for _ in range(1024)], np.float32)
    B = np.array([draw() for _ in range(1024)], np.float32)
    P = np.array([int(draw() * 1024) for _ in range(1024)], np.int64)
    return A, B, P


def jitter2(tables, a, b, c):
    A, B, P = tables
    a, b = a.astype(np.int64) & 0xFFFFFFFF, b.astype(np.int64) & 0xFFFFFFFF
    first = A[(a + P[(a + c) & 1023] + 59 * b) & 1023]
    second = B[(b + P[(c + b) & 1023] + 59 * a) & 1023]
    return first, second


def fnint(x):
    """The nearest integer, halves away from zero."""
    return (np.sign(x) * np.floor(np.abs(x) + 0.5)).astype(np.int64)


def surfaces(g, o, d, tran):
    """The distances (inf: none) and transmittances of the surfaces the rays o + t d cross:
    the cube or card (a box, flat for the card) and the plane, nearest first, none past the
    first opaque one."""
    import firstimage as F
    corners = np.array(g.CUBE_POINTS)
    tc, _ = F.box_hits(o, d, corners.min(axis=0), corners.max(axis=0))
    ts = np.sort(np.stack([tc, F.plane_hits(g, o, d)], -1), axis=-1)
    T = np.where(np.isfinite(ts), tran, 1.0)
    if tran == 0.0:  # nothing behind an opaque surface
        ts[..., 1] = np.where(np.isfinite(ts[..., 0]), np.inf, ts[..., 1])
        T[..., 1] = np.where(np.isfinite(ts[..., 0]), 1.0, T[..., 1])
    return ts + 1e-4, T  # the walk counts from its near distance


# A point light's six faces (a cube about it), by the axis their third axis runs along: +z,
# -z, +y, -y, +x, -x.  Each face's pixels lie on a grid symmetric under a turn or a mirror of
# its first two axes, so only its third axis tells where they look.
CUBE_FACES_AXES = [((1, 0, 0), (0, 1, 0), (0, 0, 1)), ((1, 0, 0), (0, 1, 0), (0, 0, -1)),
                   ((1, 0, 0), (0, 0, 1), (0, 1, 0)), ((1, 0, 0), (0, 0, 1), (0, -1, 0)),
                   ((0, 1, 0), (0, 0, 1), (1, 0, 0)), ((0, 1, 0), (0, 0, 1), (-1, 0, 0))]
# A cube face's angle, just under a right angle, in single precision.
CUBE_ANGLE = 1.5706963539123535


class Map:
    """numpy's deep shadow map of the light: its faces (a spot's perspective one, a sun's
    parallel window, a point light's cube of six) and every pixel's surfaces."""

    def __init__(self, g, s, R, softness, tran):
        self.kind = {"spotLight": 0, "sunLight": 1, "pointLight": 2}[s["lightKind"]]
        self.R, self.softness, self.position = R, softness, np.array(g.LIGHT, float)
        if self.kind == 2:
            axes, self.angle = [tuple(np.array(a, float) for a in f) for f in CUBE_FACES_AXES], CUBE_ANGLE
        else:
            rot = s["lightRotation"]
            axes = [(rot[0] / np.linalg.norm(rot[0]), rot[1] / np.linalg.norm(rot[1]),
                     -rot[2] / np.linalg.norm(rot[2]))]
            self.angle = float(np.float32(0.5 * s["light"]["cone"] if self.kind == 0 else s["light"]["mapSize"]))
        self.spread = self.angle if self.kind == 1 else math.cos(math.pi / 2 - self.angle)
        self.faces = []
        f = (np.arange(R) + 0.5) / R * 2 * self.spread - self.spread
        a, b = np.meshgrid(f, f)  # [y, x]
        for first, second, third in axes:
            if self.kind == 1:  # parallel rays from the window across the first two axes
                o = self.position + a[..., None] * first + b[..., None] * second
                d = np.broadcast_to(third, o.shape)
            else:
                d = (third + a[..., None] * first + b[..., None] * second).astype(np.float32)
                d = (d / np.linalg.norm(d, axis=-1, keepdims=True)).astype(np.float64)
                o = np.broadcast_to(self.position, d.shape)
            ts, T = surfaces(g, o, d, tran)
            self.faces.append({"axes": (first, second, third), "ts": ts, "T": T,
                               "depth": np.where(np.isfinite(ts[..., 0]), ts[..., 0], 0.0)})
        # Every face's pixels in one array (face, y, x), read by face at once.
        self.depth, self.ts, self.T = (np.stack([F[k] for F in self.faces]) for k in ("depth", "ts", "T"))

    def four(self, face, fx, fy, z):
        """The four-pixel filter at pixel positions (fx, fy) of the faces and depths z: opacity,
        depth."""
        R = self.R
        inside = (fx >= 0) & (fx < R) & (fy >= 0) & (fy < R)
        ix, iy = fnint(fx), fnint(fy)
        opacity, weight = np.zeros(fx.shape), np.zeros(fx.shape)
        dsum, dweight = np.zeros(fx.shape), np.zeros(fx.shape)
        for px, py in ((ix, iy), (ix - 1, iy), (ix - 1, iy - 1), (ix, iy - 1)):
            ok = inside & (px >= 0) & (px < R) & (py >= 0) & (py < R)
            cx, cy = np.clip(px, 0, R - 1), np.clip(py, 0, R - 1)
            depth, ts, T = self.depth[face, cy, cx], self.ts[face, cy, cx], self.T[face, cy, cx]
            ok &= depth != 0.0
            w = np.float32((1 - np.abs(fx - 0.5 - px)) * (1 - np.abs(fy - 0.5 - py))).astype(np.float64)
            passed = np.where(ts <= z[..., None], T, 1.0).prod(axis=-1)
            opacity += np.where(ok, w * (1 - passed), 0.0)
            weight += np.where(ok, w, 0.0)
            dsum += np.where(ok, w * depth, 0.0)
            dweight += np.where(ok, w, 0.0)
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(weight != 0, opacity / weight, 0.0), np.where(dweight != 0, dsum / dweight, 0.0)

    def passed(self, P, normal, tables, slack=1.0):
        """The share of the light that reaches the points P through the map (slack scales the
        depths that the curves are read at)."""
        L = P - self.position
        if self.kind == 1:  # from the window, along the light's aim
            l = self.faces[0]["axes"][2] * np.ones(L.shape)
            z0 = L @ self.faces[0]["axes"][2]
        else:
            z0 = np.linalg.norm(L, axis=-1).astype(np.float32).astype(np.float64)
            l = (L / np.linalg.norm(L, axis=-1, keepdims=True)).astype(np.float32).astype(np.float64)
            L = l
        face = np.zeros(L.shape[:-1], np.int64)
        if self.kind == 2:  # by the largest component: +x 4, -x 5, +y 2, -y 3, +z 0, -z 1
            k = np.abs(L).argmax(axis=-1)
            face = np.where(np.take_along_axis(L, k[..., None], -1)[..., 0] > 0, 4 - 2 * k, 5 - 2 * k)
        u, v, d = np.zeros(face.shape), np.zeros(face.shape), np.ones(face.shape)
        for n, F in enumerate(self.faces):
            first, second, third = F["axes"]
            here = face == n
            with np.errstate(invalid="ignore", divide="ignore"):
                if self.kind == 1:
                    w = self.spread
                    u[here] = np.float32(((L @ first) + w) * 0.5 / w)[here]
                    v[here] = np.float32(((L @ second) + w) * 0.5 / w)[here]
                else:
                    d[here] = (L @ third)[here]
                    u[here] = np.float32(((L @ first) / d + self.spread) / self.spread * 0.5)[here]
                    v[here] = np.float32(((L @ second) / d + self.spread) / self.spread * 0.5)[here]
        if self.kind == 2:  # a cube face owns its directions to its edge
            u, v = np.clip(u, 0.0, 0.99999994), np.clip(v, 0.0, 0.99999994)
        inside = (d > 0) & (u >= 0) & (u < 1) & (v >= 0) & (v < 1)
        if self.kind == 1:
            bias = 2.0 * self.angle / self.R * np.ones(z0.shape)
        else:
            bias = math.sin(2.0 * self.angle / self.R) * z0
        c = -(l * normal).sum(axis=-1)
        bias = np.where(c > 0, bias / np.where(c > 0, c, 1.0), bias)
        z = (slack * (z0 - bias)).astype(np.float32).astype(np.float64)
        R = self.R
        if self.softness <= 1.0:
            opacity, D = self.four(face, np.float32(u * R).astype(np.float64), np.float32(v * R).astype(np.float64), z)
        else:
            N = min(self.softness, 4.0)
            ix0, iy0 = fnint(np.float32(u * R)), fnint(np.float32(v * R))
            osum, wsum, dsum, dweight = (np.zeros(u.shape) for _ in range(4))
            for k in range(int(N * N)):
                jx, jy = jitter2(tables, ix0, iy0, k)
                ox, oy = np.float32((jx - 0.5) * 2), np.float32((jy - 0.5) * 2)
                r = np.sqrt(ox * ox + oy * oy).astype(np.float64)
                fx = np.float32(ix0 + 0.5 + ox * np.float32(N) * 0.5).astype(np.float64)
                fy = np.float32(iy0 + 0.5 + oy * np.float32(N) * 0.5).astype(np.float64)
                o, dd = self.four(face, fx, fy, z)
                osum += r * o
                wsum += r
                dsum += np.where(dd > 0, r * dd, 0.0)
                dweight += np.where(dd > 0, r, 0.0)
            with np.errstate(invalid="ignore", divide="ignore"):
                opacity = np.where(wsum != 0, osum / wsum, 0.0)
                D = np.where(dweight != 0, dsum / dweight, 0.0)
        shadowed = inside & (D > 0) & (D < z0 - bias)
        return np.where(shadowed, 1 - opacity, 1.0)


def scene_text(g, light, R, softness, tran, card, passes):
    g.CUBE_POINTS, g.CUBE_FACES = (CARD, [(0, 2, 3, 1)]) if card else (CUBE, CUBE_FACES)
    place, aim, own, radiance = LIGHTS[light]
    for k, v in {"WIDTH": 160, "HEIGHT": 120, "INDIRECT": 0, "ENVIRONMENT": None, "GAMMA": 1.0,
                 "LIGHT_KIND": light, "LIGHT_AIM": aim, "LIGHT": place, "RADIANCE": radiance / (1.0 - tran),
                 "DIFFUSE_COLOR": (1.0, 1.0, 1.0), "DIFFUSE_AMOUNT": 0.8}.items():
        setattr(g, k, v)
    text = g.scene()
    values = [(6, "shadType", 2), (6, "shadRes", R), (6, "shadSpot", softness)] + own + \
        [(8, "tranAmt", tran), (1, "frmPasses", passes)]
    lines = "".join('    <fval item="%x" chan="%s" val="%r"/>\n' % v for v in values)
    return text.replace('    <chan item="5" chan="wposMatrix"', lines + '    <chan item="5" chan="wposMatrix"', 1)


def lit(g, F, s, eye, d):
    """The unshadowed light of the first hits of the camera rays d (from eye), their points,
    outward normals and hit classes."""
    t, kind, normal = F.trace(g, eye, d)
    P = eye + np.where(np.isinf(t), 0.0, t)[..., None] * d
    plain = {k: dict(v) for k, v in s.items() if isinstance(v, dict)}
    plain.update({k: v for k, v in s.items() if not isinstance(v, dict)})
    plain["light"]["shadType"] = 0
    plain["advancedMaterial"]["tranAmt"] = 0.0
    value, _ = F.direct(g, plain, P, normal, -d, kind)
    return value, P, normal, kind


def expected(g, F, s, hits, tran, shadow, judged=True):
    """At the hits lit() gives: the 8-bit image of the plane under the light through
    shadow(P, normal), the share of the light reaching each point; the pixels whose camera ray
    meets the plane first; and that share at each pixel.  The shadow is taken only in the
    judged pixels (elsewhere the share is 1)."""
    value, P, normal, kind = hits
    share, hit = np.ones(kind.shape), (kind != 0) & judged
    share[hit] = shadow(P[hit], normal[hit])
    value = value * (1 - tran) * share[..., None]
    return F.encode(F.levels(value, s), 1.0), kind == 2, share


def traced(g, s, tran):
    """The exact shadow: the light the straight segment to the light (a sun's from 1 km along
    its aim) lets through."""
    def shadow(P, normal):
        if s["lightKind"] == "sunLight":
            L = 1e3 * s["lightRotation"][2] / np.linalg.norm(s["lightRotation"][2]) * np.ones(P.shape)
        else:
            L = np.array(g.LIGHT, float) - P
        ts, T = surfaces(g, P + 1e-6 * normal, L, tran)
        return np.where(ts <= 1.0, T, 1.0).prod(axis=-1)
    return shadow


CUBE, CUBE_FACES = None, None


def main():
    global CUBE, CUBE_FACES
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import fogscene
    CUBE, CUBE_FACES = list(g.CUBE_POINTS), list(g.CUBE_FACES)
    tables = jitter_tables()
    for n, (name, light, R, softness, tran, card, passes) in enumerate(CASES):
        text = scene_text(g, light, R, softness, tran, card, passes)
        folder = os.path.join(work, "dsm%d" % n)
        done = fogscene.rendered(g, F, kaleidora, folder, name, text)
        if done:
            print(name.replace(" ", "_"), *judge(g, F, done[1], done[0], R, softness, tran, tables, folder)[:-2])
    # The point light placed by a translation keyed over two frames of one render: each frame
    # through the map of the light where that frame puts it.
    import xformscene as X
    text = scene_text(g, "pointLight", KEYED_RESOLUTION, 1.0, 0.0, False, 1)
    text = X.with_translation(X.unplaced(text, 6), "translation010", 10, 6, keys=LIGHT_KEYS)
    folder = os.path.join(work, "dsm-keys")
    os.makedirs(folder, exist_ok=True)
    _, images = X.render(kaleidora, folder, "dsm", text, len(LIGHT_KEYS))
    s = F.settings(os.path.join(folder, "dsm.ovx"))
    other = []
    for frame, place in enumerate(LIGHT_KEYS):
        g.LIGHT = place
        other.append(judge(g, F, s, images[frame], KEYED_RESOLUTION, 1.0, 0.0, tables, folder, frame))
    # Each frame's shadow apart from the other's in the judged pixels of both (a map left
    # from the first frame would shadow the second as the first).
    moved = int((other[0][-1] & other[1][-1] & (np.abs(other[0][-2] - other[1][-2]) > 0.05)).sum())
    for frame in range(2):
        row = other[frame][:-2]
        print("point_light_keyed_frame%d" % frame, "ok" if row[0] == "ok" and moved >= 300 else "FAIL", *row[1:],
              moved)


def judge(g, F, s, ours, R, softness, tran, tables, folder, frame=0):
    """The verdict on the render ours of the scene settings s ("ok" or "FAIL", the judged
    pixels, the worst excess, the pixels apart from a traced shadow and those numpy's map
    shadows), the share of the light numpy's map lets through and the judged pixels."""
    h, w = ours.shape[:2]
    model = Map(g, s, R, softness, tran)
    shadow = lambda P, normal: model.passed(P, normal, tables)
    eye, d = F.pixel_rays(g, s, w, h)
    centre = lit(g, F, s, eye, d)
    at = lambda offset: lit(g, F, s, eye, F.pixel_rays(g, s, w, h, offset=offset)[1])
    corners = [at((x, y)) for x in (-0.5, 0.5) for y in (-0.5, 0.5)]
    judged = (centre[3] == 2) & np.all([c[3] == 2 for c in corners], axis=0)
    want, _, passed = expected(g, F, s, centre, tran, shadow, judged)
    around = [expected(g, F, s, c, tran, shadow, judged)[0] for c in corners]
    spread = np.stack(around).max(axis=0) - np.stack(around).min(axis=0)
    # Where the centre map pixel or a depth the filter reads lies at a boundary to the last
    # digit (a point between two pixels' halves, a plane pixel read at the plane's own depth),
    # the render may take either side: within the whole spread over points a fiftieth of a
    # pixel away and depths a part in 10^5 nearer and farther as well.
    near = [expected(g, F, s, at(o), tran, shadow, judged)[0]
            for o in ((-0.02, 0.0), (0.02, 0.0), (0.0, -0.02), (0.0, 0.02))]
    near += [expected(g, F, s, centre, tran, lambda P, normal, k=k: model.passed(P, normal, tables, k), judged)[0]
             for k in (1 - 1e-5, 1 + 1e-5)]
    near = np.stack(near + [want])
    excess = (np.abs(ours - want) - (1.5 + 0.5 * spread + near.max(axis=0) - near.min(axis=0))).max(axis=-1)
    worst = float(excess[judged].max()) if judged.any() else float("inf")
    exact = expected(g, F, s, centre, tran, traced(g, s, tran), judged)[0]
    apart = int((judged & (np.abs(want - exact).max(axis=-1) > 4.0)).sum())
    dark = int((judged & (passed < 0.95)).sum())
    ok = judged.sum() >= 5000 and worst <= 0.0 and apart >= 30 and dark >= 300
    if os.environ.get("DEEPSHADOW_DUMP"):
        from PIL import Image
        Image.fromarray(np.concatenate([ours, want, np.clip(128 + 8 * (ours - want), 0, 255)], 1)
                        .astype(np.uint8)).save(os.path.join(folder, "compare%d.png" % frame))
    return "ok" if ok else "FAIL", int(judged.sum()), round(worst, 2), apart, dark, passed, judged


if __name__ == "__main__":
    main()
