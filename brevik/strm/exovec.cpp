/*
** The 3-vector and colour types ("float3", "distance3", "percent3",
** "angle3", "color"), the matrix and quaternion types and the object
** reference type "objref".
**
** Minimal form: the values are allocated (matrices and quaternions as the
** identity), copied, set, cleared, given component by component and
** streamed in their block forms; their texts, parsing, arithmetic, steps
** and value objects (including the "exo.objref.valRef" object of "objref")
** are not yet complete and come with the vector and reference values' own
** work.
*/
#include <string.h>

#include "brevik/blk.h"
#include "brevik/heap.h"
#include "brevik/xcom.h"
#include "exoint.h"

static inline void *Int(intptr_t n) { return (void *)n; }

/* Writes and reads n doubles as 32-bit floats. */
static void WriteFloats(BlkWrite w, const double *v, int n) {
  float f[16];
  for (int i = 0; i < n; i++)
    f[i] = (float)v[i];
  BlkWriteFP(w, f, n);
}

static void ReadFloats(BlkRead r, double *v, int n) {
  float f[16] = {0};
  BlkReadFP(r, f, n);
  for (int i = 0; i < n; i++)
    v[i] = f[i];
}

/* The component index of a component code, -1 for another code. */
static int Component(uint32_t op) {
  switch (op) {
  case EXO_I_X:
  case EXO_I_RED: return 0;
  case EXO_I_Y:
  case EXO_I_GREEN: return 1;
  case EXO_I_Z:
  case EXO_I_BLUE: return 2;
  default: return -1;
  }
}

/* ---- 3-vectors ------------------------------------------------------------------ */

void *ExoVec3Alloc(ExoType *) { return StdAlloc(3 * sizeof(double)); }

void ExoVec3Free(ExoType *, void *value) {
  if (value)
    FreeHeap(value, 3 * sizeof(double));
}

void *ExoVec3Info(ExoType *, void *value, uint32_t op, void *arg) {
  double *v = (double *)value;
  switch (op) {
  case EXO_I_STORAGE: return Int(EXO_STORE_OBJECT);
  case EXO_I_RAWPTR: return v;
  case EXO_I_WRITE: WriteFloats((BlkWrite)arg, v, 3); return nullptr;
  default: {
    int c = Component(op);
    return c >= 0 ? v + c : nullptr;
  }
  }
}

int32_t ExoVec3Method(ExoType *, void *value, uint32_t op, void *arg) {
  double *v = (double *)value;
  switch (op) {
  case EXO_M_COPY:
  case EXO_M_SET: memmove(v, arg, 3 * sizeof(double)); return 1;
  case EXO_M_CLEAR: memset(v, 0, 3 * sizeof(double)); return 1;
  case EXO_M_READ: ReadFloats((BlkRead)arg, v, 3); return 1;
  default: {
    int c = Component(op);
    if (c < 0)
      return -1;
    v[c] = *(const double *)arg;
    return 1;
  }
  }
}

/* ---- Matrices and quaternions ------------------------------------------------------ */

/* The identity of a value of size bytes: 3 x 3, 4 x 4 or a quaternion. */
static void Identity(double *v, uint64_t size) {
  int n = (int)(size / sizeof(double));
  memset(v, 0, (size_t)size);
  if (n == 4) {
    v[3] = 1;
    return;
  }
  int side = n == 16 ? 4 : 3;
  for (int i = 0; i < side; i++)
    v[i * side + i] = 1;
}

void *ExoMatrixAlloc(ExoType *type) {
  double *v = (double *)StdAlloc((size_t)type->size);
  if (v)
    Identity(v, type->size);
  return v;
}

void *ExoQuaternionAlloc(ExoType *type) { return ExoMatrixAlloc(type); }

void *ExoMatrixInfo(ExoType *type, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_I_STORAGE: return Int(EXO_STORE_OBJECT);
  case EXO_I_RAWPTR: return value;
  case EXO_I_WRITE: WriteFloats((BlkWrite)arg, (const double *)value, (int)(type->size / 8)); return nullptr;
  default: return nullptr;
  }
}

int32_t ExoMatrixMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_M_COPY:
  case EXO_M_SET: memmove(value, arg, (size_t)type->size); return 1;
  case EXO_M_CLEAR: Identity((double *)value, type->size); return 1;
  case EXO_M_READ: ReadFloats((BlkRead)arg, (double *)value, (int)(type->size / 8)); return 1;
  default: return -1;
  }
}

/* ---- "objref" ---------------------------------------------------------------------- */

void *ExoObjRefAlloc(ExoType *) { return StdAlloc(sizeof(XObject)); }

void ExoObjRefFree(ExoType *, void *value) {
  if (!value)
    return;
  XObjectRelease(*(XObject *)value);
  FreeHeap(value, sizeof(XObject));
}

void *ExoObjRefInfo(ExoType *, void *value, uint32_t op, void *) {
  switch (op) {
  case EXO_I_STORAGE: return Int(EXO_STORE_OBJECT);
  case EXO_I_RAWPTR: return *(XObject *)value;
  default: return nullptr;
  }
}

/* Holds object (a new reference) in place of the old one. */
static void Hold(XObject *slot, XObject object) {
  XObject old = *slot;
  *slot = object ? XObjectAddRef(object) : nullptr;
  XObjectRelease(old);
}

int32_t ExoObjRefMethod(ExoType *, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_M_COPY: Hold((XObject *)value, *(XObject *)arg); return 1;
  case EXO_M_SET: Hold((XObject *)value, (XObject)arg); return 1;
  default: return -1;
  }
}
