#!/usr/bin/env python3
"""Writes the first-image scene: a 1 m cube standing on a 10 m plane under one
point light, seen by one camera, rendered at 160 x 120 into one colour output.

Usage: make_first_scene.py [out.ovx]   (default: samples/first.ovx)

The scene file is the engine's XML scene form: items (numbered from 1 in
the order written), the parent graph, the actions with the channel values,
and one mesh block per mesh (points in the "position" map, polygons by
point numbers).  Item, point and action numbers are written in hexadecimal,
as the reader reads them.

World placement is stored, not derived: the camera and the light stand
where their stored world channels put them ("wposMatrix" and "wrotMatrix",
row-vector 4 x 4 matrices: the translation in the last row, the images of
the item's axes in the first three).  A camera looks down its own -Z.  The
numbers are module constants, so that tests can render the same scene with
another renderer.
"""
import math
import os
import sys

WIDTH, HEIGHT = 160, 120
# The point light: its world position and its radiance (W/sr, falling off with the
# inverse square of the distance), white through its light material.
LIGHT = (2.0, 3.2, -1.0)
RADIANCE = 40.0
# Its kind: a point light, or a spot light aimed along LIGHT_AIM (a world direction: the
# light shines down its own -Z).
LIGHT_KIND, LIGHT_AIM = "pointLight", None
# The material: its diffuse colour and amount (the albedo of a Lambert surface is
# their product, per channel), no specular reflection (neither amount nor Fresnel
# weight: an amount of 0 alone still reflects towards grazing), and the Blinn shading
# model, whose diffuse lobe is Lambert's (the default physically based one brightens
# rough surfaces towards grazing); and the colour output's gamma.
DIFFUSE_COLOR, DIFFUSE_AMOUNT = (0.9, 0.6, 0.3), 0.75
SPECULAR_AMOUNT, SPECULAR_FRESNEL, SHADING_MODEL = 0.0, 0.0, 0
GAMMA = 2.2
# Indirect light off: the scene is lit by its light alone, as the image oracles see it
# (the closed form and POV-Ray without radiosity); 1 turns the render's default on.
INDIRECT = 0
# A uniform environment of this linear colour (None: no environment, a black background):
# an environment item in the shader tree's environments folder, whose one layer is a
# constant environment material.
ENVIRONMENT = None
# The camera: its world position and how far it looks down (degrees about its X axis),
# with its default lens and film (focal length and film aperture in metres; the film's
# width is fitted to the frame's aspect, its height kept).
CAMERA, PITCH = (0.0, 1.2, 0.0), 20.0
FOCAL, FILM = 0.05, (0.036, 0.024)

# The plane is FLOOR below the origin; the cube stands on it DISTANCE in front, down -Z.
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
    polys = " ".join("%x %s" % (len(f), " ".join("%x" % (i + 1) for i in f)) for f in faces)
    # Every polygon (ids from 1) carries the material tag that bins it for shading.
    material = " ".join("%x" % (i + 1) for i in range(len(faces)))
    return ('  <mesh id="%d">\n    <polygons type="face">%s</polygons>\n'
            '    <tags type="material" name="Default">%s</tags>\n'
            '    <vmap type="position">%s</vmap>\n  </mesh>\n' % (number, polys, material, pos))


def world_position(x, y, z):
    """The 16 numbers of a row-vector 4 x 4 that moves the origin to (x, y, z)."""
    return (1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1)


def world_aim(direction):
    """The 16 numbers of a row-vector 4 x 4 rotation that turns -Z onto direction."""
    back = [-c for c in direction]
    n = math.sqrt(sum(c * c for c in back))
    z = [c / n for c in back]
    up = (0.0, 1.0, 0.0) if abs(z[1]) < 0.99 else (1.0, 0.0, 0.0)
    x = [up[1] * z[2] - up[2] * z[1], up[2] * z[0] - up[0] * z[2], up[0] * z[1] - up[1] * z[0]]
    n = math.sqrt(sum(c * c for c in x))
    x = [c / n for c in x]
    y = [z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]]
    return tuple(x) + (0,) + tuple(y) + (0,) + tuple(z) + (0, 0, 0, 0, 1)


def world_pitch(degrees):
    """The 16 numbers of a row-vector 4 x 4 that turns -Z down by degrees about X."""
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return (1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1)


