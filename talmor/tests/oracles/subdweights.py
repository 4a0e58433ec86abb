"""The first Catmull-Clark step of a subdivision cage with weighted edges, after the rules
of the subdivision polygons, in numpy: the oracle of the subdivision tests (subd_test.cpp)
and of the render test of weighted subdivision cubes (kaleidora/tests/oracles/subdscene.py).

A weight w (-1 to 1) blends an edge point from the mean of the two face points (w = -1)
through the smooth point (0) to the mid-point (1); a vertex blends towards the crease point
3/4 P + 1/8 (A + B) by how far its two strongest weights stand above the third; then come
the quadrant points of the second step, the edge end points beside each vertex and the
corners on the limit.

weighted_step(points, faces, weight, fixed) takes the cage's points, its faces (point
indices), the weights (frozenset of two point indices to a weight; the rest 0) and the points
that keep their place (of a UV cage, uv_fixed).  It gives a dict:
"face" (a point per face), "edge" (per edge, a frozenset of its points, its point), "vertex"
(a point per cage point), "sub" (per face the quadrant point of each corner), "end" (per
edge and end point the edge's point beside it), "corner" (a limit corner per cage point)
and "faces of edge" (per edge its faces).
"""
import numpy as np


def adjacency(faces):
    """Each edge's faces, each vertex's edges, each vertex's faces."""
    edges, around, vfaces = {}, {}, {}
    for fi, f in enumerate(faces):
        for i, v in enumerate(f):
            edges.setdefault(frozenset((v, f[(i + 1) % len(f)])), []).append(fi)
            vfaces.setdefault(v, []).append(fi)
    for e in edges:
        for v in e:
            around.setdefault(v, []).append(e)
    return edges, around, vfaces


def uv_fixed(faces, geom):
    """The points of a UV cage (each a value of the mesh point geom[i]) that keep their value:
    where a point's values split, all of them unless two values take two faces each; a single
    value on a seam (a mesh edge with two pairs of values) too."""
    edges, around, vfaces = adjacency(faces)
    pairs = {}
    for e in edges:
        pairs.setdefault(frozenset(geom[v] for v in e), []).append(e)
    seam = {g for key, es in pairs.items() if len(es) > 1 for g in key}
    fixed = set()
    for g in set(geom):
        values = [v for v in range(len(geom)) if geom[v] == g]
        total = sum(len(vfaces[v]) for v in values)
        for v in values:
            if (len(values) == 1 and g in seam) or (len(values) > 1 and not (total == 4 and len(vfaces[v]) == 2)):
                fixed.add(v)
    return fixed


def other(e, v):
    return list(e - {v})[0]


def top3(items):
    """Of (weight, neighbour) pairs: the three largest weights (-5 for missing ones) and the
    neighbours of the two largest."""
    s = sorted(items, key=lambda x: -x[0])
    ws = [x[0] for x in s] + [-5.0] * 3
    return ws[0], ws[1], ws[2], [x[1] for x in s[:2]]


