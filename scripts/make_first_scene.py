#!/usr/bin/env python3
"""Writes the first-image scene: a 1 m cube standing on a 10 m plane under one
point light, seen by one camera, rendered at 160 x 120 into one colour output.

Usage: make_first_scene.py [out.ovx]   (default: samples/first.ovx)

The scene file is the engine's XML scene form: items (numbered from 1 in
the order written), the parent graph, the actions with the channel values,
and one mesh block per mesh (points in the "position" map, polygons by
point numbers, both in hexadecimal).
"""
import os
import sys

WIDTH, HEIGHT = 160, 120
LIGHT = (2.0, 3.2, -1.0)

# The camera stays at the origin looking down -Z (its default place): the scene is
# built in front of it.  The plane is FLOOR below the camera; the cube stands on it
# DISTANCE in front.
FLOOR, DISTANCE = -0.8, 4.0
# The cube: 1 m on a side, standing on the plane.
CUBE_POINTS = [(x, FLOOR + y, -DISTANCE + z) for y in (0.0, 1.0) for z in (-0.5, 0.5)
               for x in (-0.5, 0.5)]
CUBE_FACES = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
# The plane: 10 m on a side under the cube, facing up.
PLANE_POINTS = [(x, FLOOR, -DISTANCE + z) for x, z in ((-5, -5), (5, -5), (5, 5), (-5, 5))]
PLANE_FACES = [(0, 3, 2, 1)]


def mesh_block(number, points, faces):
    # Point numbers are written 1-based in hexadecimal.
    pos = " ".join("%x 0 %r %r %r" % (i + 1, x, y, z) for i, (x, y, z) in enumerate(points))
    polys = " ".join("%d %s" % (len(f), " ".join("%x" % (i + 1) for i in f)) for f in faces)
    # Every polygon (ids from 1) carries the material tag that bins it for shading.
    material = " ".join("%x" % (i + 1) for i in range(len(faces)))
    return ('  <mesh id="%d">\n    <polygons type="face">%s</polygons>\n'
            '    <tags type="material" name="Default">%s</tags>\n'
            '    <vmap type="position">%s</vmap>\n  </mesh>\n' % (number, polys, material, pos))


def scene():
    items = [
        ("polyRender001", "polyRender", "Render"),
        ("renderOutput002", "renderOutput", "Final Color Output"),
        ("mesh003", "mesh", "Cube"),
        ("mesh004", "mesh", "Plane"),
        ("camera005", "camera", "Camera"),
        ("light006", "pointLight", "Point Light"),
        ("translation007", "translation", "Light Position"),
        ("defaultShader008", "defaultShader", "Default Shader"),
        ("advancedMaterial009", "advancedMaterial", "Material"),
    ]
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n', "<orvan-cinema>\n"]
    for ident, kind, name in items:
        out.append('  <item id="%s" type="%s" name="%s"/>\n' % (ident, kind, name))
    # The output, the shader and the material are layers of the render item's shader tree.
    out.append('  <graph name="parent">\n    <link>2 1</link>\n    <link>8 1</link>\n'
               '    <link>9 1</link>\n  </graph>\n')
    # The render item's camera is its forward link in "shadeLoc".
    out.append('  <graph name="shadeLoc">\n    <link>1 5</link>\n  </graph>\n')
    # Each position transform's first forward link names the item it places.
    out.append('  <graph name="xfrmCore">\n    <link>7 6</link>\n  </graph>\n')
    out.append('  <action id="1" name="edit" type="9">\n    <parent>2</parent>\n'
               '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n'
               '    <chan item="3" chan="mesh" type="mesh" val="1"/>\n'
               '    <chan item="4" chan="mesh" type="mesh" val="2"/>\n  </action>\n')
    out.append('  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
               '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n  </action>\n')
    setup = [('1', 'resX', WIDTH), ('1', 'resY', HEIGHT), ('1', 'aa', 0), ('1', 'aaFilter', 0),
             ('2', 'gamma', 1.0)]
    # The light above the cube, to its right and towards the camera.
    setup += [('7', 'pos.' + axis, v) for axis, v in zip('XYZ', LIGHT)]
    out.append('  <action id="3" name="setup" type="0">\n'
               '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
    for item, chan, value in setup:
        out.append('    <fval item="%s" chan="%s" val="%r"/>\n' % (item, chan, value))
    out.append("  </action>\n")
    out.append(mesh_block(1, CUBE_POINTS, CUBE_FACES))
    out.append(mesh_block(2, PLANE_POINTS, PLANE_FACES))
    out.append("</orvan-cinema>\n")
    return "".join(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "samples", "first.ovx")
    with open(path, "w") as f:
        f.write(scene())
    print(path)


if __name__ == "__main__":
    main()
