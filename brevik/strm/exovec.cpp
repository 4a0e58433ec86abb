/*
** The 3-vector and colour types ("float3", "distance3", "percent3",
** "angle3", "color"), the matrix and quaternion types and the object
** reference type "objref", with the interface objects that work on their
** values in place: "vector.ro" / "vector.rw" (valuearray),
** "matrix3.ro/rw", "matrix4.ro/rw" (MatrixValue, ValueStream),
** "quaternion.ro/rw" (QuaternionValue, ValueStream) and
** "exo.objref.valRef" (ValueReference).
**
** The interface objects never own the value they work on (but for an
** "exo.objref.valRef" made as its own copy): the value must outlive them.
** Read-only objects refuse every change with 0x80000009.
*/
#include <string.h>

#include "brevik/blk.h"
#include "brevik/heap.h"
#include "brevik/matrix.h"
#include "brevik/matrix4.h"
#include "brevik/polytest.h"
#include "brevik/quaternion.h"
#include "brevik/token.h"
#include "brevik/umath.h"
#include "brevik/xcom.h"
#include "exoint.h"
#include "valueint.h"

// The same identifier that ExoTypeStartup registers as text under "valuearray"; change both
// together.
const GUID kValueArrayIID = {0x6DAC2F05, 0xD95B, 0x11E8, {0x96, 0x84, 0xE2, 0x00, 0xE9, 0x30, 0x97, 0x01}};
const GUID kMatrixValueIID = {0xEF9FDE7B, 0xE7FA, 0x48B2, {0x83, 0x8E, 0xA5, 0xA8, 0xF7, 0xD5, 0xC2, 0x54}};
const GUID kQuaternionValueIID = {0xB8697DEB, 0xDCD0, 0x4C86, {0xB8, 0x22, 0x70, 0x2D, 0x5E, 0xDE, 0xFA, 0x76}};
const GUID kValueReferenceIID = {0x0567BC88, 0xF782, 0x426E, {0x98, 0xC5, 0x83, 0x02, 0xFD, 0x52, 0xD9, 0xE4}};

static inline void *Int(intptr_t n) { return (void *)n; }

// A null query identifier matches nothing.
static inline bool SameIID(const void *a, const GUID *b) { return a && GUIDCompare((const GUID *)a, b) == 0; }

/* Writes and reads n doubles as 32-bit floats. */
static void WriteFloats(BlkWrite w, const double *v, int n) {
  // Room for the largest caller, the 4 x 4 matrix; n must not exceed 16. Values written and read
  // back keep only float precision, so 0.1 returns as about 0.1000000015.
  float f[16];
  for (int i = 0; i < n; i++)
    f[i] = (float)v[i];
  BlkWriteFP(w, f, n);
}

static void ReadFloats(BlkRead r, double *v, int n) {
  // Zeroed first, so an element the read does not fill arrives as 0.
  float f[16] = {0};
  BlkReadFP(r, f, n);
  for (int i = 0; i < n; i++)
    v[i] = f[i];
}

/* The first non-zero DCompare of the other value's elements against these, else 0. */
static int32_t CompareElements(const double *v, const double *other, int n) {
  // The first differing element decides and later ones are not looked at. The other value is
  // DCompare's first operand, which fixes the sign callers see.
  for (int i = 0; i < n; i++) {
    int c = DCompare(other[i], v[i]);
    if (c)
      return c;
  }
  return 0;
}

/* ---- 3-vectors and colours ----------------------------------------------------- */

/* The vector record behind "vector.ro" and "vector.rw". */
struct VectorObj {
  const char *elementType;
  // Borrowed from the value; releasing the object frees this record but not the vector.
  double *v;
  // The index VAAppendF writes next, up to 3. VAReset sets it back to 0; VASetF does not move it.
  int32_t appended;
};

static const char kVectorRO[] = "vector.ro";
static const char kVectorRW[] = "vector.rw";

// The byte count is spelled out because type->size holds a name pointer for these types.
// ExoVec3Free must pass the same count.
void *ExoVec3Alloc(ExoType *) { return StdAlloc(3 * sizeof(double)); }

void ExoVec3Free(ExoType *, void *value) {
  if (value)
    FreeHeap(value, 3 * sizeof(double));
}

/* The three components as "%s %s %s", each a number of 4 decimals in a room of 20. */
static void *VectorText(const double *v, ExoTextBuffer *b) {
  if (!b || !b->text || b->capacity < 1)
    return nullptr;
  char t[3][NUMTEXT_MAX];
  int n = 0;
  for (int i = 0; i < 3; i++)
    n += NumText(t[i], v[i], 20, 4, 1);
  // The 3 covers two spaces and the terminator. Texts of 1, 3 and 2 characters need 9 bytes: a
  // capacity of 9 passes (6 > 6 is false), 8 does not. The test comes before any copying, so a
  // short buffer is left untouched.
  if (n > b->capacity - 3)
    return nullptr;
  char *p = b->text;
  for (int i = 0; i < 3; i++) {
    size_t len = strlen(t[i]);
    memcpy(p, t[i], len);
    p += len;
    *p++ = i < 2 ? ' ' : 0;
  }
  return b->text;
}

