#!/usr/bin/env python3
"""Renders the first-image scene with its cube made of subdivision polygons through Kaleidora
and judges every image against POV-Ray's render of numpy's model of the drawn surface.

Usage: subdscene.py <scripts folder> <Kaleidora> <work folder>  (the scripts folder's
sibling talmor/tests/oracles gives the weighted step)

The model: one Catmull-Clark step of the cage by the published rules (face points the mean
of the face's points, edge points (A + B + F1 + F2) / 4, vertex points P (n - 2) / n +
(neighbours + face points) / n^2), and over every quad Q of that step (one per corner of a
cage polygon) the biquadratic Bezier patch of the uniform quadratic B-spline whose control
net is the centroids of those quads: Q's own centroid, the mid-points of the centroids
across Q's edges, the mean of the centroids around Q's corners.  At level L a quad of the
step is drawn as an L x L grid of the patch, each grid quad two triangles, with the patch's
own normals.

The cases, each a Kaleidora run of its own:
- "level2": the cube at the default render level (2);
- "adaptive": the render item's adaptive subdivision on, at two rates (adaptive_level()
  gives the level each rate asks for: 1, then 3);
- "adaptive-keyed": the same two rates keyed over two frames of one run, each frame at its
  own rate's level;
- "creased": the cage's twelve edges weighted 1.0 in its "Subdivision" map: the plain cube;
- "spatch": the cube's polygons spline patches, whose straight sides span the plain cube;
- "frames": the default level over two frames of one run, the second frame as the first;
- "triangles": the cube's top face split into two triangles, both polygon types;
- "uv": a checker through the cube's texture map, each face its own UV square, against
  POV-Ray's checker through the UVs of the model's quads (the cage's, bilinear), judged by
  tone (one line: "uv subdiv <repeats> ok <judged> <wrong> <red> <white>"), and the same on
  multiresolution polygons over the cage refined twice ("uv psubdiv ...");
- "psubdiv", "psubdiv-adaptive": the cube's polygons multiresolution ones instead, at their
  default render level (2) and adaptive at two rates (levels 1 and 3), against the cage
  refined by that many Catmull-Clark steps, each point's normal the mean of its quads';
  "psubdiv-adaptive-keyed" the two rates keyed over two frames of one run.
- "subdiv-creased": the top face's edges weighted 0.3, then 0.7, against the patches of the
  weighted first step (talmor/tests/oracles/subdweights.py) built as the drawn surface builds
  them (weighted_patches), judged as the case below;
- "psubdiv-creased": multiresolution polygons whose top face's edges carry a weight of 0.05,
  then 0.15 (sharpness 0.5 and 1.5), against the cage refined by two steps with those creases
  (judge_weight: one line "<case> <weight> ok <share within 3 levels> <pixels the two
  weights' models differ on> <share of those near its own model> <near the other's>").

The pixels where POV-Ray's image of the model differs from its image of the plain cube are
judged on their own too, and, for the adaptive case, those where the two levels' models
differ, so that a render of the cage, or at the wrong level, cannot pass on the rest.

Prints one line per image: "<case> <label> ok <share within 3 levels> <worst> <changed
pixels> <share of changed pixels within 8 levels>", with "FAIL" in place of "ok" when a
share is below 0.99 (0.95 for the changed pixels), or fewer than 100 pixels change; or one
"FAIL" line and why.  The changed pixels lie along the silhouette, where a pixel's centre
may fall either side of a facet's edge and where POV-Ray's facets of a coarse level shadow
themselves where the light grazes them, and where the surface turns from the light, where
the two renderers' normals differ by a few levels; a render at a wrong level leaves more
than a tenth of them 40 levels or more off.
"""
import math
import os
import subprocess
import sys

import numpy as np
from PIL import Image

