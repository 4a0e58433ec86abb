/*
** The envelope access object "env.access" and the key access object
** "key.access", through which plug-ins and scripts read and edit one
** envelope.  Both watch their envelope: once it is destroyed (with or
** without undo) they answer 0x80000017, and a key access object drops its
** current key when that key leaves the envelope (deleted, cleared, copied
** over, loaded over), so neither ever reaches freed memory.
*/
#include <math.h>

#include <mutex>

#include <brevik/heap.h>

#include "grad/gradint.h"

namespace {

const GUID kEnvAccessIID = {0xE39EB451, 0x6C35, 0x47F4,
                            {0x8A, 0x7D, 0xFF, 0x96, 0x67, 0x1C, 0x0D, 0xEF}};
const GUID kKeyAccessIID = {0xD1D0261F, 0x22CF, 0x4E5D,
                            {0x82, 0x2E, 0x76, 0xB5, 0xDE, 0xC9, 0x8A, 0xE4}};

const int32_t kSlopeCodes[8] = {ENV_SLOPE_MANUAL,    ENV_SLOPE_AUTO, ENV_SLOPE_LINEARIN,
                                ENV_SLOPE_LINEAROUT, ENV_SLOPE_FLAT, ENV_SLOPE_AUTOFLAT,
                                ENV_SLOPE_STEPPED,   ENV_SLOPE_SMOOTH};

std::mutex gDefineLock;

EnvWatch *WatchOf(XObject self) {
  return (EnvWatch *)((XCOMInstance *)self->instance)->data;
}

void AccessRef(void *data, int32_t first) {
  if (first || !data)
    return;
  EnvWatchDetach((EnvWatch *)data);
  FreeHeap(data, sizeof(EnvWatch));
}

/* A new object of the type over env with the flags; raises 0x80000002 (the
** state is freed). */
XObject NewAccess(const char *type, const GUID *iid, Env *env, int32_t editable, int32_t integer) {
  EnvWatch *w = (EnvWatch *)StdAlloc(sizeof *w);
  if (!w)
    return NULL;
  w->editable = editable ? 1 : 0;
  w->integer = integer;
  XObject volatile obj = NULL;
  if (CKPT_BEGIN()) {
    FreeHeap(w, sizeof *w);
    CkptPropagate();
    return NULL;
  }
  obj = XObjectAllocate(type, w, iid);
  CkptEnd();
  if (obj)
    EnvWatchAttach(env, w);
  else
    FreeHeap(w, sizeof *w);
  return obj;
}

/* ---- env.access -------------------------------------------------------------------- */

KxResult EA_Type(XObject self) { return WatchOf(self)->integer; }

KxResult EA_Keys(XObject self, XObject *out) {
  EnvWatch *w = WatchOf(self);
  if (!out)
    return KXe_BADARG;
  if (!w->env)
    return KXe_NOTFOUND;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = NewAccess(KEYACCESS_TYPE, &kKeyAccessIID, w->env, w->editable, w->integer);
  CkptEnd();
  return *out ? 0 : KXe_OUTOFMEMORY;
}

KxResult EA_Value(XObject self, double t, double *out) {
  EnvWatch *w = WatchOf(self);
  if (!w->env)
    return KXe_NOTFOUND;
  if (w->integer)
    return ENV_E_OTHERKIND;
  if (!out)
    return KXe_BADARG;
  *out = EnvEvaluate(w->env, t);
  return 0;
}

KxResult EA_ValueInt(XObject self, double t, int32_t *out) {
  EnvWatch *w = WatchOf(self);
  if (!w->env)
    return KXe_NOTFOUND;
  if (!w->integer)
    return ENV_E_OTHERKIND;
  if (!out)
    return KXe_BADARG;
  *out = EnvEvaluateInt(w->env, t);
  return 0;
}

KxResult EA_Ends(XObject self, int32_t selector) {
  EnvWatch *w = WatchOf(self);
  if (!w->env)
    return KXe_NOTFOUND;
  return selector == 1 ? w->env->pre : w->env->post;
}

KxResult EA_SetEnds(XObject self, int32_t behavior, int32_t mask) {
  EnvWatch *w = WatchOf(self);
  if (!w->editable)
    return ENV_E_READONLY;
  if (!w->env)
    return KXe_NOTFOUND;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (mask & 1)
    EnvSetPreBehavior(w->env, behavior);
  if (mask & 2)
    EnvSetPostBehavior(w->env, behavior);
  CkptEnd();
  return 0;
}

KxResult EA_Clear(XObject self) {
  EnvWatch *w = WatchOf(self);
  if (!w->editable)
    return ENV_E_READONLY;
  if (!w->env)
    return KXe_NOTFOUND;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  EnvClearKeys(w->env);
  CkptEnd();
  return 0;
}

KxResult EA_Interp(XObject self) {
  EnvWatch *w = WatchOf(self);
  return w->env ? w->env->interp : KXe_NOTFOUND;
}

KxResult EA_SetInterp(XObject self, int32_t mode) {
  EnvWatch *w = WatchOf(self);
  if (!w->editable)
    return ENV_E_READONLY;
  if (!w->env)
    return KXe_NOTFOUND;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  EnvSetInterpolation(w->env, mode);
  CkptEnd();
  return 0;
}

#define M(f) (XCOMMethod)(f)

XCOMMethod gEnvAccessMethods[] = {
    nullptr,      nullptr,        nullptr,    M(EA_Type),     M(EA_Keys),   M(EA_Value),
    M(EA_ValueInt), M(EA_Ends),   M(EA_SetEnds), M(EA_Clear), M(EA_Interp), M(EA_SetInterp),
};

/* ---- key.access -------------------------------------------------------------------- */

/* The checks of the methods, in order: editable, the envelope, the current
** key, the value kind. */
enum { NEED_EDIT = 1, NEED_KEY = 2, NEED_FLOAT = 4, NEED_INT = 8 };

KxResult Check(EnvWatch *w, int need) {
  if ((need & NEED_EDIT) && !w->editable)
    return ENV_E_READONLY;
  if (!w->env)
    return KXe_NOTFOUND;
  if ((need & NEED_KEY) && !w->current)
    return KXe_NOTFOUND;
  if ((need & NEED_FLOAT) && w->integer)
    return ENV_E_OTHERKIND;
  if ((need & NEED_INT) && !w->integer)
    return ENV_E_OTHERKIND;
  return 0;
}

KxResult Land(EnvWatch *w, EnvKey *key) {
  w->current = key;
  return key ? 0 : KXe_NOTFOUND;
}

/* The keys after, before and at time t, as the stepping methods find them. */
EnvKey *After(const Env *env, double t) {
  EnvKey *p, *n;
  EnvSpanRead(env, t, &p, &n);
  return n;
}
EnvKey *Before(const Env *env, double t) {
  EnvKey *p, *n;
  EnvSpanRead(env, t, &p, &n);
  if (!p)
    return NULL;
  return fabs(t - p->time) < ENV_TOL ? EnvKeyPrev(p) : p;
}
EnvKey *At(const Env *env, double t) {
  EnvKey *p, *n;
  EnvSpanRead(env, t, &p, &n);
  return p && fabs(p->time - t) < ENV_TOL ? p : NULL;
}

KxResult KA_First(XObject self) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, 0);
  return rc ? rc : Land(w, EnvHead(w->env));
}

