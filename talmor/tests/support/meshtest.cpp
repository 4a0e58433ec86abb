/*
 * Starts and stops the units that mesh tests run on, records port events, builds small meshes and
 * writes a mesh out as text. The start lists and the stop functions describe the same order from
 * opposite ends and have to be changed together. The builders create their points through
 * AddPoints, and the dump reads elements through the same filter as LivePoints and LivePolygons,
 * so deleted elements that are still listed do not show up in it.
 */
#include "meshtest.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <sstream>

#include <brevik/exotype.h>
#include <brevik/vmath.h>
#include <brevik/xcom.h>

#include "faultinject.h"

// The undo system, recording without a limit.
static int32_t StartRecordingUndo() {
  if (!UndoSysStartup())
    return 0;
  UndoSysMasterEnable();
  UndoSysSetMax(-1);
  return 1;
}

int32_t StartMeshUnits() {
  // Each start is paired with the stop that undoes it.
  return StartInOrder({{XCOMStartup, XCOMShutdown},
                       {PortsStartup, PortsShutdown},
                       {ExoTypeStartup, ExoTypeShutdown},
                       {StartRecordingUndo, UndoSysShutdown},
                       {PVMathStartup, PVMathShutdown}});
}

// Stops in the reverse of the start order, so a unit goes down before those started ahead of it.
void StopMeshUnits() {
  PVMathShutdown();
  UndoSysShutdown();
  ExoTypeShutdown();
  PortsShutdown();
  XCOMShutdown();
}

int32_t StartMeshGeometryUnits() {
  // The whole mesh group is one step here, with StopMeshUnits as its undoing.
  return StartInOrder({{StartMeshUnits, StopMeshUnits}, {VMathStartup, VMathShutdown}});
}

void StopMeshGeometryUnits() {
  VMathShutdown();
  StopMeshUnits();
}

// The recorder's own address is the listener key: Listen casts it back to find the recorder, and
// the destructor detaches with it. This is why the class cannot be copied.
PortRecorder::PortRecorder(Port *port) : port_(port) { PortAttach(port_, this, Listen); }

PortRecorder::PortRecorder(const char *globalName) : global_(globalName) {
  GlobalPortAttach(globalName, this, Listen);
}

PortRecorder::~PortRecorder() {
  if (port_ && !dead_)
    PortDetach(port_, this);
  else
    GlobalPortDetach(global_.c_str(), this);
}

void PortRecorder::Listen(void *key, void *, uint32_t event, uint64_t data) {
  PortRecorder *r = static_cast<PortRecorder *>(key);
  // Stored before the destruction check, so the destroy notice itself appears among the events.
  r->events.push_back({event, data});
  // A mesh's port goes with its mesh, right after this event.
  if (r->port_ && event == MESH_NOTE_DESTROY)
    r->dead_ = true;
}

std::vector<uint32_t> PortRecorder::CodesFor(const void *data) const {
  std::vector<uint32_t> out;
  for (const PortEvent &e : events)
    if (e.data == (uint64_t)(uintptr_t)data)
      out.push_back(e.code);
  return out;
}

PolyType *Face() { return PolyTypeLookup("face"); }

PolyType *OpenType() {
  // Built once and kept for the whole run, so polygons may go on pointing to it and repeated calls
  // return the same address. The members not set here are zero.
  static PolyType curve = [] {
    PolyType t{};
    t.code = POLYTYPE_CODE('C', 'U', 'R', 'V');
    t.flags = POLYTYPE_CURVE;
    t.name = "curve";
    return t;
  }();
  return &curve;
}

std::vector<Vertex *> AddPoints(Mesh *mesh, const std::vector<double> &xyz) {
  std::vector<Vertex *> out;
  // An incomplete triple at the end is ignored: 7 numbers make two points.
  for (size_t i = 0; i + 2 < xyz.size(); i += 3)
    out.push_back(MeshNewVertex(mesh, &xyz[i]));
  return out;
}

void PutNumbers(std::string *text, const double *values, size_t count) {
  // Seventeen digits bring a double back exactly. The longest value takes 24 characters, which
  // fits with the space and the terminator.
  char buf[40];
  for (size_t i = 0; i < count; i++) {
    snprintf(buf, sizeof buf, " %.17g", values[i]);
    *text += buf;
  }
}

std::vector<Vertex *> AddLine(Mesh *mesh, int n) {
  std::vector<double> xyz;
  for (int i = 0; i < n; i++)
    xyz.insert(xyz.end(), {double(i), 0.0, 0.0});
  return AddPoints(mesh, xyz);
}

// The polygon takes ownership of the new list, which therefore has to come from MeshAllocVList.
// vertexCount has 16 bits, so the list must stay within 65535 points.
void Repoint(Polygon *p, const std::vector<Vertex *> &points) {
  Vertex **list = MeshAllocVList((uint32_t)points.size());
  for (size_t i = 0; i < points.size(); i++)
    list[i] = points[i];
  // Freed with the old count, so this must come before vertexCount is overwritten.
  MeshFreeVList(p->vertices, p->vertexCount);
  p->vertices = list;
  p->vertexCount = (uint16_t)points.size();
}

// Kind 0 lists points and kind 1 polygons. The cast is unchecked, so T has to match the kind.
template <class T>
static std::vector<T *> Live(Mesh *mesh, int32_t kind) {
  std::vector<T *> out;
  for (uint32_t i = 0; i < MeshListCount(mesh, kind); i++) {
    T *e = static_cast<T *>(MeshListElement(mesh, kind, i));
    if (!(e->hdr.flags & MESH_ELT_DELETED))
      out.push_back(e);
  }
  return out;
}

