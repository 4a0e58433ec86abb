#!/usr/bin/env python3
"""Judges Kaleidora's render of the first-image scene by two oracles.

Usage: firstimage.py <scripts folder> <render.tga> <work folder>

Both oracles take the geometry, the light and the camera from the scene generator
(scripts/make_first_scene.py), and the material's albedo, per channel the diffuse
colour times the diffuse amount, from the rendered scene file itself (the material
item's values in the setup action, the channel defaults 0.6 and 0.8 where it has none):

- POV-Ray renders the same scene from a .pov written here.  The generator's
  scene is right-handed (Y up, the camera looking down its -Z), POV-Ray's
  left-handed, so every point and vector has its Z negated.  The point light
  falls off with the inverse square of the distance: POV-Ray's fade
  2 / (1 + (d / f)^2) with f = 1e-3 is 2 f^2 / d^2 to a part in 10^6 at a
  metre, so its colour is the radiance / (2 f^2).  A Lambert surface of
  albedo rho reflects rho / pi of the irradiance; POV-Ray's "diffuse k"
  reflects k of its pigment, so the pigment is rho and k = 1 / pi.  No
  ambient, radiosity, specular or
  background light.  POV-Ray writes linear 16-bit PPM (File_Gamma 1.0), and
  the colour output's gamma is applied here.
- numpy traces every pixel's camera ray through the cube (a box) and the
  plane, and gives each hit rho / pi x I x cos / d^2, 0 when the segment to
  the light crosses the cube, 0 for a miss.  Only pixels whose 3 x 3
  neighbourhood hits the same thing in the same light are judged, so that a
  silhouette or a shadow edge a ray grazes is no fault.

An 8-bit channel is within one level of 255 v^(1/gamma): it is rounded after
a dither of at most half a level.

The same closed form serves the scene-settings table (scenecases.py), which
reads every setting from the scene file it renders: besides the Lambert term it
gives the Blinn highlight (specular amount times N.H to the exponent
2^((1 - sqrt(rough)) 10 + 4), no normalisation, its colour moved towards white by the
specular Fresnel amount times (1 - H.L)^5), the material's own light
(its luminous radiance times its colour), a sharp mirror ray by ray to the
reflection depth (a mirror ray's colour, not the camera ray's, held to the ray
clamp's luminance; its colour moved towards white by its Fresnel amount times the
rough Schlick term of each hit's view cosine, or the dielectric one of the refractive
index), a blurred mirror one bounce deep as the mean over its lobe (glossy(), each ray with
its own Fresnel tint under per-ray Fresnel), the
Ashikhmin class's diffuse light less the mirror's largest channel and blended towards
grazing by the Fresnel amount, the physically based class's direct light (its diffuse
light less the specular colour's largest channel and brightened towards grazing by
(1 + k (1 - N.L)^5)(1 + k (1 - N.V)^5), k = 2 (H.L)^2 rough - 0.5, and the GGX highlight of
alpha = rough^2 with Smith's visibility), a constant environment's sky where a ray leaves the
scene, transparency (each surface keeps 1 - t of its diffuse light and
passes t of what lies behind it less its Fresnel share, in the physically based class t less
the specular colour's largest channel (glass_share()), tinted by the transparency colour
where the ray enters but not where it leaves the cube, bent by Snell's law at the
refractive index on entering and back to 1 on leaving, the cube's shadow passing t times
the colour, less the Fresnel share at its cosine, at each crossing of the straight
segment to the light), the light's colour, its "dissolve" share taken off its radiance,
falloff (none, 1 / d or 1 / d^2, each with 1e-4 added), spot cone (a smoothstep over its
edge, none where "outside" is on) and shadow type (none: no shadow), a sun as parallel light
along its aim without falloff, a photometric light as a spot of its own cone (the whole
sphere by default) times the luminaire's intensity over its mean by direction (a function
the caller gives as "photometry"), a sized
light as the mean over points spread evenly on it (a point light's sphere, each
point shining 4 x its cosine; a spot's disc, each point shining through the cone as its
centre would; a rectangle or ellipse area light, or a cylinder light's side,
each point shining the light's area x its cosine on the side it faces; a dome light's
directions over the half of the sky above, each shining its radiance unattenuated)
with the spread one sample scatters by, the camera's film and pixel aspect (its
offsets, squeeze, roll, fit and lens distortion, the orthographic, cylindrical and
spherical cameras, and a ray from a point of the lens through the focus distance:
film_rays()), a linear gradient sky, a
stereo eye (moved half the eye distance along the camera's right, the film
shifted so that both eyes meet at the convergence distance), the camera's near
clipping (a camera ray's hit short of the clip distance along the view is no
hit), a space checker's clip map on every surface (a hit whose stencil reaches
0.5 is cut away, for camera and shadow rays alike), the samples of antialiasing spread by the reconstruction filter, and the
colour output's clamp (each sample's channels held to its threshold) and
finishing: the contour lines between surfaces in the contour colour, input gray level, exposure, tone mapping, hue offset and saturation
(through Python's colorsys), colorization towards a target colour, and the
output levels on the colour's luminance.

Prints one line: the share of pixels within 2 levels of POV-Ray's, the most
any pixel differs from POV-Ray's, the pixels judged against numpy, the
largest difference among them, the judged pixels that should be black but
are not, and the judged pixels of the cube, of the lit plane, of the shadow
and of the background.
"""
import colorsys
import math
import os
import subprocess
import sys

import xml.etree.ElementTree as ET

import numpy as np
from PIL import Image

FADE = 1e-3


def pov(v):
    return "<%r, %r, %r>" % (float(v[0]), float(v[1]), -float(v[2]))


# The channel defaults of the items the oracles read, where the scene sets no value.
DEFAULTS = {
    "advancedMaterial": {"diffCol": (0.6, 0.6, 0.6), "diffAmt": 0.8, "specCol": (1.0, 1.0, 1.0),
                         "specAmt": 0.04, "specFres": 1.0, "rough": 0.4, "reflCol": (1.0, 1.0, 1.0),
                         "reflAmt": 0.0, "reflFres": 0.0, "reflSpec": 1, "reflBlur": 1,
                         "lumiCol": (1.0, 1.0, 1.0), "radiance": 0.0, "tranAmt": 0.0,
                         "tranCol": (1.0, 1.0, 1.0), "refIndex": 1.0, "brdfType": 2, "useRefIdx": 0,
                         "perRayFres": 0},
    "light": {"radiance": 3.0, "fallType": 2, "cone": math.pi / 4, "edge": math.radians(5.0), "width": 1.0,
              "height": 1.0, "length": 1.0, "outside": 0, "shape": 0, "dissolve": 0.0, "shadType": 1},
    "lightMaterial": {"lightCol": (1.0, 1.0, 1.0)},
    "camera": {"apertureX": 0.036, "apertureY": 0.024, "ioDist": 0.065, "convDist": 2.0,
               "stereo": 0, "stereoEye": 2, "clipping": 0, "clipDist": 4.0, "fStop": 4.0, "blurLen": 0.5,
               "blurOff": 0.0},
    "polyRender": {"pAspect": 1.0, "reflDepth": 8, "rayClamp": 10.0},
    "environment": {"radiance": 1.0},
    "envMaterial": {"type": 0, "zenColor": (0.0, 0.0, 0.0), "nadColor": (0.03, 0.03, 0.03)},
    "renderOutput": {"gamma": 1.0, "outputBlackLevel": 0.0, "outputWhiteLevel": 1.0, "white": 1.0,
                     "inputGrayLevel": 1.0, "toneMap": 0, "toneAmt": 0.0, "hueOffset": 0.0, "saturation": 1.0,
                     "colorization": 0.0, "targetColor": (1.0, 1.0, 1.0), "clamp": 0, "clampThr": 1.0,
                     "contour": 0, "contCol": (0.0, 0.0, 0.0), "contWid": 1.0, "contFade": 0,
                     "contAngle": math.pi},
}
LIGHTS = ("pointLight", "spotLight", "areaLight", "cylinderLight", "domeLight", "sunLight", "photometryLight")
# A photometric light's own defaults: a cone of the whole sphere, no edge.
PHOTOMETRIC = {"cone": 2 * math.pi, "edge": 0.0}
KINDS = dict({kind: "light" for kind in LIGHTS}, polyRender="polyRender", camera="camera",
             advancedMaterial="advancedMaterial", lightMaterial="lightMaterial", renderOutput="renderOutput",
             checker="checker", environment="environment", envMaterial="envMaterial")


