#!/usr/bin/env python3
"""Renders the first-image scene with a Unity or a glTF material layer in place of its
material and judges every pixel against numpy's closed form of the layer's shading.

Usage: gamematerials.py <scripts folder> <Kaleidora> <work folder>

The scene's material item becomes a "unityShader" or a "glTFShader" layer with the case's
channels; the render traces no reflection rays (its reflection depth is 0), so each pixel is
the point light's direct light through the layer's lobes plus its emission:

- Unity (physically based GGX kernel): albedo a, metallic m, dielectric level f0 ("fresrel0"),
  roughness r = 1 - smoothness (without a detail map the albedo is a as it stands).  Diffuse
  colour a (1 - f0)(1 - m), specular colour
  (a - f0) m + f0.  Diffuse NL / pi (1 + k FL)(1 + k FV), k = 2 HL^2 r - 0.5, FL and FV the
  fifth powers of 1 - NL and 1 - NV; specular D NL / ((NL + sqrt(NL^2 + a2 - NL^2 a2))
  (NV + sqrt(NV^2 + a2 - NV^2 a2))) with alpha = r^2, a2 = alpha^2, D the GGX distribution of
  alpha, its colour S + (1 - S)(1 - HL)^5; emission "emissive" x "emissivelevel".
- glTF (metallic-roughness kernel): base colour b, metalness mu, roughness r.  Diffuse colour
  0.96 b (1 - mu), specular colour (b - 0.04) mu + 0.04; the Fresnel colour
  c = S + (clamp(25 max S) - S)(1 - HL)^5; diffuse K (1 - c) NL / pi, K the diffuse colour; specular
  c D_ggx / (rl rv) NL with a2 = r^4, rl = NL + sqrt(NL^2 (1 - a2) + a2) (rv likewise);
  emission "emissive" x "emissivelevel"; unlit ("shadeModel" 1): the base colour alone.

Normal maps: a checker of one tone on both squares writes the effect "normal" through the
plane's UV map (T = dP/du = +X, B = dP/dv = +Z, N = +Y), its tone the decoded value (x, y, z)
= (0.4, -0.3, 0.2) whose z is no unit vector's.  Unity's "normalscale" s makes the shading
normal x s T + y s B + sqrt(1 - min(1, s^2 (x^2 + y^2))) N, glTF's the normalised
x s T + y s B + z N; each scale at two values, judged on the plane's pixels, which must differ
from the unmapped plane and from the other material's decoding in at least 100 of them.

Two groups masked to two regions of the plane (normalmap.masked_text) hold a Unity material
(inside) and a glTF one (outside), each with its own map of that value: each region is shaded
as its own material through its own decoding, at two pairs of scales (the first in two frame
passes), and told apart in at least 100 pixels of each region from its material shaded through
the other group's normal.  A second map of (-0.3, 0.4, 0.5) above the first at an opacity t
mixes its value into the one the effect reads back below it, the shading normal's own tangent
components (the first map's value normalised): the material decodes (1 - t) of that plus t of
the upper value, at two opacities under each material (one in two frame passes), told apart
from either map alone and from the decoding of the two raw values mixed.

Each setting is judged at two values away from the layer's default (some in two frame passes,
one of each layer keyed over two frames), the other channels at the values of UNITY and GLTF
below: only pixels whose neighbours show the same class are judged, and in at least 100 of
them the model of the case must differ (more than 8 levels) from the model with the setting
at its value in UNITY or GLTF, so an image that ignored the setting would fail.

Prints one line per image: "<case> <frame> ok <judged pixels> <worst difference in 8-bit
levels> <pixels the setting changes>" (a normal-map case adds the pixels the other material's
decoding changes; a masked case prints "<inner pixels> <outer pixels> <worst> <inner pixels
told apart> <outer pixels told apart>", an opacity case "<judged pixels> <worst> <pixels told
apart from the lower map, the upper map, the raw values' mix>"), with "FAIL" in place of "ok"
when the image is not the model's.
"""
import math
import os
import sys
import types

