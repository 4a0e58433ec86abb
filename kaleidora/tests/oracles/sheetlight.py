#!/usr/bin/env python3
"""Renders a flat sheet and a cube under a sun through Kaleidora and judges every pixel
against numpy's closed form of the light it sends to the camera: the translucent light that
comes through the sheet from a sun behind it, the Ashikhmin and Blinn highlights of a sun in
front, isotropic and anisotropic, and the light scattered under the cube's top face.

Usage: sheetlight.py <scripts folder> <Kaleidora> <work folder>

The scene: a 4 m square sheet at y = 0 facing +Y, with the UV map "Texture" (u along +X,
v along +Z, so dP/du = 4 X and dP/dv = 4 Z), or in its place the first scene's 1 m cube with
its top face at y = 0; the camera 2 m above the origin looking straight down (the first
scene's lens and film, 60 x 40 pixels or 15 x 10 for the cube, one sample a pixel, the
output's gamma 1), a sun of radiance R (parallel light, no falloff, no spread) and nothing
else: no indirect light, no environment; the render's ambient light off unless a case turns
it on.

Translucency (subsurface distance 0, the Blinn class): the sheet is lit from its back side
as a Lambert surface of the subsurface colour, by the light material's "subsurface" weight in
place of its "diffuse" weight, and the render's ambient light reaches the back side too (the
ambient colour times its radiance, times the subsurface colour), all times the subsurface
amount: from a sun shining up through the sheet at angle t from its normal, every pixel is

    subsAmt x subsCol x (R x subsurface weight x cos t / pi + ambient)
      + diffAmt x diffCol x ambient,

the front lit by nothing but the ambient light.  A sun in front lights the front alone
(diffAmt x diffCol x R x diffuse weight x cos t / pi) and nothing comes through.  Under a
gradient sky alone with indirect light on, each side gathers the half of the sky it faces
(skylit()), the back side only when the render lets indirect light reach subsurface light.

Highlights (the diffuse amount 0, no Fresnel, no mirror), a sun in front: with V the unit
direction from the hit to the camera, L towards the sun, N = +Y, H = unit(L + V), the
exponent e = 2^(10 (1 - sqrt(rough)) + 4) split by the anisotropy a into nu = e 2^(5a) and
nv = e / 2^(5a), and the tangents of the UV map (X for nu, Z for nv):
- Ashikhmin (class 1): s = (nu + 1) (N.H)^nu isotropic, or sqrt((nu + 1)(nv + 1))
  (N.H)^x with x = (nu (H.X)^2 + nv (H.Z)^2) / (1 - (N.H)^2) anisotropic, then
  s x N.L / (8 pi max(N.L, N.V) H.L);
- Blinn (class 0): s = (N.H)^nu isotropic, (N.H)^x anisotropic;
and every pixel is specAmt x specCol x R x specular weight x s, the specular amount chosen
so that the peak stays short of white.  A rough diffuse sheet (diffRough above 0, no
highlight) takes Oren and Nayar's factor in place of Lambert's (rough_diffuse()).

Scattering (a positive subsurface distance, no diffuse or specular light of the cube's
own): the subsurface sampler's mean over its rays, each leaving the convex cube through one
face and bringing the sun's light on that face as the exit's irradiance (scattered()), times
the subsurface amount; judged on the pixels of the top face whose neighbours lie on it too,
where the render's rays (4096 a sample) spread it about that mean: the mean difference over
the pixels within half a level in each channel and the root mean square within 2 levels;
every pixel off the cube black.

Cases set materials, lights and render settings away from their defaults at two values each;
some render in two frame passes and one keys its setting over two frames (each frame against
its own value).  Every pixel of the sheet is judged: within 1.5 levels of the closed form.  A
case must also differ, by more than 4 levels in at least a quarter of the judged pixels, from
the closed form of its contrast (the same scene with the setting it tests at another value).

Prints one line per image: "<case> <frame> ok|FAIL <worst difference in levels> <share of
pixels the contrast moves>" ("<case> <frame> ok|FAIL <largest mean difference> <root mean
square difference> <share>" for the cube).
"""
import math
import os
import subprocess
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import firstimage  # noqa: E402 (its camera rays)