def settings(scene):
    """The setup action's values of the scene's items by kind (DEFAULTS where unset), colours as
    triples; the light's kind and its world rotation (the images of its axes, or None); and
    "sky", the radiance of a constant environment every ray that misses the scene sees (None
    without an environment)."""
    root = ET.parse(scene).getroot()
    number = {i + 1: item.get("type") for i, item in enumerate(root.findall("item"))}
    out = {k: dict(v) for k, v in DEFAULTS.items()}
    out["lightKind"], out["lightRotation"] = "pointLight", None
    for t in number.values():
        if t in LIGHTS:
            out["lightKind"] = t
        if t == "photometryLight":
            out["light"].update(PHOTOMETRIC)
        if t == "checker":  # a clip map: a checker layer writing the stencil (its values all set)
            out["checker"] = {}
    for f in root.iter("fval"):
        kind = KINDS.get(number.get(int(f.get("item"), 16)))
        if not kind:
            continue
        chan, value = f.get("chan"), float(f.get("val"))
        if "." in chan:
            name, c = chan.split(".")
            rgb = list(out[kind].get(name, (0.0, 0.0, 0.0)))
            rgb["RGB".index(c)] = value
            out[kind][name] = tuple(rgb)
        else:
            out[kind][chan] = value
    for c in root.iter("chan"):
        if number.get(int(c.get("item"), 16)) in LIGHTS and c.get("chan") == "wrotMatrix":
            out["lightRotation"] = np.array([float(v) for v in c.text.split()]).reshape(4, 4)[:3, :3]
    out["sky"], out["skyGradient"] = None, None
    if "envMaterial" in number.values():
        kind = int(out["envMaterial"]["type"])
        if kind not in (0, 1):
            raise ValueError("only a constant or a linear gradient environment has a closed form here")
        zenith = np.array(out["envMaterial"]["zenColor"]) * out["environment"]["radiance"]
        if kind == 0:
            out["sky"] = zenith
        else:
            out["skyGradient"] = (zenith, np.array(out["envMaterial"]["nadColor"]) * out["environment"]["radiance"])
    return out


def sky_seen(s, d):
    """What the rays of unit directions d see of the environment where they leave the scene:
    the constant sky, or a linear gradient's blend from its nadir colour straight down to its
    zenith colour straight up, by the height of the direction."""
    if s.get("skyGradient") is not None:
        zenith, nadir = s["skyGradient"]
        return nadir + (zenith - nadir) * (0.5 * d[..., 1:2] + 0.5)
    return np.zeros(3) if s.get("sky") is None else s["sky"]


def camera(g, s=None, eye=None):
    """Position, forward, right and up (scaled to the film) of the generator's camera, with the
    scene's lens, film, frame and pixel aspect; for a stereo eye (0 left, 1 right) its position
    half the eye distance along the camera's right and its film shifted so that both eyes'
    views meet at the convergence distance."""
    cam = (s or {}).get("camera", {})
    render = (s or {}).get("polyRender", {})
    t = math.radians(g.PITCH)
    focal = cam.get("focalLen", g.FOCAL)
    forward = np.array([0.0, -math.sin(t), -math.cos(t)]) * focal
    fw, fh = cam.get("apertureX", g.FILM[0]), cam.get("apertureY", g.FILM[1])
    width, height = render.get("resX", g.WIDTH), render.get("resY", g.HEIGHT)
    aspect = width * render.get("pAspect", 1.0) / height
    if fw / fh > aspect:  # the film's width is fitted to the frame, its height kept
        fw = fh * aspect
    else:
        fh = fw / aspect
    right = np.array([fw, 0.0, 0.0])
    up = np.array([0.0, math.cos(t), -math.sin(t)]) * fh
    eye_position = np.array(g.CAMERA, float)
    if eye is not None:
        e = (-0.5 if eye == 0 else 0.5) * cam.get("ioDist", 0.065)
        eye_position = eye_position + e * np.array([1.0, 0.0, 0.0])
        forward = forward - right / fw * focal * e / cam.get("convDist", 2.0)
    return eye_position, forward, right, up


def mesh(points, faces):
    tris = []
    for f in faces:
        for k in range(1, len(f) - 1):
            tris.append("    triangle { %s, %s, %s }" % (pov(points[f[0]]), pov(points[f[k]]), pov(points[f[k + 1]])))
    return "mesh {\n%s\n  material { M }\n}\n" % "\n".join(tris)


def albedo(scene):
    """Diffuse colour x diffuse amount of the scene's advanced material, per channel."""
    m = settings(scene)["advancedMaterial"]
    return np.array(m["diffCol"]) * m["diffAmt"]


def pov_scene(g, rho):
    eye, forward, right, up = camera(g)
    return "\n".join([
        "#version 3.7;",
        "global_settings { assumed_gamma 1.0 ambient_light rgb 0 max_trace_level 1 }",
        "background { rgb 0 }",
        "camera { perspective location %s direction %s right %s up %s }" % (pov(eye), pov(forward), pov(right), pov(up)),
        "light_source { %s color rgb %r fade_distance %r fade_power 2 }"
        % (pov(g.LIGHT), g.RADIANCE / (2 * FADE * FADE), FADE),
        "#declare M = material { texture { pigment { rgb <%r, %r, %r> } finish { ambient 0 emission 0"
        " diffuse %r specular 0 phong 0 reflection 0 } } }" % (rho[0], rho[1], rho[2], 1 / math.pi),
        mesh(g.CUBE_POINTS, g.CUBE_FACES),
        mesh(g.PLANE_POINTS, g.PLANE_FACES),
    ])


def read_ppm(path):
    data = open(path, "rb").read()
    words, i = [], 0
    while len(words) < 4:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            while data[i:i + 1] != b"\n":
                i += 1
            continue
        j = i
        while not data[j:j + 1].isspace():
            j += 1
        words.append(data[i:j])
        i = j
    w, h, top = int(words[1]), int(words[2]), int(words[3])
    return np.frombuffer(data[i + 1:], ">u2" if top > 255 else "u1").reshape(h, w, 3) / top


def box_hits(o, d, lo, hi, with_axis=True):
    """Entry distance (inf for a miss) and the entry axis (None without with_axis) of rays
    o + t d into the box."""
    with np.errstate(divide="ignore", invalid="ignore"):
        t0, t1 = (lo - o) / d, (hi - o) / d
    near, far = np.minimum(t0, t1), np.maximum(t0, t1)
    # The three slabs' limits taken pairwise (the same floats as a reduction over the last
    # axis, NaNs passed on alike, in a fraction of its time).
    tn = np.maximum(np.maximum(near[..., 0], near[..., 1]), near[..., 2])
    tf = np.minimum(np.minimum(far[..., 0], far[..., 1]), far[..., 2])
    hit = (tn <= tf) & (tf > 1e-9)
    return np.where(hit, np.maximum(tn, 0.0), np.inf), near.argmax(axis=-1) if with_axis else None


def plane_hits(g, o, d):
    """Distance (inf for a miss) of rays o + t d to the plane."""
    plane = np.array(g.PLANE_POINTS)
    with np.errstate(divide="ignore", invalid="ignore"):
        tp = (g.FLOOR - o[..., 1]) / d[..., 1]
    p = o + np.where(np.isfinite(tp), tp, 0.0)[..., None] * d
    on = (tp > 1e-9) & (p[..., 0] >= plane[:, 0].min()) & (p[..., 0] <= plane[:, 0].max()) & \
         (p[..., 2] >= plane[:, 2].min()) & (p[..., 2] <= plane[:, 2].max())
    return np.where(on, tp, np.inf)


def trace(g, o, d):
    """Distance (inf for a miss), hit class (0 miss, 1 cube, 2 plane) and outward normal of the
    first hit of rays o + t d."""
    cube = np.array(g.CUBE_POINTS)
    lo, hi = cube.min(axis=0), cube.max(axis=0)
    tc, axis = box_hits(o, d, lo, hi)
    tp = plane_hits(g, o, d)
    t = np.minimum(tc, tp)
    kind = np.where(np.isinf(t), 0, np.where(tc <= tp, 1, 2))
    normal = np.zeros(d.shape)
    normal[..., 1] = 1.0
    for k in range(3):  # the entered face's outward normal
        sel = (kind == 1) & (axis == k)
        normal[sel] = 0.0
        normal[sel, k] = -np.sign(d[sel, k])
    return t, kind, normal


