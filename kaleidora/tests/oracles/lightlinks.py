#!/usr/bin/env python3
"""Renders the first-image scene (scripts/make_first_scene.py) with light linking through a
group, and judges each image against numpy's closed form (firstimage.py) of the surfaces the
links let the light reach.

Usage: lightlinks.py <scripts folder> <Kaleidora> <work folder>

The scene gains a group item; its one member (the "itemGroups" graph) is the cube, the plane
or the light, and the light (its "linkEnable" on) or the default shader links to it in the
"shadeLoc" graph.  The light's "linkMode" 0 lights only the group's surfaces, 1 all but
them; the shader's "lightLink" 0 lets only the group's lights reach its surfaces, 1 all but
them.  A surface the light does not reach is black and casts no shadow in its light, so the
plane lit without the cube is lit whole.  A keyed link mode or switch changes what the light
reaches from one frame to the next; the path-traced render type follows the links too.

Prints one line per image: the case, the frame, "ok" or "FAIL", the worst difference in 8-bit
levels and the pixels judged (every pixel whose 3 x 3 neighbourhood hits one surface in one
light, with and without the cube's shadow); or one "FAIL" line and why.
"""
import os
import sys

import numpy as np

ITEMS = {"cube": 3, "plane": 4, "light": 6, "shader": 7}

# (name, extra setup values, the group's member, the item linking to the group, the keyed
# channel of the light and its values at frames 0 and 1 (or None), and per frame what is lit:
# the cube, the plane, and whether the cube shadows the plane).
CASES = [
    ("light lights only the cube", [("light", "linkEnable", 1), ("light", "linkMode", 0)], "cube", "light",
     None, [(True, False, False)]),
    ("light lights only the plane, path traced", [("light", "linkEnable", 1), ("light", "linkMode", 0),
                                                  ("render", "rendType", 3)], "plane", "light",
     None, [(False, True, False)]),
    ("light lights all but the cube", [("light", "linkEnable", 1), ("light", "linkMode", 1)], "cube", "light",
     None, [(False, True, False)]),
    ("light lights all but the plane", [("light", "linkEnable", 1), ("light", "linkMode", 1)], "plane", "light",
     None, [(True, False, False)]),
    ("link mode keyed from only the cube to all but it", [("light", "linkEnable", 1)], "cube", "light",
     ("linkMode", (0, 1)), [(True, False, False), (False, True, False)]),
    ("linking keyed on, only the cube", [("light", "linkMode", 0)], "cube", "light",
     ("linkEnable", (0, 1)), [(True, True, True), (True, False, False)]),
    ("shader takes only the light", [("shader", "lightLink", 0)], "light", "shader", None, [(True, True, True)]),
    ("shader takes all but the light", [("shader", "lightLink", 1)], "light", "shader", None,
     [(False, False, False)]),
    ("shader takes only the cube's lights, none", [("shader", "lightLink", 0)], "cube", "shader", None,
     [(False, False, False)]),
]


def grouped(text, member, linker):
    """The scene with a group of the one member, linked from linker in "shadeLoc"."""
    n = text.count("  <item ") + 1
    last = text.index("\n", text.rindex("  <item ")) + 1
    text = text[:last] + '  <item id="group%03d" type="group" name="Linked"/>\n' % n + text[last:]
    graphs = ('  <graph name="itemGroups">\n    <link>%x %x</link>\n  </graph>\n'
              '  <graph name="shadeLoc">\n    <link>%x %x</link>\n' % (n, member, linker, n))
    if text.count('  <graph name="shadeLoc">\n') != 1:
        raise SystemExit("FAIL the scene changed its layout")
    return text.replace('  <graph name="shadeLoc">\n', graphs, 1)


def keyed(text, item, chan, values):
    """The scene with the light's channel keyed to values at frames 0 and 1."""
    scene_action = ('  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
                    '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
    setup = '    <fval item="1" chan="resX"'
    if scene_action not in text or setup not in text:
        raise SystemExit("FAIL the scene changed its layout")
    keys = "".join("<key>%r 0 6 %r 0 0</key>" % (t, v) for t, v in zip((0.0, 0.001), values))
    text = text.replace(scene_action, scene_action + '    <fenv item="%x" chan="%s">%s</fenv>\n' % (item, chan, keys))
    return text.replace(setup, '    <chan item="1" chan="frmRange" type="+intrange">0-1</chan>\n' + setup)


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import firstimage as F
    import make_first_scene as g
    import scenecases as S
    for n, (name, extra, member, linker, key, frames) in enumerate(CASES):
        text = grouped(S.scene_text(g, {}, extra), ITEMS[member], ITEMS[linker])
        if key:
            text = keyed(text, ITEMS["light"], key[0], key[1])
        folder = os.path.join(work, "case%d" % n)
        tga, err = S.run(kaleidora, folder, "case.ovx", text)
        if tga is None or len(tga) != len(frames):
            print("%s FAIL %s" % (name, err or " ".join(tga)))
            continue
        s = F.settings(os.path.join(folder, "case.ovx"))
        shadowed, kind = S.want(F, g, s)
        s["light"]["shadType"] = 0
        open_light, open_kind = S.want(F, g, s)
        cube, plane = kind == 1, (kind == 2) | (kind == 3)
        same = S.judged(kind) & S.judged(open_kind)
        for frame, (path, (lit_cube, lit_plane, shadow)) in enumerate(zip(tga, frames)):
            expected = np.zeros_like(shadowed)
            if lit_cube:
                expected[cube] = shadowed[cube]
            if lit_plane:
                expected[plane] = (shadowed if shadow else open_light)[plane]
            bad = S.worst(S.load(path), expected, same)
            print("%s frame%d %s %.3f %d" % (name, frame, "ok" if bad <= 1.25 else "FAIL", bad, same.sum()))


if __name__ == "__main__":
    main()
