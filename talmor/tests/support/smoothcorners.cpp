#include "smoothcorners.h"

#include <math.h>

#include <algorithm>

#include <talmor/pvmath.h>

#include "meshtest.h"
#include "pyoracle.h"

std::vector<double> SmoothAllCorners(const FixtureMesh &f, const SmoothAsk &ask) {
  MeshIC *ic = MeshICValidate(f.mesh);
  std::vector<double> out;
  for (Polygon *p : f.polygons)
    for (uint32_t k = 0; k < p->vertexCount; k++) {
      double n[3] = {NAN, NAN, NAN};
      MeshICGetSmoothNormalWithOptions(ic, f.mesh, p, p->vertices[k], ask.cosLimit, ask.amount,
                                       ask.weighting, ask.method, ask.smoothing, ask.hard, n);
      out.insert(out.end(), n, n + 3);
    }
  return out;
}

namespace {

const char kSmoothOracle[] = R"(
path, mode = sys.stdin.read().split()
pos, faces, _, _ = fixture(path)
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
for k, f in enumerate(faces):
    for p in f:
        ring = around[p]
        if mode == 'seam' and abs(pos[p][1]) < 1e-6 and pos[p][0] > 0:
            ring = [q for q in ring if side(q) == side(k)]
        s = sum(normal[q] * (angle(q, p) if mode == 'angle' else 1) for q in ring)
        print(*(s / np.linalg.norm(s)))
)";

}  // namespace

std::vector<double> SmoothOracle(const std::string &name, const std::string &mode) {
  return RunPythonOracle((std::string(kPyFixtures) + kSmoothOracle).c_str(),
                         FixturePath(name) + " " + mode);
}

VMap *MarkSeamHard(const FixtureMesh &f) {
  std::vector<std::pair<double, Vertex *>> seam;
  for (Vertex *v : f.points) {
    double p[3];
    MeshVertexPos(f.mesh, v, p);
    if (fabs(p[1]) < 1e-6 && p[0] > 0)
      seam.push_back({p[2], v});
  }
  std::sort(seam.begin(), seam.end());
  VMap *map = VMapFindPublic(f.mesh, VMAP_HARD, "seam", 1);
  for (size_t i = 1; i < seam.size(); i++)
    VMapESet(map, seam[i - 1].second, seam[i].second, nullptr);
  return map;
}
