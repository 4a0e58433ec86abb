#!/usr/bin/env python3
"""Renders scenes whose items are placed by translation transforms through Kaleidora and
judges every image against POV-Ray's render of the same geometry moved where the
translation puts it.

Usage: xformscene.py <scripts folder> <Kaleidora> <work folder>

The cases, each a Kaleidora run of its own:
- "cube": the first-image scene (scripts/make_first_scene.py) with a translation item in
  the cube's transform stack (the "xfrmCore" graph: the transform links to its owner) and
  the translation stored in the setup action, at two values (two runs);
- "cube-keys": the same translation keyed in the scene action, one value at frame 0 and
  another from a moment later on (frame 1), both frames rendered by one run;
- "light", "camera": the first-image scene with the light's, or the camera's, stored world
  placement taken out and a translation item in its stack instead, stored at two values (two
  runs each; the camera then looks straight down its -Z, no pitch);
- "light-keys": the light's translation keyed instead, one value at frame 0 and the other at
  frame 1, both frames rendered by one run (the light moves between the frames of one render);
- "source-keys": the replicator scene of kaleidora/tests/oracles/replicascene.py with a
  translation item in the stack of the replicator's particle source (the loose points),
  keyed the same way: the copies stand at the points moved by the translation, besides the
  scale and the position variation that scene animates;
- "prototype": the same replicator scene with a translation item in the stack of the
  prototype (the small cube) and no stored world placement of it, stored at two values (two
  runs, both frames each).  With the replicator's "useSrcXfrm" on, the first run, each copy
  stands at its point moved by the prototype's translation; with it off, the second run, the
  copies stand at their points whatever the prototype's translation, and only the prototype
  moves.

POV-Ray renders the same scene from firstimage.py (same camera, light, material, gamma) with
the cube's points moved by the translation, or each copy at its point plus the translation.
The pixels where that image differs from POV-Ray's image of the unmoved scene are judged on
their own too, so that a render that left the item in place cannot pass on the rest of the
picture.

Prints one line per image: "<case> <value or frame> ok <share within 2 levels> <worst>
<moved pixels> <share of moved pixels within 2 levels>", with "FAIL" in place of "ok" when a
share is below 0.99 or fewer than 200 pixels are moved; or one "FAIL" line and why.
"""
import os
import subprocess
import sys
import types

import numpy as np
from PIL import Image

# The cube's stored translations (two runs) and the keyed ones at frames 0 and 1.
CUBE_VALUES = ((0.7, 0.0, 0.0), (-0.6, 0.25, 0.8))
CUBE_KEYS = ((-0.3, 0.0, 0.0), (0.5, 0.0, 0.0))
# The light's and the camera's stored translations (two runs each).
LIGHT_VALUES = ((2.0, 3.2, -1.0), (-1.5, 2.5, -2.5))
# The light's keyed translations at frames 0 and 1.
LIGHT_KEYS = ((-1.5, 2.5, -2.5), (2.0, 3.2, -1.0))
CAMERA_VALUES = ((0.0, 0.3, 0.5), (-0.4, 0.15, 1.2))
# The particle source's keyed translation along X at frames 0 and 1.
SOURCE_KEYS = (-0.35, 0.45)
# The prototype's stored translations, each with the replicator's "useSrcXfrm" (on, off).
PROTOTYPE_VALUES = (((0.5, 0.0, 0.0), 1), ((-0.4, 0.3, 0.2), 0))


def keyed(item, values):
    """The scene action's envelopes of item's position, a key per frame (a thousandth of a
    second apart: frame 1 takes the second at any usual rate, the envelope holding it)."""
    out = ""
    for axis, c in enumerate("XYZ"):
        keys = "".join("<key>%r 0 6 %r 0 0</key>" % (t, v[axis]) for t, v in zip((0.0, 0.001), values))
        out += '    <fenv item="%x" chan="pos.%s">%s</fenv>\n' % (item, c, keys)
    return out