# The render item's subdRate for the two adaptive runs of each polygon type.
RATES = (45.0, 17.0)
PSUB_RATES = (45.0, 8.0)
# The repeat count of the "uv" case's checker, and the UV of each face's corners in order.
UV_REPEAT = 2.0
CORNER_UV = ((0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0))
# The weights of the "subdiv-creased" and "psubdiv-creased" cases' edges.
SUBD_WEIGHTS = (0.3, 0.7)
CREASE_WEIGHTS = (0.05, 0.15)
# The cube's top face (of points 4 to 7: y = 1).
TOP = (4, 6, 7, 5)
# The light, behind the camera and above it, so that what the camera sees of the surface
# faces it: a tessellated surface shadows itself near where the light grazes it, and each
# renderer hides that in its own way.
LIGHT = (0.8, 2.6, 1.5)


def adaptive_level(g, rate, extent):
    """The level of adaptive subdivision at a subdRate: the largest extent of a polygon's box
    over twice the rate's world size at the centre of the cube's box, trunc, 1 to 8; a
    pixel's size at unit distance is half the film's width (fitted to the frame's aspect, its
    height kept) over the focal length, over the width in pixels."""
    film = min(g.FILM[0], g.FILM[1] * g.WIDTH / g.HEIGHT)
    pixel = film / 2 / g.FOCAL / g.WIDTH
    lo, hi = np.min(g.CUBE_POINTS, axis=0), np.max(g.CUBE_POINTS, axis=0)
    distance = np.linalg.norm((lo + hi) / 2 - np.array(g.CAMERA))
    return int(min(max(math.trunc(extent / (2 * distance * pixel * rate)), 1), 8))


def first_step(points, faces, sharp=None):
    """One Catmull-Clark step: the face points, the edge points by sorted point pair, the
    vertex points.  sharp (sorted point pair to sharpness) creases a closed cage: an edge
    point moves to the edge's mid-point by its sharpness (all the way from 1 on); a point
    with two sharp edges moves to the crease point 3/4 P + 1/8 (A + B) by half their summed
    sharpness (all the way from 1 on), one with three or more stays by their mean."""
    sharp = sharp or {}
    P = np.array(points, float)
    F = [P[list(f)].mean(axis=0) for f in faces]
    around = {}
    for fi_, f in enumerate(faces):
        for k in range(len(f)):
            around.setdefault(tuple(sorted((f[k], f[(k + 1) % len(f)]))), []).append(fi_)
    E = {}
    for (a, b), fs in around.items():
        smooth, mid, t = (P[a] + P[b] + F[fs[0]] + F[fs[1]]) / 4, (P[a] + P[b]) / 2, sharp.get((a, b), 0.0)
        E[(a, b)] = smooth + (mid - smooth) * min(t, 1.0)
    V = []
    for v in range(len(P)):
        fs = [i for i, f in enumerate(faces) if v in f]
        nb = [b if a == v else a for (a, b) in E if v in (a, b)]
        n = len(nb)
        Q = P[v] * (n - 2) / n + (P[nb].sum(axis=0) + sum(F[i] for i in fs)) / n / n
        creases = sorted(((sharp.get(tuple(sorted((v, b))), 0.0), b) for b in nb), reverse=True)
        creases = [c for c in creases if c[0] > 0]
        S = sum(c[0] for c in creases)
        if len(creases) == 2:
            C = 0.75 * P[v] + 0.125 * (P[creases[0][1]] + P[creases[1][1]])
            V.append(Q + (C - Q) * min(S / 2, 1.0))
        elif len(creases) > 2:
            V.append(Q + (P[v] - Q) * min(S / len(creases), 1.0))
        else:
            V.append(Q)
    return F, E, V


def refine(points, faces, sharp=None):
    """The points and quads of one Catmull-Clark step: the vertex points, then the face
    points, then the edge points; quad s of face f runs from corner s to the point of edge s,
    the face point and the point of edge s - 1, so that the quads of a face come together.
    With sharp (as first_step takes it), also the sharpness of the step's edges: the halves
    of a sharp edge one less, those inside a face none."""
    F, E, V = first_step(points, faces, sharp)
    order = {e: i for i, e in enumerate(E)}
    base, edges = len(V), len(V) + len(F)
    quads = []
    for fi_, f in enumerate(faces):
        n = len(f)
        for s in range(n):
            quads.append((f[s], edges + order[tuple(sorted((f[s], f[(s + 1) % n])))], base + fi_,
                          edges + order[tuple(sorted((f[s], f[s - 1])))]))
    if sharp is None:
        return V + F + list(E.values()), quads
    halves = {}
    for (a, b), t in sharp.items():
        if t > 1:
            for p in (a, b):
                halves[tuple(sorted((p, edges + order[(a, b)])))] = t - 1
    return V + F + list(E.values()), quads, halves