/* The valuearray object over a vector value. */
static XObject VectorObject(ExoType *type, double *v, const ExoInterfaceQuery *q) {
  if (!type->size || !q || !SameIID(q->iid, &kValueArrayIID))
    return nullptr;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  VectorObj *rec = (VectorObj *)StdAlloc(sizeof *rec);
  // Covers a failure in XObjectAllocate. Once the object exists it owns the record, and VectorRef
  // frees it.
  CkptArm2PS(0, StdFreeArm, rec, sizeof *rec);
  rec->elementType = (const char *)(uintptr_t)type->size;
  rec->v = v;
  // Only the lowest flag bit asks for write access here, whereas MatrixObject takes any non-zero
  // flags as such.
  XObject object = XObjectAllocate((q->flags & 1) ? kVectorRW : kVectorRO, rec, &kValueArrayIID);
  CkptEnd();
  return object;
}

/* The info answers of vectors and colours; component codes are the caller's. */
static void *VectorInfo(ExoType *type, double *v, uint32_t op, void *arg) {
  // Display and raw text are the same for vectors. The string operations fall to the default, and
  // that null sends ExoEncodeDS to its fixed buffer.
  switch (op) {
  case EXO_I_STORAGE: return Int(EXO_STORE_OBJECT);
  case EXO_I_DISPLAY:
  case EXO_I_RAW: return VectorText(v, (ExoTextBuffer *)arg);
  case EXO_I_INTERFACE: return VectorObject(type, v, (const ExoInterfaceQuery *)arg);
  case EXO_I_RAWPTR: return v;
  // Null is the normal answer here, not a sign of failure; a write problem has to be raised.
  case EXO_I_WRITE: WriteFloats((BlkWrite)arg, v, 3); return nullptr;
  default: return nullptr;
  }
}

// Components are stored as they are read: "1 2 x" sets the first two, leaves the third and returns
// 0. Text after the third number is ignored.
static int32_t ParseVector(double *v, const char *text) {
  const char *p = text;
  for (int i = 0; i < 3; i++) {
    double d = 0;
    const char *q = p ? PullDouble(p, &d) : nullptr;
    if (!q)
      return 0;
    v[i] = d;
    p = q;
  }
  return 1;
}

/* The method answers of vectors and colours; component is the index a component code gave, or -1. */
static int32_t VectorMethod(double *v, uint32_t op, void *arg, int component) {
  if (!v)
    return -1; /* the type-wide operations (release) */
  // A component code used as a method sets that component from the double behind arg. It is
  // handled ahead of the switch, which knows only whole-vector operations.
  if (component >= 0) {
    v[component] = *(const double *)arg;
    return 1;
  }
  switch (op) {
  case EXO_M_PARSE:
  case EXO_M_PARSERAW: return ParseVector(v, (const char *)arg);
  case EXO_M_COMPARE: return CompareElements(v, (const double *)arg, 3);
  case EXO_M_ADD: {
    const double *o = (const double *)arg;
    for (int i = 0; i < 3; i++)
      v[i] += o[i];
    return 1;
  }
  case EXO_M_MULTIPLY: {
    const double *o = (const double *)arg;
    for (int i = 0; i < 3; i++)
      v[i] *= o[i];
    return 1;
  }
  case EXO_M_SCALE: {
    // Copied before the loop because arg may point into v. Scaling {2, 3, 4} by its own first
    // element gives {4, 6, 8}; reading it again each time would use 4 from the second element on.
    double s = *(const double *)arg;
    for (int i = 0; i < 3; i++)
      v[i] *= s;
    return 1;
  }
  case EXO_M_ADDNUMBER: {
    double s = *(const double *)arg;
    for (int i = 0; i < 3; i++)
      v[i] += s;
    return 1;
  }
  case EXO_M_CLEAR: memset(v, 0, 3 * sizeof(double)); return 1;
  case EXO_M_BLEND: {
    const ExoBlend *b = (const ExoBlend *)arg;
    const double *o = (const double *)b->other;
    // t = 0 keeps this value and t = 1 gives the other; 10 towards 20 at 0.25 becomes 12.5. t is
    // not clamped.
    for (int i = 0; i < 3; i++)
      v[i] = v[i] + (o[i] - v[i]) * b->t;
    return 1;
  }
  case EXO_M_COPY:
  // Both operations receive the address of three doubles; "objref" treats them differently.
  // memmove allows arg to be v itself.
  case EXO_M_SET: memmove(v, arg, 3 * sizeof(double)); return 1;
  case EXO_M_READ: ReadFloats((BlkRead)arg, v, 3); return 1;
  default: return -1;
  }
}

