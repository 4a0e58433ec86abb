/*
** Fuzzing harness: mesh blocks of scene files (MeshRead) read from any
** bytes: an XML stream whose first "mesh" element holds the blocks.  The
** read completes or fails with 0x84000001; what it left must be a mesh
** whose polygons name points of its own, and that writes blocks which read
** back into as many points and polygons.
*/
#include <brevik/ckpt.h>
#include <brevik/port.h>
#include <brevik/strm.h>
#include <talmor/mesh.h>
#include <talmor/pvmath.h>

#include "fuzz.h"

namespace {

const BlkDef kMeshBlock[] = {{1, "mesh"}, {0, nullptr}};

void ReadDestroyArm(void *s) { StrmReadDestroy((StrmRead *)s); }
void WriteDestroyArm(void *s) { StrmWriteDestroy((StrmWrite *)s); }
void ReaderArm(void *r) { BlkReadDestroy((BlkRead)r); }
void WriterArm(void *w) { BlkWriteDestroy((BlkWrite)w); }
void MeshArm(void *m) { MeshDestroy((Mesh *)m); }

/* Reads the first "mesh" element of n bytes into the mesh; the code raised, or 0. */
KxResult ReadInto(Mesh *mesh, const void *data, uint64_t n) {
  KxResult code = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(&code);
    return code;
  }
  StrmRead *s = MemStrmReadCreate(data, n, 0);
  if (!s)
    FuzzFail("no memory stream");
  CkptArm1(1, ReadDestroyArm, s);
  BlkRead r = BlkReadCreate(s, BLK_FORM_XML);
  if (!r)
    FuzzFail("no block reader");
  CkptArm1(1, ReaderArm, r);
  if (BlkFindBlock(r, kMeshBlock, 0) == 1) {
    MeshRead(mesh, r);
    BlkReadEnd(r);
  }
  CkptEnd();
  return 0;
}

/* The mesh's blocks in a "mesh" element, in a stream armed to be released. */
StrmWrite *Written(Mesh *mesh) {
  StrmWrite *s = MemStrmWriteCreate(0);
  CkptArm1(1, WriteDestroyArm, s);
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_XML);
  if (!w)
    FuzzFail("no block writer");
  CkptArm1(1, WriterArm, w);
  BlkWriteBlock(w, kMeshBlock, 0);
  if (!MeshWrite(mesh, w))
    FuzzFail("a mesh that was read did not write");
  BlkWriteEnd(w);
  return s;
}

void CheckPolygons(Mesh *mesh) {
  for (int32_t i = 0; Polygon *p = MeshPolByIndex(mesh, i); i++)
    for (int32_t k = 0; k < MeshNumVrtInPol(p); k++)
      if (!MeshVrtCheck(mesh, MeshPolVrtByIndex(p, k)))
        FuzzFail("a polygon names a point without a position");
}

/* The stream unit, ports and the mesh library, started once for the process. */
void StartOnce(void) {
  static bool started = false;
  if (started)
    return;
  FuzzStartup();
  if (!PortsStartup() || !PVMathStartup())
    FuzzFail("the mesh library did not start");
  started = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  StartOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  StartOnce();
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    FuzzFail("writing or reading back a mesh failed");
  }
  Mesh *mesh = MeshCreate();
  Mesh *again = MeshCreate();
  if (!mesh || !again)
    FuzzFail("no mesh");
  CkptArm1(1, MeshArm, mesh);
  CkptArm1(1, MeshArm, again);
  KxResult code = ReadInto(mesh, data, size);
  if (code != 0 && code != BLK_E_FAILED)
    FuzzFail("a read failed with another code than 0x84000001");
  CheckPolygons(mesh);
  StrmWrite *first = Written(mesh);
  if (ReadInto(again, first->data, first->size) != 0)
    FuzzFail("blocks written did not read back");
  if (MeshNumVrts(again) != MeshNumVrts(mesh) || MeshNumPols(again) != MeshNumPols(mesh))
    FuzzFail("blocks written read back into other counts");
  CkptEnd();
  return 0;
}
