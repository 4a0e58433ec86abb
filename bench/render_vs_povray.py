#!/usr/bin/python3
"""Renders the same scenes with Kaleidora and with POV-Ray and prints their times.

Usage: bench/render_vs_povray.py [--kaleidora PATH] [--before PATH] [--cpus LIST] [--runs N]
                                 [--sizes WxH,...] [--fields N,...] [--work DIR]

Run by hand (not in CI), from an optimised build (Release: build-rel/bin/Kaleidora
by default).  The scenes follow the first-image test's conventions (the scene
generator scripts/make_first_scene.py, the oracle kaleidora/tests/oracles/firstimage.py):
one camera, one point light, Lambert surfaces, no anti-aliasing, one camera ray
a pixel and one shadow ray a lit hit in both renderers.

- The sample scene (a cube on a plane) at the sizes given (default 640x480,
  1280x720, 1920x1080 and 3840x2160).
- A height field (a grid of triangles over the plane, where the cube stood) at
  the triangle counts given (default 10^3, 10^4, 10^5 and 10^6), at 640x480.

Both programs run under `taskset -c LIST` (default: every processor this script
may use); POV-Ray gets one render thread per processor of the list, Kaleidora
takes its worker count from the same mask.  Each case runs N times (default 3)
taking Kaleidora and POV-Ray in turn, and the minimum of each figure is kept.
With --before, an earlier Kaleidora build takes its turn too and gets a row of
its own under each case, so a change is measured beside POV-Ray in one run; the
two builds swap which of them runs first from one run to the next (an even N
gives each the first slot equally often).

Columns: wall seconds of the whole process, render seconds (Kaleidora's
"elapsedSecondsForRenderPass" summed over the passes of its statistics file;
POV-Ray's "Trace Time"), rays a second in the render phase (the camera and
shadow rays Kaleidora's statistics count, for both: the rays are the same),
peak resident memory (MB, from /usr/bin/time -v), the ratios POV-Ray's time
over ours (above 1: Kaleidora is faster), and how the images agree: the mean
absolute difference of the 8-bit channels and the share of pixels within 2
levels.  A case whose images differ by more than 1 level on average is marked.
"""
import argparse
import math
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "kaleidora", "tests", "oracles"))
import make_first_scene as scene  # noqa: E402
import firstimage as oracle  # noqa: E402

CUBE = (list(scene.CUBE_POINTS), list(scene.CUBE_FACES))


def field(triangles):
    """Points and triangles of a k x k grid of height samples where the cube stood."""
    k = max(1, int(round(math.sqrt(triangles / 2.0))))
    x0, x1, z0, z1 = -2.0, 2.0, -scene.DISTANCE - 2.0, -scene.DISTANCE + 2.0
    points = []
    for j in range(k + 1):
        z = z0 + (z1 - z0) * j / k
        for i in range(k + 1):
            x = x0 + (x1 - x0) * i / k
            y = scene.FLOOR + 0.05 + 0.3 * (1.0 + math.sin(3.0 * x) * math.cos(2.0 * z))
            points.append((x, y, z))
    faces = []
    for j in range(k):
        for i in range(k):
            a, b = j * (k + 1) + i, j * (k + 1) + i + 1
            c, d = a + k + 1, b + k + 1
            faces.append((a, c, b))
            faces.append((b, c, d))
    return points, faces


def pov_mesh2(points, faces):
    """The triangles as a mesh2, smoothed as Kaleidora smooths a mesh: each point's normal the
    sum of its triangles' (area-weighted) normals."""
    p, f = np.array(points, float), np.array(faces)
    n = np.cross(p[f[:, 1]] - p[f[:, 0]], p[f[:, 2]] - p[f[:, 0]])
    normals = np.zeros_like(p)
    for k in range(3):
        np.add.at(normals, f[:, k], n)
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    verts = ",\n".join(oracle.pov(v) for v in points)
    norms = ",\n".join(oracle.pov(v) for v in normals)
    tris = ",\n".join("<%d,%d,%d>" % t for t in faces)
    return ("mesh2 {\n vertex_vectors { %d,\n%s }\n normal_vectors { %d,\n%s }\n face_indices { %d,\n%s }\n"
            " material { M }\n}\n" % (len(points), verts, len(points), norms, len(faces), tris))


def write_case(work, name, width, height, points, faces):
    scene.WIDTH, scene.HEIGHT = width, height
    scene.CUBE_POINTS, scene.CUBE_FACES = points, faces
    ovx = os.path.join(work, name + ".ovx")
    with open(ovx, "w") as f:
        f.write(scene.scene())
    pov = os.path.join(work, name + ".pov")
    text = oracle.pov_scene(scene, oracle.albedo(ovx))
    if faces is not CUBE[1]:
        # The same triangles as one mesh2 (the text of 10^6 separate triangles is too slow to parse).
        start = text.index("mesh {")
        end = text.index("mesh {", start + 1)
        text = text[:start] + pov_mesh2(points, faces) + text[end:]
    with open(pov, "w") as f:
        f.write(text)
    return ovx, pov


def timed(command, cwd, cpus):
    """Wall seconds, peak MB and the captured standard error of command under taskset."""
    full = ["/usr/bin/time", "-v", "taskset", "-c", cpus] + command
    p = subprocess.run(full, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = p.stderr
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", err)
    seconds = (int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))) if wall else math.nan
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    return p.returncode, seconds, (int(peak.group(1)) / 1024.0 if peak else math.nan), err