void *ExoVec3Info(ExoType *type, void *value, uint32_t op, void *arg) {
  double *v = (double *)value;
  switch (op) {
  // Component queries return an address inside the value, so the pointer lasts only as long as the
  // value does.
  case EXO_I_X: return v;
  case EXO_I_Y: return v + 1;
  case EXO_I_Z: return v + 2;
  default: return VectorInfo(type, v, op, arg);
  }
}

int32_t ExoVec3Method(ExoType *, void *value, uint32_t op, void *arg) {
  // Turns the three component codes into an index; -1 sends every other operation to the switch in
  // VectorMethod.
  int c = op == EXO_I_X ? 0 : op == EXO_I_Y ? 1 : op == EXO_I_Z ? 2 : -1;
  return VectorMethod((double *)value, op, arg, c);
}

void *ExoColorInfo(ExoType *type, void *value, uint32_t op, void *arg) {
  double *v = (double *)value;
  switch (op) {
  case EXO_I_RED: return v;
  case EXO_I_GREEN: return v + 1;
  case EXO_I_BLUE: return v + 2;
  default: return VectorInfo(type, v, op, arg);
  }
}

int32_t ExoColorMethod(ExoType *, void *value, uint32_t op, void *arg) {
  // A colour's components go by red, green and blue only; x, y and z get -1, the answer for an
  // unknown operation.
  if (op == EXO_I_X || op == EXO_I_Y || op == EXO_I_Z)
    return -1;
  int c = op == EXO_I_RED ? 0 : op == EXO_I_GREEN ? 1 : op == EXO_I_BLUE ? 2 : -1;
  return VectorMethod((double *)value, op, arg, c);
}

/* ---- "vector.ro" and "vector.rw" ------------------------------------------------- */

static VectorObj *Vec(XObject self) { return (VectorObj *)ValueInstanceData(self); }

static void VectorRef(void *data, int32_t first) {
  // A non-zero first leaves the record alone; zero frees it. The size must match the allocation in
  // VectorObject.
  if (!first && data)
    FreeHeap(data, sizeof(VectorObj));
}

static KxResult VAStorage(XObject, int32_t *out) {
  if (!out)
    return KXe_BADARG;
  *out = EXO_STORE_FLOAT;
  return 0;
}

static KxResult VAType(XObject self, const char **out) {
  if (!out)
    return KXe_BADARG;
  *out = Vec(self)->elementType;
  return 0;
}

// Fixed at 3, even just after VAReset, since the vector cannot shrink.
static int32_t VACount(XObject) { return 3; }

static KxResult VAGetF(XObject self, int32_t index, double *out) {
  // The unsigned cast catches negative indexes with the same test: -1 becomes 4294967295, which is
  // above 2.
  if ((uint32_t)index > 2)
    return VALUE_E_RANGE;
  if (!out)
    return KXe_BADARG;
  *out = Vec(self)->v[index];
  return 0;
}

static KxResult VAAppendF(XObject self, double value) {
  VectorObj *rec = Vec(self);
  // Appending overwrites the vector from index 0 upwards, and a fourth append is refused. To fill
  // it again, call VAReset first.
  if (rec->appended >= 3)
    return VALUE_E_RANGE;
  rec->v[rec->appended++] = value;
  return 0;
}

static KxResult VAReset(XObject self) {
  VectorObj *rec = Vec(self);
  // Clearing the components means a short sequence has a defined result: reset, append 1, append 2
  // leaves {1, 2, 0}.
  memset(rec->v, 0, 3 * sizeof(double));
  rec->appended = 0;
  return 0;
}

static KxResult VASetF(XObject self, int32_t index, double value) {
  if ((uint32_t)index > 2)
    return VALUE_E_RANGE;
  Vec(self)->v[index] = value;
  return 0;
}

#define M(f) (XCOMMethod)(f)

// The position in the table is the slot number, and the macro arguments must agree with it. Slots
// 9, 16 and 20 refuse changes; the writable table has append, reset and set in those same places.
static XCOMMethod gVectorRO[VALUEARRAY_SLOT_TOTAL] = {
    nullptr, nullptr, nullptr, M(VAStorage),
    M(VAType), M(VACount), VALUEARRAY_NI(6), VALUEARRAY_NI(7),
    VALUEARRAY_NI(8), VALUEARRAY_RO(9), VALUEARRAY_NI(10), VALUEARRAY_NI(11),
    VALUEARRAY_NI(12), M(VAGetF), VALUEARRAY_NI(14), VALUEARRAY_NI(15),
    VALUEARRAY_RO(16), VALUEARRAY_NI(17), VALUEARRAY_NI(18), VALUEARRAY_NI(19),
    VALUEARRAY_RO(20), VALUEARRAY_NI(21),
};
static XCOMMethod gVectorRW[VALUEARRAY_SLOT_TOTAL] = {
    nullptr, nullptr, nullptr, M(VAStorage),
    M(VAType), M(VACount), VALUEARRAY_NI(6), VALUEARRAY_NI(7),
    VALUEARRAY_NI(8), M(VAAppendF), VALUEARRAY_NI(10), VALUEARRAY_NI(11),
    VALUEARRAY_NI(12), M(VAGetF), VALUEARRAY_NI(14), VALUEARRAY_NI(15),
    M(VAReset), VALUEARRAY_NI(17), VALUEARRAY_NI(18), VALUEARRAY_NI(19),
    M(VASetF), VALUEARRAY_NI(21),
};