def slabs(o, d, lo, hi, with_axes=True):
    """Entry and exit distances of rays o + t d through the box, and the entry and exit axes
    (None without with_axes)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        t0, t1 = (lo - o) / d, (hi - o) / d
    near, far = np.minimum(t0, t1), np.maximum(t0, t1)
    tn = np.maximum(np.maximum(near[..., 0], near[..., 1]), near[..., 2])
    tf = np.minimum(np.minimum(far[..., 0], far[..., 1]), far[..., 2])
    if not with_axes:
        return tn, tf, None, None
    return tn, tf, near.argmax(axis=-1), far.argmin(axis=-1)


def next_hit(g, o, d, eps=1e-6):
    """trace() for rays that may start on or inside the cube: the first surface beyond eps,
    with its normal turned towards the ray's origin (a surface seen from behind is lit on
    the side seen)."""
    cube = np.array(g.CUBE_POINTS)
    tn, tf, entry, leave = slabs(o, d, cube.min(axis=0), cube.max(axis=0))
    through = tn <= tf
    tc = np.where(through & (tn > eps), tn, np.where(through & (tf > eps), tf, np.inf))
    axis = np.where(tn > eps, entry, leave)
    plane = np.array(g.PLANE_POINTS)
    with np.errstate(divide="ignore", invalid="ignore"):
        tp = (g.FLOOR - o[..., 1]) / d[..., 1]
    p = o + np.where(np.isfinite(tp), tp, 0.0)[..., None] * d
    on = (tp > eps) & (p[..., 0] >= plane[:, 0].min()) & (p[..., 0] <= plane[:, 0].max()) & \
         (p[..., 2] >= plane[:, 2].min()) & (p[..., 2] <= plane[:, 2].max())
    tp = np.where(on, tp, np.inf)
    t = np.minimum(tc, tp)
    kind = np.where(np.isinf(t), 0, np.where(tc <= tp, 1, 2))
    normal = np.zeros(d.shape)
    normal[..., 1] = np.where(d[..., 1] < 0, 1.0, -1.0)
    for k in range(3):
        sel = (kind == 1) & (axis == k)
        normal[sel] = 0.0
        normal[sel, k] = -np.sign(d[sel, k])
    return t, kind, normal


def crossings(g, P, L):
    """How many times the segments from P to P + L cross the cube's surface."""
    cube = np.array(g.CUBE_POINTS)
    tn, tf, _, _ = slabs(P, L, cube.min(axis=0), cube.max(axis=0))
    through = tn <= tf
    return ((tn > 1e-6) & (tn < 1) & through).astype(int) + ((tf > 1e-6) & (tf < 1) & through).astype(int)


def crossing_cosines(g, P, L):
    """The segments from P to P + L through the cube: per crossing (entry, exit) whether it
    is crossed and the cosine between the segment and the face it crosses."""
    cube = np.array(g.CUBE_POINTS)
    tn, tf, entry, leave = slabs(P, L, cube.min(axis=0), cube.max(axis=0))
    through = tn <= tf
    Lu = L / np.linalg.norm(L, axis=-1, keepdims=True)
    return [((tc > 1e-6) & (tc < 1) & through, np.abs(np.take_along_axis(Lu, axis[..., None], -1)[..., 0]))
            for tc, axis in ((tn, entry), (tf, leave))]


def dielectric(eta, c):
    """The unpolarised reflectance of a dielectric boundary of relative index eta at the
    cosine c >= 0 (1 where no ray is let through)."""
    g2 = eta * eta - 1 + c * c
    root = np.sqrt(np.clip(g2, 0.0, None))
    with np.errstate(invalid="ignore", divide="ignore"):
        a, b = (root - c) / (root + c), (c * (root + c) - 1) / (c * (root - c) + 1)
        return np.where(g2 <= 0, 1.0, 0.5 * a * a * (1 + b * b))


def fresnel_term(m, c):
    """The Fresnel term at the view cosines c with which the reflection takes its share:
    Schlick's power softened by the roughness (the Blinn and Ashikhmin classes use 0.7 x the
    roughness, up to 1), or with "useRefIdx" the dielectric reflectance of the refractive
    index, normalised to 0 head-on and 1 at grazing, its cosine and floor softened alike."""
    r = min(max(m["rough"], 0.0), 1.0) if int(m["brdfType"]) == 2 else min(m["rough"], 1.0) * 0.7
    r = min(max(r, 0.0), 1.0)
    c = np.clip(c, 0.0, 1.0)
    if not m["useRefIdx"]:
        return (1 - c) ** 5 if r == 0 else (1 - c) ** (5 - 2.5 * r) * (1 - 0.85 * r)
    eta = m["refIndex"]
    f0 = ((eta - 1) / (eta + 1)) ** 2
    if r == 0:
        return np.clip((dielectric(eta, c) - f0) / (1 - f0), 0.0, 1.0)
    floor = f0 - 0.05 * r * r
    a = r / math.pi + c ** (1 + r) * (1 - 2 * r / math.pi)
    return np.clip((dielectric(eta, a + (1 - r) ** 6 * (c - a)) - floor) / (1 + 0.8 * r * r - floor), 0.0, 1.0)


def glass_share(m):
    """The transparent amount a surface passes: the physically based class gives the
    highlight's share first (one less the specular colour's largest channel)."""
    if int(m["brdfType"]) != 2:
        return m["tranAmt"]
    return m["tranAmt"] * (1 - min(max((np.array(m["specCol"]) * m["specAmt"]).max(), 0.0), 1.0))


def mirror_settings(m):
    """The mirror's colour (its own, or the specular colour and amount with "reflSpec" and in
    the physically based class) and its Fresnel amount."""
    if m["reflSpec"] or int(m["brdfType"]) == 2:
        return np.array(m["specCol"]) * m["specAmt"], m["specFres"]
    return np.array(m["reflCol"]) * m["reflAmt"], m["reflFres"]


def sphere_points(count):
    """count points spread evenly over the unit sphere (a Fibonacci lattice)."""
    k = np.arange(count) + 0.5
    z = 1 - 2 * k / count
    phi = math.pi * (1 + math.sqrt(5)) * k
    ring = np.sqrt(1 - z * z)
    return np.stack([ring * np.cos(phi), ring * np.sin(phi), z], axis=-1)


def light_points(g, s):
    """The points a sized light is sampled at (spread evenly over it), each with its outward
    normal and the factor by which its cosine there scales its radiance: a point light of a
    radius is a sphere whose points each shine 4 x their cosine; a spot light of a radius a
    disc across its aim whose points (without a normal) each shine as a spot of its cone; a
    rectangle area light ("width" along the light's X, "height" along its Y, facing along its
    aim; an ellipse keeps the points inside the ellipse those bound, of pi / 4 the area) shines its
    area x its cosine from every point, and only on the side it faces; so does a cylinder
    light's side (its "radius" about its aim, its "length" along it).  A dome light gives
    directions (scale None) spread evenly over the half of the sky about its Y, each
    shining its radiance from afar, unattenuated.  None for a light without size."""
    if s["lightKind"] == "areaLight":
        light, rot = s["light"], s["lightRotation"]
        x, y = rot[0] / np.linalg.norm(rot[0]), rot[1] / np.linalg.norm(rot[1])
        aim = -rot[2] / np.linalg.norm(rot[2])
        w, h = abs(light["width"]), abs(light["height"])
        k = (np.arange(24) + 0.5) / 24 - 0.5
        a, b = [v.ravel() for v in np.meshgrid(k * w, k * h)]
        area = w * h
        if int(light["shape"]) == 1:  # an ellipse: the points of the grid inside it
            inside = (a / (w / 2)) ** 2 + (b / (h / 2)) ** 2 <= 1.0
            a, b, area = a[inside], b[inside], area * math.pi / 4
        points = np.array(g.LIGHT) + a[:, None] * x + b[:, None] * y
        return points, np.broadcast_to(aim, points.shape), area
    if s["lightKind"] == "domeLight":  # directions, spread evenly over the sky about the light's Y
        rot = s["lightRotation"] if s["lightRotation"] is not None else np.eye(3)
        x, y, z = (v / np.linalg.norm(v) for v in rot)
        phi, up = [v.ravel() for v in np.meshgrid(2 * math.pi * (np.arange(48) + 0.5) / 48, (np.arange(24) + 0.5) / 24)]
        ring = np.sqrt(1 - up * up)
        directions = (ring * np.cos(phi))[:, None] * z + up[:, None] * y + (ring * np.sin(phi))[:, None] * x
        return directions, [None] * len(directions), None
    if s["lightKind"] == "cylinderLight":
        light, rot = s["light"], s["lightRotation"]
        x, y = rot[0] / np.linalg.norm(rot[0]), rot[1] / np.linalg.norm(rot[1])
        aim = -rot[2] / np.linalg.norm(rot[2])
        r, length = light.get("radius", 0.2), light["length"]
        phi, along = [v.ravel() for v in np.meshgrid(2 * math.pi * (np.arange(48) + 0.5) / 48,
                                                     ((np.arange(24) + 0.5) / 24 - 0.5) * length)]
        n = np.cos(phi)[:, None] * x + np.sin(phi)[:, None] * y
        return np.array(g.LIGHT) + along[:, None] * aim + r * n, n, 2 * math.pi * r * length
    if s["lightKind"] == "spotLight" and s["light"].get("radius", 0.0) > 0:
        # a disc of the radius across the aim, each point shining as the spot's centre does
        rot = s["lightRotation"]
        x, y = rot[0] / np.linalg.norm(rot[0]), rot[1] / np.linalg.norm(rot[1])
        k = np.arange(512) + 0.5
        r, phi = s["light"]["radius"] * np.sqrt(k / 512), math.pi * (3 - math.sqrt(5)) * k
        points = np.array(g.LIGHT) + (r * np.cos(phi))[:, None] * x + (r * np.sin(phi))[:, None] * y
        return points, [None] * len(points), 1.0
    radius = s["light"].get("radius", 0.0) if s["lightKind"] == "pointLight" else 0.0
    if radius <= 0:
        return None
    n = sphere_points(512)
    return np.array(g.LIGHT) + radius * n, n, 4.0