def weighted_step(points, faces, weight, fixed=()):
    P = np.array(points, float)
    nv = len(P)
    edges, around, vfaces = adjacency(faces)
    W = {e: min(1.0, max(-1.0, weight.get(e, 0.0))) for e in edges}
    F = np.array([P[list(f)].mean(axis=0) for f in faces])
    E = {}
    for e, fs in edges.items():
        a, b = tuple(e)
        w = W[e]
        S = P[a] + P[b]
        if len(fs) == 2 and w < 1:
            t = (w + 1) * 0.5
            FF = F[fs[0]] + F[fs[1]]
            E[e] = 0.5 * (FF + (S - FF) * t)
        else:
            E[e] = 0.5 * S
    V = np.zeros_like(P)
    crease = {}
    for v in range(nv):
        es = around.get(v, [])
        k = len(es)
        X = P[v]
        if v in fixed:
            V[v] = X
        elif k and k == len(vfaces[v]):
            N = sum(P[other(e, v)] for e in es)
            Fs = sum(F[fi] for fi in vfaces[v])
            V0 = X * (k - 2) / k + (N + Fs) / k ** 2
            V[v] = V0
            if k > 2:
                w1, w2, w3, nb = top3([(W[e], other(e, v)) for e in es])
                C = 0.75 * X + 0.125 * (P[nb[0]] + P[nb[1]])
                s = w2 - w3
                u = (sum(W[e] for e in es) - w1 - w2) / (k - 2)
                if sum(1 for e in es if W[e] >= 1) >= 3:
                    u = 1.0
                if s > 0:
                    crease[v] = (s, set(nb))
                if s < 1:
                    Xb = V0 if u == 0 else V0 + (X - V0) * u
                    V[v] = Xb * (1 - s) + C * s
                else:
                    V[v] = C
        else:
            bd = [other(e, v) for e in es if len(edges[e]) == 1]
            V[v] = 0.75 * X + 0.125 * sum(P[b] for b in bd) if len(bd) == 2 else X
    # Quadrant points.
    sub = []
    for fi, f in enumerate(faces):
        n = len(f)
        row = []
        for i in range(n):
            ec = frozenset((f[i], f[(i + 1) % n]))
            ep = frozenset((f[i - 1], f[i]))
            a, b = (W[ec] + 1) / 2, (W[ep] + 1) / 2
            wF, wEc, wEp, wV = (1 - a) * (1 - b), a * (1 - b), b * (1 - a), a * b
            cr = crease.get(f[i])
            if cr and cr[1] == {f[i - 1], f[(i + 1) % n]}:
                d = 0.25 * wV * cr[0]
                wEc += d
                wEp += d
                wV -= 0.5 * wV * cr[0]
            row.append(wF * F[fi] + wEc * E[ec] + wEp * E[ep] + wV * V[f[i]])
        sub.append(row)

    def neighbour(fi, i, o):
        f = faces[fi]
        a, b = f[i - 1], f[(i + 1) % len(f)]
        return b if a == o else a

    # Edge end points: ends[e][v] is the end beside v.
    ends = {}
    for e, fs in edges.items():
        ends[e] = {}
        for v in e:
            o = other(e, v)
            if len(fs) != 2:
                ends[e][v] = 0.5 * (V[v] + E[e])
                continue
            f1, f2 = fs
            c1, c2 = faces[f1].index(v), faces[f2].index(v)
            f = 0.5
            cr = crease.get(v)
            if cr and o in cr[1]:
                Xn = list(cr[1] - {o})[0]
                in1, in2 = neighbour(f1, c1, o) == Xn, neighbour(f2, c2, o) == Xn
                if in1 and not in2:
                    f = (cr[0] + 1) / 2
                elif in2 and not in1:
                    f = (1 - cr[0]) / 2
            q1, q2 = sub[f1][c1], sub[f2][c2]
            ends[e][v] = q1 + (q2 - q1) * f
    # Corners.
    corner = np.zeros_like(P)
    for v in range(nv):
        es = around.get(v, [])
        k = len(es)
        if v in fixed:
            corner[v] = V[v]
            continue
        Sg, G, Sp, ws = np.zeros(3), 0.0, np.zeros(3), []
        for e in es:
            p = ends[e][v]
            bnd = len(edges[e]) == 1
            w = 1.0 if bnd else W[e]
            g = 1e20 if bnd else (1.0 if w == 0 else 1e20 ** w)
            Sg += g * p
            G += g
            Sp += p
            ws.append((w, 0))
        if k < 2:
            corner[v] = Sg / G
            continue
        w1, w2, w3, _ = top3(ws)
        s = min(w2 - w3, 1.0)
        L = Sp / k + (Sg / G - Sp / k) * s
        c = min(1.0, max(0.0, w3))
        corner[v] = L + (V[v] - L) * c
    return {"face": F, "edge": E, "vertex": V, "sub": sub, "end": ends, "corner": corner,
            "faces of edge": edges}