/* ---- Matrices and quaternions ---------------------------------------------------------- */

/* The packet of the matrix and quaternion objects. */
struct MatrixObj {
  // Supplies the byte size and the info and method functions, so that one stream implementation
  // serves every kind.
  ExoType *type;
  double *v;
  // Needed because the stream table is shared by the read-only and writable kinds: StreamRead has
  // to check here what the other tables settle by their slots.
  int32_t writable;
};

static const char kMatrix3RO[] = "matrix3.ro", kMatrix3RW[] = "matrix3.rw";
static const char kMatrix4RO[] = "matrix4.ro", kMatrix4RW[] = "matrix4.rw";
static const char kQuatRO[] = "quaternion.ro", kQuatRW[] = "quaternion.rw";

/* The identity of a value of size bytes: 3 x 3, 4 x 4 or a quaternion. */
static void Identity(double *v, uint64_t size) {
  // 72 bytes give 9 elements with ones at 0, 4 and 8; 128 give 16 with ones at 0, 5, 10 and 15; 32
  // give 4, the quaternion (0, 0, 0, 1).
  int n = (int)(size / sizeof(double));
  memset(v, 0, (size_t)size);
  // Must come before the diagonal loop, which would treat four doubles as a 3 x 3 and write past
  // their end.
  if (n == 4) {
    v[3] = 1;
    return;
  }
  int side = n == 16 ? 4 : 3;
  for (int i = 0; i < side; i++)
    v[i * side + i] = 1;
}

// New values start as the identity, not as zeros.
void *ExoMatrixAlloc(ExoType *type) {
  double *v = (double *)StdAlloc((size_t)type->size);
  if (v)
    Identity(v, type->size);
  return v;
}

void *ExoQuaternionAlloc(ExoType *type) { return ExoMatrixAlloc(type); }

/* The interface object of a matrix or quaternion value for the query, or null. */
static XObject MatrixObject(ExoType *type, double *v, const ExoInterfaceQuery *q, const GUID *own,
                            const char *ro, const char *rw) {
  // Two interfaces are offered, the kind's own and ValueStream; any other request gets null, which
  // is not an error.
  if (!q || !(SameIID(q->iid, own) || SameIID(q->iid, &kValueStreamIID)))
    return nullptr;
  // The packet is a local, so the object works on its own copy of it, of the size DefineMatrixKind
  // announced. The value itself is not copied and is still reached through v.
  MatrixObj packet = {type, v, q->flags ? 1 : 0};
  return XObjectAllocate(q->flags ? rw : ro, &packet, (const GUID *)q->iid);
}

void *ExoMatrixInfo(ExoType *type, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_I_STORAGE: return Int(EXO_STORE_OBJECT);
  case EXO_I_RAWPTR: return value;
  // Also serves quaternions, whose info function passes this operation on: the element count comes
  // out as 9, 16 or 4.
  case EXO_I_WRITE: WriteFloats((BlkWrite)arg, (const double *)value, (int)(type->size / 8)); return nullptr;
  case EXO_I_INTERFACE: {
    // Nothing but the size distinguishes the two matrix types here. It chooses the object kind and
    // with it the method table, so it must agree with the type records.
    bool four = type->size == sizeof(Matrix4);
    return MatrixObject(type, (double *)value, (const ExoInterfaceQuery *)arg, &kMatrixValueIID,
                        four ? kMatrix4RO : kMatrix3RO, four ? kMatrix4RW : kMatrix3RW);
  }
  default: return nullptr;
  }
}

int32_t ExoMatrixMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  if (!value)
    return -1;
  double *v = (double *)value;
  int n = (int)(type->size / 8);
  switch (op) {
  case EXO_M_COMPARE: return CompareElements(v, (const double *)arg, n);
  // Clearing gives the identity, whereas clearing a vector gives zeros.
  case EXO_M_CLEAR: Identity(v, type->size); return 1;
  case EXO_M_BLEND: {
    const ExoBlend *b = (const ExoBlend *)arg;
    if (n == 16) {
      // The value is both source and destination, so interpolate from a copy.
      Matrix4 from;
      memcpy(&from, v, sizeof from);
      Matrix4Interpolate((Matrix4 *)v, &from, (const Matrix4 *)b->other, b->t);
    } else {
      Matrix from;
      memcpy(&from, v, sizeof from);
      MatrixInterpolate((Matrix *)v, &from, (const Matrix *)b->other, b->t);
    }
    return 1;
  }
  case EXO_M_COPY:
  case EXO_M_SET: memmove(v, arg, (size_t)type->size); return 1;
  case EXO_M_READ: ReadFloats((BlkRead)arg, v, n); return 1;
  default: return -1;
  }
}