def scene():
    items = [
        ("polyRender001", "polyRender", "Render"),
        ("renderOutput002", "renderOutput", "Final Color Output"),
        ("mesh003", "mesh", "Cube"),
        ("mesh004", "mesh", "Plane"),
        ("camera005", "camera", "Camera"),
        ("light006", LIGHT_KIND, "Point Light" if LIGHT_KIND == "pointLight" else "Spot Light"),
        ("defaultShader007", "defaultShader", "Default Shader"),
        ("advancedMaterial008", "advancedMaterial", "Material"),
        ("lightMaterial009", "lightMaterial", "Light Material"),
    ]
    if ENVIRONMENT is not None:
        items += [("shaderFolder010", "shaderFolder", "Environments"), ("environment011", "environment", "Environment"),
                  ("envMaterial012", "envMaterial", "Environment Material")]
    number = {ident: i + 1 for i, (ident, _, _) in enumerate(items)}
    render, output, cube, plane = (number[k] for k in ("polyRender001", "renderOutput002", "mesh003", "mesh004"))
    camera, light, shader, material, lightmat = (
        number[k] for k in ("camera005", "light006", "defaultShader007", "advancedMaterial008", "lightMaterial009"))

    def link(child, parent):
        return "    <link>%x %x</link>\n" % (child, parent)

    out = ['<?xml version="1.0" encoding="UTF-8"?>\n', "<orvan-cinema>\n"]
    for ident, kind, name in items:
        if kind == "shaderFolder":  # its role tag ('CUE ') makes it the environments folder
            out.append('  <item id="%s" type="%s" name="%s"><tag>43554520 envShaders</tag></item>\n'
                       % (ident, kind, name))
        else:
            out.append('  <item id="%s" type="%s" name="%s"/>\n' % (ident, kind, name))
    # The output, the shader and the material are layers of the render item's shader
    # tree, listed by item number (a parent's children in the file come in the order the
    # rows list them; loading puts the material before the default shader that shades
    # with it); the light material is the light's own.
    env_links = ""
    if ENVIRONMENT is not None:
        folder, env, layer = (number[k] for k in ("shaderFolder010", "environment011", "envMaterial012"))
        env_links = link(layer, env)
    out.append('  <graph name="parent">\n' + link(output, render) + link(shader, render) +
               link(material, render) + link(lightmat, light) + env_links + "  </graph>\n")
    # The environment is a sub-shader of the environments folder (the folder links to it).
    if ENVIRONMENT is not None:
        out.append('  <graph name="localShader">\n' + link(folder, env) + "  </graph>\n")
    # The render item's camera is its forward link in "shadeLoc".
    out.append('  <graph name="shadeLoc">\n' + link(render, camera) + "  </graph>\n")
    out.append('  <action id="1" name="edit" type="9">\n    <parent>2</parent>\n'
               '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n'
               '    <chan item="%x" chan="mesh" type="mesh" val="1"/>\n'
               '    <chan item="%x" chan="mesh" type="mesh" val="2"/>\n  </action>\n' % (cube, plane))
    out.append('  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
               '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n  </action>\n')
    setup = [(render, 'resX', WIDTH), (render, 'resY', HEIGHT), (render, 'aa', 0), (render, 'aaFilter', 0),
             (render, 'globEnable', INDIRECT),
             (output, 'gamma', GAMMA), (light, 'radiance', RADIANCE),
             (material, 'diffAmt', DIFFUSE_AMOUNT), (material, 'specAmt', SPECULAR_AMOUNT),
             (material, 'specFres', SPECULAR_FRESNEL),
             (material, 'brdfType', SHADING_MODEL)]
    setup += [(material, 'diffCol.' + c, v) for c, v in zip('RGB', DIFFUSE_COLOR)]
    if ENVIRONMENT is not None:  # a constant environment (type 0) of the zenith colour
        setup += [(layer, 'type', 0)] + [(layer, 'zenColor.' + c, v) for c, v in zip('RGB', ENVIRONMENT)]
    out.append('  <action id="3" name="setup" type="0">\n'
               '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
    for item, chan, value in setup:
        out.append('    <fval item="%x" chan="%s" val="%r"/>\n' % (item, chan, value))
    # The camera above the plane looking down at the cube; the light above the cube, to
    # its right and towards the camera.
    placed = [(camera, "wposMatrix", world_position(*CAMERA)), (camera, "wrotMatrix", world_pitch(PITCH)),
              (light, "wposMatrix", world_position(*LIGHT))]
    if LIGHT_AIM:
        placed.append((light, "wrotMatrix", world_aim(LIGHT_AIM)))
    for item, chan, matrix in placed:
        out.append('    <chan item="%x" chan="%s" type="matrix4">%s</chan>\n'
                   % (item, chan, " ".join("%r" % float(v) for v in matrix)))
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
