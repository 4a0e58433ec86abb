#!/usr/bin/env python3
"""Renders the first-image scene (scripts/make_first_scene.py) with its light material's
colour ("lightCol") keyed in the scene action, one colour at frame 0 and another from a
moment later on (frame 1), both frames rendered by one run, and judges each frame against
POV-Ray's render of the same scene lit by that colour.

Usage: lightkeys.py <scripts folder> <Kaleidora> <work folder>

The pixels where POV-Ray's image differs from its image under a white light are judged on
their own too, so that a frame left in the other frame's colour (or in white) cannot pass on
the unlit rest of the picture.

Prints one line per frame: "colour-keys frame<n> ok <share within 2 levels> <worst> <changed
pixels> <share of changed pixels within 2 levels>", with "FAIL" in place of "ok" when a share
is below 0.99 or fewer than 200 pixels change; or one "FAIL" line and why.
"""
import os
import re
import sys
import types

# The light colours at frames 0 and 1: each differs from white and from the other in every
# channel.
COLOUR_KEYS = ((1.0, 0.55, 0.25), (0.3, 0.8, 0.65))


def keyed(item, chan, values):
    """The scene action's envelopes of the colour channel chan of item, a key per frame (a
    thousandth of a second apart, as xformscene.py keys a translation)."""
    out = ""
    for axis, c in enumerate("RGB"):
        keys = "".join("<key>%r 0 6 %r 0 0</key>" % (t, v[axis]) for t, v in zip((0.0, 0.001), values))
        out += '    <fenv item="%x" chan="%s.%s">%s</fenv>\n' % (item, chan, c, keys)
    return out


def with_keys(s, item, chan, values):
    scene_action = ('  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
                    '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
    setup = '    <fval item="1" chan="resX"'
    if scene_action not in s or setup not in s or "frmRange" in s:
        raise SystemExit("FAIL the scene changed its layout")
    s = s.replace(scene_action, scene_action + keyed(item, chan, values))
    return s.replace(setup, '    <chan item="1" chan="frmRange" type="+intrange">0-1</chan>\n' + setup)


def coloured(text, colour):
    """A POV-Ray scene of the first image with its light's colour times colour."""
    pattern = re.compile(r"(light_source \{ <[^>]*> color rgb )([0-9.e+-]+)")
    found = pattern.search(text)
    if not found:
        raise SystemExit("FAIL the POV-Ray scene changed its layout")
    scale = float(found.group(2))
    return pattern.sub(lambda m: m.group(1) + "<%r, %r, %r>" % tuple(scale * c for c in colour), text, count=1)


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import xformscene as xs

    kaleidora, folder, g, fi, rs, first, rho = xs.start(sys.argv)
    white = rs.pov_image(fi, g, rho, folder, "white", [])
    # The light material is item 9 of the first scene.
    _, images = xs.render(kaleidora, folder, "colour-keys", with_keys(first, 9, "lightCol", COLOUR_KEYS),
                          len(COLOUR_KEYS))
    for frame, (ours, colour) in enumerate(zip(images, COLOUR_KEYS)):
        # The first-image oracle with its POV-Ray scene lit by the frame's colour.
        lit = types.SimpleNamespace(pov_scene=lambda g_, rho_, c=colour: coloured(fi.pov_scene(g_, rho_), c),
                                    read_ppm=fi.read_ppm, encode=fi.encode)
        theirs = rs.pov_image(lit, g, rho, folder, "colour-keys-%d" % frame, [])
        xs.judge("colour-keys", "frame%d" % frame, ours, theirs, white)


if __name__ == "__main__":
    main()
