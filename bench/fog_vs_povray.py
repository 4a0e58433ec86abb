#!/usr/bin/python3
"""Renders the fog sphere of the volume render test with Kaleidora and with POV-Ray's
media and times both with farm-bench.

Usage: bench/fog_vs_povray.py [--kaleidora PATH] [--size WxH] [--cpus LIST] [--runs N]
                              [--work DIR]

Run by hand (not in CI), from an optimised build (Release: build-rel/bin/Kaleidora by
default).  The scene is kaleidora/tests/oracles/fogscene.py's: a sphere of radius R
whose density at r from its centre is rho x (2 (1 - r / R) - 0.002), absorbing only, in
front of a uniform sky; the camera looks at its centre, so the image is the same in
either handedness.  POV-Ray renders the same density as an absorbing media (method 3,
adaptive, 40 samples; its density pattern holds values in 0..1, so the profile's half
goes there and the absorption is twice the density) inside a hollow sphere over the
sky's colour as its background, linear output, one render thread per processor of the
list.  Prints farm-bench's
report (Kaleidora is A, POV-Ray B) and how the images agree: the mean absolute
difference of the 8-bit channels over the sphere's pixels and numpy's oracle error of
each.
"""
import argparse
import math
import os
import subprocess
import sys

import numpy as np
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "kaleidora", "tests", "oracles"))
import make_first_scene as scene  # noqa: E402
import firstimage as oracle  # noqa: E402
import fogscene as fog  # noqa: E402


def pov_text(centre, density, width, height):
    fw, fh = scene.FILM[1] * width / height, scene.FILM[1]
    t = math.radians(fog.PITCH)
    look = np.array(scene.CAMERA) + np.array([0.0, -math.sin(t), -math.cos(t)])
    r = fog.RADIUS
    return f"""#version 3.7;
global_settings {{ assumed_gamma 1.0 }}
background {{ rgb <{fog.SKY[0]}, {fog.SKY[1]}, {fog.SKY[2]}> }}
camera {{ perspective location <{scene.CAMERA[0]}, {scene.CAMERA[1]}, {scene.CAMERA[2]}>
  direction <0, 0, {scene.FOCAL}> right <{fw}, 0, 0> up <0, {fh}, 0>
  look_at <{look[0]}, {look[1]}, {look[2]}> }}
sphere {{ 0, {r} pigment {{ rgbt 1 }} hollow
  interior {{ media {{ method 3 samples 40 intervals 1 absorption {2 * density}
    density {{ function {{ max(0, 1 - sqrt(x * x + y * y + z * z) / {r} - 0.001) }} }} }} }}
  translate <{centre[0]}, {centre[1]}, {centre[2]}> }}
"""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kaleidora", default=os.path.join(ROOT, "build-rel", "bin", "Kaleidora"))
    p.add_argument("--size", default="320x240")
    p.add_argument("--cpus", default="0-3")
    p.add_argument("--runs", default="5")
    p.add_argument("--work", default="/tmp/fog_vs_povray")
    a = p.parse_args()
    width, height = (int(v) for v in a.size.split("x"))
    os.makedirs(a.work, exist_ok=True)
    density, stride = 1.5, 0.1
    text, centre = fog.scene_text(scene, density, stride, 1, width, height)
    with open(os.path.join(a.work, "fog.ovx"), "w") as f:
        f.write(text)
    with open(os.path.join(a.work, "fog.pov"), "w") as f:
        f.write(pov_text(centre, density, width, height))
    threads = int(subprocess.run(["taskset", "-c", a.cpus, "nproc"], capture_output=True, text=True).stdout)
    ours = "cd %s && exec taskset -c %s %s fog.ovx >/dev/null 2>&1" % (a.work, a.cpus, a.kaleidora)
    pov = ("cd %s && exec taskset -c %s povray -D +WT%d +W%d +H%d -GA +FN File_Gamma=1.0 +Ofog_pov.png fog.pov"
           " >/dev/null 2>&1" % (a.work, a.cpus, threads, width, height))
    subprocess.run(["farm-bench", "-n", a.runs, "--timeout", "600", "--vs", "sh -c '%s'" % pov, "--",
                    "sh", "-c", ours], check=False)
    tga = sorted(n for n in os.listdir(a.work) if n.endswith(".tga"))[-1]
    k = np.asarray(Image.open(os.path.join(a.work, tga)).convert("RGB")).astype(float)
    v = np.asarray(Image.open(os.path.join(a.work, "fog_pov.png")).convert("RGB")).astype(float)
    s = oracle.settings(os.path.join(a.work, "fog.ovx"))
    eye, forward, right, up = oracle.camera(scene, s)
    xs, ys = np.meshgrid(np.arange(width), np.arange(height))
    nx, ny = 2 * (xs + 0.5) / width - 1, 1 - 2 * (ys + 0.5) / height
    d = forward + 0.5 * nx[..., None] * right + 0.5 * ny[..., None] * up
    d = (d / np.linalg.norm(d, axis=-1, keepdims=True)).reshape(-1, 3)
    tau = fog.optical_depth(eye, d, centre, density).reshape(height, width)
    want = np.array(fog.SKY)[None, None, :] * np.exp(-tau)[..., None] * 255.0
    sphere = tau > 0.05
    print("pixels %d  |ours - pov| %.2f  |ours - numpy| %.2f  |pov - numpy| %.2f  (mean 8-bit levels)"
          % (sphere.sum(), np.abs(k - v)[sphere].mean(), np.abs(k - want)[sphere].mean(),
             np.abs(v - want)[sphere].mean()))


if __name__ == "__main__":
    main()