import numpy as np

WIDTH, HEIGHT, RADIANCE = 80, 60, 60.0
MATERIAL = 8  # the first scene's material item
UNITY = {"albedo": (0.8, 0.5, 0.3), "metallic": 0.0, "smoothness": 0.5, "emissive": (0.0, 0.0, 0.0),
         "emissivelevel": 1.0, "fresrel0": 0.04}
GLTF = {"baseColor": (0.3, 0.6, 0.9), "metallic": 0.0, "roughness": 0.5, "emissive": (0.0, 0.0, 0.0),
        "emissivelevel": 1.0, "shadeModel": 0}
# (case, layer type, its channels over the defaults above, frame passes, keyed channel)
CASES = [
    ("unity albedo A", "unityShader", {"albedo": (0.2, 0.7, 0.4)}, 1, None),
    ("unity albedo B", "unityShader", {"albedo": (0.9, 0.3, 0.6)}, 2, None),
    ("unity metallic 0.3", "unityShader", {"metallic": 0.3}, 1, None),
    ("unity metallic 0.9", "unityShader", {"metallic": 0.9}, 1, None),
    ("unity smoothness 0.2", "unityShader", {"smoothness": 0.2, "metallic": 0.9}, 1, None),
    ("unity smoothness 0.7", "unityShader", {"smoothness": 0.7, "metallic": 0.9}, 1, None),
    ("unity fresrel0 0.3", "unityShader", {"fresrel0": 0.3}, 1, None),
    ("unity fresrel0 0.6 metallic 0.2", "unityShader", {"fresrel0": 0.6, "metallic": 0.2}, 2, None),
    ("unity emission 0.1 x2", "unityShader", {"emissive": (0.1, 0.05, 0.0), "emissivelevel": 2.0}, 1, None),
    ("unity emissivelevel keyed 0.5 then 3", "unityShader", {"emissive": (0.1, 0.05, 0.0)}, 1,
     ("emissivelevel", (0.5, 3.0))),
    ("gltf baseColor A", "glTFShader", {"baseColor": (0.7, 0.2, 0.3)}, 1, None),
    ("gltf baseColor B", "glTFShader", {"baseColor": (0.2, 0.8, 0.5)}, 2, None),
    ("gltf metallic 0.3", "glTFShader", {"metallic": 0.3}, 1, None),
    ("gltf metallic 0.8", "glTFShader", {"metallic": 0.8}, 1, None),
    ("gltf roughness 0.3", "glTFShader", {"roughness": 0.3, "metallic": 0.9}, 1, None),
    ("gltf roughness keyed 0.8 then 0.2", "glTFShader", {"metallic": 0.9}, 1, ("roughness", (0.8, 0.2))),
    ("gltf emission 0.2 x1.5", "glTFShader", {"emissive": (0.2, 0.1, 0.05), "emissivelevel": 1.5}, 1, None),
    ("gltf emission 0.05 x4", "glTFShader", {"emissive": (0.05, 0.1, 0.05), "emissivelevel": 4.0}, 1, None),
    ("gltf unlit A", "glTFShader", {"shadeModel": 1, "baseColor": (0.4, 0.2, 0.1)}, 1, None),
    ("gltf unlit B", "glTFShader", {"shadeModel": 1, "baseColor": (0.1, 0.3, 0.5)}, 1, None),
]
# The normal-map cases: (case, layer type, its "normalscale", the map's decoded value, frame
# passes); the blue channel's 0.2 is no unit vector's z, as Unity's decoding leaves it aside.
NORMAL_MAP = (0.4, -0.3, 0.2)
NORMAL_CASES = [("unity normal map scale 0.8", "unityShader", 0.8, NORMAL_MAP, 1),
                ("unity normal map scale 1.5", "unityShader", 1.5, NORMAL_MAP, 2),
                ("gltf normal map scale 0.5", "glTFShader", 0.5, NORMAL_MAP, 1),
                ("gltf normal map scale 2", "glTFShader", 2.0, NORMAL_MAP, 2)]