def pov_smooth(fi, points, quads, uvs=None, material="material { M }"):
    """The quads as a POV-Ray mesh of smooth triangles, each point's normal the mean of the
    normals of the quads' corners there; with uvs (per quad the UVs of its four corners)
    each corner also carries its UV."""
    P = np.array(points, float)
    N = np.zeros_like(P)
    for q in quads:
        for k in range(4):
            N[q[k]] += np.cross(P[q[(k + 1) % 4]] - P[q[k]], P[q[k - 1]] - P[q[k]])
    N /= np.linalg.norm(N, axis=1)[:, None]
    tris = []
    for n, q in enumerate(quads):
        for t in ((0, 1, 2), (0, 2, 3)):
            text = ", ".join("%s, %s" % (fi.pov(P[q[c]]), fi.pov(N[q[c]])) for c in t)
            if uvs is not None:
                text += " uv_vectors %s" % ", ".join("<%r, %r>" % tuple(uvs[n][c]) for c in t)
            tris.append("    smooth_triangle { %s }" % text)
    return "mesh {\n%s\n  %s\n}\n" % ("\n".join(tris), material)


def refine_uvs(quad_uvs):
    """The UVs of the quads of one step of refine() from those of the quads (or faces) before
    it, each face of the UV map its own square: corner s, the mid-points of edges s and s - 1
    and the centre, as the quads of refine() run."""
    out = []
    for q in quad_uvs:
        q = [np.array(c, float) for c in q]
        n = len(q)
        centre = sum(q) / n
        for k in range(n):
            out.append((q[k], (q[k] + q[(k + 1) % n]) / 2, centre, (q[k] + q[k - 1]) / 2))
    return out


def patches(points, faces):
    """Per cage polygon and corner s: the 3 x 3 control points of its quad's patch, rows v = 0
    (centre to the mid-point of edge s), 1/2, 1 (mid-point of edge s - 1 to the corner), each
    from u = 0 to u = 1."""
    F, E, V = first_step(points, faces)

    def edge(a, b):
        return E[tuple(sorted((a, b)))]

    # The step's quad at corner s of face f: centre, mid-point of edge s, corner, of edge s - 1.
    quads, centroid = {}, {}
    for fi_, f in enumerate(faces):
        n = len(f)
        for s in range(n):
            q = (F[fi_], edge(f[s], f[(s + 1) % n]), V[f[s]], edge(f[s], f[s - 1]))
            quads[(fi_, s)] = q
            centroid[(fi_, s)] = sum(q) / 4
    at = {}  # the quad at a point in the face across: (face, point) -> corner index
    for fi_, f in enumerate(faces):
        for s, p in enumerate(f):
            at[(fi_, p)] = s

    def across(fi_, a, b):
        """The other face of edge a-b."""
        return next(i for i, g in enumerate(faces) if i != fi_ and a in g and b in g)

    def end(fi_, a, b):
        """The mid-point of the centroids at point a of the two faces of edge a-b."""
        o = across(fi_, a, b)
        return (centroid[(fi_, at[(fi_, a)])] + centroid[(o, at[(o, a)])]) / 2

    out = []
    for fi_, f in enumerate(faces):
        n = len(f)
        centre = sum(centroid[(fi_, s)] for s in range(n)) / n
        for s in range(n):
            p, nxt, prv = f[s], f[(s + 1) % n], f[s - 1]
            ring = [centroid[(i, at[(i, p)])] for i, g in enumerate(faces) if p in g]
            corner = sum(ring) / len(ring)
            c = centroid[(fi_, s)]
            e_s, e_p = end(fi_, p, nxt), end(fi_, p, prv)
            mid_s, mid_p = (e_s + end(fi_, nxt, p)) / 2, (e_p + end(fi_, prv, p)) / 2
            out.append(np.array([
                [centre, (c + centroid[(fi_, (s + 1) % n)]) / 2, mid_s],
                [(c + centroid[(fi_, (s - 1) % n)]) / 2, c, e_s],
                [mid_p, e_p, corner]]))
    return out