def direct(g, s, P, normal, view, kind):
    """The light a surface point sends back along view from the scene's light: Lambert diffuse
    and the Blinn highlight, through the light's colour, falloff and spot cone; and whether the
    point lies in the shadow of the cube from the light's centre.  A sized light is the mean
    over its points (light_points())."""
    if s["lightKind"] == "sunLight":  # from afar, against its aim
        aim = -s["lightRotation"][2] / np.linalg.norm(s["lightRotation"][2])
        return from_point(g, s, P, normal, view, kind, P - 1e3 * aim, None, far=True)
    sized = light_points(g, s)
    if sized is None:
        return from_point(g, s, P, normal, view, kind, np.array(g.LIGHT, float), None)
    _, shadow = from_point(g, s, P, normal, view, kind, np.array(g.LIGHT, float), None)
    value, _ = from_light_points(g, s, P, normal, view, kind, *sized)
    return value / len(sized[0]), shadow


def from_light_point(g, s, P, normal, view, kind, point, outward, scale):
    """What one of light_points() sends back: a direction (scale None) shines from 1 km
    along it, without falloff."""
    if scale is None:
        return from_point(g, s, P, normal, view, kind, P + 1e3 * point, None, far=True)[0]
    return from_point(g, s, P, normal, view, kind, point, outward, scale)[0]


def from_light_points(g, s, P, normal, view, kind, points, normals, scale):
    """The sum over light_points() of what each sends back, and the sum of its squares: from
    a batch of points at once (a leading axis of from_point()'s arrays), or one at a time where
    the glass's crossings or a luminaire's table need the image's own shape."""
    first, second = np.zeros(P.shape), np.zeros(P.shape)
    if s["advancedMaterial"]["tranAmt"] > 0 or s["lightKind"] == "photometryLight":
        for point, n in zip(points, normals):
            lit = from_light_point(g, s, P, normal, view, kind, point, n, scale)
            first += lit
            second += lit * lit
        return first, second
    batch = 16
    for k in range(0, len(points), batch):
        point = np.asarray(points[k:k + batch], float)[:, None, None, :]
        if scale is None:
            lit = from_point(g, s, P, normal, view, kind, P + 1e3 * point, None, far=True)[0]
        else:
            outward = None if normals[k] is None else np.asarray(normals[k:k + batch], float)[:, None, None, :]
            lit = from_point(g, s, P, normal, view, kind, point, outward, scale)[0]
        first += lit.sum(axis=0)
        second += (lit * lit).sum(axis=0)
    return first, second


def light_sample_spread(g, s):
    """The standard deviation, per pixel and channel, of the light one sample of a sized light
    sends back from the first hit of each pixel's camera ray (a point drawn evenly over the
    light): what a render of n samples a point scatters by, divided by sqrt(n)."""
    width, height = int(s["polyRender"].get("resX", g.WIDTH)), int(s["polyRender"].get("resY", g.HEIGHT))
    eye_position, forward, right, up = camera(g, s)
    xs, ys = np.meshgrid(np.arange(width), np.arange(height))
    nx, ny = 2 * (xs + 0.5) / width - 1, 1 - 2 * (ys + 0.5) / height
    d = forward + 0.5 * nx[..., None] * right + 0.5 * ny[..., None] * up
    d /= np.linalg.norm(d, axis=-1, keepdims=True)
    o = np.broadcast_to(eye_position, d.shape)
    t, kind, normal = trace(g, o, d)
    P = o + np.where(np.isinf(t), 0.0, t)[..., None] * d
    points, normals, scale = light_points(g, s)
    first, second = from_light_points(g, s, P, normal, -d, kind, points, normals, scale)
    first /= len(points)
    return np.sqrt(np.clip(second / len(points) - first * first, 0.0, None))


def from_point(g, s, P, normal, view, kind, position, outward, scale=4.0, far=False):
    """direct() from one light point: outward is the light surface's normal there (None for a
    point light without size), whose cosine times scale weighs the point's radiance; a far
    point's light does not fall off."""
    light, m = s["light"], s["advancedMaterial"]
    L = position - P
    r = np.linalg.norm(L, axis=-1)
    with np.errstate(invalid="ignore", divide="ignore"):
        Lu = L / r[..., None]
    cos = np.clip((Lu * normal).sum(axis=-1), 0.0, None)
    cube = np.array(g.CUBE_POINTS)
    ts, _ = box_hits(P + 1e-6 * normal, L, cube.min(axis=0), cube.max(axis=0))
    if far:  # light from below the horizon (a turned dome's) meets the plane on its way
        plane = np.array(g.PLANE_POINTS)
        with np.errstate(invalid="ignore", divide="ignore"):
            tp = np.where(L[..., 1] < 0, (g.FLOOR - P[..., 1]) / L[..., 1], np.inf)
        X = P + np.where(np.isfinite(tp), tp, 0.0)[..., None] * L
        onto = (tp > 1e-9) & (X[..., 0] >= plane[:, 0].min()) & (X[..., 0] <= plane[:, 0].max()) & \
            (X[..., 2] >= plane[:, 2].min()) & (X[..., 2] <= plane[:, 2].max())
        ts = np.where(onto, np.minimum(ts, tp), ts)
    shadow = (kind != 0) & (ts < 1.0) & (int(light["shadType"]) != 0)
    tran = m["tranAmt"]
    if tran > 0:  # each crossing of the cube passes the transparent share of the light, less
        # the Fresnel share at the crossing's cosine
        through = np.ones(P.shape)
        loss = max(m["specFres"], m["reflFres"])
        for crossed, c in crossing_cosines(g, P + 1e-6 * normal, L):
            share = glass_share(m) * np.array(m["tranCol"]) * (1 - loss * fresnel_term(m, c))[..., None]
            through = np.where(crossed[..., None], through * share, through)
        shadow = np.zeros_like(shadow)
    fall = {0: np.ones_like(r), 1: 1.0 / (r + 1e-4), 2: 1.0 / (r * r + 1e-4)}[0 if far else int(light["fallType"])]
    intensity = light["radiance"] * (1 - min(max(light["dissolve"], 0.0), 1.0)) * fall
    if outward is not None:
        intensity = intensity * scale * np.clip((-Lu * outward).sum(axis=-1), 0.0, None)
    cone = s["lightKind"] in ("spotLight", "photometryLight")
    if cone:
        aim = -s["lightRotation"][2] / np.linalg.norm(s["lightRotation"][2])
        e = (-Lu * aim).sum(axis=-1)
    if s["lightKind"] == "photometryLight" and s.get("photometry"):
        # the luminaire's intensity over its mean, by the angle from the aim and the angle
        # about it from the light's Y axis
        across = -Lu - e[..., None] * aim
        with np.errstate(invalid="ignore", divide="ignore"):
            across /= np.linalg.norm(across, axis=-1, keepdims=True)
        y = s["lightRotation"][1] / np.linalg.norm(s["lightRotation"][1])
        polar = np.arccos(np.clip(e, -1.0, 1.0))
        azimuth = np.arccos(np.clip(np.nan_to_num((across * y).sum(axis=-1), nan=1.0), -1.0, 1.0))
        intensity = intensity * s["photometry"](polar, azimuth)
    if cone and not int(light["outside"]):
        half = light["cone"] / 2
        outer, inner = math.cos(half), math.cos(half - min(max(light["edge"], 0.0), half))
        t = np.clip((e - outer) / (inner - outer), 0.0, 1.0) if inner > outer else np.ones_like(e)
        factor = np.where(e < inner, (3 - 2 * t) * t * t, 1.0)
        intensity = intensity * np.where((e < outer) | (e == 0), 0.0, factor)
    colour = intensity[..., None] * np.array(s["lightMaterial"]["lightCol"])
    if tran > 0:
        colour = colour * through
    diffuse = cos / math.pi
    keep = 1.0
    H = Lu + view
    H /= np.linalg.norm(H, axis=-1, keepdims=True)
    nh, hl = (H * normal).sum(axis=-1), (H * Lu).sum(axis=-1)
    if int(m["brdfType"]) != 0:  # the Ashikhmin and physically based classes keep the energy
        # the highlight and the mirror take...
        keep = 1 - min(max(np.concatenate([np.array(m["specCol"]) * m["specAmt"], mirror_settings(m)[0]]).max(),
                           0.0), 1.0)
    nv = np.clip(np.abs((view * normal).sum(axis=-1)), 0.0, 1.0)
    if int(m["brdfType"]) == 2:  # ... the latter brightening its diffuse towards grazing
        k = 2 * hl * hl * min(max(m["rough"], 0.0), 1.0) - 0.5
        diffuse = diffuse * (1 + k * np.clip(1 - cos, 0.0, 1.0) ** 5) * (1 + k * (1 - nv) ** 5)
    if int(m["brdfType"]) == 1:
        blend = max(m["specFres"], m["reflFres"])
        if blend > 0:  # ... the former blending its diffuse towards grazing by the Fresnel amount
            grazing = 0.38750768 * (1 - (1 - cos / 2) ** 5) * (1 - (1 - nv / 2) ** 5)
            diffuse = diffuse + blend * (grazing - diffuse)
    value = (np.array(m["diffCol"]) * m["diffAmt"] * (1 - min(max(tran, 0.0), 1.0)) * keep) * \
        diffuse[..., None] * colour
    k = np.array(m["specCol"]) * m["specAmt"]
    if m["specFres"]:  # the highlight's colour towards white by Schlick's power of H.L
        k = k + np.where(hl < 1, m["specFres"] * np.clip(1 - hl, 0.0, 1.0) ** 5, 0.0)[..., None] * (1 - k)
    if int(m["brdfType"]) == 2 and (m["specAmt"] > 0 or m["specFres"]):
        # GGX of alpha = roughness^2 (wider than a camera ray's spread) with Smith's visibility
        a2 = min(max(m["rough"], 0.0), 1.0) ** 4
        t = nh * nh * (a2 - 1) + 1
        with np.errstate(invalid="ignore", divide="ignore"):
            D = np.where(t > 0, a2 / (math.pi * t * t), 0.0)
            spec = D * cos / ((cos + np.sqrt(cos * cos + a2 - cos * cos * a2)) *
                              (nv + np.sqrt(nv * nv + a2 - nv * nv * a2)))
        value = value + k * np.where((nh > 0) & (cos > 0), spec, 0.0)[..., None] * colour
    elif m["specAmt"] > 0 or m["specFres"]:
        exponent = 2.0 ** ((1 - math.sqrt(min(max(m["rough"], 0.0), 1.96))) * 10 + 4)
        spec = np.where((nh > 0) & (cos > 0), np.clip(nh, 0.0, None) ** exponent, 0.0)
        value = value + k * spec[..., None] * colour
    lit = (kind != 0) & ~shadow
    return np.where(lit[..., None], value, 0.0), shadow


