// Test support of the mesh units: the start-up steps the mesh library needs,
// in order; a recording port listener; small mesh builders.
#ifndef TALMOR_TESTS_MESHTEST_H
#define TALMOR_TESTS_MESHTEST_H

#include <stdint.h>

#include <string>
#include <vector>

#include <brevik/port.h>
#include <brevik/undo.h>
#include <talmor/mesh.h>
#include <talmor/pvmath.h>
#include <talmor/vertex.h>

#include "../../mesh/meshint.h"

// Starts the component objects, ports, value types and undo (recording on,
// unlimited history) and then the mesh library with its meta-data and
// polygon types (PVMathStartup); for AddStartedEnvironment.
int32_t StartMeshUnits();
void StopMeshUnits();
// The same and then the vector-math unit, for the geometry tests.
int32_t StartMeshGeometryUnits();
void StopMeshGeometryUnits();

// The notice (0x140000) the meta-data sends a mesh's listeners before every
// change the mesh processes, ahead of the change itself.
constexpr uint32_t kMetaNote = MESH_NOTE_CHANGING;

// An undo block open while the object lives.
class MeshUndoBlock {
 public:
  MeshUndoBlock() { UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr); }
  ~MeshUndoBlock() { UndoBlock_End(); }
  MeshUndoBlock(const MeshUndoBlock &) = delete;
  MeshUndoBlock &operator=(const MeshUndoBlock &) = delete;
};

// Undo suspended on this thread while the object lives.
class MeshUndoSuspend {
 public:
  MeshUndoSuspend() { UndoSuspendInThreadBegin(); }
  ~MeshUndoSuspend() { UndoSuspendInThreadEnd(); }
  MeshUndoSuspend(const MeshUndoSuspend &) = delete;
  MeshUndoSuspend &operator=(const MeshUndoSuspend &) = delete;
};

// One event a port delivered.
struct PortEvent {
  uint32_t code;
  uint64_t data;
  bool operator==(const PortEvent &o) const { return code == o.code && data == o.data; }
};

// Records what a port (or the global port of a name) delivers while alive; a
// mesh's port is let go when it announces the mesh's destruction.
class PortRecorder {
 public:
  explicit PortRecorder(Port *port);
  explicit PortRecorder(const char *globalName);
  ~PortRecorder();
  PortRecorder(const PortRecorder &) = delete;
  PortRecorder &operator=(const PortRecorder &) = delete;
  std::vector<PortEvent> events;
  // The codes delivered with this data word.
  std::vector<uint32_t> CodesFor(const void *data) const;
  void Clear() { events.clear(); }

 private:
  static void Listen(void *key, void *clientData, uint32_t event, uint64_t data);
  Port *port_ = nullptr;
  bool dead_ = false;
  std::string global_;
};

// The face type.
PolyType *Face();
// A curve-like type (not closed) for the tests of reversed point lists.
PolyType *OpenType();

// Points at the positions (x, y, z triples).
std::vector<Vertex *> AddPoints(Mesh *mesh, const std::vector<double> &xyz);
// n points at (i, 0, 0).
std::vector<Vertex *> AddLine(Mesh *mesh, int n);
// Gives a polygon of the mesh that owns it a new point list (no change event).
void Repoint(Polygon *p, const std::vector<Vertex *> &points);

// A quad grid of n by n faces: (n+1)^2 points at (i, j, 0), row by row, and n^2 polygons.
Mesh *QuadGrid(int n);

// Appends the values to a line of text for an oracle, each after a space
// with 17 significant digits (no line end, unlike AppendNumbers).
void PutNumbers(std::string *text, const double *values, size_t count);

// The live points of the list in use, in order.
std::vector<Vertex *> LivePoints(Mesh *mesh);
std::vector<Polygon *> LivePolygons(Mesh *mesh);

// The tag types of a polygon in array order, and the text of one type.
std::vector<uint32_t> TagTypes(const Polygon *p);
const char *TagText(const Polygon *p, uint32_t type);

// A dump of what a mesh holds, independent of record addresses: points by
// position, polygons by their points' positions and tags, maps by name and
// type with their values keyed by positions (and polygon index).
std::string MeshDump(Mesh *m);

// A quad and a triangle sharing an edge, with a 'MATR' and a 'PICK' tag, a
// "Texture" UV map with a corner value, a "Weight" map and an edge-pick map.
Mesh *MeshSample();

// A method of an object's table, called with exactly the argument types given.
template <typename R, typename... A>
R Call(XObject o, int slot, A... a) {
  using F = R (*)(XObject, A...);
  return reinterpret_cast<F>(o->methods[slot])(o, a...);
}

#endif
