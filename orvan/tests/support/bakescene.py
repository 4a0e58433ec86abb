#!/usr/bin/env python3
"""Writes a bake scene: two triangle meshes with a "Texture" UV map whose
UV triangles overlap, each at world (2u, 2v, z) of its UVs (z 0 for the
first, 1 for the second), a render item of side x side pixels without
antialiasing (its bake image side x side too), and two outputs for the test to give their effects.

Usage: bakescene.py <scripts folder> <out.ovx> <side> <u v> x 3 <u v> x 3 [x y z]
                    [lift=<dz>] [stencil=<value1>,<value2>] [rows=<n>]
                    [turn=<degrees>,<dx>,<dy>,<dz>]

With a point x y z both triangles lie at z 0 under a point light of
radiance 3 there, the material diffuse only.  lift=dz raises both
triangles by dz.  stencil=a,b puts a space checker (cubes half a metre
wide, no transition) writing the stencil in the render's shader tree,
tone a in the cubes with an odd count of lower halves, b in the others.
rows=n makes the render (and its bake) side x n pixels.  turn=a,dx,dy,dz
gives both mesh items a transform: a turn of a degrees about +Z, then a
move by (dx, dy, dz), so that a point p of a mesh lies at p R + d in the
world (row vectors).
"""
import math
import sys
sys.path.insert(0, sys.argv[1])
import make_first_scene as g
named = [a for a in sys.argv[1:] if a.startswith(("lift=", "stencil=", "rows=", "turn="))]
keys = dict(a.split("=", 1) for a in named)
argv = [a for a in sys.argv if a not in named]
path, side = argv[2], int(argv[3])
uv = [float(v) for v in argv[4:16]]
tris = [[(uv[6 * t + 2 * k], uv[6 * t + 2 * k + 1]) for k in range(3)] for t in range(2)]
light = [float(v) for v in argv[16:19]] if len(argv) > 18 else None
lift = float(keys.get("lift", 0.0))
stencil = [float(v) for v in keys["stencil"].split(",")] if "stencil" in keys else None
rows = int(keys.get("rows", side))
turn = [float(v) for v in keys["turn"].split(",")] if "turn" in keys else None
items = [("polyRender", "Render"), ("renderOutput", "Position"), ("renderOutput", "Alpha"), ("camera", "Camera"),
         ("defaultShader", "Shader"), ("advancedMaterial", "Material"), ("mesh", "First"), ("mesh", "Second")]
if light:
    items += [("pointLight", "Light"), ("lightMaterial", "Light material")]
if stencil:
    items += [("checker", "Clip Map")]
out = ['<?xml version="1.0" encoding="UTF-8"?>\n<orvan-cinema>\n']
for n, (kind, name) in enumerate(items):
    out.append('  <item id="%s%03d" type="%s" name="%s"/>\n' % (kind, n + 1, kind, name))
parent = [(2, 1), (3, 1), (5, 1), (6, 1)] + ([(10, 9)] if light else []) + ([(len(items), 1)] if stencil else [])
out.append('  <graph name="parent">\n' + "".join("    <link>%x %x</link>\n" % p for p in parent) + '  </graph>\n')
out.append('  <graph name="shadeLoc">\n    <link>1 4</link>\n  </graph>\n')
out.append('  <action id="1" name="edit" type="9">\n    <parent>2</parent>\n'
           '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n'
           '    <chan item="7" chan="mesh" type="mesh" val="1"/>\n'
           '    <chan item="8" chan="mesh" type="mesh" val="2"/>\n  </action>\n'
           '  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
           '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n  </action>\n')
setup = [(1, "resX", side), (1, "resY", rows), (1, "bakeX", side), (1, "bakeY", rows), (1, "aa", 0), (1, "aaFilter", 0),
         (1, "globEnable", 0)]
if light:
    setup += [(6, "diffAmt", 1.0), (6, "specAmt", 0.0), (6, "reflAmt", 0.0), (9, "radiance", 3.0)]
if stencil:
    setup += [(len(items), "type", 1), (len(items), "transWidth", 0.0), (len(items), "value1", stencil[0]),
              (len(items), "value2", stencil[1])]
out.append('  <action id="3" name="setup" type="0">\n    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
out += ['    <fval item="%x" chan="%s" val="%r"/>\n' % s for s in setup]
if stencil:
    out.append('    <chan item="%x" chan="effect" type="string">stencil</chan>\n' % len(items))
out.append('    <chan item="4" chan="wposMatrix" type="matrix4">%s</chan>\n' %
           " ".join("%r" % float(v) for v in g.world_position(1.0, 1.0, 6.0)))
if light:
    out.append('    <chan item="9" chan="wposMatrix" type="matrix4">%s</chan>\n' %
               " ".join("%r" % float(v) for v in g.world_position(*light)))
if turn:
    c, s = math.cos(math.radians(turn[0])), math.sin(math.radians(turn[0]))
    m = (c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, turn[1], turn[2], turn[3], 1)
    for item in (7, 8):
        out.append('    <chan item="%x" chan="wposMatrix" type="matrix4">%s</chan>\n' %
                   (item, " ".join("%r" % float(v) for v in m)))
out.append('  </action>\n')
for t, tri in enumerate(tris):
    block = g.mesh_block(t + 1, [(2 * u, 2 * v, (0.0 if light else float(t)) + lift) for u, v in tri], [(0, 1, 2)])
    coords = " ".join("%x 0 %r %r" % (k + 1, u, v) for k, (u, v) in enumerate(tri))
    block = block.replace('  </mesh>\n', '    <vmap type="texture" name="Texture">%s</vmap>\n  </mesh>\n' % coords)
    out.append(block)
out.append('</orvan-cinema>\n')
open(path, "w").write("".join(out))
print("ok")
