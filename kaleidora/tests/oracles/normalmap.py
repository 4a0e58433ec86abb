#!/usr/bin/env python3
"""Renders the first-image scene with a tangent-space normal map over its material and judges
the plane's pixels against numpy's Lambert term of the mapped normal under the point light.

Usage: normalmap.py <scripts folder> <Kaleidora> <work folder>

The layer is a checker of one tone on both squares, with the effect "normal", placed by a
locator through the plane's own UV map (u along +X, v along +Z over the plane's 10 m): its tone
(r, g, b) encodes the tangent-space normal (2r - 1, 2g - 1, 2b - 1) = (x, y, z), which the
shading takes as x T + y B + z N with T = dP/du = +X, B = dP/dv = +Z and N the plane's
normal +Y.  Every plane pixel whose neighbours show the plane too is judged against
firstimage.direct() through that normal, the shadow of the cube kept.  The output's gamma is 1
and the light brighter than the first scene's.

Cases: a tilt along T, a tilt along B (in two frame passes) and one along both; numpy's
unmapped model must tell at least 30 % of the judged pixels apart (more than 8 levels) from
each case's, so an image that ignored the map would fail, and a tilt along B judged with B
turned over must not match, so the map's handedness is checked.

The "masked" cases put two groups on the plane instead, each masked by a gradient of |x| (the
inner one below |x| = 0.8, the outer one above 1.2) and holding a material like the first
scene's with a normal map of its own above it: each region is lit through its own group's
mapped normal, at two pairs of tilts (the first in two frame passes).  Judged are the plane's
pixels inside |x| < 0.7 and beyond |x| = 1.3, half of each region at least told apart from the
other group's normal.

The "opacity" cases stack two normal maps over the first scene's material, the upper at an
opacity t: the surface normal packet mixes the two maps' offsets from the smooth normal by t,
so the material shades through normalize((1 - t) a + t b), a and b the two maps' normals, at
two opacities (the second in two frame passes); each must be told apart from both maps alone
and from the unnormalised mix's Lambert term in at least 100 judged pixels.

Prints one line per image: "<case> <frame> ok <judged pixels> <worst difference in 8-bit
levels> <share the map changes>" ("<case> <frame> ok <inner pixels> <outer pixels> <worst>
<inner pixels told apart> <outer pixels told apart>" for the masked cases, "<case> <frame> ok
<judged pixels> <worst> <pixels told apart from the lower map, the upper map, the unnormalised
mix>" for the opacity cases), with "FAIL" in place of "ok" when the image is not the model's.
"""
import os
import sys

import numpy as np

WIDTH, HEIGHT, RADIANCE = 80, 60, 150.0
# (case, tangent-space x, y, frame passes)
CASES = [("tilt 0.4 along T", 0.4, 0.0, 1), ("tilt 0.4 along B, 2 passes", 0.0, 0.4, 2),
         ("tilt -0.3 along T and 0.3 along B", -0.3, 0.3, 1)]

# (case, the inner and the outer tangent-space (x, y), frame passes)
INNER, OUTER = 0.8, 1.2
MASKED = [("masked 0.4 along T inside -0.4 along B outside, 2 passes", (0.4, 0.0), (0.0, -0.4), 2),
          ("masked 0.3 along B inside -0.3 along T outside", (0.0, 0.3), (-0.3, 0.0), 1)]
# (case, the lower and the upper tangent-space (x, y), the upper map's opacity, frame passes)
OPACITY = [("opacity 0.3 of -0.5 along T over 0.5 along T", (0.5, 0.0), (-0.5, 0.0), 0.3, 1),
           ("opacity 0.7 of -0.5 along T over 0.5 along T, 2 passes", (0.5, 0.0), (-0.5, 0.0), 0.7, 2)]
LOCATOR_VALUES = [("projType", 6), ("uvMap", "Texture")]


def unit(x, y):
    """The unit tangent-space normal (x, y, z)."""
    return x, y, np.sqrt(1.0 - x * x - y * y)


def map_values(value):
    """A normal map's checker channels: one tone on both squares, decoded as the value."""
    return [("effect", "normal")] + [("color%d.%s" % (k, c), 0.5 * v + 0.5) for k in (1, 2)
                                     for c, v in zip("RGB", value)]


def with_items(T, text, items, links, locators, lines):
    """The scene text with the items added after its last one, the shader tree links, the
    layer-locator links and the setup lines."""
    end = text.index("\n", text.rindex("  <item ")) + 1
    text = text[:end] + items + text[end:]
    text = text.replace("  </graph>\n", links + "  </graph>\n", 1)
    text = text.replace('  <graph name="shadeLoc">\n', '  <graph name="shadeLoc">\n' + locators, 1)
    return text.replace(T.SETUP, lines + T.SETUP)