WIDTH, HEIGHT, HALF, HEIGHT_ABOVE = 60, 40, 2.0, 2.0
# The cube's frame: few pixels (each traces thousands of subsurface rays).  The top face fills
# every row and 11 of the 15 columns, the 90 judged pixels out to 0.12 m from its sides; no
# pixel's centre lies where the closed form jumps (0.3 m from a side: the exit limit).
CUBE_WIDTH, CUBE_HEIGHT = 15, 10
RADIANCE = 2.0
# Item numbers of the scene.
RENDER, OUTPUT, CAMERA, SHADER, MATERIAL, SHEET, SUN, SUNMAT, FOLDER, ENV, SKY = range(1, 12)

# The translucent sheet's material: the Blinn class, no highlight, translucency only.
TRANSLUCENT = {"brdfType": 0, "diffAmt": 0.5, "diffCol": (0.3, 0.6, 0.9), "specAmt": 0.0, "specFres": 0.0,
               "reflAmt": 0.0, "subsDist": 0.0, "subsAmt": 0.6, "subsCol": (0.9, 0.5, 0.2)}
# The glossy sheet's material: a highlight alone (its specular amount set by case, so that the
# highlight's peak stays short of white).
GLOSSY = {"brdfType": 1, "diffAmt": 0.0, "specCol": (1.0, 0.8, 0.6), "specFres": 0.0,
          "reflAmt": 0.0, "reflFres": 0.0, "rough": 0.4, "aniso": 0.0}
LIGHT = {"diffuse": 1.0, "specular": 1.0, "subsurface": 1.0}

# The sun's directions of travel: up through the sheet at 30 and 50 degrees from its normal,
# down onto it at 40 degrees, and down nearly along the view for the highlights (their mirror
# direction inside the frame).
BEHIND_30 = (math.sin(math.radians(30)), math.cos(math.radians(30)), 0.0)
BEHIND_50 = (0.0, math.cos(math.radians(50)), -math.sin(math.radians(50)))
FRONT_40 = (math.sin(math.radians(40)), -math.cos(math.radians(40)), 0.0)
FRONT_HIGH = (-0.12, -1.0, 0.07)

