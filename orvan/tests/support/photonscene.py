#!/usr/bin/env python3
"""Writes a photon scene: a ceiling of the wall material at y = 2 (a mask binds it
to the ceiling mesh), one unit-square mirror at y = 0 under each light, the
lights at (x, 1, 0) with their radiance, an 8 x 8 frame with caustics on.

Usage: photonscene.py <scripts folder> <out.ovx> <photons> <caustics> [x radiance]...
"""
import sys
sys.path.insert(0, sys.argv[1])
import make_first_scene as g
path, total, caustics = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
lights = [(float(sys.argv[i]), float(sys.argv[i + 1])) for i in range(5, len(sys.argv), 2)]
items = [("polyRender", "Render"), ("renderOutput", "Output"), ("camera", "Camera"),
         ("defaultShader", "Shader"), ("advancedMaterial", "Mirror"), ("mask", "Ceiling group"),
         ("advancedMaterial", "Wall"), ("mesh", "Ceiling")]
first = len(items)
for i, _ in enumerate(lights):
    items += [("mesh", "Mirror%d" % i), ("pointLight", "Light%d" % i), ("lightMaterial", "Light material%d" % i)]
out = ['<?xml version="1.0" encoding="UTF-8"?>\n<orvan-cinema>\n']
for n, (kind, name) in enumerate(items):
    out.append('  <item id="%s%03d" type="%s" name="%s"/>\n' % (kind, n + 1, kind, name))
parent = [(2, 1), (4, 1), (5, 1), (6, 1), (7, 6)] + [(first + 3 * i + 3, first + 3 * i + 2) for i in range(len(lights))]
out.append('  <graph name="parent">\n' + "".join("    <link>%x %x</link>\n" % p for p in parent) + '  </graph>\n')
out.append('  <graph name="shadeLoc">\n    <link>1 3</link>\n    <link>6 8</link>\n  </graph>\n')
out.append('  <action id="1" name="edit" type="9">\n    <parent>2</parent>\n'
           '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
meshes = [8] + [first + 3 * i + 1 for i in range(len(lights))]
for m, item in enumerate(meshes):
    out.append('    <chan item="%x" chan="mesh" type="mesh" val="%d"/>\n' % (item, m + 1))
out.append('  </action>\n  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
           '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n  </action>\n')
setup = [(1, "resX", 8), (1, "resY", 8), (1, "aa", 0), (1, "globEnable", 0), (1, "causEnable", caustics),
         (1, "causTotal", total), (5, "diffAmt", 0.0), (5, "specAmt", 0.0), (5, "specFres", 0.0),
         (5, "brdfType", 0), (7, "brdfType", 0), (5, "reflAmt", 1.0), (5, "reflFres", 0.0), (5, "reflSpec", 0), (5, "reflBlur", 0),
         (7, "diffAmt", 1.0), (7, "specAmt", 0.0), (7, "specFres", 0.0), (7, "reflAmt", 0.0)]
for i, (x, radiance) in enumerate(lights):
    setup += [(first + 3 * i + 2, "radiance", radiance), (first + 3 * i + 2, "fallType", 0)]
out.append('  <action id="3" name="setup" type="0">\n    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
out += ['    <fval item="%x" chan="%s" val="%r"/>\n' % s for s in setup]
placed = [(3, g.world_position(0.0, 1.0, 6.0))] + \
    [(first + 3 * i + 2, g.world_position(x, 1.0, 0.0)) for i, (x, _) in enumerate(lights)]
for item, m in placed:
    out.append('    <chan item="%x" chan="wposMatrix" type="matrix4">%s</chan>\n' % (item, " ".join("%r" % float(v) for v in m)))
out.append('  </action>\n')
out.append(g.mesh_block(1, [(-50, 2, -50), (50, 2, -50), (50, 2, 50), (-50, 2, 50)], [(0, 1, 2, 3)]))
for i, (x, _) in enumerate(lights):
    pts = [(x - 0.5, 0, -0.5), (x + 0.5, 0, -0.5), (x + 0.5, 0, 0.5), (x - 0.5, 0, 0.5)]
    out.append(g.mesh_block(i + 2, pts, [(0, 3, 2, 1)]))
out.append('</orvan-cinema>\n')
open(path, "w").write("".join(out))
print("ok")