void *ExoQuaternionInfo(ExoType *type, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_I_INTERFACE:
    return MatrixObject(type, (double *)value, (const ExoInterfaceQuery *)arg, &kQuaternionValueIID, kQuatRO,
                        kQuatRW);
  // Storage, raw pointer and stream writing depend only on the type's size, so the matrix code
  // answers them unchanged.
  default: return ExoMatrixInfo(type, value, op, arg);
  }
}

/*
** Quaternions: op 12 (multiply by a value of the own form) is the product
** other * value; op 13 (scale by a double) scales all four components, so
** that a scaled value object reads the one double it is given.
*/
int32_t ExoQuaternionMethod(ExoType *type, void *value, uint32_t op, void *arg) {
  if (!value)
    return -1;
  Quaternion *q = (Quaternion *)value;
  switch (op) {
  case EXO_M_MULTIPLY: {
    // The product goes to a temporary because q is an operand as well as the destination.
    Quaternion r;
    QuaternionMultiply((const Quaternion *)arg, q, &r);
    *q = r;
    return 1;
  }
  case EXO_M_SCALE: {
    // Read once up front, since arg may be one of the components about to be scaled.
    double s = *(const double *)arg;
    q->x *= s;
    q->y *= s;
    q->z *= s;
    q->w *= s;
    return 1;
  }
  case EXO_M_BLEND: {
    const ExoBlend *b = (const ExoBlend *)arg;
    // A copy again: the slerp writes its result into q while it still needs the starting value.
    Quaternion from = *q;
    QuaternionSlerp(&from, (const Quaternion *)b->other, b->t, q);
    return 1;
  }
  // Only operations that go by the byte size are passed on. Blend must not be: the matrix version
  // would take four doubles for a 3 x 3 and copy 72 bytes from a 32-byte value.
  case EXO_M_COMPARE:
  case EXO_M_CLEAR:
  case EXO_M_COPY:
  case EXO_M_SET:
  case EXO_M_READ: return ExoMatrixMethod(type, value, op, arg);
  default: return -1;
  }
}

static MatrixObj *Mat(XObject self) { return (MatrixObj *)ValueInstanceData(self); }
// This cast and the next hold because each method table is attached only to objects of its own
// shape; using an M4 method in a 3 x 3 table would run past the value.
static Matrix *M3(XObject self) { return (Matrix *)Mat(self)->v; }
static Matrix4 *M4(XObject self) { return (Matrix4 *)Mat(self)->v; }

/* The identity 4 x 4 with m as its upper-left 3 x 3. */
static void Embed(Matrix4 *out, const Matrix *m) {
  // The identity comes first because the second call fills only the 3 x 3 part; the rest,
  // translation included, keeps its identity values.
  Matrix4Ident(out);
  Matrix4SetSubMatrix(out, m, 0);
}

static KxResult M3Get3(XObject self, void *outRaw) {
  Matrix *out = (Matrix *)outRaw;
  *out = *M3(self);
  return 0;
}
static KxResult M3Get4(XObject self, void *outRaw) {
  Matrix4 *out = (Matrix4 *)outRaw;
  Embed(out, M3(self));
  return 0;
}
// A 3 x 3 has no translation, so reading gives zero and M3SetTrans accepts and drops what it is
// given. Callers can treat both matrix sizes alike without checking.
static KxResult M3GetTrans(XObject, void *outRaw) {
  Vector *out = (Vector *)outRaw;
  *out = {0, 0, 0};
  return 0;
}
static KxResult M3Transform(XObject self, const void *inRaw, void *outRaw) {
  const Vector *in = (const Vector *)inRaw;
  Vector *out = (Vector *)outRaw;
  // Copied so that in and out may be the same vector.
  Vector v = *in;
  MatrixMultiply(out, M3(self), &v);
  return 0;
}
static KxResult M3Set3(XObject self, void *inRaw) {
  const Matrix *in = (const Matrix *)inRaw;
  *M3(self) = *in;
  return 0;
}
static KxResult M3Set4(XObject self, void *inRaw) {
  const Matrix4 *in = (const Matrix4 *)inRaw;
  // Only the 3 x 3 part is taken; a translation in the input is lost without an error.
  Matrix4GetSubMatrix(M3(self), in, 0);
  return 0;
}
static KxResult M3SetTrans(XObject, void *) { return 0; }
static KxResult M3Reset(XObject self) {
  MatrixIdent(M3(self));
  return 0;
}
static KxResult M3Compose3(XObject self, void *inRaw) {
  const Matrix *in = (const Matrix *)inRaw;
  // Copied because the input may be this object's own matrix, which the composition changes.
  Matrix n = *in;
  MatrixCompose(M3(self), &n);
  return 0;
}
static KxResult M3Compose4(XObject self, void *inRaw) {
  const Matrix4 *in = (const Matrix4 *)inRaw;
  Matrix n;
  Matrix4GetSubMatrix(&n, in, 0);
  MatrixCompose(M3(self), &n);
  return 0;
}
static KxResult M3Invert(XObject self) {
  // Inverted into a temporary, so a matrix that has no inverse stays as it was and the caller gets
  // KXe_FAILED.
  Matrix inverse;
  if (!MatrixInvert(&inverse, M3(self)))
    return KXe_FAILED;
  *M3(self) = inverse;
  return 0;
}
static KxResult M3Transpose(XObject self) {
  MatrixTranspose(M3(self));
  return 0;
}