def with_translation(s, ident, item, owner, stored=None, keys=None):
    """The scene s with a translation item (number item) added after the last item, linked to
    its owner in "xfrmCore", its position stored in the setup action or keyed."""
    scene_action = ('  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
                    '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
    setup = '    <fval item="1" chan="resX"'
    last = s.rindex("  <item ")
    end = s.index("\n", last) + 1
    if scene_action not in s or setup not in s or "xfrmCore" in s:
        raise SystemExit("FAIL the scene changed its layout")
    s = s[:end] + '  <item id="%s" type="translation" name="Position"/>\n' % ident + s[end:]
    graph = s.index("  <graph ")
    s = s[:graph] + '  <graph name="xfrmCore">\n    <link>%x %x</link>\n  </graph>\n' % (item, owner) + s[graph:]
    if stored is not None:
        values = "".join('    <fval item="%x" chan="pos.%s" val="%r"/>\n' % (item, c, v) for c, v in zip("XYZ", stored))
        s = s.replace(setup, values + setup)
    if keys is not None:
        s = s.replace(scene_action, scene_action + keyed(item, keys))
        if "frmRange" not in s:
            s = s.replace(setup, '    <chan item="1" chan="frmRange" type="+intrange">0-1</chan>\n' + setup)
    return s


def render(kaleidora, folder, name, text, frames):
    path = os.path.join(folder, name + ".ovx")
    with open(path, "w") as f:
        f.write(text)
    done = subprocess.run([kaleidora, name + ".ovx"], cwd=folder, capture_output=True, text=True)
    images = sorted(l for l in done.stdout.splitlines() if l.endswith(".tga"))
    if done.returncode != 0 or len(images) != frames:
        raise SystemExit("FAIL %s: exit %d, images %s: %s" % (name, done.returncode, images,
                                                              done.stderr.strip()[-300:]))
    return path, [np.asarray(Image.open(i).convert("RGB")).astype(float) for i in images]


def judge(case, label, ours, theirs, unmoved):
    apart = np.abs(ours - theirs).max(axis=-1)
    moved = np.abs(theirs - unmoved).max(axis=-1) > 8
    near = (apart <= 2.0).mean()
    near_moved = (apart[moved] <= 2.0).mean() if moved.any() else 0.0
    ok = near >= 0.99 and near_moved >= 0.99 and moved.sum() >= 200
    print("%s %s %s %.4f %.1f %d %.4f" % (case, label, "ok" if ok else "FAIL", near, apart.max(), moved.sum(),
                                           near_moved))


def view_of(g, **changes):
    """The scene generator's constants with some of them changed."""
    view = types.SimpleNamespace(**{k: v for k, v in vars(g).items() if not k.startswith("__")})
    for k, v in changes.items():
        setattr(view, k, v)
    return view


def moved_cube(g, t):
    """The scene generator's constants with the cube's points moved by t."""
    return view_of(g, CUBE_POINTS=[tuple(c + d for c, d in zip(p, t)) for p in g.CUBE_POINTS])


def unplaced(s, item):
    """The scene s without the stored world placement of item (its "wposMatrix" and
    "wrotMatrix" values)."""
    lines = s.splitlines(keepends=True)
    kept = [l for l in lines if not ('<chan item="%x" chan="w' % item in l and "Matrix" in l)]
    if len(kept) == len(lines):
        raise SystemExit("FAIL the scene changed its layout")
    return "".join(kept)


def start(argv):
    """The command line's Kaleidora and work folder, the scene generator, the first-image and
    replicator oracles (from the scripts folder and this one), the first scene and the albedo
    its render gives."""
    scripts, kaleidora, folder = argv[1:4]
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, scripts)
    sys.path.insert(0, here)
    import make_first_scene as g
    import firstimage as fi
    import replicascene as rs

    os.makedirs(folder, exist_ok=True)
    first = g.scene()
    rho = fi.albedo(render(kaleidora, folder, "plain", first, 1)[0])
    return kaleidora, folder, g, fi, rs, first, rho