KxResult KA_Last(XObject self) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, 0);
  return rc ? rc : Land(w, EnvTail(w->env));
}

KxResult KA_Next(XObject self) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, 0);
  if (rc)
    return rc;
  if (!w->current && Land(w, EnvHead(w->env)))
    return KXe_NOTFOUND;
  return Land(w, After(w->env, w->current->time));
}

KxResult KA_Previous(XObject self) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, 0);
  if (rc)
    return rc;
  if (!w->current && Land(w, EnvTail(w->env)))
    return KXe_NOTFOUND;
  return Land(w, Before(w->env, w->current->time));
}

KxResult KA_Find(XObject self, double t, int32_t mode) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, 0);
  if (rc)
    return rc;
  switch (mode) {
  case 1:
    return Land(w, Before(w->env, t));
  case 2:
    return Land(w, After(w->env, t));
  default:
    return Land(w, At(w->env, t));
  }
}

KxResult KA_GetTime(XObject self, double *out) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_KEY);
  if (rc)
    return rc;
  if (!out)
    return KXe_BADARG;
  *out = w->current->time;
  return 0;
}

KxResult KA_GetBroken(XObject self, int32_t unused, int32_t *parts, int32_t *active) {
  (void)unused;
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_KEY);
  if (rc)
    return rc;
  uint32_t flags = w->current->flags;
  if (parts)
    *parts = (int32_t)(flags & 7);
  if (active)
    *active = (flags & 0xFFFF) && (flags & ENVKEY_OUT_ACTIVE) ? 2 : 1;
  return 0;
}

