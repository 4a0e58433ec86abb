#include "meshtest.h"

#include <gtest/gtest.h>

#include <brevik/exotype.h>
#include <brevik/xcom.h>

#include "faultinject.h"

int32_t StartMeshUnits() {
  EnsureCkptBlock();
  if (!XCOMStartup() || !PortsStartup() || !ExoTypeStartup() || !UndoSysStartup())
    return 0;
  UndoSysMasterEnable();
  UndoSysSetMax(-1);
  return MeshStartup();
}

void StopMeshUnits() {
  MeshShutdown();
  UndoSysShutdown();
  ExoTypeShutdown();
  PortsShutdown();
  XCOMShutdown();
}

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
  for (size_t i = 0; i + 2 < xyz.size(); i += 3)
    out.push_back(MeshNewVertex(mesh, &xyz[i]));
  return out;
}

std::vector<Vertex *> AddLine(Mesh *mesh, int n) {
  std::vector<double> xyz;
  for (int i = 0; i < n; i++)
    xyz.insert(xyz.end(), {double(i), 0.0, 0.0});
  return AddPoints(mesh, xyz);
}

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

const char *TagText(const Polygon *p, uint32_t type) {
  for (uint32_t i = 0; i < p->tagCount; i++)
    if (p->tags[i]->type == type)
      return p->tags[i]->text;
  return nullptr;
}