def weighted_patches(points, faces, weight):
    """patches() for a cage with weighted edges (sorted point pair to weight): the points
    from the weighted first step of talmor/tests/oracles/subdweights.py, per sector the
    limit corner, the end points of its two edges beside it and their middles, its quadrant
    point, the middles of the quadrant points at its corner and at the next ones, and the
    face's centre."""
    from subdweights import weighted_step
    r = weighted_step(points, faces, {frozenset(e): w for e, w in weight.items()})
    sub, ends = r["sub"], r["end"]

    def middle(a, b):
        e = frozenset((a, b))
        return (ends[e][a] + ends[e][b]) / 2

    out = []
    for fi_, f in enumerate(faces):
        n = len(f)
        mids = [(sub[fi_][s] + sub[fi_][s - 1]) / 2 for s in range(n)]
        centre = sum(mids) / n
        for s in range(n):
            p, nxt, prv = f[s], f[(s + 1) % n], f[s - 1]
            out.append(np.array([
                [centre, mids[(s + 1) % n], middle(p, nxt)],
                [mids[s], sub[fi_][s], ends[frozenset((p, nxt))][p]],
                [middle(p, prv), ends[frozenset((p, prv))][p], r["corner"][p]]]))
    return out


def bezier(c, t):
    """A quadratic Bezier's point and derivative at t from its three points (t = 0 first)."""
    b = ((1 - t) ** 2, 2 * t * (1 - t), t * t)
    d = (-2 * (1 - t), 2 - 4 * t, 2 * t)
    return sum(w * p for w, p in zip(b, c)), sum(w * p for w, p in zip(d, c))


def surface(cp, u, v):
    """Position and unit normal of the patch at (u, v)."""
    rows = [bezier(cp[r], u) for r in range(3)]
    pos, dv = bezier([r[0] for r in rows], v)
    du = bezier([r[1] for r in rows], v)[0]
    n = np.cross(du, dv)
    return pos, n / np.linalg.norm(n)


def pov_mesh(fi, patch_list, level, uvs=None, material="material { M }"):
    """The patches drawn at the level, as a POV-Ray mesh of smooth triangles; with uvs (per
    patch the UVs of its corners at (u, v) = (0, 0), (1, 0), (1, 1), (0, 1)) each grid point
    also carries its bilinear UV."""
    tris = []
    for k, cp in enumerate(patch_list):
        grid = [[surface(cp, i / level, j / level) for j in range(level + 1)] for i in range(level + 1)]
        for i in range(level):
            for j in range(level):
                ij = ((i, j), (i, j + 1), (i + 1, j + 1), (i + 1, j))
                for t in ((0, 1, 2), (0, 2, 3)):
                    at = [grid[ij[c][0]][ij[c][1]] for c in t]
                    points = ", ".join("%s, %s" % (fi.pov(p), fi.pov(n)) for p, n in at)
                    if uvs is None:
                        tris.append("    smooth_triangle { %s }" % points)
                        continue
                    c00, c10, c11, c01 = (np.array(c, float) for c in uvs[k])
                    uv = [(1 - a) * (1 - b) * c00 + a * (1 - b) * c10 + a * b * c11 + (1 - a) * b * c01
                          for a, b in ((ij[c][0] / level, ij[c][1] / level) for c in t)]
                    tris.append("    smooth_triangle { %s uv_vectors %s }" % (
                        points, ", ".join("<%r, %r>" % (w[0], w[1]) for w in uv)))
    return "mesh {\n%s\n  %s\n}\n" % ("\n".join(tris), material)