/* The side a value getter reads: 1 the in side, 2 the side of the out
** value, other codes the active side. */
int GetterSide(const EnvKey *k, int32_t side) {
  if (side == 1)
    return 0;
  if (side == 2)
    return (k->flags & ENVKEY_BREAK_VALUE) ? 1 : 0;
  return EnvActiveSide(k);
}

KxResult KA_GetValue(XObject self, double *out, int32_t side) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_KEY | NEED_FLOAT);
  if (rc)
    return rc;
  if (!out)
    return KXe_BADARG;
  *out = w->current->side[GetterSide(w->current, side)].value.f;
  return 0;
}

KxResult KA_GetValueInt(XObject self, int32_t *out, int32_t side) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_KEY | NEED_INT);
  if (rc)
    return rc;
  if (!out)
    return KXe_BADARG;
  *out = w->current->side[GetterSide(w->current, side)].value.i;
  return 0;
}

KxResult KA_GetSlopeType(XObject self, int32_t *index, int32_t *weightType, int32_t side) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_KEY | NEED_FLOAT);
  if (rc)
    return rc;
  const EnvSide *s = &w->current->side[side == 1 ? 0 : 1];
  if (weightType)
    *weightType = (s->type & ENV_WEIGHT_MANUAL) ? 1 : 0;
  for (int i = 0; i < 8; i++)
    if (index && kSlopeCodes[i] == (int32_t)(s->type & 0xFF))
      *index = i;
  return 0;
}

KxResult KA_GetSlope(XObject self, double *out, int32_t side) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_KEY | NEED_FLOAT);
  if (rc)
    return rc;
  if (!out)
    return KXe_BADARG;
  *out = w->current->side[side == 1 ? 0 : 1].slope;
  return 0;
}

KxResult KA_GetWeight(XObject self, double *out, int32_t side) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_KEY | NEED_FLOAT);
  if (rc)
    return rc;
  if (!out)
    return KXe_BADARG;
  *out = EnvKeyGetWeightValue(w->env, w->current, side == 1 ? 0 : 1);
  return 0;
}

/* Setter side codes: 1 in, 2 out, 3 both; anything else is refused. */
bool SetterSideOK(int32_t side) { return side >= 1 && side <= 3; }

KxResult KA_SetTime(XObject self, double t) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_EDIT | NEED_KEY);
  if (rc)
    return rc;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  EnvKeySetTime(w->env, w->current, t);
  CkptEnd();
  return 0;
}

/* Unifies the part for side 3, or breaks it for one side; the side index
** to edit. */
int BreakFor(EnvWatch *w, int32_t part, int32_t side) {
  if (side == 3) {
    EnvKeyUnify(w->env, w->current, part);
    return 0;
  }
  EnvKeyBreak(w->env, w->current, part);
  return side == 1 ? 0 : 1;
}

/* SetValue and SetValueInt: side 3 unifies the value and sets it; side 1
** or 2 breaks it, sets that side and makes the other side the active one. */
KxResult SetValueOf(XObject self, double value, int32_t valueInt, int32_t side, bool integer) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_EDIT | NEED_KEY | (integer ? NEED_INT : NEED_FLOAT));
  if (rc)
    return rc;
  if (!SetterSideOK(side))
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (side == 3) {
    EnvKeyUnify(w->env, w->current, ENVKEY_BREAK_VALUE);
    if (integer)
      EnvKeySetValueInt(w->env, w->current, valueInt);
    else
      EnvKeySetValue(w->env, w->current, value);
  } else {
    int s = BreakFor(w, ENVKEY_BREAK_VALUE, side);
    if (integer)
      EnvKeySetTangentValueInt(w->env, w->current, s, valueInt);
    else
      EnvKeySetTangentValue(w->env, w->current, s, value);
    EnvKeySetActiveValue(w->env, w->current, s == 0 ? 1 : 0);
  }
  CkptEnd();
  return 0;
}

KxResult KA_SetValue(XObject self, double value, int32_t side) {
  return SetValueOf(self, value, 0, side, false);
}

KxResult KA_SetValueInt(XObject self, int32_t value, int32_t side) {
  return SetValueOf(self, 0.0, value, side, true);
}

