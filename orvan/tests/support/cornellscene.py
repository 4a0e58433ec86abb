#!/usr/bin/env python3
"""Writes a box-room scene for the path tracer's benchmark, and the same room
for POV-Ray: a 5.5 m room open towards the camera (floor, ceiling, back and
side walls of one diffuse white) holding a short and a tall block, lit by n
point lights in a grid under the ceiling that share one radiance.  The
camera stands 10 m in front of the opening, looking down -Z at its middle.

Usage: cornellscene.py <scripts folder> <out.ovx> <lights> <side> <aa>
                        [out.pov [gi [height radiance]]]

The render item renders side x side pixels with 2^aa samples a pixel, path
traced (render type 3) with two indirect bounces, its output saved linear
(gamma 1); POV-Ray's scene takes radiosity with the same two bounces.  With
gi 0 both render the lights' direct light alone.  The lights hang at the
height given and share the radiance given (5.2 m, 0.3 m under the
ceiling, and 12 when not given).  Beside the scene, <out.ovx>.json holds
the room's triangles, lights and camera.
"""
import json
import math
import sys
sys.path.insert(0, sys.argv[1])
import make_first_scene as g

path, lights, side, aa = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
pov_path = sys.argv[6] if len(sys.argv) > 6 else None
gi = int(sys.argv[7]) if len(sys.argv) > 7 else 1
S = 5.5
ALBEDO = 0.75
height, RADIANCE = (float(sys.argv[8]), float(sys.argv[9])) if len(sys.argv) > 9 else (S - 0.3, 12.0)
CAMERA = (S / 2, S / 2, S + 10.0)
FOCAL, FILM = 0.05, 0.036 * 0.6


def quad(a, b, c, d):
    return [a, b, c, d]


def block(x0, z0, w, h, turn):
    """The four sides and the top of a block w wide and h high about (x0, z0), turned."""
    c, s = math.cos(turn), math.sin(turn)
    corners = [(x0 + c * u - s * v, z0 + s * u + c * v) for u, v in ((-w, -w), (w, -w), (w, w), (-w, w))]
    low = [(x, 0.0, z) for x, z in corners]
    high = [(x, h, z) for x, z in corners]
    faces = [quad(high[0], high[3], high[2], high[1])]
    for k in range(4):
        faces.append(quad(low[k], high[k], high[(k + 1) % 4], low[(k + 1) % 4]))  # facing out
    return faces


room = [
    quad((0, 0, 0), (0, 0, S), (S, 0, S), (S, 0, 0)),  # floor, facing up
    quad((0, S, 0), (S, S, 0), (S, S, S), (0, S, S)),  # ceiling, facing down
    quad((0, 0, 0), (S, 0, 0), (S, S, 0), (0, S, 0)),  # back wall, facing +Z
    quad((0, 0, 0), (0, S, 0), (0, S, S), (0, 0, S)),  # left wall, facing +X
    quad((S, 0, 0), (S, 0, S), (S, S, S), (S, S, 0)),  # right wall, facing -X
]
faces = room + block(1.9, 3.7, 0.8, 1.65, 0.29) + block(3.7, 2.0, 0.8, 3.3, -0.29)
points, polys = [], []
for f in faces:
    polys.append(tuple(range(len(points), len(points) + len(f))))
    points += f