def pixel_rays(g, s, width, height, eye=None, offset=(0.0, 0.0)):
    """The camera's position (camera() of the settings s and the eye) and the unit direction of
    the ray through every pixel's centre moved by offset pixels, height x width x 3.  Under a
    film of its own (film_rays()) the position is per pixel too."""
    if any(k in (s or {}).get("camera", {}) for k in FILM_CHANNELS) or "lens" in (s or {}):
        return film_rays(g, s, width, height, eye, offset)
    eye_position, forward, right, up = camera(g, s, eye)
    xs, ys = np.meshgrid(np.arange(width), np.arange(height))
    nx, ny = 2 * (xs + 0.5 + offset[0]) / width - 1, 1 - 2 * (ys + 0.5 + offset[1]) / height
    d = forward + 0.5 * nx[..., None] * right + 0.5 * ny[..., None] * up
    return eye_position, d / np.linalg.norm(d, axis=-1, keepdims=True)


def camera_hits(g, s, width, height):
    """The camera rays' unit directions d and their first hits (trace()): the hit class, the
    outward normal and the hit point (the camera's position for a miss), and the pixels whose
    neighbours show the same class of closed_form()'s image."""
    eye, d = pixel_rays(g, s, width, height)
    o = np.broadcast_to(eye, d.shape)
    t, kind, n = trace(g, o, d)
    P = o + np.where(np.isinf(t), 0.0, t)[..., None] * d
    _, first = closed_form(g, s=s)
    return d, kind, n, P, same_neighbours(first)


# The camera channels film_rays() models beyond camera()'s lens and film.
FILM_CHANNELS = ("offsetX", "offsetY", "squeeze", "filmRoll", "filmFit", "projType", "distort")


def film_rays(g, s, width, height, eye=None, offset=(0.0, 0.0)):
    """Origins and unit directions of every pixel's camera ray, height x width x 3, for a film
    moved by the offsets, squeezed across, rolled about the view (in the frame's own units, so
    that a square stays square) and radially distorted about the optical axis; the film fitted
    to the frame by the fit mode (0 fill: the dimension the frame's aspect leaves over shrinks;
    1 the width is kept; 2 the height is kept; 3 overscan: the film grows to cover the frame);
    and an orthographic camera, whose rays run parallel to the view from the film scaled by the
    focus distance over the focal length; and the panoramas.  A stereo eye (0 left, 1 right) as
    camera()'s, on a panorama half the eye distance aside of each direction seen."""
    cam, render = s["camera"], s["polyRender"]
    e = 0.0 if eye is None else (-0.5 if eye == 0 else 0.5) * cam.get("ioDist", 0.065)
    t = math.radians(g.PITCH)
    fwd = np.array([0.0, -math.sin(t), -math.cos(t)])
    rgt = np.array([1.0, 0.0, 0.0])
    upv = np.array([0.0, math.cos(t), -math.sin(t)])
    focal = cam.get("focalLen", g.FOCAL)
    fw, fh = cam.get("apertureX", g.FILM[0]), cam.get("apertureY", g.FILM[1])
    a = width * render.get("pAspect", 1.0) / height
    r, fit = fw / fh, int(cam.get("filmFit", 0))
    if r != a and fit in (0, 1, 2, 3):
        # Which dimension gives way: (film wider than the frame, film narrower).
        width_moves = {0: (True, False), 1: (False, False), 2: (True, True), 3: (False, True)}[fit][r < a]
        if width_moves:
            fw = fw * a / r
        else:
            fh = fh * r / a
    xs, ys = np.meshgrid(np.arange(width), np.arange(height))
    nx, ny = 2 * (xs + 0.5 + offset[0]) / width - 1, 1 - 2 * (ys + 0.5 + offset[1]) / height
    roll = cam.get("filmRoll", 0.0)
    if roll:
        c, sn = math.cos(roll), math.sin(roll)
        nx, ny = (nx * a * c - ny * sn) / a, nx * a * sn + ny * c
    ox, oy = cam.get("offsetX", 0.0), cam.get("offsetY", 0.0)
    k = cam.get("distort", 0.0)
    if k:
        X, Y = (nx + ox / (0.5 * fw)) * a, ny + oy / (0.5 * fh)
        grow = k * (X * X + Y * Y) + 1
        nx, ny = X * grow / a - ox / (0.5 * fw), Y * grow - oy / (0.5 * fh)
    position = np.array(g.CAMERA, float)
    kind = int(cam.get("projType", 0))
    if kind in (2, 3, 4, 5):
        # The panoramas: 360 degrees across about the camera's up axis, the image's centre
        # straight back (types 2 and 4) or ahead (3 and 5); a cylinder's rows are parallel and
        # apart by the film's height at the focus distance, a sphere's latitudes span 180
        # degrees down the image.
        lon = math.pi * (nx if kind in (2, 4) else 1 - nx)
        lat = ny * math.pi / 2 if kind in (4, 5) else np.zeros(ny.shape)
        d = (np.sin(lon) * np.cos(lat))[..., None] * rgt + np.sin(lat)[..., None] * upv - \
            (np.cos(lon) * np.cos(lat))[..., None] * fwd
        # An eye stands half the eye distance out along the view direction crossed into the
        # camera's up axis, both eyes seeing every direction from a circle about the camera.
        side = -e * ((np.cos(lon) * np.cos(lat))[..., None] * rgt + (np.sin(lon) * np.cos(lat))[..., None] * fwd)
        o = position + side
        if kind in (2, 3):
            height = cam.get("focusDist", 1.0) / focal * (0.5 * fh * ny + oy)
            o = o + height[..., None] * upv
        return o, d
    fx = (0.5 * fw * nx + ox) * cam.get("squeeze", 1.0)
    fy = 0.5 * fh * ny + oy
    film = fx[..., None] * rgt + fy[..., None] * upv
    lens = (s or {}).get("lens")
    if e:
        # The eye along the camera's right, its film moved so that both eyes meet at the
        # convergence distance.
        position = position + e * rgt
        film = film - focal * e / cam.get("convDist", 2.0) * rgt
    if lens is not None:
        # A ray from the lens point (lx, ly) of the camera's x and y, through the point of the
        # pinhole ray at the focus distance.
        lx, ly = lens
        position = position + lx * rgt + ly * upv
        film = film - focal / cam.get("focusDist", 1.0) * (lx * rgt + ly * upv)
    if kind == 1:
        scale = cam.get("focusDist", 1.0) / focal
        return position + scale * film, np.broadcast_to(fwd, film.shape)
    d = focal * fwd + film
    return np.broadcast_to(position, d.shape), d / np.linalg.norm(d, axis=-1, keepdims=True)