static KxResult M4Get3(XObject self, void *outRaw) {
  Matrix *out = (Matrix *)outRaw;
  Matrix4GetSubMatrix(out, M4(self), 0);
  return 0;
}
static KxResult M4Get4(XObject self, void *outRaw) {
  Matrix4 *out = (Matrix4 *)outRaw;
  *out = *M4(self);
  return 0;
}
static KxResult M4GetTrans(XObject self, void *outRaw) {
  Vector *out = (Vector *)outRaw;
  Matrix4GetTranslation(out, M4(self));
  return 0;
}
static KxResult M4Transform(XObject self, const void *inRaw, void *outRaw) {
  const Vector *in = (const Vector *)inRaw;
  Vector *out = (Vector *)outRaw;
  Vector v = *in;
  Matrix4Multiply(out, M4(self), &v);
  return 0;
}
static KxResult M4Set3(XObject self, void *inRaw) {
  const Matrix *in = (const Matrix *)inRaw;
  // Embed resets the target to the identity before it reads the input, so an input inside this
  // value would be overwritten first. Setting a 3 x 3 this way also clears the translation.
  Matrix m = *in;
  Embed(M4(self), &m);
  return 0;
}
static KxResult M4Set4(XObject self, void *inRaw) {
  const Matrix4 *in = (const Matrix4 *)inRaw;
  *M4(self) = *in;
  return 0;
}
static KxResult M4SetTrans(XObject self, void *inRaw) {
  const Vector *in = (const Vector *)inRaw;
  Matrix4SetTranslation(M4(self), in);
  return 0;
}
static KxResult M4Reset(XObject self) {
  Matrix4Ident(M4(self));
  return 0;
}
static KxResult M4Compose3(XObject self, void *inRaw) {
  const Matrix *in = (const Matrix *)inRaw;
  Matrix4 n;
  // Widened with zero translation, so the 3 x 3 can be composed as a 4 x 4. The result is separate
  // from the input, which makes a further copy needless.
  Embed(&n, in);
  Matrix4Compose(M4(self), &n);
  return 0;
}
static KxResult M4Compose4(XObject self, void *inRaw) {
  const Matrix4 *in = (const Matrix4 *)inRaw;
  Matrix4 n = *in;
  Matrix4Compose(M4(self), &n);
  return 0;
}
static KxResult M4Invert(XObject self) { return Matrix4Invert(M4(self)) ? 0 : KXe_FAILED; }
static KxResult M4Transpose(XObject self) {
  Matrix4Transpose(M4(self));
  return 0;
}

/* The changing slots of a read-only object answer 0x80000009. */

static XCOMMethod gMatrix3RW[15] = {
    nullptr,         nullptr,        nullptr,        M(M3Get3),     M(M3Get4),
    M(M3GetTrans),   M(M3Transform), M(M3Set3),      M(M3Set4),     M(M3SetTrans),
    M(M3Reset),      M(M3Compose3),  M(M3Compose4),  M(M3Invert),   M(M3Transpose),
};
// Slots 3 to 6 only read and match the writable table; 7 to 14 all change the value and are
// refused. Keep the slot order the same in all four matrix tables, as callers use one interface
// for them.
static XCOMMethod gMatrix3RO[15] = {
    nullptr, nullptr, nullptr, M(M3Get3),
    M(M3Get4), M(M3GetTrans), M(M3Transform), MATRIXVALUE_RO(7),
    MATRIXVALUE_RO(8), MATRIXVALUE_RO(9), MATRIXVALUE_RO(10), MATRIXVALUE_RO(11),
    MATRIXVALUE_RO(12), MATRIXVALUE_RO(13), MATRIXVALUE_RO(14),
};
static XCOMMethod gMatrix4RW[15] = {
    nullptr,         nullptr,        nullptr,        M(M4Get3),     M(M4Get4),
    M(M4GetTrans),   M(M4Transform), M(M4Set3),      M(M4Set4),     M(M4SetTrans),
    M(M4Reset),      M(M4Compose3),  M(M4Compose4),  M(M4Invert),   M(M4Transpose),
};
static XCOMMethod gMatrix4RO[15] = {
    nullptr, nullptr, nullptr, M(M4Get3),
    M(M4Get4), M(M4GetTrans), M(M4Transform), MATRIXVALUE_RO(7),
    MATRIXVALUE_RO(8), MATRIXVALUE_RO(9), MATRIXVALUE_RO(10), MATRIXVALUE_RO(11),
    MATRIXVALUE_RO(12), MATRIXVALUE_RO(13), MATRIXVALUE_RO(14),
};