def map_items(layer, locator, value):
    """A checker normal map of the decoded value at item layer and its UV locator at item locator: their
    item lines, their layer-locator link and their setup lines."""
    items = ('  <item id="checker%03d" type="checker" name="Map"/>\n' % layer +
             '  <item id="txtrLocator%03d" type="txtrLocator" name="Locator"/>\n' % locator)
    lines = ""
    for item, values in ((layer, map_values(value)), (locator, LOCATOR_VALUES)):
        for c, v in values:
            lines += ('    <chan item="%x" chan="%s" type="string">%s</chan>\n' % (item, c, v) if isinstance(v, str)
                      else '    <fval item="%x" chan="%s" val="%r"/>\n' % (item, c, v))
    return items, "    <link>%x %x</link>\n" % (layer, locator), lines


def masked_text(g, F, T, values, passes, materials=None):
    """The first scene with two masked groups ("mask" items under the render item), each of a
    mask layer (a gradient of "distanceX" with the effect "groupMask"), a material and a normal
    map of the decoded value above it; the materials [(item type, [(channel, value)])] of the
    inner and the outer group, by default two like the first scene's."""
    first = [("diffCol." + c, v) for c, v in zip("RGB", g.DIFFUSE_COLOR)] + [
        ("diffAmt", g.DIFFUSE_AMOUNT), ("specAmt", g.SPECULAR_AMOUNT), ("specFres", g.SPECULAR_FRESNEL),
        ("brdfType", g.SHADING_MODEL)]
    materials = materials or [("advancedMaterial", first)] * 2
    text = T.text_of(g, "checker", [], None, uv=True)  # the plane's UV map; the layer replaced below
    text = text.replace('  <item id="checker%03d" type="checker" name="Texture"/>\n' % T.LAYER, "")
    text = text.replace("    <link>%x 1</link>\n" % T.LAYER, "")
    items, links, locators, lines = "", "", "", ""
    mask_keys = (((0.0, 1.0), (INNER, 1.0), (OUTER, 0.0), (12.0, 0.0)),
                 ((0.0, 0.0), (INNER, 0.0), (OUTER, 1.0), (12.0, 1.0)))
    for k, (value, keys, (kind, channels)) in enumerate(zip(values, mask_keys, materials)):
        group, mask, material, layer, locator = T.LAYER + 5 * k + np.arange(5)
        items += ('  <item id="mask%03d" type="mask" name="Group"/>\n' % group +
                  '  <item id="gradient%03d" type="gradient" name="Mask"/>\n' % mask +
                  '  <item id="%s%03d" type="%s" name="Material"/>\n' % (kind, material, kind))
        map_lines = map_items(layer, locator, value)
        items += map_lines[0]
        locators += map_lines[1]
        links += "".join("    <link>%x %x</link>\n" % (child, group) for child in (mask, material, layer))
        links += "    <link>%x 1</link>\n" % group
        lines += map_lines[2] + '    <grad item="%x" chan="value"><gkey time="0.0">%s</gkey></grad>\n' % (
            mask, "".join("<key>%r 0 0 %r 0 0</key>" % key for key in keys))
        lines += ('    <chan item="%x" chan="param" type="string">distanceX</chan>\n'
                  '    <chan item="%x" chan="effect" type="string">groupMask</chan>\n' % (mask, mask))
        lines += "".join('    <fval item="%x" chan="%s" val="%r"/>\n' % (material, c, v) for c, v in channels)
    return F.with_values(with_items(T, text, items, links, locators, lines), 1, [], passes)


def opacity_text(g, F, T, lower, upper, opacity, passes):
    """The first scene with the lower normal map over its material and the upper one above it at
    the opacity."""
    text = T.text_of(g, "checker", map_values(unit(*lower)), LOCATOR_VALUES, uv=True)
    layer, locator = T.LAYER + 2, T.LAYER + 3
    items, locators, lines = map_items(layer, locator, unit(*upper))
    text = with_items(T, text, items, "    <link>%x 1</link>\n" % layer, locators, lines)
    return F.with_values(text, layer, [("opacity", opacity)], passes)


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import texturemaps as T
    import xformscene as xs
    for k, v in dict(WIDTH=WIDTH, HEIGHT=HEIGHT, GAMMA=1.0, RADIANCE=RADIANCE).items():
        setattr(g, k, v)
    frame = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0, 1.0, 0.0]])  # T, B, N
    for index, (name, x, y, passes) in enumerate(CASES):
        z = np.sqrt(1.0 - x * x - y * y)
        tone = [0.5 * c + 0.5 for c in (x, y, z)]
        layer = [("effect", "normal")] + [("color%d.%s" % (k, c), v) for k in (1, 2) for c, v in zip("RGB", tone)]
        text = T.text_of(g, "checker", layer, [("projType", 6), ("uvMap", "Texture")], uv=True)
        text = F.with_values(text, 1, [], passes)
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "case%d" % index), "nmap", text, 1,
                                    g.scene())
        ours = images[0]
        d, kind, n, P, same = F.camera_hits(g, s, WIDTH, HEIGHT)
        judged = (kind == 2) & same
        plane = (kind == 2)[..., None]

        def image(m):
            lit, _ = F.direct(g, s, P, np.where(plane, m / np.linalg.norm(m), n), -d, kind)
            return F.encode(F.levels(lit, s), 1.0)
        want, clear = image(np.array([x, y, z]) @ frame), image(frame[2])
        mirrored = image(np.array([x, -y, z]) @ frame)
        apart = np.abs(ours - want).max(axis=-1)[judged]
        changed = (np.abs(want - clear).max(axis=-1)[judged] > 8).mean()
        worst = float(apart.max()) if apart.size else 99.0
        handed = y == 0.0 or np.abs(ours - mirrored).max(axis=-1)[judged].max() > 8
        ok = judged.sum() >= 1500 and worst <= 1.5 and changed >= 0.3 and handed
        print("%s frame0 %s %d %.2f %.3f" % (name.replace(" ", "_").replace(",", ""), "ok" if ok else "FAIL",
                                             judged.sum(), worst, changed))
    judge_masked(g, F, T, xs, kaleidora, work, frame)
    judge_opacity(g, F, T, xs, kaleidora, work, frame)