KxResult KA_SetSlope(XObject self, double slope, int32_t side) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_EDIT | NEED_KEY | NEED_FLOAT);
  if (rc)
    return rc;
  if (!SetterSideOK(side))
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int s = BreakFor(w, ENVKEY_BREAK_SLOPE, side);
  EnvKeySetSlopeValue(w->env, w->current, s, slope);
  CkptEnd();
  return 0;
}

KxResult KA_SetSlopeType(XObject self, int32_t index, int32_t side) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_EDIT | NEED_KEY | NEED_FLOAT);
  if (rc)
    return rc;
  if (!SetterSideOK(side) || index < 0 || index > 7)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int s = BreakFor(w, ENVKEY_BREAK_SLOPE, side);
  EnvKeySetSlopeType(w->env, w->current, s, kSlopeCodes[index]);
  CkptEnd();
  return 0;
}

KxResult KA_SetWeight(XObject self, double weight, int32_t reset, int32_t side) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_EDIT | NEED_KEY | NEED_FLOAT);
  if (rc)
    return rc;
  if (!SetterSideOK(side))
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int s = BreakFor(w, ENVKEY_BREAK_WEIGHT, side);
  if (!reset) {
    EnvKeySetWeightType(w->env, w->current, s, ENV_WEIGHT_MANUAL);
    EnvKeySetWeightValue(w->env, w->current, s, weight);
  } else {
    EnvKeySetWeightType(w->env, w->current, s, ENV_WEIGHT_AUTO);
  }
  CkptEnd();
  return 0;
}

KxResult KA_AddKey(XObject self, double t, double value) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_EDIT | NEED_FLOAT);
  if (rc)
    return rc;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  EnvKey *key = EnvAddKey(w->env, t, value);
  CkptEnd();
  w->current = key;
  return 0;
}

KxResult KA_AddKeyInt(XObject self, double t, int32_t value) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_EDIT | NEED_INT);
  if (rc)
    return rc;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  EnvKey *key = EnvAddKeyInt(w->env, t, value);
  CkptEnd();
  w->current = key;
  return 0;
}

KxResult KA_Delete(XObject self) {
  EnvWatch *w = WatchOf(self);
  KxResult rc = Check(w, NEED_EDIT | NEED_KEY);
  if (rc)
    return rc;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  EnvDelKey(w->env, w->current);
  CkptEnd();
  return 0;
}

XCOMMethod gKeyAccessMethods[] = {
    nullptr,          nullptr,            nullptr,           M(KA_First),     M(KA_Last),
    M(KA_Next),       M(KA_Previous),     M(KA_Find),        M(KA_GetTime),   M(KA_GetBroken),
    M(KA_GetValue),   M(KA_GetValueInt),  M(KA_GetSlopeType), M(KA_GetSlope), M(KA_GetWeight),
    M(KA_SetTime),    M(KA_SetValue),     M(KA_SetValueInt), M(KA_SetSlope),  M(KA_SetSlopeType),
    M(KA_SetWeight),  M(KA_AddKey),       M(KA_AddKeyInt),   M(KA_Delete),
};

/* Defines both object types once per life of the object model (they go when
   it stops); raises what the definitions raise. */
void DefineTypes(void) {
  gDefineLock.lock();
  if (XCOMObjectDefined(KEYACCESS_TYPE)) {
    gDefineLock.unlock();
    return;
  }
  if (CKPT_BEGIN()) {
    gDefineLock.unlock();
    CkptPropagate();
    return;
  }
  XCOMDefineObject(ENVACCESS_TYPE, AccessRef);
  XCOMAddInterface(ENVACCESS_TYPE, &kEnvAccessIID, gEnvAccessMethods);
  XCOMDefineObject(KEYACCESS_TYPE, AccessRef);
  XCOMAddInterface(KEYACCESS_TYPE, &kKeyAccessIID, gKeyAccessMethods);
  CkptEnd();
  gDefineLock.unlock();
}

}  // namespace

/*
** EnvToExport: a new envelope access object over env (read-only unless
** editable), holding one reference for the caller.  Defines the object
** types "env.access" and "key.access" on the first call while the object
** model lives.  Raises
** 0x80000002 (null when no frame takes it); null for a null envelope.
*/
XObject EnvToExport(Env *env, int32_t editable) {
  if (!env)
    return NULL;
  DefineTypes();
  if (!XCOMObjectDefined(KEYACCESS_TYPE))
    return NULL;
  return NewAccess(ENVACCESS_TYPE, &kEnvAccessIID, env, editable,
                   env->type == ENV_TYPE_INT ? 1 : 0);
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef M