def ours(kaleidora, ovx, work, cpus):
    folder = os.path.join(work, "k")
    os.makedirs(folder, exist_ok=True)
    for f in os.listdir(folder):
        os.remove(os.path.join(folder, f))
    code, wall, peak, err = timed([kaleidora, ovx], folder, cpus)
    if code != 0:
        raise SystemExit("Kaleidora failed on %s:\n%s" % (ovx, err[-2000:]))
    stats = ET.parse(os.path.join(folder, "frame0000-stats.xml"))
    render, rays = 0.0, 0
    for p in stats.getroot().iter("pass"):
        a = {e.get("name"): e.text for e in p.iter("attribute")}
        render += float(a["elapsedSecondsForRenderPass"])
        rays += int(a["numCameraRays"]) + int(a["numShadowRays"])
    tga = [f for f in os.listdir(folder) if f.endswith(".tga")][0]
    image = np.asarray(Image.open(os.path.join(folder, tga)).convert("RGB")).astype(float)
    return wall, render, peak, rays, image


def theirs(pov, work, cpus, threads, width, height):
    ppm = os.path.join(work, "pov.ppm")
    code, wall, peak, err = timed(["povray", "+I" + pov, "+O" + ppm, "+W%d" % width, "+H%d" % height, "-A",
                                   "+FP16", "File_Gamma=1.0", "-D", "+WT%d" % threads],
                                  work, cpus)
    if code != 0:
        raise SystemExit("POV-Ray failed on %s:\n%s" % (pov, err[-2000:]))
    trace = re.search(r"Trace Time:.*\(([\d.]+) seconds\)", err)
    image = oracle.encode(oracle.read_ppm(ppm), scene.GAMMA)
    return wall, float(trace.group(1)) if trace else math.nan, peak, image


def cpu_list():
    return ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))


def count(cpus):
    n = 0
    for part in cpus.split(","):
        a, _, b = part.partition("-")
        n += int(b) - int(a) + 1 if b else 1
    return n


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kaleidora", default=os.path.join(ROOT, "build-rel", "bin", "Kaleidora"))
    ap.add_argument("--before", help="an earlier Kaleidora, measured in the same runs")
    ap.add_argument("--cpus", default=cpu_list())
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sizes", default="640x480,1280x720,1920x1080,3840x2160")
    ap.add_argument("--fields", default="1000,10000,100000,1000000")
    ap.add_argument("--work", default="/tmp/render_vs_povray")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    threads = count(a.cpus)
    cases = []
    for size in filter(None, a.sizes.split(",")):
        w, h = (int(v) for v in size.split("x"))
        cases.append(("sample %dx%d" % (w, h), "sample%dx%d" % (w, h), w, h) + CUBE)
    for n in filter(None, a.fields.split(",")):
        points, faces = field(int(n))
        cases.append(("field %d tris" % len(faces), "field%d" % len(faces), 640, 480, points, faces))
    print("cpus %s (%d), %d runs, minimum of each figure" % (a.cpus, threads, a.runs))
    head = ("case", "wall K", "wall P", "render K", "render P", "Mrays/s K", "Mrays/s P", "MB K", "MB P",
            "wall P/K", "render P/K", "mean diff", "within 2")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    builds = [("", a.kaleidora)] + ([(" (before)", a.before)] if a.before else [])
    for label, name, w, h, points, faces in cases:
        ovx, pov = write_case(a.work, name, w, h, points, faces)
        best = [{} for _ in builds]
        theirs_best = {}
        for run in range(a.runs):
            # The builds take turns at running first (the first Kaleidora of a round has
            # measured slower than the second, whichever build it was).
            order = list(enumerate(builds))
            if run % 2:
                order.reverse()
            for b, (_, path) in order:
                kw, kr, km, rays, kimg = ours(path, ovx, a.work, a.cpus)
                for key, v in (("kw", kw), ("kr", kr), ("km", km)):
                    best[b][key] = min(best[b].get(key, math.inf), v)
                best[b]["rays"], best[b]["image"] = rays, kimg
            pw, pr, pm, pimg = theirs(pov, a.work, a.cpus, threads, w, h)
            for key, v in (("pw", pw), ("pr", pr), ("pm", pm)):
                theirs_best[key] = min(theirs_best.get(key, math.inf), v)
        for (suffix, _), k in zip(builds, best):
            apart = np.abs(k["image"] - pimg)
            mean = apart.mean()
            within = (apart.max(axis=-1) <= 2.0).mean()
            p, rays = theirs_best, k["rays"]
            row = (label + suffix + (" (images differ)" if mean > 1.0 else ""), "%.3f" % k["kw"],
                   "%.3f" % p["pw"], "%.3f" % k["kr"], "%.3f" % p["pr"], "%.1f" % (rays / k["kr"] / 1e6),
                   "%.1f" % (rays / p["pr"] / 1e6), "%.0f" % k["km"], "%.0f" % p["pm"],
                   "%.2f" % (p["pw"] / k["kw"]), "%.2f" % (p["pr"] / k["kr"]), "%.3f" % mean,
                   "%.4f" % within)
            print("| " + " | ".join(row) + " |", flush=True)


if __name__ == "__main__":
    main()