def lit_image(g, F, s, d, kind, n, P, m):
    """numpy's image of the scene, the plane's pixels lit through the normals m (in the world,
    taken as they are: an unnormalised m scales the Lambert term)."""
    lit, _ = F.direct(g, s, P, np.where((kind == 2)[..., None], m, n), -d, kind)
    return F.encode(F.levels(lit, s), 1.0)


def tangent_normal(x, y, frame):
    return np.array(unit(x, y)) @ frame


def judge_masked(g, F, T, xs, kaleidora, work, frame):
    """Each masked case: every judged plane pixel lit through its own group's mapped normal, and
    at least half the judged pixels of each region told apart (more than 8 levels) from the
    normal the other group's map gives."""
    for index, (name, inner, outer, passes) in enumerate(MASKED):
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "masked%d" % index), "nmaps",
                                    masked_text(g, F, T, (unit(*inner), unit(*outer)), passes), 1, g.scene())
        d, kind, n, P, same = F.camera_hits(g, s, WIDTH, HEIGHT)
        x = np.abs(P[..., 0])
        inside = (kind == 2) & same & (x < INNER - 0.1)
        outside = (kind == 2) & same & (x > OUTER + 0.1)

        def image(a, b):  # the inner region lit through a, the outer through b
            return lit_image(g, F, s, d, kind, n, P, np.where((x < (INNER + OUTER) / 2)[..., None],
                                                               tangent_normal(*a, frame), tangent_normal(*b, frame)))
        want, swapped = image(inner, outer), image(outer, inner)
        judged = inside | outside
        apart = np.abs(images[0] - want).max(axis=-1)[judged]
        told = np.abs(want - swapped).max(axis=-1) > 8
        apart_in, apart_out = int((told & inside).sum()), int((told & outside).sum())
        worst = float(apart.max()) if apart.size else 99.0
        ok = (inside.sum() >= 300 and outside.sum() >= 500 and worst <= 1.5 and apart_in >= 0.5 * inside.sum()
              and apart_out >= 0.5 * outside.sum())
        print("%s frame0 %s %d %d %.2f %d %d" % (name.replace(" ", "_").replace(",", ""), "ok" if ok else "FAIL",
                                                 inside.sum(), outside.sum(), worst, apart_in, apart_out))


def judge_opacity(g, F, T, xs, kaleidora, work, frame):
    """Each opacity case: every judged plane pixel lit through normalize((1 - t) a + t b), which
    must differ (more than 8 levels) from a alone, b alone and the unnormalised mix in at least
    100 judged pixels each."""
    for index, (name, lower, upper, t, passes) in enumerate(OPACITY):
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "opacity%d" % index), "nmaps",
                                    opacity_text(g, F, T, lower, upper, t, passes), 1, g.scene())
        d, kind, n, P, same = F.camera_hits(g, s, WIDTH, HEIGHT)
        judged = (kind == 2) & same
        a, b = tangent_normal(*lower, frame), tangent_normal(*upper, frame)
        mix = (1 - t) * a + t * b
        want = lit_image(g, F, s, d, kind, n, P, mix / np.linalg.norm(mix))
        apart = np.abs(images[0] - want).max(axis=-1)[judged]
        told = [int((np.abs(want - lit_image(g, F, s, d, kind, n, P, m)).max(axis=-1)[judged] > 8).sum())
                for m in (a, b, mix)]
        worst = float(apart.max()) if apart.size else 99.0
        ok = judged.sum() >= 1500 and worst <= 1.5 and min(told) >= 100
        print("%s frame0 %s %d %.2f %d %d %d" % (name.replace(" ", "_").replace(",", ""), "ok" if ok else "FAIL",
                                                 judged.sum(), worst, *told))


if __name__ == "__main__":
    main()
