/*
 * Computes smoothed corner normals twice, once with the mesh code and once with numpy scripts, so
 * that tests can compare the two lists. Both sides walk the faces in file order and the corners in
 * polygon order, which makes entry i of one list belong to entry i of the other. The scripts are
 * joined from text pieces: fixture reading, argument parsing, shared helpers, then the rule under
 * test. The seam is found by the same coordinate test in C++ and in Python, so hard edges and
 * oracle agree on where it lies.
 */
#include "smoothcorners.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

#include <talmor/pvmath.h>

#include "meshtest.h"
#include "pyoracle.h"

std::vector<double> SmoothAllCorners(const FixtureMesh &f, const SmoothAsk &ask) {
  MeshIC *ic = MeshICValidate(f.mesh);
  std::vector<double> out;
  for (Polygon *p : f.polygons)
    for (uint32_t k = 0; k < p->vertexCount; k++) {
      // Starts as NaN so that a corner the call leaves unwritten shows up as NaN and not as a
      // stale or zero normal.
      double n[3] = {NAN, NAN, NAN};
      MeshICGetSmoothNormalWithOptions(ic, f.mesh, p, p->vertices[k], ask.cosLimit, ask.amount,
                                       ask.weighting, ask.method, ask.smoothing, ask.hard, n);
      out.insert(out.end(), n, n + 3);
    }
  return out;
}

namespace {

// Every face's unit float normal (of its first corner), the faces around
// each point, and corner angles and sides of the plane y = 0.
const char kSmoothPrelude[] = R"(
normal = []
for f in faces:
    a, b, c = pos[f[0]], pos[f[1]], pos[f[-1]]
    n = np.cross(b - a, c - a).astype(np.float32)
    normal.append((n / np.linalg.norm(n)).astype(np.float64))
around = collections.defaultdict(list)
for k, f in enumerate(faces):
    for p in dict.fromkeys(f):
        around[p].append(k)
p64 = pos.astype(np.float64)
def angle(k, p):
    f = faces[k]
    i = f.index(p)
    u, v = p64[p] - p64[f[(i + 1) % len(f)]], p64[p] - p64[f[i - 1]]
    return np.arccos(np.clip(np.dot(u, v) / np.linalg.norm(u) / np.linalg.norm(v), -1, 1))
def side(k):
    return np.sign(sum(p64[i][1] for i in faces[k]))
)";

// The face's own normal is part of the sum, since around[p] includes face k. In seam mode a face's
// side is the sign of its summed y: heights 0, 0, 0.5, 0.5 give 1, and the mirrored face gives -1,
// so the two do not smooth together.
const char kSmoothOracle[] = R"(
for k, f in enumerate(faces):
    for p in f:
        ring = around[p]
        if mode == 'seam' and abs(pos[p][1]) < 1e-6 and pos[p][0] > 0:
            ring = [q for q in ring if side(q) == side(k)]
        s = sum(normal[q] * (angle(q, p) if mode == 'angle' else 1) for q in ring)
        print(*(s / np.linalg.norm(s)))
)";

// The faces around the point that pass the hard seam (option 0x8), the
// smoothing groups (0x2; each face's group is the first letter of its OBJ
// group; 0x4: found groups lift the limit) and the angle limit (0x1),
// weighted by corner angle (0x4) and area (0x1), summed and normalised;
// the face's normal blended towards that by the amount.
const char kRulesOracle[] = R"(
def area(k):
    f = faces[k]
    s = sum(np.cross(p64[f[i]], p64[f[(i + 1) % len(f)]]) for i in range(len(f)))
    return np.linalg.norm(s) / 2
def weight(k, p):
    w = angle(k, p) if weighting & 4 else 1.0
    return w * area(k) if weighting & 1 else w
def letters(k):
    return set(group[k][0]) if group[k] else set()
for k, f in enumerate(faces):
    n0 = normal[k]
    for p in f:
        ring = around[p]
        if options & 8 and abs(pos[p][1]) < 1e-6 and pos[p][0] > 0:
            ring = [q for q in ring if side(q) == side(k)]
        lift = False
        if options & 2:
            union, grown = letters(k), True
            while grown:
                grown = False
                for q in ring:
                    if q != k and letters(q) & union and not letters(q) <= union:
                        union |= letters(q)
                        grown = True
            if not all(q == k or letters(q) & union for q in ring):
                ring = [q for q in ring if q == k or letters(q) & union]
            lift = bool(options & 4) and bool(union)
        if options & 1 and not lift:
            ring = [q for q in ring if q == k or np.dot(n0, normal[q]) > cos_limit]
        s = sum(normal[q] * weight(q, p) for q in ring)
        print(*(n0 + (s / np.linalg.norm(s) - n0) * amount))
)";

}  // namespace

// The order of the pieces matters: the prelude needs pos and faces, and the oracle needs mode and
// the prelude's helpers. The input is split at white space, so the path must not contain any.
std::vector<double> SmoothOracle(const std::string &name, const std::string &mode) {
  std::string script = std::string(kPyFixtures) +
                       "\npath, mode = sys.stdin.read().split()\npos, faces, _, _ = fixture(path)\n" +
                       kSmoothPrelude + kSmoothOracle;
  return RunPythonOracle(script.c_str(), FixturePath(name) + " " + mode);
}

// The blend with the amount is not normalised again: 0 gives the face normal, 1 the smoothed one,
// and 0.5 between two normals at right angles gives a vector of length about 0.71.
std::vector<double> SmoothRulesOracle(const std::string &name, double amount, double cosLimit,
                                      uint32_t weighting, uint32_t options) {
  std::string script = std::string(kPyFixtures) +
                       "\nargs = sys.stdin.read().split()\npath = args[0]\n"
                       "amount, cos_limit = float(args[1]), float(args[2])\n"
                       "weighting, options = int(args[3]), int(args[4])\n"
                       "pos, faces, _, group = fixture(path)\n" +
                       kSmoothPrelude + kRulesOracle;
  // Two doubles of at most 24 characters, two integers of at most 10, four spaces and the
  // terminator take 73 bytes.
  char args[96];
  // 17 significant digits carry a double over exactly, so the strict comparison with the cosine
  // limit sees the same limit in Python. The leading space separates the numbers from the path.
  snprintf(args, sizeof args, " %.17g %.17g %u %u", amount, cosLimit, weighting, options);
  return RunPythonOracle(script.c_str(), FixturePath(name) + args);
}

VMap *MarkSeamHard(const FixtureMesh &f) {
  std::vector<std::pair<double, Vertex *>> seam;
  for (Vertex *v : f.points) {
    double p[3];
    MeshVertexPos(f.mesh, v, p);
    if (fabs(p[1]) < 1e-6 && p[0] > 0)
      seam.push_back({p[2], v});
  }
  // Sorting by z puts neighbours along the seam next to each other, whatever order the file lists
  // them in.
  std::sort(seam.begin(), seam.end());
  VMap *map = VMapFindPublic(f.mesh, VMAP_HARD, "seam", 1);
  // Joins each point to the one before it: z values -1, 0, 1 give two edges. With fewer than two
  // points the map gets no edges.
  for (size_t i = 1; i < seam.size(); i++)
    VMapESet(map, seam[i - 1].second, seam[i].second, nullptr);
  return map;
}