def render_scene(kaleidora, folder, name, text):
    """Writes the scene text to folder/name and renders it there with Kaleidora: the last colour
    image it saved as floats (height x width x 3) and None, or None and why the render failed."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w") as f:
        f.write(text)
    done = subprocess.run([kaleidora, name], cwd=folder, capture_output=True, text=True)
    tga = [l for l in done.stdout.splitlines() if l.endswith(".tga")]
    if done.returncode != 0 or not tga:
        return None, "exit %d %s" % (done.returncode, done.stderr.strip()[-200:])
    return np.asarray(Image.open(os.path.join(folder, tga[-1])).convert("RGB")).astype(float), None


def near_clipped(g, s, t, kind, d):
    """The camera's near clipping of the first hits t (kind) of the camera rays d: a hit whose
    depth along the camera's view lies short of the clip distance is no hit; only the plane may
    lie there, and nothing lies beyond it."""
    _, forward, _, _ = camera(g, s)
    depth = t * (d * forward / np.linalg.norm(forward)).sum(axis=-1)
    clipped = np.isfinite(t) & (depth < s["camera"]["clipDist"])
    if (clipped & (kind == 1)).any():
        raise ValueError("a clipped cube has no closed form here")
    return np.where(clipped, np.inf, t), np.where(clipped, 0, kind)


def checker_stencil(c, P):
    """The stencil a space checker of tones value1 and value2 (no transition) writes at the points
    P, and whether a point lies on a cell border (within a rounding, where either tone may come)."""
    if int(c["type"]) != 1 or c["transWidth"] != 0:
        raise ValueError("only a space checker without a transition has a closed form here")
    w = 2 * np.mod(P + 0.5, 1.0)  # 0 to 2 along each axis; below 1 the first half of its unit
    odd = (w < 1).sum(axis=-1) % 2 == 1
    border = (np.abs(w - np.round(w)) < 1e-4).any(axis=-1)
    return np.where(odd, c["value1"], c["value2"]), border


def clip_mapped(g, s, o, d):
    """Linear radiance and hit class of the camera rays o + t d when every surface carries the
    checker's clip map: a hit whose stencil is 0.5 or more is cut away, and the ray goes on to
    the next surface (a face seen from behind, through a cut, is lit on the side seen); a
    shadow ray is stopped only where it crosses the cube at a point the clip map keeps.  The
    class is the path's first three hits and cuts and the shadow, -1 (never judged) where a
    hit or a shadow ray's crossing lies on a cell border."""
    c = s["checker"]
    cube = np.array(g.CUBE_POINTS)
    # direct() without the cube's shadow, which is judged here crossing by crossing.
    open_sky = type("Unshadowed", (), {"LIGHT": g.LIGHT, "CUBE_POINTS": [(1e6, 1e6, 1e6), (1e6 + 1, 1e6 + 1, 1e6 + 1)]})
    final = np.zeros(d.shape[:2], int)
    P_hit, n_hit = np.zeros(d.shape), np.zeros(d.shape)
    path = np.zeros(d.shape[:2], int)
    border = np.zeros(d.shape[:2], bool)
    going = np.ones(d.shape[:2], bool)
    for depth in range(4):
        t, kind, normal = next_hit(g, o, d)
        P = o + np.where(np.isinf(t), 0.0, t)[..., None] * d
        value, on_border = checker_stencil(c, P)
        cut = (kind != 0) & (value >= 0.5)
        border |= going & (kind != 0) & on_border
        if depth < 3:
            path = path * 10 + np.where(going, kind * 2 + cut, 0)
        stop = going & ~cut
        final = np.where(stop, kind, final)
        P_hit = np.where(stop[..., None], P, P_hit)
        n_hit = np.where(stop[..., None], normal, n_hit)
        going &= cut
        o = P
    border |= going
    L = np.array(g.LIGHT) - P_hit
    tn, tf, _, _ = slabs(P_hit + 1e-6 * n_hit, L, cube.min(axis=0), cube.max(axis=0))
    blocked = np.zeros(d.shape[:2], bool)
    for tc in (tn, tf):
        crossing = (final != 0) & (tn <= tf) & (tc > 1e-6) & (tc < 1)
        X = P_hit + 1e-6 * n_hit + np.where(crossing, tc, 0.0)[..., None] * L
        value, on_border = checker_stencil(c, X)
        blocked |= crossing & (value < 0.5)
        border |= crossing & on_border
    lit, _ = direct(open_sky, s, P_hit, n_hit, -d, final)
    lit = np.where(blocked[..., None], 0.0, lit)
    return lit, np.where(border, -1, path * 10 + final * 2 + blocked)


def closed_form(g, rho=None, s=None, eye=None, offset=(0.0, 0.0)):
    """Linear radiance per channel and hit class (0 miss, 1 cube, 2 lit plane, 3 shadowed plane)
    of every pixel, for the scene's settings s (settings() of the scene; the generator's own
    with the albedo rho where none are given): the direct light of the scene's light, the
    material's own light, and its mirror reflection, ray by ray to the render's reflection
    depth."""
    if s is None:
        s = {k: dict(v) for k, v in DEFAULTS.items()}
        s.update(lightKind="pointLight", lightRotation=None, sky=None)
        s["light"]["radiance"] = g.RADIANCE
        s["advancedMaterial"].update(diffCol=tuple(rho), diffAmt=1.0, specAmt=0.0, specFres=0.0, brdfType=0)
    width = int(s["polyRender"].get("resX", g.WIDTH))
    height = int(s["polyRender"].get("resY", g.HEIGHT))
    eye_position, d = pixel_rays(g, s, width, height, eye, offset)
    o = np.broadcast_to(eye_position, d.shape)
    m = s["advancedMaterial"]
    lumi = np.array(m["lumiCol"]) * m["radiance"]
    # The mirror takes the specular colour, amount and Fresnel amount unless its own are asked
    # for; a sharp one has this closed form, its colour moved towards white by the Fresnel
    # amount times fresnel_term() of each hit's view cosine.
    mirror, fresnel = mirror_settings(m)
    traced = (mirror.any() or fresnel != 0) and int(s["polyRender"]["reflDepth"]) > 0
    if traced and m["reflBlur"] and m["rough"] > 0:
        raise ValueError("a blurred reflection has no closed form here")
    if int(m["brdfType"]) == 2 and traced or \
            int(m["brdfType"]) == 1 and (m["specAmt"] > 0 or m["specFres"]):
        raise ValueError("the physically based class's mirror and the Ashikhmin highlight have no "
                         "closed form here")
    if m["useRefIdx"]:  # the specular amount follows from the refractive index
        m = dict(m, specAmt=((m["refIndex"] - 1) / (m["refIndex"] + 1)) ** 2)
        s = dict(s, advancedMaterial=m)
    if "checker" in s:
        return clip_mapped(g, s, o, d)
    value, weight, first = np.zeros(d.shape), np.ones(d.shape), None
    tran = m["tranAmt"]
    if tran > 0:
        if traced or m["useRefIdx"] or (fresnel and m["reflSpec"] and int(m["brdfType"]) != 2):
            raise ValueError("transparency has a closed form here only without a mirror ray")
        # Through every surface, each passing the transparent share of what lies behind (less
        # the share its Fresnel weight gives the mirror), bent by Snell's law on entering (the
        # material's refractive index) and on leaving (back to 1), the sky beyond; the pixel's
        # class is the path of its first four hits (-1, never judged, for a
        # path through the cube's floor, which lies in the plane: which of the two a ray meets
        # first there is a rounding's choice, and for a path that reflects totally inside).
        first = np.zeros(d.shape[:2], int)
        coplanar = np.zeros(d.shape[:2], bool)
        index, medium = m["refIndex"], np.ones(d.shape[:2])
        inside = np.zeros(d.shape[:2], bool)
        for depth in range(int(s["polyRender"].get("refrDepth", 8)) + 1):
            t, kind, normal = next_hit(g, o, d)
            P = o + np.where(np.isinf(t), 0.0, t)[..., None] * d
            lit, _ = direct(g, s, P, normal, -d, kind)
            value += weight * (lit + np.where((kind != 0)[..., None], lumi, sky_seen(s, d)))
            if depth < 4:
                first = first * 100 + kind * 30 + crossings(g, P + 1e-6 * normal, np.array(g.LIGHT) - P) * 3 + \
                    np.where(kind == 1, np.abs(normal).argmax(axis=-1), 0)
            coplanar |= (kind == 1) & (np.abs(P[..., 1] - g.FLOOR) < 1e-6)
            # A surface seen from inside the cube lets the ray out into the air: it passes the
            # transparent amount untinted (the colour tints only what enters).
            leaving = ((kind == 1) & inside)[..., None]
            kept = 1 - fresnel * fresnel_term(m, np.abs((d * normal).sum(axis=-1)))
            weight = weight * np.where((kind != 0)[..., None], glass_share(m) *
                                       np.where(leaving, 1.0, np.array(m["tranCol"])) * kept[..., None], 0.0)
            inside ^= kind == 1
            o = P
            if index != 1.0:
                entering = medium == 1.0
                after = np.where(kind != 0, np.where(entering, index, 1.0), medium)
                eta = (medium / after)[..., None]
                cos_in = -(d * normal).sum(axis=-1, keepdims=True)
                root = 1 - eta * eta * (1 - cos_in * cos_in)
                coplanar |= (kind != 0) & (root[..., 0] < 0)
                d = eta * d + (eta * cos_in - np.sqrt(np.clip(root, 0.0, None))) * normal
                d /= np.linalg.norm(d, axis=-1, keepdims=True)
                medium = after
        return value, np.where(coplanar, -1, first)
    for depth in range(int(s["polyRender"]["reflDepth"]) + 1 if traced else 1):
        t, kind, normal = trace(g, o, d)
        if depth == 0 and s["camera"]["clipping"]:
            t, kind = near_clipped(g, s, t, kind, d)
        P = o + np.where(np.isinf(t), 0.0, t)[..., None] * d
        lit, shadow = direct(g, s, P, normal, -d, kind)
        here = lit + np.where((kind != 0)[..., None], lumi, sky_seen(s, d))
        if depth > 0:  # a mirror ray's colour is held to the ray clamp's luminance
            clamp = s["polyRender"]["rayClamp"]
            lum = (here * np.array([0.3, 0.59, 0.11])).sum(axis=-1, keepdims=True)
            over = lum > clamp
            if over.any() and int(s["polyRender"]["reflDepth"]) > 1:
                raise ValueError("a clamped ray of more than one bounce has no closed form here")
            with np.errstate(invalid="ignore", divide="ignore"):
                here = np.where(over, here * clamp / lum, here)
        value += weight * here
        if first is None:
            first = np.where((kind == 2) & shadow, 3, kind)
        tint = mirror + (1 - mirror) * (fresnel * fresnel_term(m, np.abs((d * normal).sum(axis=-1))))[..., None]
        weight = weight * np.where((kind != 0)[..., None], tint, 0.0)
        d = d - 2 * (d * normal).sum(axis=-1, keepdims=True) * normal
        o = P + 1e-6 * normal
    out = s["renderOutput"]
    if out["clamp"]:  # each sample's channels held to the threshold, in the exposure's units
        value = np.minimum(value, out["clampThr"] * out["white"])
    return value, first


