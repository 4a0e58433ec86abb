#!/usr/bin/env python3
"""Writes an irradiance pre-pass scene: a 64 x 16 frame with global illumination
and the irradiance cache on, a diffuse floor at y = 0 under a point light and an
open sky, the camera at (0, 1, 6) looking along -Z (the lower rows see the
floor, the upper rows the sky).

Usage: irrscene.py <scripts folder> <out.ovx> <first level> <last level>
                   [irrCache radCache globEnable [width height]]
(the render item's irradiance-cache switch, its internal radiance-cache
switch and its global-illumination switch: 1, 0 and 1 when not given; the
frame's size, 64 x 16 when not given)
"""
import sys
sys.path.insert(0, sys.argv[1])
import make_first_scene as g
path, first, last = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
irr_cache, rad_cache, gi = [int(v) for v in sys.argv[5:8]] if len(sys.argv) > 7 else (1, 0, 1)
width, height = [int(v) for v in sys.argv[8:10]] if len(sys.argv) > 9 else (64, 16)
items = [("polyRender", "Render"), ("renderOutput", "Output"), ("camera", "Camera"),
         ("defaultShader", "Shader"), ("advancedMaterial", "Floor material"), ("mesh", "Floor"),
         ("pointLight", "Light"), ("lightMaterial", "Light material")]
out = ['<?xml version="1.0" encoding="UTF-8"?>\n<orvan-cinema>\n']
for n, (kind, name) in enumerate(items):
    out.append('  <item id="%s%03d" type="%s" name="%s"/>\n' % (kind, n + 1, kind, name))
parent = [(2, 1), (4, 1), (5, 1), (8, 7)]
out.append('  <graph name="parent">\n' + "".join("    <link>%x %x</link>\n" % p for p in parent) + '  </graph>\n')
out.append('  <graph name="shadeLoc">\n    <link>1 3</link>\n  </graph>\n')
out.append('  <action id="1" name="edit" type="9">\n    <parent>2</parent>\n'
           '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n'
           '    <chan item="6" chan="mesh" type="mesh" val="1"/>\n  </action>\n'
           '  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
           '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n  </action>\n')
setup = [(1, "resX", width), (1, "resY", height), (1, "aa", 0), (1, "globEnable", gi), (1, "irrCache", irr_cache),
         (1, "radCache", rad_cache), (1, "irrRays", 16), (1, "irrStart", first), (1, "irrEnd", last),
         (5, "diffAmt", 1.0), (5, "specAmt", 0.0),
         (5, "reflAmt", 0.0), (7, "radiance", 3.0)]
out.append('  <action id="3" name="setup" type="0">\n    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
out += ['    <fval item="%x" chan="%s" val="%r"/>\n' % s for s in setup]
for item, m in [(3, g.world_position(0.0, 1.0, 6.0)), (7, g.world_position(0.0, 3.0, 2.0))]:
    out.append('    <chan item="%x" chan="wposMatrix" type="matrix4">%s</chan>\n' % (item, " ".join("%r" % float(v) for v in m)))
out.append('  </action>\n')
out.append(g.mesh_block(1, [(-500, 0, -500), (500, 0, -500), (500, 0, 500), (-500, 0, 500)], [(0, 3, 2, 1)]))
out.append('</orvan-cinema>\n')
open(path, "w").write("".join(out))
print("ok")