def pov_image(fi, g, rho, folder, name, cube):
    """POV-Ray's image of the first scene with the cube's mesh text in place of the cube."""
    text = fi.pov_scene(g, rho)
    plain = fi.mesh(g.CUBE_POINTS, g.CUBE_FACES)
    if plain not in text:
        raise SystemExit("FAIL the POV-Ray scene changed its layout")
    pov_file, ppm = os.path.join(folder, name + ".pov"), os.path.join(folder, name + ".ppm")
    with open(pov_file, "w") as f:
        f.write(text.replace(plain, cube))
    subprocess.run(["povray", "+I" + pov_file, "+O" + ppm, "+W%d" % g.WIDTH, "+H%d" % g.HEIGHT, "-A", "+FP16",
                    "File_Gamma=1.0", "-D", "-V", "+WT2", "-GA"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return fi.encode(fi.read_ppm(ppm), g.GAMMA)


def render(kaleidora, folder, name, text, frames):
    """The frames Kaleidora renders of the scene text, as floats."""
    import xformscene
    return xformscene.render(kaleidora, folder, name, text, frames)[1]


def tone_of(image):
    """Per pixel: 1 where it shows the checker's red tone (no green), 0 where the white one,
    -1 where it is too dark to tell."""
    return np.where(image[..., 0] < 25, -1, np.where(image[..., 1] < 1, 1, 0))


def judge_uv(g, fi, rho, folder, ours, draw, label):
    """The checker's tones on the subdivided cube against POV-Ray's checker over the model's
    mesh with its UVs (draw(material, with UVs) gives its text): every cube pixel whose 3 x 3
    neighbourhood in POV-Ray's image shows one tone must show it too, and both tones must
    cover a good part of the cube."""
    from scipy.ndimage import maximum_filter, minimum_filter
    finish = "finish { ambient 0 emission 0 diffuse %r specular 0 }" % (1 / math.pi)
    checker = ("texture { uv_mapping pigment { checker rgb <1, 1, 1>, rgb <1, 0, 0> scale %r } %s }"
               % (0.5 / UV_REPEAT, finish))
    theirs = tone_of(pov_image(fi, g, rho, folder, label + "-uv-pov", draw(checker, True)))
    blue = "texture { pigment { rgb <0, 0, 1> } finish { ambient 0 emission 1 diffuse 0 } }"
    mask = pov_image(fi, g, rho, folder, label + "-uv-mask", draw(blue, False))
    cube = (mask[..., 0] == 0) & (mask[..., 1] == 0) & (mask[..., 2] > 0)
    judged = cube & (minimum_filter(theirs, 3) == maximum_filter(theirs, 3)) & (theirs >= 0)
    got = tone_of(ours)
    wrong = (judged & (got != theirs)).sum()
    red, white = (judged & (theirs == 1)).sum(), (judged & (theirs == 0)).sum()
    ok = wrong <= 0.005 * judged.sum() and min(red, white) >= 200
    print("uv %s %g %s %d %d %d %d" % (label, UV_REPEAT, "ok" if ok else "FAIL", judged.sum(), wrong, red, white))


def judge(case, label, ours, theirs, other):
    apart = np.abs(ours - theirs).max(axis=-1)
    changed = np.abs(theirs - other).max(axis=-1) > 8
    near = (apart <= 3.0).mean()
    near_changed = (apart[changed] <= 8.0).mean() if changed.any() else 0.0
    ok = near >= 0.99 and near_changed >= 0.95 and changed.sum() >= 100
    print("%s %s %s %.4f %.1f %d %.4f" % (case, label, "ok" if ok else "FAIL", near, apart.max(), changed.sum(),
                                           near_changed))


def judge_weight(case, weight, ours, theirs, other):
    """A semi-sharp rim against its model and the model of the other weight: over the pixels
    where the two models differ (by more than 8 levels; at least 300 of them), at least 80 %
    of ours within 8 levels of its own model and at most 20 % within 8 of the other's, and 97
    % of all pixels within 3 levels of its own.  The renderer blends the normals of creased
    points towards one side of the crease, which the model's mean normals do not, so a band
    below the rim shades a few levels apart."""
    changed = np.abs(theirs - other).max(axis=-1) > 8
    apart = np.abs(ours - theirs).max(axis=-1)
    own = (apart[changed] <= 8).mean() if changed.any() else 0.0
    wrong = (np.abs(ours - other).max(axis=-1)[changed] <= 8).mean() if changed.any() else 1.0
    near = (apart <= 3).mean()
    ok = changed.sum() >= 300 and own >= 0.8 and wrong <= 0.2 and near >= 0.97
    print("%s %g %s %.4f %d %.4f %.4f" % (case, weight, "ok" if ok else "FAIL", near, changed.sum(), own, wrong))


SETUP = '    <fval item="1" chan="resX"'


def adaptive(text, rate):
    """The scene text with the render item's adaptive subdivision on at the rate."""
    return text.replace(SETUP, '    <fval item="1" chan="subdAdapt" val="1"/>\n'
                               '    <fval item="1" chan="subdRate" val="%r"/>\n' % rate + SETUP)


def polygons(faces):
    """The faces as a polygons block lists them: point count, then point ids from 1, in hex."""
    return " ".join("%x %s" % (len(f), " ".join("%x" % (i + 1) for i in f)) for f in faces)


def subdivided(first, g, weight=None, kind="subdiv", faces=None, weighted=None):
    """The first scene with the cube's polygons of the kind (the faces in place of the cube's
    when given, each with the material tag), and with weight on every cage edge (those of
    weighted when given, as sorted point pairs) in its "Subdivision" map when given."""
    cube = '<polygons type="face">%s</polygons>' % polygons(g.CUBE_FACES)
    tags = '<tags type="material" name="Default">%s</tags>' % " ".join(
        "%x" % (i + 1) for i in range(len(g.CUBE_FACES)))
    at = first.find(cube)
    if at < 0 or first.find(tags, at) < 0:
        raise SystemExit("FAIL the scene changed its layout")
    faces = faces or g.CUBE_FACES
    text = first[:at] + first[at:].replace(tags, '<tags type="material" name="Default">%s</tags>' % " ".join(
        "%x" % (i + 1) for i in range(len(faces))), 1)
    text = text.replace(cube, '<polygons type="%s">%s</polygons>' % (kind, polygons(faces)))
    if weight is not None:
        edges = weighted or sorted({tuple(sorted((f[k], f[(k + 1) % len(f)]))) for f in faces for k in range(len(f))})
        entries = " ".join("%x %x %r" % (a + 1, b + 1, weight) for a, b in edges)
        at = text.index('    <vmap type="position">', text.index('"%s"' % kind))
        text = text[:at] + '    <vmap type="subvweight" name="Subdivision">%s</vmap>\n' % entries + text[at:]
    return text


def main():
    scripts, kaleidora, folder = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.path.insert(0, os.path.join(scripts, "..", "talmor", "tests", "oracles"))
    import make_first_scene as g
    import firstimage as fi

    os.makedirs(folder, exist_ok=True)
    g.LIGHT = LIGHT
    first = g.scene()
    with open(os.path.join(folder, "first.ovx"), "w") as f:
        f.write(first)
    rho = fi.albedo(os.path.join(folder, "first.ovx"))
    smooth = patches(g.CUBE_POINTS, g.CUBE_FACES)
    plain = pov_image(fi, g, rho, folder, "plain-pov", fi.mesh(g.CUBE_POINTS, g.CUBE_FACES))
    # A subdivision polygon's box holds its cage face.
    levels = [adaptive_level(g, rate, 1.0) for rate in RATES]
    if levels != [1, 3]:
        raise SystemExit("FAIL the rates give the levels %s" % levels)
    model = {level: pov_image(fi, g, rho, folder, "model%d" % level, pov_mesh(fi, smooth, level))
             for level in (1, 2, 3)}

    text = subdivided(first, g)
    judge("level2", "2", render(kaleidora, folder, "level2", text, 1)[0], model[2], plain)

    for n, (rate, level) in enumerate(zip(RATES, levels)):
        ours = render(kaleidora, folder, "adaptive%d" % n, adaptive(text, rate), 1)[0]
        judge("adaptive", "%g/level%d" % (rate, level), ours, model[level], model[levels[1 - n]])

    # The rate keyed from the first to the second over two frames of one run: the surface the
    # first frame built gives way to the second rate's.
    keyed = fi.with_values(text, 1, [("subdAdapt", 1)], 1, ("subdRate", RATES))
    for frame, ours in enumerate(render(kaleidora, folder, "adaptive-keyed", keyed, 2)):
        judge("adaptive-keyed", "frame%d/level%d" % (frame, levels[frame]), ours, model[levels[frame]],
              model[levels[1 - frame]])

    creased = render(kaleidora, folder, "creased", subdivided(first, g, 1.0), 1)[0]
    judge("creased", "1.0", creased, plain, model[2])
    # Spline patches whose sides follow no curve span their straight sides: the plain cube.
    spatch = render(kaleidora, folder, "spatch", subdivided(first, g, kind="spatch"), 1)[0]
    judge("spatch", "straight", spatch, plain, model[2])

    framed = text.replace(SETUP, '    <chan item="1" chan="frmRange" type="+intrange">0-1</chan>\n' + SETUP)
    for frame, ours in enumerate(render(kaleidora, folder, "frames", framed, 2)):
        judge("frames", "frame%d" % frame, ours, model[2], plain)

    # Each face's own UV square in the cube's texture map, a checker over the material's colour
    # through it (texturemaps.py writes the layer): within a polygon whose every corner lies
    # on a border of the map the subdivided UV is the cage's, bilinear over each quad of the
    # step, on the subdivided surface.
    import texturemaps
    textured = subdivided(texturemaps.text_of(g, "checker", texturemaps.RED_WHITE, [
        ("projType", 6), ("uvMap", "Texture"), ("wrapU", UV_REPEAT), ("wrapV", UV_REPEAT)]), g)
    entries = " ".join("%x %x %r %r" % (p + 1, f + 1, CORNER_UV[k][0], CORNER_UV[k][1])
                       for f, face in enumerate(g.CUBE_FACES) for k, p in enumerate(face))
    at = textured.index('    <vmap type="position">', textured.index('"subdiv"'))
    textured = textured[:at] + '    <vmap type="texture" name="Texture">%s</vmap>\n' % entries + textured[at:]
    uvs = []
    for face in g.CUBE_FACES:
        corner = [np.array(c) for c in CORNER_UV[:len(face)]]
        for k in range(len(face)):
            uvs.append((sum(corner) / len(face), (corner[k] + corner[(k + 1) % len(face)]) / 2, corner[k],
                        (corner[k] + corner[k - 1]) / 2))
    judge_uv(g, fi, rho, folder, render(kaleidora, folder, "uv", textured, 1)[0],
             lambda material, with_uvs: pov_mesh(fi, smooth, 2, uvs if with_uvs else None, material), "subdiv")

    # The cube's top face split into two triangles: polygons of three corners, points where
    # three, four and five polygons meet.
    split = [f for f in g.CUBE_FACES if f != TOP] + [(TOP[0], TOP[1], TOP[2]), (TOP[0], TOP[2], TOP[3])]
    ours = render(kaleidora, folder, "triangles", subdivided(first, g, faces=split), 1)[0]
    judge("triangles", "subdiv", ours, pov_image(fi, g, rho, folder, "triangles-pov",
                                                 pov_mesh(fi, patches(g.CUBE_POINTS, split), 2)), model[2])

    # Multiresolution polygons: the cage refined by as many steps as the level.
    steps = [(g.CUBE_POINTS, g.CUBE_FACES)]
    for _ in range(3):
        steps.append(refine(*steps[-1]))
    refined = {level: pov_image(fi, g, rho, folder, "refined%d" % level, pov_smooth(fi, *steps[level]))
               for level in (1, 2, 3)}
    text = subdivided(first, g, kind="psubdiv")
    judge("psubdiv", "2", render(kaleidora, folder, "psubdiv", text, 1)[0], refined[2], plain)
    # A polygon's box holds its surface at the mesh's level (2: sixteen quads of the cube's
    # face); the adaptive level asks for the smallest level of more than that many divisions.
    at2 = np.array(steps[2][0])
    extent = max((at2[list({i for q in steps[2][1][16 * f:16 * f + 16] for i in q})].ptp(axis=0)).max()
                 for f in range(len(g.CUBE_FACES)))
    levels = [int(math.floor(math.log2(adaptive_level(g, rate, extent)))) + 1 for rate in PSUB_RATES]
    if levels != [1, 3]:
        raise SystemExit("FAIL the rates give the multiresolution levels %s" % levels)
    for n, (rate, level) in enumerate(zip(PSUB_RATES, levels)):
        ours = render(kaleidora, folder, "psubdiv-adaptive%d" % n, adaptive(text, rate), 1)[0]
        judge("psubdiv-adaptive", "%g/level%d" % (rate, level), ours, refined[level], refined[levels[1 - n]])
    keyed = fi.with_values(text, 1, [("subdAdapt", 1)], 1, ("subdRate", PSUB_RATES))
    for frame, ours in enumerate(render(kaleidora, folder, "psubdiv-adaptive-keyed", keyed, 2)):
        judge("psubdiv-adaptive-keyed", "frame%d/level%d" % (frame, levels[frame]), ours, refined[levels[frame]],
              refined[levels[1 - frame]])
    text = subdivided(first, g, kind="psubdiv", faces=split)
    ours = render(kaleidora, folder, "psubdiv-triangles", text, 1)[0]
    judge("triangles", "psubdiv", ours, pov_image(fi, g, rho, folder, "psubdiv-triangles-pov",
                                                  pov_smooth(fi, *refine(*refine(g.CUBE_POINTS, split)))),
          refined[2])
    # The checker on multiresolution polygons: the UVs refined with the cage, corners kept and
    # each face's square split in halves at every step, over the cage refined twice.
    textured = textured.replace('<polygons type="subdiv">', '<polygons type="psubdiv">', 1)
    quad_uvs = refine_uvs(refine_uvs([CORNER_UV[:len(face)] for face in g.CUBE_FACES]))
    judge_uv(g, fi, rho, folder, render(kaleidora, folder, "psubdiv-uv", textured, 1)[0],
             lambda material, with_uvs: pov_smooth(fi, *steps[2], quad_uvs if with_uvs else None, material),
             "psubdiv")
    # The top face's edges weighted at two weights: a rim between the smooth cube and the
    # plain one.
    rim = [tuple(sorted((TOP[k], TOP[(k + 1) % 4]))) for k in range(4)]
    rims = {w: pov_image(fi, g, rho, folder, "subdiv-rim%g-pov" % w,
                         pov_mesh(fi, weighted_patches(g.CUBE_POINTS, g.CUBE_FACES, {e: w for e in rim}), 2))
            for w in SUBD_WEIGHTS}
    for weight, other in zip(SUBD_WEIGHTS, SUBD_WEIGHTS[::-1]):
        text = subdivided(first, g, weight, weighted=rim)
        judge_weight("subdiv-creased", weight, render(kaleidora, folder, "subdiv-rim%g" % weight, text, 1)[0],
                     rims[weight], rims[other])
    # Multiresolution polygons: sharpness ten times the weight, one less at the second level.
    rims = {}
    for weight in CREASE_WEIGHTS:
        points, quads, halves = refine(g.CUBE_POINTS, g.CUBE_FACES, {e: 10 * weight for e in rim})
        rims[weight] = pov_image(fi, g, rho, folder, "rim%g-pov" % weight,
                                 pov_smooth(fi, *refine(points, quads, halves)[:2]))
    for weight, other in zip(CREASE_WEIGHTS, CREASE_WEIGHTS[::-1]):
        text = subdivided(first, g, weight, kind="psubdiv", weighted=rim)
        judge_weight("psubdiv-creased", weight, render(kaleidora, folder, "rim%g" % weight, text, 1)[0],
                     rims[weight], rims[other])


if __name__ == "__main__":
    main()