# (name, sun direction, material changes, light changes, render changes, passes, keyed, contrast)
# keyed = (item, channel, (frame 0, frame 1)); contrast = (material, light, render) changes whose
# closed form the render must be told apart from.
TRANSLUCENCY = [
    ("translucent 0.6 orange, sun behind at 30 degrees, two frame passes", BEHIND_30, {}, {}, {}, 2, None,
     ({"subsAmt": 0.3}, {}, {})),
    ("translucent 0.3 sky blue, light's subsurface 0.5 and diffuse 0.3, sun behind at 50 degrees", BEHIND_50,
     {"subsAmt": 0.3, "subsCol": (0.2, 0.6, 0.9)}, {"subsurface": 0.5, "diffuse": 0.3}, {}, 1, None,
     ({}, {"subsurface": 1.0}, {})),
    ("translucent orange under ambient light 0.2, sun behind at 30 degrees", BEHIND_30, {}, {},
     {"ambRad": 0.2, "ambColor": (1.0, 0.9, 0.8)}, 1, None, ({}, {}, {"ambRad": 0.0})),
    ("translucent, amount keyed 0.2 then 0.8 over two frames", BEHIND_30, {}, {}, {}, 1,
     (MATERIAL, "subsAmt", (0.2, 0.8)), None),
    ("translucent 0.6 orange, sun in front at 40 degrees: front light only", FRONT_40, {}, {}, {}, 1, None,
     ({"diffAmt": 0.0}, {}, {})),
]
# Under a gradient sky (zenith, nadir colours, in the sun's place), indirect light on.
SKY_COLOURS = ((0.9, 0.8, 0.6), (0.1, 0.3, 0.5))
SKYLIT = [
    ("translucent under the sky, indirect light reaching it", SKY_COLOURS, {}, {}, {"globEnable": 1, "globSubs": 3},
     1, None, ({}, {}, {"globSubs": 2})),
    ("translucent under the sky, indirect light kept from it", SKY_COLOURS, {}, {}, {"globEnable": 1, "globSubs": 2},
     1, None, ({}, {}, {"globSubs": 3})),
]
HIGHLIGHTS = [
    ("Ashikhmin rough 0.3", FRONT_HIGH, {"rough": 0.3}, {}, {}, 1, None, ({"rough": 0.6}, {}, {})),
    ("Ashikhmin rough 0.6, two frame passes", FRONT_HIGH, {"rough": 0.6}, {}, {}, 2, None, ({"rough": 0.3}, {}, {})),
    ("Ashikhmin rough 0.3 anisotropy 0.3 along the UV map's u", FRONT_HIGH, {"rough": 0.3, "aniso": 0.3}, {}, {}, 1,
     None, ({"aniso": -0.3}, {}, {})),
    ("Ashikhmin rough 0.3 anisotropy -0.3, two frame passes", FRONT_HIGH, {"rough": 0.3, "aniso": -0.3}, {}, {}, 2,
     None, ({"aniso": 0.3}, {}, {})),
    ("Blinn rough 0.3 anisotropy 0.4", FRONT_HIGH, {"brdfType": 0, "rough": 0.3, "aniso": 0.4}, {}, {}, 1, None,
     ({"aniso": -0.4}, {}, {})),
    ("Blinn rough 0.3 anisotropy -0.4", FRONT_HIGH, {"brdfType": 0, "rough": 0.3, "aniso": -0.4}, {}, {}, 1, None,
     ({"aniso": 0.0}, {}, {})),
]

# The rough diffuse sheet's material: a diffuse lobe alone (no Fresnel blend in the Ashikhmin
# class: neither Fresnel amount).
ROUGH = {"brdfType": 0, "diffAmt": 0.8, "diffCol": (0.9, 0.7, 0.4), "specAmt": 0.0, "specFres": 0.0,
         "reflAmt": 0.0, "reflFres": 0.0, "diffRough": 0.5}
ROUGHS = [
    ("Blinn class diffuse roughness 0.5, two frame passes", FRONT_40, {}, {}, {}, 2, None, ({"diffRough": 0.0}, {}, {})),
    ("Ashikhmin class diffuse roughness 0.9", FRONT_40, {"brdfType": 1, "diffRough": 0.9}, {}, {}, 1, None,
     ({"diffRough": 0.5}, {}, {})),
]

# The scattering cube's material: no diffuse or specular light of its own, the light that
# comes up from under its top face alone (the entry ray meets the bottom 1 m down; no exit
# limit; directions uniform).
SCATTERING = {"brdfType": 0, "diffAmt": 0.0, "specAmt": 0.0, "specFres": 0.0, "reflAmt": 0.0, "subsAmt": 1.0,
              "subsCol": (1.0, 1.0, 1.0), "subsDist": 0.2, "subsDepth": 0.0, "subsPhase": 0.5}