static Quaternion *Q(XObject self) { return (Quaternion *)Mat(self)->v; }

static KxResult QGet(XObject self, void *outRaw) {
  Quaternion *out = (Quaternion *)outRaw;
  *out = *Q(self);
  return 0;
}
static KxResult QGetMatrix(XObject self, void *outRaw) {
  Matrix *out = (Matrix *)outRaw;
  Quaternion n;
  // Normalized into a local: a scaled quaternion still yields a rotation matrix, and the stored
  // value keeps its length.
  QuaternionNormalize(Q(self), &n);
  QuaternionToMatrix(&n, out);
  return 0;
}
static KxResult QGetAngleAxis(XObject self, double *angle, void *axisRaw) {
  Vector *axis = (Vector *)axisRaw;
  *angle = 0;
  *axis = {0, 0, 0};
  // Both outputs were zeroed above, so they are defined even if this call leaves one unset.
  QuaternionAngleAxis(Q(self), angle, axis);
  return 0;
}
static KxResult QSet(XObject self, void *inRaw) {
  const Quaternion *in = (const Quaternion *)inRaw;
  *Q(self) = *in;
  return 0;
}
static KxResult QSetMatrix(XObject self, void *inRaw) {
  const Matrix *in = (const Matrix *)inRaw;
  // The transposition works in place, so it is done on a copy and the caller's matrix stays as it
  // was.
  Matrix t = *in;
  MatrixTranspose(&t);
  MatrixToQuaternion(&t, Q(self));
  return 0;
}
static KxResult QSetAngleAxis(XObject self, double angle, const void *axisRaw) {
  const Vector *axis = (const Vector *)axisRaw;
  VectorToQuaternion(axis, angle, Q(self));
  return 0;
}

static XCOMMethod gQuatRW[9] = {nullptr,  nullptr,       nullptr,          M(QGet),         M(QGetMatrix),
                                M(QGetAngleAxis), M(QSet), M(QSetMatrix), M(QSetAngleAxis)};
// Slots 6 to 8 are the three setters, refused here; the getters are shared with the writable
// table.
static XCOMMethod gQuatRO[9] = {
    nullptr, nullptr, nullptr, M(QGet),
    M(QGetMatrix), M(QGetAngleAxis), QUATVALUE_RO(6), QUATVALUE_RO(7),
    QUATVALUE_RO(8),
};

/* ValueStream of the matrix and quaternion objects. */
static KxResult StreamWrite(XObject self, BlkWrite w) {
  MatrixObj *m = Mat(self);
  // A raised failure must not cross the interface call, so it is turned into a result code for the
  // caller.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The type's own function knows the element count, so the same code writes 9, 16 or 4 floats.
  m->type->info(m->type, m->v, EXO_I_WRITE, w);
  CkptEnd();
  return 0;
}

static KxResult StreamRead(XObject self, BlkRead r) {
  MatrixObj *m = Mat(self);
  // Checked before anything is read, so a refused call leaves the stream position alone.
  if (!m->writable)
    return VALUE_E_READONLY;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  m->type->method(m->type, m->v, EXO_M_READ, r);
  CkptEnd();
  return 0;
}

static XCOMMethod gStreamMethods[5] = {nullptr, nullptr, nullptr, M(StreamWrite), M(StreamRead)};

/* ---- "objref" ---------------------------------------------------------------------- */

/* The packet of "exo.objref.valRef": the value and its flags (VALUEOBJ_*). */
struct ValRef {
  // Points at the slot that holds the reference, not at the object, so a change through either the
  // value or this interface is seen by both, unless the slot is an own copy.
  XObject *value;
  int32_t flags;
};

static const char kValRef[] = "exo.objref.valRef";

void *ExoObjRefAlloc(ExoType *) { return StdAlloc(sizeof(XObject)); }

void ExoObjRefFree(ExoType *, void *value) {
  if (!value)
    return;
  // The value owns one reference, given back before its slot is freed.
  XObjectRelease(*(XObject *)value);
  FreeHeap(value, sizeof(XObject));
}

static void FreeHeldArm(void *slot) { ExoObjRefFree(nullptr, slot); }

/* Holds object (a new reference) in place of the old one. */
static void Hold(XObject *slot, XObject object) {
  // The slot must already contain null or a held reference, since the old content is released. The
  // new reference is taken first: if both are the same object and this was its last reference,
  // releasing first would destroy it.
  XObject old = *slot;
  *slot = object ? XObjectAddRef(object) : nullptr;
  XObjectRelease(old);
}