# The masked cases: a Unity material in the inner group and a glTF one in the outer, each with a
# normal map of NORMAL_MAP of its own (normalmap.masked_text): (case, the Unity and the glTF
# "normalscale", frame passes).
MASKED_CASES = [("masked unity scale 0.8 inside gltf scale 2 outside", (0.8, 2.0), 2),
                ("masked unity scale 0.5 inside gltf scale 1 outside", (0.5, 1.0), 1)]
# The opacity cases: a second map of UPPER_MAP above the first (NORMAL_MAP) at an opacity under
# the material: the upper map mixes its value into the value the effect reads back (the plane's
# shading normal in the tangent frame), and the material decodes the mix by its own rule.  (case, layer type, the upper map's opacity, frame passes)
UPPER_MAP = (-0.3, 0.4, 0.5)
OPACITY_CASES = [("unity upper map opacity 0.15", "unityShader", 0.15, 1),
                 ("unity upper map opacity 0.25", "unityShader", 0.25, 2),
                 ("gltf upper map opacity 0.3", "glTFShader", 0.3, 2),
                 ("gltf upper map opacity 0.6", "glTFShader", 0.6, 1)]


def channel_values(channels):
    out = []
    for name, v in channels.items():
        if isinstance(v, tuple):
            out += [("%s.%s" % (name, c), x) for c, x in zip("RGB", v)]
        else:
            out.append((name, v))
    return out


def scene_text(g, F, kind, channels, passes, keyed):
    text = g.scene().replace('type="advancedMaterial" name="Material"', 'type="%s" name="Material"' % kind)
    values = channel_values(dict(UNITY if kind == "unityShader" else GLTF, **channels))
    if keyed:
        values = [(c, v) for c, v in values if c != keyed[0]]
    text = F.with_values(text, MATERIAL, values, passes, keyed)
    return F.with_values(text, 1, [("reflDepth", 0)])


def mapped_normal(layer, scale, value):
    """The plane's shading normal under the map's decoded value (x, y, z) in its frame T = +X,
    B = +Z (the UV map's directions), N = +Y: Unity scales x and y and rebuilds z from them,
    glTF scales x and y, keeps z and normalises."""
    x, y, z = value[0] * scale, value[1] * scale, value[2]
    if layer == "unityShader":
        z = math.sqrt(1.0 - min(1.0, x * x + y * y))
    m = np.array([x, z, y])  # x T + y B + z N
    return m / np.linalg.norm(m)


def normal_map_text(g, F, T, layer, scale, value, passes):
    """The first scene with the material layer and a checker of one tone on both squares that
    writes the normal map's value through the plane's UV map."""
    view = types.SimpleNamespace(**{k: v for k, v in vars(g).items() if not k.startswith("__")})
    view.scene = lambda: scene_text(g, F, layer, {"normalscale": scale}, passes, None)
    tone = [0.5 * c + 0.5 for c in value]
    checker = [("effect", "normal")] + [("color%d.%s" % (k, c), v) for k in (1, 2) for c, v in zip("RGB", tone)]
    return T.text_of(view, "checker", checker, [("projType", 6), ("uvMap", "Texture")], uv=True)


def clamp01(x):
    return np.clip(x, 0.0, 1.0)