# The render's subsurface ray count, which rules over the material's.
RAYS = 4096
DOWN = (0.0, -1.0, 0.0)
SIDE = (-0.6, -0.8, 0.0)  # lights the top (cosine 0.8) and the +X side (0.6)
SCATTER = [
    ("scattered 0.2 deep, two frame passes", DOWN, {}, {}, {}, 2, None, ({"subsDist": 0.05}, {}, {})),
    ("scattered 0.05 deep, light's subsurface 0.5", DOWN, {"subsDist": 0.05}, {"subsurface": 0.5}, {}, 1, None,
     ({}, {"subsurface": 1.0}, {})),
    ("scattered 0.2 deep through an orange absorber", DOWN, {"subsCol": (0.9, 0.5, 0.2)}, {}, {}, 1, None,
     ({"subsCol": (1.0, 1.0, 1.0)}, {}, {})),
    ("scattered 0.2 deep, sun on the top and a side", SIDE, {}, {}, {}, 1, None, ({"subsDepth": 0.3}, {}, {})),
    ("scattered 0.2 deep, sun on the top and a side, exits 0.3 deep at most", SIDE, {"subsDepth": 0.3}, {}, {}, 1,
     None, ({"subsDepth": 0.0}, {}, {})),
    ("scattered 0.2 deep, phase 0.75 (leaning out)", SIDE, {"subsPhase": 0.75}, {}, {}, 1, None,
     ({"subsPhase": 0.5}, {}, {})),
]


def fval(item, chan, v):
    if isinstance(v, str):
        return '    <chan item="%x" chan="%s" type="string">%s</chan>\n' % (item, chan, v)
    return '    <fval item="%x" chan="%s" val="%r"/>\n' % (item, chan, float(v))


def values(item, table):
    out = []
    for chan, v in table.items():
        if isinstance(v, tuple):
            out += [fval(item, "%s.%s" % (chan, c), x) for c, x in zip("RGB", v)]
        else:
            out.append(fval(item, chan, v))
    return out


