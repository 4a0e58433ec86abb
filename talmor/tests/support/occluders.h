// Test support: shadow scenes of traced occluders over the receiver plane
// z = 0 (tracescene.h): opaque boxes and quads of an opacity, the
// transparent ones answering their opacity through the shading test hook
// OpacityHook (ShadeSetTestHooks).
#ifndef TALMOR_TESTS_OCCLUDERS_H
#define TALMOR_TESTS_OCCLUDERS_H

#include <map>
#include <vector>

#include "tracescene.h"

// The opacity of each transparent surface of the scene being traced.
inline std::map<const GeoSurface *, float> gOpacity;
inline void OpacityHook(const GeoSurface *surface, GV *, float o[3]) {
  auto it = gOpacity.find(surface);
  o[0] = o[1] = o[2] = it == gOpacity.end() ? 1.0f : it->second;
}

struct Occluder {
  float opacity;
  std::vector<float> corners;  // the outline's corners (a quad), or a box's 8
  bool box;
};

// A scene of the receiver plane z = 0 and the occluders; quads below
// opacity 1 are transparent.
inline void AddOccluders(TraceScene &scene, const std::vector<Occluder> &occluders) {
  auto quad = [](std::vector<float> &t, const float *a, const float *b, const float *c, const float *d) {
    for (const float *p : {a, b, c, a, c, d})
      t.insert(t.end(), p, p + 3);
  };
  std::vector<float> plane;
  const float P[4][3] = {{-8, -8, 0}, {8, -8, 0}, {8, 8, 0}, {-8, 8, 0}};
  quad(plane, P[0], P[1], P[2], P[3]);
  scene.AddSurface(plane.data(), 2, 16);
  for (const Occluder &o : occluders) {
    std::vector<float> t;
    const float *c = o.corners.data();
    if (o.box) {
      const int f[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
      for (auto &q : f)
        quad(t, c + 3 * q[0], c + 3 * q[1], c + 3 * q[2], c + 3 * q[3]);
    } else {
      quad(t, c, c + 3, c + 6, c + 9);
    }
    GeoSurface *s = scene.AddSurface(t.data(), t.size() / 9, 16);
    if (o.opacity < 1.0f) {
      s->flags4 |= GEOf4_TRANSPARENT;
      gOpacity[s] = o.opacity;
    }
  }
  scene.Finish();
}

inline Occluder Quad(float z, float x0, float y0, float x1, float y1, float opacity) {
  return {opacity, {x0, y0, z, x1, y0, z, x1, y1, z, x0, y1, z}, false};
}
inline Occluder Box(const float lo[3], const float hi[3]) {
  Occluder o{1.0f, {}, true};
  for (int i = 0; i < 8; i++)
    o.corners.insert(o.corners.end(), {i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]});
  return o;
}

#endif
