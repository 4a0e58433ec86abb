// Interactive updates: a tool merges its instance with MeshInstMergeVirtual
// and drags the points in steps; the drag is one undo step whose undo gives
// back the mesh from before the merge and whose redo the dragged one.  Misuse
// (no entry, unpaired calls) only prints the failed-check line.
#include <gtest/gtest.h>

#include <algorithm>

#include <brevik/db.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "meshdump.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

int gReleased = 0;
void Release(void *data) { ++*static_cast<int *>(data); }
void OtherRelease(void *) {}

struct Drag {
  Mesh *mesh = nullptr;
  std::vector<Vertex *> points;  // the dragged ones
};

// A 4x4 quad grid that records undo; an instance moved points 6 and 7 and
// was merged with a virtual entry.
Drag MergedDrag() {
  Drag d;
  d.mesh = QuadGrid(4);
  d.mesh->flags |= MESH_UNDOABLE;
  d.points = {MeshVrtByIndex(d.mesh, 6), MeshVrtByIndex(d.mesh, 7)};
  MeshInst *inst = MeshInstCreate(d.mesh, 1);
  for (Vertex *v : d.points) {
    double p[3];
    MeshVertexPos(inst, v, p);
    p[2] = 1;
    MeshVertexSet(inst, v, p);
  }
  MeshChangeEvent(inst, 0x20);
  MeshInstMergeVirtual(inst, &gReleased, Release);
  return d;
}

void DragStep(Drag &d, int step, bool report = true) {
  MeshIUpdateBegin(d.mesh);
  for (Vertex *v : d.points) {
    double p[3];
    MeshVertexPos(d.mesh, v, p);
    p[0] += 0.1 * step;
    MeshVertexSet(d.mesh, v, p);
    if (report) {
      MeshIUpdateVertex(d.mesh, v);
      MeshIUpdateVertex(d.mesh, v);  // a second report changes nothing
    }
  }
  MeshIUpdateEnd(d.mesh, 0x20);
}

TEST(MeshIUpdate, TheWholeDragIsOneUndoStep) {
  gReleased = 0;
  Mesh *probe = QuadGrid(4);
  std::string before = MeshStructDump(probe);
  MeshDestroy(probe);
  int32_t undos = UndoNumUndo();
  Drag d;
  {
    MeshUndoBlock block;  // the tool's block
    d = MergedDrag();
    EXPECT_EQ(MeshIUpdateActive(d.mesh, Release), &gReleased);
    EXPECT_EQ(MeshIUpdateActive(d.mesh, OtherRelease), nullptr);
    PortRecorder rec(static_cast<Port *>(MeshPort(d.mesh)));
    for (int step = 1; step <= 10; step++) {
      DragStep(d, step);
      ASSERT_NE(MeshIUpdateActive(d.mesh, Release), nullptr) << step;
    }
    // Each step: the start and end notes and the moves with the delta bit
    // (after the meta-data's notice).
    ASSERT_GE(rec.events.size(), 4u);
    EXPECT_EQ(rec.events[0].code, 0x120000u);
    EXPECT_EQ(rec.events[1].code, kMetaNote);
    EXPECT_EQ(rec.events[2].code, 0x20u | 0x80u);
    EXPECT_EQ(rec.events[3].code, 0x130000u);
    EXPECT_EQ(MeshIsEditMode(d.mesh), 0u);
    EXPECT_EQ(d.mesh->deltaMode, 2u);
    // The dragged points lead the delta list, each once.
    ASSERT_GE(d.mesh->deltaPoints.count, 2u);
    std::vector<void *> lead(d.mesh->deltaPoints.elements, d.mesh->deltaPoints.elements + 2);
    std::vector<void *> want(d.points.begin(), d.points.end());
    std::sort(lead.begin(), lead.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lead, want);
  }
  double p[3];
  MeshVertexPos(d.mesh, d.points[0], p);
  EXPECT_NEAR(p[0], 1 + 5.5, 1e-5);  // 1 + 0.1 * (1 + ... + 10)
  EXPECT_EQ(p[2], 1.0);
  std::string after = MeshStructDump(d.mesh);
  EXPECT_EQ(UndoNumUndo(), undos + 1);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(MeshStructDump(d.mesh), before);
  EXPECT_EQ(MeshIUpdateActive(d.mesh, Release), nullptr);  // an undone record takes no updates
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(MeshStructDump(d.mesh), after);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(MeshStructDump(d.mesh), before);
  EXPECT_EQ(gReleased, 0);
  UndoSysClear();
  UndoVirtualUnsafe();
  EXPECT_EQ(gReleased, 1);  // the record went with the history and its entry
  MeshDestroy(d.mesh);
}

TEST(MeshIUpdate, WithoutAnEntryOrUnpairedOnlyTheCheckLinePrints) {
  Mesh *m = QuadGrid(2);
  PortRecorder rec(static_cast<Port *>(MeshPort(m)));
  Vertex *v = MeshVrtByIndex(m, 0);
  DbCapture cap(1);
  MeshIUpdateVertex(m, v);  // no update: nothing
  EXPECT_EQ(m->deltaPoints.count, 0u);
  EXPECT_EQ(v->hdr.marks & MESH_MARK_DELTA, 0);
  MeshIUpdateBegin(m);
  EXPECT_TRUE(cap.contains("#[fail] <mesh>")) << cap.text();
  EXPECT_TRUE(cap.contains("no active MESH virtual undo entry"));
  EXPECT_EQ(MeshIsEditMode(m), 0u);
  cap.clear();
  MeshIUpdateEnd(m, 0x20);
  EXPECT_TRUE(cap.contains("no open update"));
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(MeshIUpdateActive(m, Release), nullptr);
  MeshDestroy(m);
}

TEST(MeshIUpdate, ASecondBeginAndDebuggingOffAreRefused) {
  gReleased = 0;
  Drag d;
  {
    MeshUndoBlock block;
    d = MergedDrag();
    DbCapture cap(1);
    MeshIUpdateBegin(d.mesh);
    MeshIUpdateBegin(d.mesh);
    EXPECT_TRUE(cap.contains("an update is already open"));
    EXPECT_EQ(MeshIsEditMode(d.mesh), 1u);
    PortRecorder rec(static_cast<Port *>(MeshPort(d.mesh)));
    MeshIUpdateEnd(d.mesh, 0x20);  // nothing reported: only the given bits
    ASSERT_EQ(rec.events.size(), 3u);
    EXPECT_EQ(rec.events[0].code, kMetaNote);
    EXPECT_EQ(rec.events[1].code, 0x20u);
    EXPECT_EQ(rec.events[2].code, 0x130000u);
    EXPECT_EQ(MeshIsEditMode(d.mesh), 0u);
    DBselect("vuoff", 1);
    EXPECT_EQ(MeshIUpdateActive(d.mesh, Release), nullptr);
    DBselect("vuoff", 0);
    EXPECT_EQ(MeshIUpdateActive(d.mesh, Release), &gReleased);
  }
  UndoSysClear();
  UndoVirtualUnsafe();
  EXPECT_EQ(gReleased, 1);
  MeshDestroy(d.mesh);
}

}  // namespace
