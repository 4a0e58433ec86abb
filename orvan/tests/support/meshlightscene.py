#!/usr/bin/env python3
"""Writes a scene of mesh lights, each joined by a shader-tree link to its
own mesh of triangles.

Usage: meshlightscene.py <scripts folder> <out.ovx> <out.obj>
       meshlightscene.py <scripts folder> <out.ovx> grid <triangles>

The first form writes the triangles as an OBJ file and reads them back with
tinyobjloader: mesh A of four triangles of unequal areas, mesh B whose first
and last triangles have three points on a line (no area).  Triangle k lies
in the plane z = 0 between x = 3k and 3k + 2, so a sampled point's local x
names its triangle.  The second form writes one mesh light "Light A" over a
grid of at least that many triangles in the plane z = 0.
"""
import math
import sys
sys.path.insert(0, sys.argv[1])
import make_first_scene as g
import numpy as np


def from_obj(obj):
    import tinyobjloader
    shapes = {"A": [(1.0, 1.0), (2.0, 1.0), (0.5, 0.5), (2.0, 2.0)], "B": [None, (0.5, 0.5), (0.3, 1.1), None]}
    text, n = [], 0
    for name, tris in shapes.items():
        text.append("o %s\n" % name)
        for k, t in enumerate(tris):
            x = 3.0 * k
            pts = [(x, 0, 0), (x + 1, 0, 0), (x + 2, 0, 0)] if t is None else [(x, 0, 0), (x + t[0], 0, 0), (x, t[1], 0)]
            text += ["v %r %r %r\n" % p for p in pts]
            text.append("f %d %d %d\n" % (n + 1, n + 2, n + 3))
            n += 3
    open(obj, "w").write("".join(text))
    reader = tinyobjloader.ObjReader()
    assert reader.ParseFromFile(obj)
    v = np.array(reader.GetAttrib().vertices).reshape(-1, 3)
    return [(s.name, [tuple(v[i.vertex_index]) for i in s.mesh.indices]) for s in reader.GetShapes()]


def grid(triangles):
    n = int(math.ceil(math.sqrt(triangles / 2)))
    pts = []
    for i in range(n):
        for j in range(n):
            a, b, c, d = (i, j, 0.0), (i + 1, j, 0.0), (i + 1, j + 1, 0.0), (i, j + 1, 0.0)
            pts += [a, b, c, a, c, d]
    return [("A", pts)]


path = sys.argv[2]
meshes = grid(int(sys.argv[4])) if sys.argv[3] == "grid" else from_obj(sys.argv[3])
items = [("polyRender", "Render"), ("camera", "Camera"), ("defaultShader", "Shader"),
         ("advancedMaterial", "Material")]
for name, _ in meshes:
    items += [("mesh", "Triangles " + name), ("meshLight", "Light " + name), ("lightMaterial", "Light material " + name)]
out = ['<?xml version="1.0" encoding="UTF-8"?>\n<orvan-cinema>\n']
for i, (kind, name) in enumerate(items):
    out.append('  <item id="%s%03d" type="%s" name="%s"/>\n' % (kind, i + 1, kind, name))
parent = [(2, 1), (3, 1), (4, 1)] + [(7 + 3 * m, 6 + 3 * m) for m in range(len(meshes))]
links = [(1, 2)] + [(6 + 3 * m, 5 + 3 * m) for m in range(len(meshes))]
out.append('  <graph name="parent">\n' + "".join("    <link>%x %x</link>\n" % p for p in parent) + '  </graph>\n')
out.append('  <graph name="shadeLoc">\n' + "".join("    <link>%x %x</link>\n" % p for p in links) + '  </graph>\n')
out.append('  <action id="1" name="edit" type="9">\n    <parent>2</parent>\n'
           '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
for m in range(len(meshes)):
    out.append('    <chan item="%x" chan="mesh" type="mesh" val="%d"/>\n' % (5 + 3 * m, m + 1))
out.append('  </action>\n  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
           '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n  </action>\n'
           '  <action id="3" name="setup" type="0">\n'
           '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n  </action>\n')
for m, (_, pts) in enumerate(meshes):
    out.append(g.mesh_block(m + 1, pts, [(k, k + 1, k + 2) for k in range(0, len(pts), 3)]))
out.append('</orvan-cinema>\n')
open(path, "w").write("".join(out))
print("ok")