std::vector<Vertex *> LivePoints(Mesh *mesh) { return Live<Vertex>(mesh, 0); }
std::vector<Polygon *> LivePolygons(Mesh *mesh) { return Live<Polygon>(mesh, 1); }

std::vector<uint32_t> TagTypes(const Polygon *p) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < p->tagCount; i++)
    out.push_back(p->tags[i]->type);
  return out;
}

// Returns the first tag's text, still owned by the tag, or null when the polygon has none of the
// type.
const char *TagText(const Polygon *p, uint32_t type) {
  for (uint32_t i = 0; i < p->tagCount; i++)
    if (p->tags[i]->type == type)
      return p->tags[i]->text;
  return nullptr;
}

static std::string PosText(Mesh *m, Vertex *v) {
  float f[3];
  MeshVertexPosF(m, v, f);
  std::ostringstream s;
  // The stream prints six significant digits, so positions that differ by less than that read the
  // same in a dump.
  s << f[0] << "," << f[1] << "," << f[2];
  return s.str();
}

std::string MeshDump(Mesh *m) {
  std::ostringstream out;
  std::vector<Vertex *> pts = LivePoints(m);
  std::vector<Polygon *> pols = LivePolygons(m);
  // Maps each element's address to a printable name: a point's position, or "#" and a polygon's
  // index among the live ones. Points at the same position share a name, so their map values would
  // share an entry too.
  std::map<void *, std::string> key;
  for (Vertex *v : pts)
    key[v] = PosText(m, v);
  for (size_t i = 0; i < pols.size(); i++)
    key[pols[i]] = "#" + std::to_string(i);
  out << pts.size() << " points\n";
  for (Polygon *p : pols) {
    out << "poly";
    for (uint32_t k = 0; k < p->vertexCount; k++)
      out << " " << key[p->vertices[k]];
    for (uint32_t t : TagTypes(p))
      out << " [" << t << "=" << TagText(p, t) << "]";
    out << "\n";
  }
  for (uint32_t i = 0;; i++) {
    VMap *map = VMapXByIndex(m, nullptr, (int32_t)i);
    if (!map)
      break;
    if (VMapType(map) == VMAP_OPOS)
      continue;
    // Sorted by name, so the text does not depend on the order in which the traversal visits the
    // values.
    std::map<std::string, std::vector<float>> values;
    // The callback has no captures, so what it needs travels through this struct.
    struct Ctx { std::map<void *, std::string> *key; std::map<std::string, std::vector<float>> *values; VMap *map; } c{&key, &values, map};
    VMapTraverse(map,
                 [](void *d, void *a, void *b) {
                   // Here a is the point and b the second element, null for a continuous value.
                   // Names come out as "1,0,0|-" for a point's own value and "1,0,0|#1" for its
                   // corner in polygon 1; for an edge, b is the other point.
                   Ctx *c = static_cast<Ctx *>(d);
                   const float *f = VMapEGet(c->map, (Vertex *)a, b);
                   int n = VMapDimension(c->map);
                   (*c->values)[(*c->key)[a] + "|" + (b ? (*c->key)[b] : "-")] =
                       f ? std::vector<float>(f, f + n) : std::vector<float>{};
                   return int32_t(0);
                 },
                 &c);
    out << "map " << VMapType(map) << " " << (VMapPublicName(map) ? VMapPublicName(map) : "-")
        << "\n";
    for (auto &kv : values) {
      out << "  " << kv.first;
      for (float f : kv.second)
        out << " " << f;
      out << "\n";
    }
  }
  return out.str();
}

Mesh *MeshSample() {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0.5, 0});
  Vertex *quad[4] = {v[0], v[1], v[2], v[3]};
  // The quad runs along the shared edge from v[1] to v[2] and the triangle back from v[2] to v[1],
  // so both face the same way.
  Vertex *tri[3] = {v[1], v[4], v[2]};
  Polygon *q = MeshNewPolygon(m, Face(), 4, quad, 0);
  Polygon *t = MeshNewPolygon(m, Face(), 3, tri, 0);
  PTagSet(t, PTAG_MATR, "Steel");
  PTagSet(q, PTAG_PICK, "set A");
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "Texture", 1);
  for (int i = 0; i < 5; i++) {
    // Point 3, for example, gets (0.75, 1).
    float f[2] = {float(i) / 4, float(i % 2)};
    VMapSet(uv, v[i], f);
  }
  float corner[2] = {0.9f, 0.9f};
  // Only the triangle's corner differs at this point; the point's own value stays (0.25, 1).
  VMapPSet(uv, v[1], t, corner);
  VMap *w = VMapFindPublic(m, VMAP_WGHT, "Weight", 1);
  float half = 0.5f;
  VMapSet(w, v[4], &half);
  VMap *e = VMapCreate(m, VMAP_EPCK);
  VMapESet(e, v[0], v[1], nullptr);
  return m;
}

Mesh *QuadGrid(int n) {
  Mesh *m = MeshCreate();
  std::vector<double> xyz;
  for (int j = 0; j <= n; j++)
    for (int i = 0; i <= n; i++)
      xyz.insert(xyz.end(), {double(i), double(j), 0.0});
  std::vector<Vertex *> v = AddPoints(m, xyz);
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) {
      // Rows hold n + 1 points: for n = 2, the quad at i = 1, j = 1 takes points 4, 5, 8 and 7,
      // counter-clockwise seen from +z.
      Vertex *q[4] = {v[j * (n + 1) + i], v[j * (n + 1) + i + 1], v[(j + 1) * (n + 1) + i + 1],
                      v[(j + 1) * (n + 1) + i]};
      MeshNewPolygon(m, Face(), 4, q, 0);
    }
  return m;
}
