/*
 * Prints a mesh as text, so that two meshes can be compared as strings. Points and polygons are
 * named first, and the later lines refer to them by those names. Without ids a name is a position
 * in the live list, comparable between meshes; with ids it is an address, which only means
 * something within one run.
 */
#include "meshdump.h"

#include <stdio.h>

#include <algorithm>
#include <map>
#include <vector>

#include "meshtest.h"

namespace {

// Six significant digits: 1/3 prints as 0.333333, and smaller differences do not show.
std::string Floats(const float *f, int n) {
  std::string s;
  char buf[32];
  for (int i = 0; i < n; i++) {
    snprintf(buf, sizeof buf, " %.6g", f[i]);
    s += buf;
  }
  return s;
}

// Highest byte first: 0x41424344 gives ABCD.
std::string Code(uint32_t c) {
  std::string s;
  for (int i = 3; i >= 0; i--)
    s += (char)((c >> (8 * i)) & 0xFF);
  return s;
}

}  // namespace

std::string MeshStructDump(Mesh *mesh, bool ids) {
  std::vector<Vertex *> pts = LivePoints(mesh);
  std::vector<Polygon *> pols = LivePolygons(mesh);
  // Points and polygons share this table but are numbered separately, so both can be called 0; the
  // place in the line tells them apart.
  std::map<void *, std::string> name;
  char buf[64];
  for (size_t i = 0; i < pts.size(); i++) {
    if (ids)
      snprintf(buf, sizeof buf, "%p", (void *)pts[i]);
    else
      snprintf(buf, sizeof buf, "%zu", i);
    name[pts[i]] = buf;
  }
  for (size_t i = 0; i < pols.size(); i++) {
    // A polygon an instance copied for editing is named by its original.
    Polygon *origin = pols[i];
    while (origin->hdr.link)
      origin = (Polygon *)origin->hdr.link;
    if (ids)
      snprintf(buf, sizeof buf, "%p", (void *)origin);
    else
      snprintf(buf, sizeof buf, "%zu", i);
    name[pols[i]] = buf;
  }
  std::string out;
  for (Vertex *v : pts) {
    const float *f = MeshVertexPosV(mesh, v);
    out += "P " + name[v] + (f ? Floats(f, 3) : std::string(" none")) + "\n";
  }
  for (Polygon *p : pols) {
    out += "F " + name[p] + " " + Code(PolyTypeGetID(p->type)) + " [";
    // A vertex missing from the live points would print as an empty name.
    for (uint32_t j = 0; j < p->vertexCount; j++)
      out += (j ? " " : "") + name[p->vertices[j]];
    out += "]";
    for (uint32_t t = 0; t < p->tagCount; t++)
      out += " " + Code(p->tags[t]->type) + "=" + p->tags[t]->text;
    out += "\n";
  }
  uint32_t nmaps = VMapCount(mesh, 0);
  std::vector<std::string> maps;
  for (uint32_t i = 0; i < nmaps; i++) {
    VMap *m = VMapByIndex(mesh, 0, (int32_t)i);
    if (!m || VMapType(m) == VMAP_OPOS)
      continue;
    const char *pn = VMapPublicName(m);
    std::string head = "M " + Code(VMapType(m)) + " " + (pn ? pn : "(unnamed)") + "\n";
    int dim = VMapDimension(m);
    for (Vertex *v : pts) {
      const float *f = VMapGet(m, v);
      // A point without a value gets no line, which keeps it distinct from a stored zero.
      if (f)
        head += "  v " + name[v] + Floats(f, dim) + "\n";
    }
    for (Polygon *p : pols)
      for (uint32_t j = 0; j < p->vertexCount; j++) {
        const float *f = VMapEGet(m, p->vertices[j], p);
        if (f)
          head += "  c " + name[p->vertices[j]] + " " + name[p] + Floats(f, dim) + "\n";
      }
    maps.push_back(head);
  }
  // Whole sections are sorted, by type, then name, then content, so the order of maps in the mesh
  // has no effect.
  std::sort(maps.begin(), maps.end());
  for (const std::string &m : maps)
    out += m;
  return out;
}