def model(g, F, s, P, n, view, kind, layer, m):
    """The layer's light at the hit points P (outward normals n, towards the eye view) under
    the scene's point light, with its emission; 0 for a miss."""
    light = s["light"]
    L = np.array(g.LIGHT, float) - P
    r = np.linalg.norm(L, axis=-1)
    with np.errstate(invalid="ignore", divide="ignore"):
        Lu = L / r[..., None]
    nl = np.clip((Lu * n).sum(axis=-1), 0.0, None)
    cube = np.array(g.CUBE_POINTS)
    ts, _ = F.box_hits(P + 1e-6 * n, L, cube.min(axis=0), cube.max(axis=0))
    shadow = (ts < 1.0) & (int(light["shadType"]) != 0)
    fall = {0: np.ones_like(r), 1: 1.0 / (r + 1e-4), 2: 1.0 / (r * r + 1e-4)}[int(light["fallType"])]
    colour = (light["radiance"] * fall)[..., None] * np.array(s["lightMaterial"]["lightCol"])
    H = Lu + view
    H /= np.linalg.norm(H, axis=-1, keepdims=True)
    nh, hl = (H * n).sum(axis=-1), (H * Lu).sum(axis=-1)
    nv = clamp01(np.abs((view * n).sum(axis=-1)))
    c5 = np.where(hl < 1, clamp01(1 - hl) ** 5, 0.0)[..., None]
    emissive = np.array(m["emissive"]) * m["emissivelevel"]
    with np.errstate(invalid="ignore", divide="ignore"):
        if layer == "unityShader":
            a, f0, mu = np.array(m["albedo"]), min(max(m["fresrel0"], 0.0), 1.0), min(max(m["metallic"], 0.0), 1.0)
            rough = 1.0 - min(max(m["smoothness"], 0.0), 1.0)
            diffuse_colour, spec_colour = a * (1 - f0) * (1 - mu), (a - f0) * mu + f0
            k = 2 * hl * hl * rough - 0.5
            diffuse = nl / math.pi * (1 + k * clamp01(1 - nl) ** 5) * (1 + k * (1 - nv) ** 5)
            alpha = rough * rough
            t = nh * nh * (min(1.0, alpha) ** 2 - 1) + 1
            D = np.where(t > 0, min(1.0, alpha) ** 2 / (math.pi * t * t), 0.0)
            a2 = alpha * alpha
            spec = D * nl / ((nl + np.sqrt(nl * nl + a2 - nl * nl * a2)) * (nv + np.sqrt(nv * nv + a2 - nv * nv * a2)))
            tint = spec_colour + (1 - spec_colour) * c5
            value = diffuse_colour * diffuse[..., None] + tint * np.where(nh > 0, spec, 0.0)[..., None]
        else:
            b = np.array(m["baseColor"])
            if int(m["shadeModel"]) == 1:  # unlit: the base colour alone
                return np.where((kind != 0)[..., None], b, 0.0)
            mu, rough = min(max(m["metallic"], 0.0), 1.0), min(max(m["roughness"], 0.0), 1.0)
            diffuse_colour, spec_colour = 0.96 * b * (1 - mu), (b - 0.04) * mu + 0.04
            tint = spec_colour + (min(max(25 * spec_colour.max(), 0.0), 1.0) - spec_colour) * c5
            a2 = rough ** 4
            t = nh * nh * (a2 - 1) + 1
            D = np.where(t > 0, a2 / (math.pi * t * t), 0.0)
            rl, rv = nl + np.sqrt(nl * nl * (1 - a2) + a2), nv + np.sqrt(nv * nv * (1 - a2) + a2)
            value = diffuse_colour * (1 - tint) * (nl / math.pi)[..., None] + \
                tint * np.where(nh > 0, D / (rl * rv) * nl, 0.0)[..., None]
    lit = (kind != 0) & ~shadow & (nl > 0)
    value = np.where(lit[..., None], np.nan_to_num(value) * colour, 0.0)
    return np.where((kind != 0)[..., None], value + emissive, 0.0)


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import texturemaps as T
    import xformscene as xs
    for key, v in dict(WIDTH=WIDTH, HEIGHT=HEIGHT, GAMMA=1.0, RADIANCE=RADIANCE).items():
        setattr(g, key, v)
    for index, (name, layer, channels, passes, keyed) in enumerate(CASES):
        folder = os.path.join(work, "case%d" % index)
        images, s = F.rendered_case(xs.render, kaleidora, folder, "game",
                                    scene_text(g, F, layer, channels, passes, keyed), 2 if keyed else 1, g.scene())
        d, kind, n, P, same = F.camera_hits(g, s, WIDTH, HEIGHT)
        judged = (kind > 0) & same
        base = UNITY if layer == "unityShader" else GLTF

        def image(m):
            return F.encode(F.levels(model(g, F, s, P, n, -d, kind, layer, m), s), 1.0)
        setting = keyed[0] if keyed else next(iter(channels))
        plain = image(dict(base, **{k: v for k, v in channels.items() if k != setting}))
        for frame, ours in enumerate(images):
            m = dict(base, **channels)
            if keyed:
                m[keyed[0]] = keyed[1][frame]
            want = image(m)
            apart = np.abs(ours - want).max(axis=-1)[judged]
            changed = int((np.abs(want - plain).max(axis=-1)[judged] > 8).sum())
            worst = float(apart.max()) if apart.size else 99.0
            ok = judged.sum() >= 1500 and worst <= 1.5 and changed >= 100
            print("%s frame%d %s %d %.2f %d" % (name.replace(" ", "_"), frame, "ok" if ok else "FAIL", judged.sum(),
                                                worst, changed))
    for index, (name, layer, scale, value, passes) in enumerate(NORMAL_CASES):
        folder = os.path.join(work, "map%d" % index)
        images, s = F.rendered_case(xs.render, kaleidora, folder, "game",
                                    normal_map_text(g, F, T, layer, scale, value, passes), 1, g.scene())
        d, kind, n, P, same = F.camera_hits(g, s, WIDTH, HEIGHT)
        judged = (kind == 2) & same
        m = dict(UNITY if layer == "unityShader" else GLTF, normalscale=scale)

        def image(normal):
            shading = np.where((kind == 2)[..., None], normal, n)
            return F.encode(F.levels(model(g, F, s, P, shading, -d, kind, layer, m), s), 1.0)
        want = image(mapped_normal(layer, scale, value))
        # the other material's decoding of the same value must not match
        other = image(mapped_normal("glTFShader" if layer == "unityShader" else "unityShader", scale, value))
        apart = np.abs(images[0] - want).max(axis=-1)[judged]
        changed = int((np.abs(want - image(np.array([0.0, 1.0, 0.0]))).max(axis=-1)[judged] > 8).sum())
        told = int((np.abs(want - other).max(axis=-1)[judged] > 8).sum())
        worst = float(apart.max()) if apart.size else 99.0
        ok = judged.sum() >= 1500 and worst <= 1.5 and changed >= 100 and told >= 100
        print("%s frame0 %s %d %.2f %d %d" % (name.replace(" ", "_"), "ok" if ok else "FAIL", judged.sum(), worst,
                                             changed, told))
    judge_masked(g, F, T, xs, kaleidora, work)
    judge_opacity(g, F, T, xs, kaleidora, work)