/*
** The value object of an "objref" value: over the value itself, or, when
** the flags ask for an own copy (bit 1), over a copy that it owns.
*/
static XObject ValRefObject(XObject *value, int32_t flags) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  // Other flag bits are dropped; these two later decide whether VRSet may write and whether
  // ValRefFree frees the slot.
  ValRef packet = {value, flags & (int32_t)(VALUEOBJ_WRITABLE | VALUEOBJ_OWNED)};
  if (flags & VALUEOBJ_OWNED) {
    packet.value = (XObject *)StdAlloc(sizeof(XObject));
    // Armed before the reference is taken, so a failure in XObjectAllocate frees the slot and
    // whatever it holds by then.
    CkptArm1(0, FreeHeldArm, packet.value);
    Hold(packet.value, *value);
  }
  XObject object = XObjectAllocate(kValRef, &packet, &kValueReferenceIID);
  CkptEnd();
  return object;
}

void *ExoObjRefInfo(ExoType *, void *value, uint32_t op, void *arg) {
  switch (op) {
  case EXO_I_STORAGE: return Int(EXO_STORE_OBJECT);
  // Gives the held object itself with no added reference, where the other types in this file give
  // the address of the value. The caller must not release it.
  case EXO_I_RAWPTR: return value ? *(XObject *)value : nullptr;
  // A null arg means flags 0: a read-only view over the value itself.
  case EXO_I_OBJECT: return value ? ValRefObject((XObject *)value, arg ? *(const int32_t *)arg : 0) : nullptr;
  default: return nullptr;
  }
}

int32_t ExoObjRefMethod(ExoType *, void *value, uint32_t op, void *arg) {
  if (!value)
    return -1;
  switch (op) {
  // Copy receives the address of another slot, while set receives the object itself. Mixing them
  // up would treat a slot as an object.
  case EXO_M_COPY: Hold((XObject *)value, *(XObject *)arg); return 1;
  case EXO_M_SET: Hold((XObject *)value, (XObject)arg); return 1;
  default: return -1;
  }
}

static ValRef *VR(XObject self) { return (ValRef *)ValueInstanceData(self); }

static void ValRefFree(void *data) {
  ValRef *r = (ValRef *)data;
  // Without this flag the slot belongs to the value the object was made over and must be left
  // alone.
  if (r->flags & VALUEOBJ_OWNED)
    ExoObjRefFree(nullptr, r->value);
}

static int32_t VREmpty(XObject self) { return *VR(self)->value ? 0 : 1; }

static KxResult VRGet(XObject self, XObject *out) {
  if (!out)
    return KXe_BADARG;
  // The caller gets its own reference and must release it. An empty slot gives null together with
  // KXe_FAILED, so it can be told apart by the result as well.
  XObject held = *VR(self)->value;
  *out = held ? XObjectAddRef(held) : nullptr;
  return held ? 0 : KXe_FAILED;
}

static KxResult VRSet(XObject self, XObject object) {
  ValRef *r = VR(self);
  if (!(r->flags & VALUEOBJ_WRITABLE))
    return VALUE_E_READONLY;
  // A null object is accepted and empties the slot.
  Hold(r->value, object);
  return 0;
}

static XCOMMethod gValRefMethods[6] = {nullptr, nullptr, nullptr, M(VREmpty), M(VRGet), M(VRSet)};

/* ---- Start-up ---------------------------------------------------------------------- */

static void DefineMatrixKind(const char *name, XCOMMethod *own, const GUID *iid) {
  XCOMDefineObject(name, nullptr);
  // No free function is given: the packet only borrows the value, so there is nothing to clean up.
  XCOMSetPacket(name, sizeof(MatrixObj), nullptr, nullptr);
  XCOMAddInterface(name, iid, own);
  XCOMAddInterface(name, &kValueStreamIID, gStreamMethods);
}

// Called from ExoTypeStartup once XCOM is up. The kinds must be defined before an info function
// here can allocate an object of them by name.
void ValueVecDefineTypes(void) {
  // The vector kinds use a separately allocated record that VectorRef frees; the other kinds keep
  // their data in a packet sized with XCOMSetPacket.
  XCOMDefineObject(kVectorRO, VectorRef);
  XCOMAddInterface(kVectorRO, &kValueArrayIID, gVectorRO);
  XCOMDefineObject(kVectorRW, VectorRef);
  XCOMAddInterface(kVectorRW, &kValueArrayIID, gVectorRW);
  DefineMatrixKind(kMatrix3RO, gMatrix3RO, &kMatrixValueIID);
  DefineMatrixKind(kMatrix3RW, gMatrix3RW, &kMatrixValueIID);
  DefineMatrixKind(kMatrix4RO, gMatrix4RO, &kMatrixValueIID);
  DefineMatrixKind(kMatrix4RW, gMatrix4RW, &kMatrixValueIID);
  DefineMatrixKind(kQuatRO, gQuatRO, &kQuaternionValueIID);
  DefineMatrixKind(kQuatRW, gQuatRW, &kQuaternionValueIID);
  XCOMDefineObject(kValRef, nullptr);
  // ValRefFree runs for every such object, borrowed or owned, and decides by the flag whether to
  // free.
  XCOMSetPacket(kValRef, sizeof(ValRef), nullptr, ValRefFree);
  XCOMAddInterface(kValRef, &kValueReferenceIID, gValRefMethods);
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef M