def scene_text(g, sun, material, light, render, passes, keyed, cube=False, sky=None):
    kinds = [("polyRender", "Render"), ("renderOutput", "Output"), ("camera", "Camera"), ("defaultShader", "Shader"),
             ("advancedMaterial", "Sheet material"), ("mesh", "Sheet"), ("sunLight", "Sun"),
             ("lightMaterial", "Sun material")]
    if sky:  # the environments folder (its role tag makes it so), the environment and its material
        kinds += [("shaderFolder", "Environments"), ("environment", "Environment"), ("envMaterial", "Sky")]
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n<orvan-cinema>\n']
    for n, (k, name) in enumerate(kinds):
        tag = '><tag>43554520 envShaders</tag></item>' if k == "shaderFolder" else '/>'
        out.append('  <item id="%s%03d" type="%s" name="%s"%s\n' % (k, n + 1, k, name, tag))
    links = [(OUTPUT, RENDER), (SHADER, RENDER), (MATERIAL, RENDER), (SUNMAT, SUN)] + ([(SKY, ENV)] if sky else [])
    out.append('  <graph name="parent">\n%s  </graph>\n' % "".join("    <link>%x %x</link>\n" % p for p in links))
    if sky:
        out.append('  <graph name="localShader">\n    <link>%x %x</link>\n  </graph>\n' % (FOLDER, ENV))
    out.append('  <graph name="shadeLoc">\n    <link>%x %x</link>\n  </graph>\n' % (RENDER, CAMERA))
    out.append('  <action id="1" name="edit" type="9">\n    <parent>2</parent>\n'
               '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n'
               '    <chan item="%x" chan="mesh" type="mesh" val="1"/>\n  </action>\n' % SHEET)
    out.append('  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
               '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
    if keyed:
        item, chan, pair = keyed
        out.append('    <fenv item="%x" chan="%s">%s</fenv>\n' % (
            item, chan, "".join("<key>%r 0 6 %r 0 0</key>" % (t, v) for t, v in zip((0.0, 0.001), pair))))
    out.append('  </action>\n  <action id="3" name="setup" type="0">\n'
               '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
    setup = dict({"resX": CUBE_WIDTH if cube else WIDTH, "resY": CUBE_HEIGHT if cube else HEIGHT, "aa": 0, "aaFilter": 0, "globEnable": 0, "frmPasses": passes},
                 **render)
    out += values(RENDER, setup) + [fval(OUTPUT, "gamma", 1.0), fval(SUN, "radiance", 0.0 if sky else RADIANCE)]
    if sky:  # a two-colour gradient from the nadir's colour straight down to the zenith's straight up
        out += values(SKY, {"type": 1, "zenColor": sky[0], "nadColor": sky[1]})
    out += values(MATERIAL, dict(material, uvMap="Texture")) + values(SUNMAT, light)
    if keyed:
        out.append('    <chan item="%x" chan="frmRange" type="+intrange">0-1</chan>\n' % RENDER)
    placed = [(CAMERA, "wposMatrix", g.world_position(0.0, HEIGHT_ABOVE, 0.0)), (CAMERA, "wrotMatrix", g.world_pitch(90)),
              (SUN, "wposMatrix", g.world_position(0.0, 5.0, 0.0)), (SUN, "wrotMatrix", g.world_aim(sun))]
    for item, chan, m in placed:
        out.append('    <chan item="%x" chan="%s" type="matrix4">%s</chan>\n'
                   % (item, chan, " ".join("%r" % float(v) for v in m)))
    out.append('  </action>\n')
    h = HALF
    block = g.mesh_block(1, [(-h, 0.0, -h), (h, 0.0, -h), (h, 0.0, h), (-h, 0.0, h)], [(0, 3, 2, 1)])
    uv = '    <vmap type="texture" name="Texture">1 0 0.0 0.0 2 0 1.0 0.0 3 0 1.0 1.0 4 0 0.0 1.0</vmap>\n'
    close = block.rindex("  </mesh>")
    block = block[:close] + uv + block[close:]
    if cube:  # the first scene's cube, its top face at y = 0 in place of the sheet
        block = g.mesh_block(1, [(x, y - g.FLOOR - 1.0, z + g.DISTANCE) for x, y, z in g.CUBE_POINTS], g.CUBE_FACES)
    out.append(block)
    out.append('</orvan-cinema>\n')
    return "".join(out)


def pixel_geometry(g, width=WIDTH, height=HEIGHT):
    """Every pixel's view direction V (towards the camera) and its hit P on the plane y = 0."""
    view = type("G", (), {"PITCH": 90.0, "CAMERA": (0.0, HEIGHT_ABOVE, 0.0), "FOCAL": g.FOCAL, "FILM": g.FILM})
    o, d = firstimage.film_rays(view, {"camera": {}, "polyRender": {}}, width, height)
    t = -o[..., 1] / d[..., 1]
    P = o + t[..., None] * d
    assert (np.abs(P[..., 0]) < HALF).all() and (np.abs(P[..., 2]) < HALF).all(), "the sheet fills the frame"
    return -d, P


def colour(table, name):
    v = table.get(name, (1.0, 1.0, 1.0))
    return np.array(v if isinstance(v, tuple) else (v,) * 3, float)


def translucent(V, sun, m, light, render):
    """The closed form of the translucent sheet (linear, height x width x 3)."""
    travel = np.array(sun) / np.linalg.norm(sun)
    cosine = -travel[1]  # the front's cosine to the sun: above 0 for a sun in front
    amb = colour(render, "ambColor") * render.get("ambRad", 0.0)
    front = m["diffAmt"] * colour(m, "diffCol") * (RADIANCE * light["diffuse"] * max(cosine, 0.0) / math.pi + amb)
    back = m["subsAmt"] * colour(m, "subsCol") * (RADIANCE * light["subsurface"] * max(-cosine, 0.0) / math.pi + amb)
    return np.broadcast_to(front + back, V.shape)


def skylit(V, m, render, sky):
    """The closed form of the translucent sheet under the gradient sky alone, indirect light on:
    a radiance a + b y (y the direction's height) gives a Lambert surface facing up the
    irradiance over pi a + 2 b / 3 from the sky above, one facing down a - 2 b / 3 from the sky
    below; the back side gathers only when the render lets indirect light reach subsurface
    light (bit 1 of globSubs), else it takes the ambient light (none here)."""
    zenith, nadir = np.array(sky[0]), np.array(sky[1])
    a, b = (zenith + nadir) / 2, (zenith - nadir) / 2
    front = m["diffAmt"] * colour(m, "diffCol") * (a + 2 * b / 3)
    back = m["subsAmt"] * colour(m, "subsCol") * (a - 2 * b / 3) * (int(render.get("globSubs", 1)) & 1)
    return np.broadcast_to(front + back, V.shape)


def rough_diffuse(V, sun, m, light):
    """The closed form of the rough diffuse sheet (Oren-Nayar, linear, height x width x 3): with
    the cosines NL and NV, the angles ti = acos NL and tr = acos NV, and Vp, Lp the view and
    the light direction less their normal parts, normalised, sigma = diffRough:
    A = 1 - 0.5 sigma^2 / (sigma^2 + 0.33), B = 0.45 sigma^2 / (sigma^2 + 0.09) and the
    light diffAmt x diffCol x R x NL (A + B sin(max) tan(min) max(0, Vp.Lp)) / pi."""
    L = -np.array(sun) / np.linalg.norm(sun)
    nl, nv = L[1], np.clip(V[..., 1], 0.0, 1.0)
    ti, tr = math.acos(nl), np.arccos(nv)
    vp = V - nv[..., None] * np.array([0.0, 1.0, 0.0])
    vp /= np.linalg.norm(vp, axis=-1, keepdims=True)
    lp = L - nl * np.array([0.0, 1.0, 0.0])
    lp /= np.linalg.norm(lp)
    s2 = m["diffRough"] ** 2
    A, B = 1 - 0.5 * s2 / (s2 + 0.33), 0.45 * s2 / (s2 + 0.09)
    d = nl * (A + B * np.sin(np.maximum(ti, tr)) * np.tan(np.minimum(ti, tr)) * np.maximum(0.0, vp @ lp))
    return (m["diffAmt"] * RADIANCE * light["diffuse"] / math.pi) * d[..., None] * colour(m, "diffCol")


def highlight(V, sun, m, light):
    """The closed form of the glossy sheet's highlight (linear, height x width x 3)."""
    L = -np.array(sun) / np.linalg.norm(sun)
    H = L + V
    H /= np.linalg.norm(H, axis=-1, keepdims=True)
    nh, hl, nv, nl = H[..., 1], H @ L, V[..., 1], L[1]
    e = 2.0 ** (10 * (1 - math.sqrt(m["rough"])) + 4)
    a = m["aniso"]
    nu, nv_exp = e * 2.0 ** (5 * a), e / 2.0 ** (5 * a)
    if a == 0:
        x = nu
    else:
        x = (nu * H[..., 0] ** 2 + nv_exp * H[..., 2] ** 2) / (1 - nh * nh)
    if int(m["brdfType"]) == 0:
        s = nh ** x
    else:
        s = (math.sqrt((nu + 1) * (nv_exp + 1)) if a else nu + 1) * nh ** x
        s = s * nl / (8 * math.pi * np.maximum(nl, nv) * hl)
    return (m["specAmt"] * RADIANCE * light["specular"]) * s[..., None] * colour(m, "specCol")


def scattered(P, sun, m, light, render, directions=12000):
    """The mean the subsurface sampler estimates under the cube's top face (linear, height x
    width x 3; 0 off the face), over directions spread evenly on the sphere (a Fibonacci
    lattice), each leaned outward by the phase (d + N (2 phase - 1), normalised, N = +Y): from
    the start point z = min(s, half the 1 m the entry ray goes) below the hit P, s the
    subsurface distance (the hit's tiny offset left out), every direction leaves the convex
    cube through one face at X; with the exit limit l (subsDepth, 0 = none) it counts only
    when X lies at most l below the top's plane and P at most l behind the exit face's plane;
    the path from P is r = max(|X - P|, s), each channel of subsurface colour c passes
    c^(r / s) (none for c below 1e-6) and an exit whose luminance of that over the N rays is
    below 1e-6 is dropped; a counted exit brings the sun's light on its face, R x subsurface
    weight x max(0, n.L) / pi (the cube is convex: no face shades another)."""
    s, limit, lean = m["subsDist"], m["subsDepth"], 2 * m["subsPhase"] - 1
    z = min(s, 0.5)
    count = render.get("subsSmps", 64)
    L = -np.array(sun) / np.linalg.norm(sun)
    d = firstimage.sphere_points(directions)
    if lean:
        d = d + np.array([0.0, lean, 0.0])
        d /= np.linalg.norm(d, axis=-1, keepdims=True)
    c = colour(m, "subsCol")
    k = np.where(c >= 1e-6, np.log(np.maximum(c, 1e-6)) / s, 1.0)  # above 0: nothing passes
    on = (np.abs(P[..., 0]) < 0.5) & (np.abs(P[..., 2]) < 0.5)
    out = np.zeros(P.shape)
    # Per direction and axis: the face's plane it would leave through, that face's outward
    # normal component (the sign of d) and the sun's light on that face.
    bound = np.where(d > 0, np.array([0.5, 0.0, 0.5]), np.array([-0.5, -1.0, -0.5]))
    with np.errstate(divide="ignore"):
        inv = 1.0 / d
    lit = np.maximum(np.sign(d) * L, 0.0)
    at = P[on]
    values = np.zeros(at.shape)
    rows = np.arange(len(d))
    for first in range(0, len(at), 64):  # 64 hits at a time: hits x directions
        p = at[first:first + 64, None, :]
        S = p - np.array([0.0, z, 0.0])
        t = (bound - S) * inv
        face = t.argmin(axis=-1)
        w = np.take_along_axis(t, face[..., None], -1) * d
        w[..., 1] -= z  # from the hit, not the start point
        keep = np.ones(face.shape, bool)
        if limit:
            outward = np.take_along_axis(w, face[..., None], -1)[..., 0] * np.sign(d)[rows, face]
            keep = (-w[..., 1] <= limit) & (outward <= limit)
        E = keep * lit[rows, face]
        if (k == 0).all():  # nothing absorbed: every exit passes all of its light
            values[first:first + 64] = E.mean(axis=1)[:, None]
            continue
        r = np.maximum(np.linalg.norm(w, axis=-1), s)
        a = np.where(k <= 0, np.exp(r[..., None] * np.minimum(k, 0.0)), 0.0)
        E = E * ((a @ np.array([0.3, 0.59, 0.11])) / count >= 1e-6)
        values[first:first + 64] = (a * E[..., None]).mean(axis=1)
    out[on] = values
    return m["subsAmt"] * RADIANCE * light["subsurface"] / math.pi * out


def closed_form(V, kind, sun, m, light, render, P=None):
    if kind == "rough":
        return rough_diffuse(V, sun, m, light)
    if kind == "skylit":
        return skylit(V, m, render, sun)
    if kind == "scatter":
        return scattered(P, sun, m, light, render)
    return translucent(V, sun, m, light, render) if kind == "translucency" else highlight(V, sun, m, light)


def render(kaleidora, folder, text, frames):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "sheet.ovx"), "w") as f:
        f.write(text)
    done = subprocess.run([kaleidora, "sheet.ovx"], cwd=folder, capture_output=True, text=True)
    tga = sorted(l for l in done.stdout.splitlines() if l.endswith(".tga"))
    if done.returncode != 0 or len(tga) != frames:
        return None, "exit %d, %d images: %s" % (done.returncode, len(tga), done.stderr.strip()[-200:])
    return [np.asarray(Image.open(os.path.join(folder, t)).convert("RGB")).astype(float) for t in tga], None