def judge_opacity(g, F, T, xs, kaleidora, work):
    """Each opacity case: the plane shaded through the material's decoding of the mixed value,
    told apart (more than 8 levels) from either map alone and from the decoding of the two
    maps' values mixed in at least 100 judged pixels each."""
    import normalmap as N
    for index, (name, layer, t, passes) in enumerate(OPACITY_CASES):
        text = normal_map_text(g, F, T, layer, 1.0, NORMAL_MAP, passes)
        upper, locator = T.LAYER + 2, T.LAYER + 3
        items, locators, lines = N.map_items(upper, locator, UPPER_MAP)
        text = N.with_items(T, text, items, "    <link>%x 1</link>\n" % upper, locators, lines)
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "opacity%d" % index), "game",
                                    F.with_values(text, upper, [("opacity", t)]), 1, g.scene())
        d, kind, n, P, same = F.camera_hits(g, s, WIDTH, HEIGHT)
        judged = (kind == 2) & same
        m = dict(UNITY if layer == "unityShader" else GLTF, normalscale=1.0)

        def image(normal):
            shading = np.where((kind == 2)[..., None], normal, n)
            return F.encode(F.levels(model(g, F, s, P, shading, -d, kind, layer, m), s), 1.0)
        # The upper layer mixes its value into the one the map effect reads back below it: the
        # shading normal of the lower map's raw decoding (a unit vector), not the lower value.
        below = np.array(NORMAL_MAP) / np.linalg.norm(NORMAL_MAP)
        want = image(mapped_normal(layer, 1.0, (1 - t) * below + t * np.array(UPPER_MAP)))
        apart = np.abs(images[0] - want).max(axis=-1)[judged]
        told = [int((np.abs(want - image(mapped_normal(layer, 1.0, other))).max(axis=-1)[judged] > 8).sum())
                for other in (NORMAL_MAP, UPPER_MAP, (1 - t) * np.array(NORMAL_MAP) + t * np.array(UPPER_MAP))]
        worst = float(apart.max()) if apart.size else 99.0
        ok = judged.sum() >= 1500 and worst <= 1.5 and min(told) >= 100
        print("%s frame0 %s %d %.2f %d %d %d" % (name.replace(" ", "_"), "ok" if ok else "FAIL", judged.sum(),
                                                 worst, *told))