def main():
    kaleidora, folder, g, fi, rs, first, rho = start(sys.argv)
    unmoved = rs.pov_image(fi, g, rho, folder, "plain", [])
    # The cube (item 3) with a translation item 10 of its own.
    runs = [("cube", "%g,%g,%g" % t, with_translation(first, "translation010", 10, 3, stored=t), [t])
            for t in CUBE_VALUES]
    runs.append(("cube-keys", None, with_translation(first, "translation010", 10, 3, keys=CUBE_KEYS), CUBE_KEYS))
    for n, (case, label, text, shifts) in enumerate(runs):
        _, images = render(kaleidora, folder, "%s%d" % (case, n), text, len(shifts))
        for frame, (ours, t) in enumerate(zip(images, shifts)):
            theirs = rs.pov_image(fi, moved_cube(g, t), rho, folder, "%s%d-%d" % (case, n, frame), [])
            judge(case, label or "frame%d" % frame, ours, theirs, unmoved)

    # The light (item 6) and the camera (item 5), placed by a translation item 10 alone; what
    # stays in place for the judge is the light, or the camera, at the origin.
    for case, item, values, placed in (
            ("light", 6, LIGHT_VALUES, lambda t: view_of(g, LIGHT=t)),
            ("camera", 5, CAMERA_VALUES, lambda t: view_of(g, CAMERA=t, PITCH=0.0))):
        still = rs.pov_image(fi, placed((0.0, 0.0, 0.0)), rho, folder, case + "-still", [])
        for n, t in enumerate(values):
            text = with_translation(unplaced(first, item), "translation010", 10, item, stored=t)
            _, images = render(kaleidora, folder, "%s%d" % (case, n), text, 1)
            theirs = rs.pov_image(fi, placed(t), rho, folder, "%s%d-pov" % (case, n), [])
            judge(case, "%g,%g,%g" % t, images[0], theirs, still)
        if case == "light":
            text = with_translation(unplaced(first, item), "translation010", 10, item, keys=LIGHT_KEYS)
            _, images = render(kaleidora, folder, "light-keys", text, len(LIGHT_KEYS))
            for frame, (ours, t) in enumerate(zip(images, LIGHT_KEYS)):
                theirs = rs.pov_image(fi, placed(t), rho, folder, "light-keys-%d" % frame, [])
                judge("light-keys", "frame%d" % frame, ours, theirs, still)

    # The particle source (item 10, "Points") moved by a translation item 13: each copy stands
    # at its point plus the translation, besides the keyed variation of the replicator scene.
    text = with_translation(rs.scene(g), "translation013", 13, 10,
                            keys=[(x, 0.0, 0.0) for x in SOURCE_KEYS])
    _, images = render(kaleidora, folder, "source", text, 2)
    for frame, (ours, scale, shift, x) in enumerate(zip(images, rs.BASE_SCALE, ([0.0] * len(rs.POINTS), rs.moves()),
                                                       SOURCE_KEYS)):
        theirs = rs.povray(fi, g, rho, folder, "source-%d" % frame, scale, [d + x for d in shift])
        still = rs.povray(fi, g, rho, folder, "source-still-%d" % frame, scale, shift)
        judge("source-keys", "frame%d" % frame, ours, theirs, still)

    # The prototype (item 11, the small cube) placed by a translation item 13 alone: with
    # "useSrcXfrm" each copy also moves by the translation, and the judge's still image has the
    # copies at their points and the prototype at the origin; without it the still image has
    # no copies (the prototype alone), so the copies' pixels are judged on their own.
    setup = '    <fval item="1" chan="resX"'
    for n, (t, use) in enumerate(PROTOTYPE_VALUES):
        text = with_translation(rs.scene(g), "translation013", 13, 11, stored=t)
        text = text.replace(setup, '    <fval item="c" chan="useSrcXfrm" val="%d"/>\n' % use + setup)
        _, images = render(kaleidora, folder, "prototype%d" % n, text, 2)
        for frame, (ours, scale, shift) in enumerate(zip(images, rs.BASE_SCALE,
                                                          ([0.0] * len(rs.POINTS), rs.moves()))):
            extra = [fi.mesh([tuple(c + d for c, d in zip(q, t)) for q in rs.cube(rs.HALF)], g.CUBE_FACES)]
            for p, d in zip(rs.POINTS, shift):
                at = [p[0] + d, p[1], p[2]]
                at = [a + use * b for a, b in zip(at, t)]
                extra.append(fi.mesh([tuple(a + scale * q for a, q in zip(at, v)) for v in rs.cube(rs.HALF)],
                                     g.CUBE_FACES))
            theirs = rs.pov_image(fi, g, rho, folder, "prototype%d-%d" % (n, frame), extra)
            if use:
                still = rs.povray(fi, g, rho, folder, "prototype-still-%d" % frame, scale, shift)
            else:
                still = rs.pov_image(fi, g, rho, folder, "prototype%d-bare-%d" % (n, frame), extra[:1])
            judge("prototype", "%g,%g,%g/%d/frame%d" % (t + (use, frame)), ours, theirs, still)


if __name__ == "__main__":
    main()