def glossy(g, s, rows=32):
    """A blurred mirror of the Blinn or Ashikhmin class, one bounce deep, and its hit classes:
    each camera hit's direct light plus its mirror colour (Fresnel-tinted at its view cosine)
    times the mean of what the rays of its lobe see, the sky or the direct light of the
    surface they meet.  A ray leaves along the camera ray mirrored about a half vector drawn
    from cos^e of its angle to the normal (e the highlight's exponent), and a ray below the
    surface is dropped.  With "perRayFres" each ray takes its own Fresnel tint, by Schlick's
    power of its cosine to the half vector, and a ray below the surface counts, black (below
    the slack a grazing view and a sharp lobe give, else turned back above the surface).  The
    mean is taken over rows x rows strata (jittered from a fixed
    seed); a pixel whose lobe meets a surface is of class -1 (it is judged by its mean, not
    pixel by pixel)."""
    m = s["advancedMaterial"]
    mirror, fresnel = mirror_settings(m)
    if int(s["polyRender"]["reflDepth"]) != 1 or int(m["brdfType"]) == 2 or m["tranAmt"] > 0 or m["useRefIdx"] \
            or s.get("skyGradient") is not None:
        raise ValueError("only a one-bounce glossy mirror of the power lobe, under a constant sky, has a closed "
                         "form here")
    sky = np.zeros(3) if s.get("sky") is None else s["sky"]
    width, height = int(s["polyRender"]["resX"]), int(s["polyRender"]["resY"])
    eye_position, d = pixel_rays(g, s, width, height)
    o = np.broadcast_to(eye_position, d.shape)
    t, kind, normal = trace(g, o, d)
    P = o + np.where(np.isinf(t), 0.0, t)[..., None] * d
    lit, shadow = direct(g, s, P, normal, -d, kind)
    cv = np.abs((d * normal).sum(axis=-1))
    tint = mirror + (1 - mirror) * (fresnel * fresnel_term(m, cv))[..., None]
    rough = m["rough"]
    exponent = 2.0 ** ((1 - math.sqrt(min(max(rough, 0.0), 1.96))) * 10 + 4)
    per_ray = int(m["perRayFres"]) != 0
    # (per-ray Fresnel: how far below the surface a ray may turn back, for a grazing view of a
    # sharp lobe)
    slack = (1 - np.clip(5 * cv, 0.0, 1.0)) * 0.5 * (1 - min(max(3.5 * min(rough, 1.0), 0.0), 1.0))
    pick = np.where((np.abs(normal[..., 0]) < 0.9)[..., None], np.array([1.0, 0.0, 0.0]), np.array([0.0, 1.0, 0.0]))
    t1 = np.cross(pick, normal)
    t1 /= np.linalg.norm(t1, axis=-1, keepdims=True)
    t2 = np.cross(normal, t1)
    # The lobes of the pixels that meet the scene alone (a miss shows the sky), in a one pixel
    # wide image, and the direct light of the lobe rays that meet a surface alone (a ray that
    # leaves the scene sees the sky): every pixel's sums the same floats as over the whole image.
    on = kind != 0
    d, normal, P, t1, t2, tint, slack = (a[on][:, None] for a in (d, normal, P, t1, t2, tint, slack))
    jitter = np.random.default_rng(297).random((rows, rows, 2))
    total, counted = np.zeros(d.shape), np.zeros(d.shape[:2])
    meets = np.zeros(d.shape[:2], bool)
    start = P + 1e-6 * normal
    for i in range(rows):
        for j in range(rows):
            u, v = (i + jitter[i, j, 0]) / rows, (j + jitter[i, j, 1]) / rows
            c = v ** (1 / (exponent + 1))
            if rough < 0.1:
                c = c + (1 - c) * (1 - 10 * rough) ** 2
            sine = math.sqrt(max(0.0, 1 - c * c))
            h = (t1 * math.cos(2 * math.pi * u) + t2 * math.sin(2 * math.pi * u)) * sine + normal * c
            r = d - 2 * (d * h).sum(axis=-1, keepdims=True) * h
            r /= np.linalg.norm(r, axis=-1, keepdims=True)
            up = (r * normal).sum(axis=-1) >= 0
            weight, counts = tint, up
            if per_ray:  # every ray counts; one a little below the surface turns back above it
                counts = np.ones_like(up)
                up = (r * normal).sum(axis=-1) >= -slack * slack
                r = r - 2 * np.minimum((r * normal).sum(axis=-1, keepdims=True), 0.0) * normal
                cs = np.clip((r * h).sum(axis=-1), 0.0, 1.0)
                weight = mirror + (1 - mirror) * (fresnel * (1 - cs) ** 5)[..., None]
            t_r, kind_r, normal_r = trace(g, start, r)
            seen, hit = np.zeros(r.shape), kind_r != 0
            if hit.any():
                at = (start + np.where(np.isinf(t_r), 0.0, t_r)[..., None] * r)[hit][:, None]
                seen[hit] = direct(g, s, at, normal_r[hit][:, None], -r[hit][:, None], kind_r[hit][:, None])[0][:, 0]
            seen = seen + np.where((kind_r == 0)[..., None], sky, 0.0)
            total += np.where(up[..., None], seen * weight, 0.0)
            counted += counts
            meets |= up & (kind_r != 0) | per_ray  # (each ray's own tint: every pixel is noisy)
    lobes, count, met = np.zeros(lit.shape), np.zeros(kind.shape), np.zeros(kind.shape, bool)
    lobes[on], count[on], met[on] = total[:, 0], counted[:, 0], meets[:, 0]
    total, counted, meets = lobes, count, met
    value = lit + np.where((kind != 0)[..., None], total / np.maximum(counted, 1)[..., None], sky)
    classes = np.where((kind == 2) & shadow, 3, kind)
    return value, np.where(meets & (kind != 0), -1, classes), classes


# The sample positions in a pixel for 2 to 32 samples, in 64ths of a pixel.
SUBPIXELS = {
    2: [(16, 16), (48, 48)],
    4: [(24, 8), (56, 24), (40, 56), (8, 40)],
    8: [(20, 28), (60, 20), (44, 36), (4, 44), (12, 4), (36, 12), (52, 60), (28, 52)],
    16: [(22, 30), (50, 22), (58, 54), (26, 62), (2, 26), (34, 18), (46, 50), (10, 58), (6, 10), (38, 2),
         (42, 34), (14, 42), (18, 14), (54, 6), (62, 38), (30, 46)],
}


# The contour lines' probes about a pixel's centre, in units of the probe radius.
PROBES = [(0.0, 0.0), (0.35, 0.35), (0.35, -0.35), (-0.35, -0.35), (-0.35, 0.35)] + \
    [(math.sin(math.radians(a)), math.cos(math.radians(a))) for a in range(0, 360, 30)]


def contour_weight(g, s, scale=1.0):
    """The contour colour's weight in every pixel for lines between surfaces (mode 1, without
    fading or creases): a sixth for each probe, the centre's first, that meets another surface
    than the centre's (or misses where it hits), counting stopping at six; lines thinner than
    a pixel weigh less.  scale widens the probe ring (to find the pixels a rounding may move)."""
    out = s["renderOutput"]
    if int(out["contour"]) != 1 or out["contFade"] or out["contAngle"] < math.pi:
        raise ValueError("only lines between surfaces, unfaded, have a closed form here")
    width, height = int(s["polyRender"].get("resX", g.WIDTH)), int(s["polyRender"].get("resY", g.HEIGHT))
    h = min(max(out["contWid"], 0.0), 6.0) / 2
    r = (max(h, 0.5) + 0.25) * scale
    eye_position, _ = pixel_rays(g, s, width, height)
    differ, centre = np.zeros((height, width), int), None
    for px, py in PROBES:
        _, d = pixel_rays(g, s, width, height, offset=(px * r, py * r))
        _, kind, _ = trace(g, np.broadcast_to(eye_position, d.shape), d)
        if centre is None:
            centre = kind
        else:
            differ += (differ < 6) & (kind != centre)
    weight = differ / 6.0
    return weight * 2 * h if h < 0.5 else weight