def main():
    scripts, kaleidora, folder = sys.argv[1:4]
    sys.path.insert(0, scripts)
    import make_first_scene as g
    sheet, cube = pixel_geometry(g), pixel_geometry(g, CUBE_WIDTH, CUBE_HEIGHT)
    # The judged pixels of the cube's top: those whose 3 x 3 neighbourhood lies on it.
    on = (np.abs(cube[1][..., 0]) < 0.5) & (np.abs(cube[1][..., 2]) < 0.5)
    inner = on.copy()
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            inner &= np.roll(np.roll(on, dy, 0), dx, 1)
    cases = [("translucency", c) for c in TRANSLUCENCY] + [("skylit", c) for c in SKYLIT] + \
        [("highlight", c) for c in HIGHLIGHTS] + [("rough", c) for c in ROUGHS] + [("scatter", c) for c in SCATTER]
    known = {}

    def closed(V, kind, sun, m, light, render, P):
        # Cases share closed forms (a case's contrast is often another's own): each once.
        key = repr((kind, sun, sorted(m.items()), sorted(light.items()), sorted(render.items())))
        if key not in known:
            known[key] = closed_form(V, kind, sun, m, light, render, P)
        return known[key]

    for number, (kind, (name, sun, mc, lc, rc, passes, keyed, contrast)) in enumerate(cases):
        base = {"translucency": TRANSLUCENT, "skylit": TRANSLUCENT, "highlight": GLOSSY, "rough": ROUGH,
                "scatter": SCATTERING}[kind]
        m, light = dict(base, **mc), dict(LIGHT, **lc)
        V, P = cube if kind == "scatter" else sheet
        if kind == "highlight":  # the specular amount that brings the peak to 0.85, short of white
            m["specAmt"] = round(0.85 / highlight(V, sun, dict(m, specAmt=1.0), light).max(), 4)
        if kind == "scatter":
            rc = dict(rc, subsSmps=RAYS)
        if kind == "skylit":
            text = scene_text(g, DOWN, m, light, rc, passes, keyed, sky=sun)
        else:
            text = scene_text(g, sun, m, light, rc, passes, keyed, cube=kind == "scatter")
        frames = 2 if keyed else 1
        images, why = render(kaleidora, os.path.join(folder, "case%d" % number), text, frames)
        if images is None:
            print("%s: FAIL render %s" % (name, why))
            continue
        for frame, ours in enumerate(images):
            mf = dict(m)
            if keyed:
                mf[keyed[1]] = keyed[2][frame]
                other = dict(m, **{keyed[1]: keyed[2][1 - frame]})
                versus = closed(V, kind, sun, other, light, rc, P)
            else:
                versus = closed(V, kind, sun, dict(mf, **contrast[0]), dict(light, **contrast[1]),
                                dict(rc, **contrast[2]), P)
            want = firstimage.encode(closed(V, kind, sun, mf, light, rc, P), 1.0)
            versus = firstimage.encode(versus, 1.0)
            if kind != "scatter":
                worst = np.abs(ours - want).max()
                moved = (np.abs(versus - want).max(axis=-1) > 4).mean()
                good = worst <= 1.5 and moved >= 0.25
                print("%s %d %s %.2f %.3f" % (name, frame, "ok" if good else "FAIL", worst, moved))
                continue
            # Sampled: about the closed form by the noise of its rays, off the top face black.
            apart = (ours - want)[inner]
            bias, rms = np.abs(apart.mean(axis=0)).max(), math.sqrt((apart ** 2).mean())
            moved = (np.abs(versus - want).max(axis=-1)[inner] > 4).mean()
            good = bias <= 0.5 and rms <= 2.0 and ours[~on].max() == 0 and moved >= 0.25
            print("%s %d %s %.2f %.2f %.3f" % (name, frame, "ok" if good else "FAIL", bias, rms, moved))


if __name__ == "__main__":
    main()