def judge_masked(g, F, T, xs, kaleidora, work):
    """Each masked case: the inner region shaded as the Unity material through its own map's
    normal, the outer as the glTF one through its own, each region's pixels told apart (more
    than 8 levels) from its material shaded through the other group's normal in at least 100
    judged pixels."""
    import normalmap as N
    layers = ("unityShader", "glTFShader")
    for index, (name, scales, passes) in enumerate(MASKED_CASES):
        materials = [dict(UNITY if layer == "unityShader" else GLTF, normalscale=scale)
                     for layer, scale in zip(layers, scales)]
        text = N.masked_text(g, F, T, (NORMAL_MAP, NORMAL_MAP), passes,
                             [(layer, channel_values(m)) for layer, m in zip(layers, materials)])
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "masked%d" % index), "game",
                                    F.with_values(text, 1, [("reflDepth", 0)]), 1, g.scene())
        d, kind, n, P, same = F.camera_hits(g, s, WIDTH, HEIGHT)
        x = np.abs(P[..., 0])
        regions = (kind == 2) & same & (x < N.INNER - 0.1), (kind == 2) & same & (x > N.OUTER + 0.1)
        normals = [mapped_normal(layer, scale, NORMAL_MAP) for layer, scale in zip(layers, scales)]

        def image(k, normal):  # the image of group k's material, the plane shaded through normal
            shading = np.where((kind == 2)[..., None], normal, n)
            return F.encode(F.levels(model(g, F, s, P, shading, -d, kind, layers[k], materials[k]), s), 1.0)
        want = np.where(regions[0][..., None], image(0, normals[0]), image(1, normals[1]))
        judged = regions[0] | regions[1]
        apart = np.abs(images[0] - want).max(axis=-1)[judged]
        told = [int((np.abs(want - image(k, normals[1 - k])).max(axis=-1)[regions[k]] > 8).sum()) for k in (0, 1)]
        worst = float(apart.max()) if apart.size else 99.0
        ok = regions[0].sum() >= 300 and regions[1].sum() >= 500 and worst <= 1.5 and min(told) >= 100
        print("%s frame0 %s %d %d %.2f %d %d" % (name.replace(" ", "_"), "ok" if ok else "FAIL", regions[0].sum(),
                                                 regions[1].sum(), worst, *told))

if __name__ == "__main__":
    main()