def contoured(g, s):
    """The closed form with the output's contour lines blended in, and the pixels it judges: 0
    where no probe lies within a rounding of an edge (the weight stays with the ring a little
    wider and narrower) and the centre's hit class stays a little off the centre, else -1."""
    value, kind = closed_form(g, s=s)
    weight = contour_weight(g, s)
    value = value + (np.array(s["renderOutput"]["contCol"]) - value) * weight[..., None]
    steady = (contour_weight(g, s, 1.02) == weight) & (contour_weight(g, s, 0.98) == weight)
    for offset in ((0.05, 0.05), (-0.05, -0.05), (0.05, -0.05), (-0.05, 0.05)):
        steady &= closed_form(g, s=s, offset=offset)[1] == kind
    return value, np.where(steady & (kind != -1), 0, -1)


def pixel_filter(kind, x):
    """The reconstruction filter at distance x (0 box, 1 triangle, 2 gaussian, 3 catmull-rom,
    4 mitchell)."""
    x = np.abs(x)
    if kind == 0:
        return (x < 0.5).astype(float)
    if kind == 1:
        return np.where(x < 1, 1 - x, 0.0)
    if kind == 2:
        return np.where(x < 1.5, np.exp(-4 * x * x) - 0.001953125, 0.0)
    b, c = (0.0, 0.5) if kind == 3 else (1.0 / 3.0, 1.0 / 3.0)
    near = (12 - 9 * b - 6 * c) * x ** 3 + (-18 + 12 * b + 6 * c) * x ** 2 + (6 - 2 * b)
    far = -(b + 6 * c) * x ** 3 + (6 * b + 30 * c) * x ** 2 + (-12 * b - 48 * c) * x + (8 * b + 24 * c)
    return np.where(x < 1, near, np.where(x < 2, far, 0.0))


def antialiased(g, s, eye=None):
    """The closed form of the render's samples (2 ^ "aa" of them a pixel, at the fixed sample
    positions) spread over the 5 x 5 pixels around each by the render's filter, each sample's
    weights summing to one; and the hit class of the pixel centres."""
    render = s["polyRender"]
    n = 2 ** int(render.get("aa", 3))
    kind = int(render.get("aaFilter", 2))
    width, height = int(render.get("resX", g.WIDTH)), int(render.get("resY", g.HEIGHT))
    total = np.zeros((height + 4, width + 4, 3))
    for cx, cy in SUBPIXELS[n]:
        sx, sy = (cx - 31.5) / 64, (cy - 31.5) / 64
        value, _ = closed_form(g, s=s, eye=eye, offset=(sx, sy))
        w = np.array([[pixel_filter(kind, j - sx) * pixel_filter(kind, i - sy) for j in range(-2, 3)]
                      for i in range(-2, 3)])
        w /= w.sum() * n
        for i in range(5):
            for j in range(5):
                total[i:i + height, j:j + width] += w[i, j] * value
    _, classes = closed_form(g, s=s, eye=eye)
    return total[2:2 + height, 2:2 + width], classes


def hue_saturation(v, hue, saturation):
    """Every colour turned by hue radians round the colour wheel and its saturation scaled,
    by Python's own HSV conversion; a saturation pushed past 1 is kept at 1 and brightens the
    colour by the excess instead."""
    out = np.array(v, float)
    for rgb in out.reshape(-1, 3):
        top = rgb.max()
        if top <= 0:
            continue
        h, sat, _ = colorsys.rgb_to_hsv(*(rgb / top))
        sat *= saturation
        if sat > 1:
            top, sat = top * sat, 1.0
        rgb[:] = np.array(colorsys.hsv_to_rgb((h + hue / (2 * math.pi)) % 1.0, sat, 1.0)) * top
    return out


def levels(v, s):
    """The colour output's finishing, in its order: the input gray level (a power of 1 / level),
    the exposure (1 / its white), tone mapping by amount (a colour's luminance L, 0.3 r + 0.59 g
    + 0.11 b, mapped towards L / (1 + L), or each channel c towards c / (1 + c)), the hue offset
    and saturation, the colorization (a blend by its amount towards its target colour); then
    the output levels: the luminance runs from the output black level at 0 to the white level
    at 1, its hue kept, and black becomes the black level's grey."""
    out = s["renderOutput"]
    v = np.maximum(v, 0.0) ** (1.0 / out["inputGrayLevel"]) / out["white"]
    lum = (v * np.array([0.3, 0.59, 0.11])).sum(axis=-1, keepdims=True)
    if out["toneAmt"]:
        part = v if int(out["toneMap"]) else lum
        v = v * (1 + out["toneAmt"] * (1 / (1 + part) - 1))
    if out["hueOffset"] or out["saturation"] != 1.0:
        v = hue_saturation(v, out["hueOffset"], out["saturation"])
    v = v + out["colorization"] * (np.array(out["targetColor"]) - v)
    black, white = out["outputBlackLevel"], out["outputWhiteLevel"]
    lum = (v * np.array([0.3, 0.59, 0.11])).sum(axis=-1, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        scaled = v * ((black + lum * (white - black)) / lum)
    return np.where(lum == 0, black, scaled)


def same_neighbours(kind):
    """True where a pixel's eight neighbours have its own hit class."""
    same = np.ones_like(kind, bool)
    pad = np.pad(kind, 1, mode="edge")
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            same &= pad[1 + dy:1 + dy + kind.shape[0], 1 + dx:1 + dx + kind.shape[1]] == kind
    return same


SETUP_LINE = '    <fval item="1" chan="resX"'
SCENE_ACTION = ('  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
                '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')


def with_values(text, item, values, passes=1, keyed=None):
    """The first scene's text with the item's channel values [(channel, value)] set, rendered in
    passes frame passes, and keyed = (channel, (frame 0, frame 1)) keyed over two frames."""
    lines = "".join('    <fval item="%x" chan="%s" val="%r"/>\n' % (item, c, v) for c, v in values)
    if passes > 1:
        lines += '    <fval item="1" chan="frmPasses" val="%d"/>\n' % passes
    if keyed:
        lines += '    <chan item="1" chan="frmRange" type="+intrange">0-1</chan>\n'
        env = '    <fenv item="%x" chan="%s">%s</fenv>\n' % (
            item, keyed[0], "".join("<key>%r 0 6 %r 0 0</key>" % (t, v) for t, v in zip((0.0, 0.001), keyed[1])))
        text = text.replace(SCENE_ACTION, SCENE_ACTION + env)
    return text.replace(SETUP_LINE, lines + SETUP_LINE)


def rendered_case(render, kaleidora, folder, name, text, frames, plain):
    """Renders the scene text in its own folder with render (xformscene.render, which fails
    unless frames images come out): the images, and the settings() of the plain scene text
    (the scene's camera, light and material where the case's own scene has no closed form)."""
    os.makedirs(folder, exist_ok=True)
    _, images = render(kaleidora, folder, name, text, frames)
    path = os.path.join(folder, "plain.ovx")
    with open(path, "w") as f:
        f.write(plain)
    return images, settings(path)


def encode(v, gamma):
    return np.clip(v, 0.0, 1.0) ** (1.0 / gamma) * 255.0


def main():
    scripts, render, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    import make_first_scene as g
    rho = albedo(os.path.join(work, "first.ovx"))
    ours = np.asarray(Image.open(render).convert("RGB")).astype(float)
    pov_file, ppm = os.path.join(work, "first.pov"), os.path.join(work, "first.ppm")
    with open(pov_file, "w") as f:
        f.write(pov_scene(g, rho))
    subprocess.run(["povray", "+I" + pov_file, "+O" + ppm, "+W%d" % g.WIDTH, "+H%d" % g.HEIGHT, "-A", "+FP16",
                    "File_Gamma=1.0", "-D", "-V", "+WT2", "-GA"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    theirs = encode(read_ppm(ppm), g.GAMMA)
    apart = np.abs(ours - theirs).max(axis=-1)
    value, kind = closed_form(g, rho)
    want = encode(value, g.GAMMA)
    same = same_neighbours(kind)
    judged = np.abs(ours - want).max(axis=-1)[same]
    dark = ((kind == 0) | (kind == 3)) & same
    print("%.6f %.3f %d %.3f %d %d %d %d %d" % (
        (apart <= 2.0).mean(), apart.max(), same.sum(), judged.max(), (ours.max(axis=-1)[dark] > 0).sum(),
        ((kind == 1) & same).sum(), ((kind == 2) & same).sum(), ((kind == 3) & same).sum(),
        ((kind == 0) & same).sum()))


if __name__ == "__main__":
    main()