grid = max(1, int(math.ceil(math.sqrt(lights))))
spots = [(S * (0.5 + i % grid) / grid, height, S * (0.5 + i // grid) / grid) for i in range(lights)]
share = RADIANCE / lights

items = [("polyRender", "Render"), ("renderOutput", "Output"), ("camera", "Camera"),
         ("defaultShader", "Shader"), ("advancedMaterial", "Walls"), ("mesh", "Room")]
for i in range(lights):
    items += [("pointLight", "Light %d" % i), ("lightMaterial", "Light material %d" % i)]
out = ['<?xml version="1.0" encoding="UTF-8"?>\n<orvan-cinema>\n']
for n, (kind, name) in enumerate(items):
    out.append('  <item id="%s%03d" type="%s" name="%s"/>\n' % (kind, n + 1, kind, name))
parent = [(2, 1), (4, 1), (5, 1)] + [(8 + 2 * i, 7 + 2 * i) for i in range(lights)]
out.append('  <graph name="parent">\n' + "".join("    <link>%x %x</link>\n" % p for p in parent) + '  </graph>\n')
out.append('  <graph name="shadeLoc">\n    <link>1 3</link>\n  </graph>\n')
out.append('  <action id="1" name="edit" type="9">\n    <parent>2</parent>\n'
           '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n'
           '    <chan item="6" chan="mesh" type="mesh" val="1"/>\n  </action>\n'
           '  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
           '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n  </action>\n')
setup = [(1, "resX", side), (1, "resY", side), (1, "aa", aa), (1, "rendType", 3), (1, "globEnable", gi),
         (1, "globLimit", 2), (2, "gamma", 1.0), (3, "apertureX", FILM), (3, "apertureY", FILM),
         (5, "diffAmt", ALBEDO), (5, "specAmt", 0.0), (5, "specFres", 0.0), (5, "reflAmt", 0.0),
         (5, "brdfType", 0)]
setup += [(5, "diffCol." + c, 1.0) for c in "RGB"]
setup += [(7 + 2 * i, "radiance", share) for i in range(lights)]
out.append('  <action id="3" name="setup" type="0">\n    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
out += ['    <fval item="%x" chan="%s" val="%r"/>\n' % s for s in setup]
placed = [(3, g.world_position(*CAMERA))] + [(7 + 2 * i, g.world_position(*p)) for i, p in enumerate(spots)]
for item, m in placed:
    out.append('    <chan item="%x" chan="wposMatrix" type="matrix4">%s</chan>\n' % (item, " ".join("%r" % float(v) for v in m)))
out.append('  </action>\n')
out.append(g.mesh_block(1, points, polys))
out.append('</orvan-cinema>\n')
open(path, "w").write("".join(out))
# The room for other renderers of the tests: its triangles, lights and camera, beside the scene.
json.dump({"triangles": [[points[f[0]], points[f[k]], points[f[k + 1]]] for f in polys for k in range(1, len(f) - 1)],
           "lights": spots, "radiance": share, "albedo": ALBEDO, "camera": CAMERA, "focal": FOCAL, "film": FILM,
           "side": side}, open(path + ".json", "w"))

if pov_path:
    def pov(p):
        return "<%r, %r, %r>" % (p[0], p[1], -p[2])  # POV-Ray's frame is left-handed

    tris = []
    for f in polys:
        for k in range(1, len(f) - 1):
            tris.append("    triangle { %s, %s, %s }" % (pov(points[f[0]]), pov(points[f[k]]), pov(points[f[k + 1]])))
    half = FILM / 2 / FOCAL
    text = [
        "#version 3.7;",
        "global_settings { assumed_gamma 1.0 ambient_light rgb 0 max_trace_level 3",
        "  radiosity { count 64 recursion_limit 2 error_bound 0.5 nearest_count 5 } }" if gi else "}",
        "background { rgb 0 }",
        "camera { perspective location %s direction <0, 0, 1> right <%r, 0, 0> up <0, %r, 0> }"
        % (pov(CAMERA), 2 * half, 2 * half),
    ]
    fade = 1e-3
    for p in spots:
        # Radiance r falling off with the square of the distance: POV-Ray's fade of
        # 2 / (1 + (d / f)^2), nearly 2 f^2 / d^2 for a small f.
        text.append("light_source { %s color rgb %r fade_distance %r fade_power 2 }"
                    % (pov(p), share / (2 * fade * fade), fade))
    # POV-Ray's diffuse term takes no 1 / pi: a Lambert surface of albedo rho is diffuse 1 / pi.
    text.append("mesh {\n%s\n  texture { pigment { rgb %r } finish { ambient 0 emission 0 diffuse %r specular 0 } }\n}"
                % ("\n".join(tris), ALBEDO, 1 / math.pi))
    open(pov_path, "w").write("\n".join(text) + "\n")
print("ok")
