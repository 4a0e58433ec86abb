/*
** Translators: adapters that present one interface on top of an object that
** offers another.
**
** The list is written only during start-up and shut-down and read without a
** lock.  A translator instance is one heap block {table, wrapped interface,
** count} whose address is the interface pointer; its query is answered by
** the wrapped object.
**
** The query of a system-made object asks the object itself for a
** translator's required interface, which may run the translator step again
** for that identifier.  Registrations that would let such a chain come back
** to an identifier it is already seeking (B from A and A from B) are
** refused, since a query for either on an object that has neither would
** never end.
*/
#include "brevik/ckpt.h"
#include "brevik/heap.h"
#include "brevik/mt.h"
#include "xcom/xcomint.h"

/* ---- Translator instances -------------------------------------------------- */

static KxResult TransQuery(XObject self, const GUID *iid, XObject *out) {
  XObject other = ((XTrans *)self)->other;
  return XCOM_METHOD(other, XCOM_SLOT_QUERY, XCOMQueryFunc)(other, iid, out);
}

static int32_t TransAddRef(XObject self) {
  return MTIncrement(&((XTrans *)self)->refCount);
}

static int32_t TransRelease(XObject self) {
  XTrans *trans = (XTrans *)self;
  int32_t n = MTDecrement(&trans->refCount);
  if (n != 0)
    return n;
  if (trans->other)
    XObjectRelease(trans->other);
  FreeHeap(trans, sizeof(XTrans));
  return 0;
}

int XcomIsTranslator(XObject p) {
  return p && p->methods[XCOM_SLOT_QUERY] == (XCOMMethod)TransQuery;
}

/*
** Wraps got in a new translator instance of t and stores it in *out; when
** the instance cannot be made, got is released and the failure code comes
** back as the result.
*/
static KxResult Wrap(const XCOMTranslator *t, XObject got, XObject *out) {
  if (CKPT_BEGIN()) {
    XObjectRelease(got);
    return CkptLatchCode();
  }
  XTrans *trans = (XTrans *)StdAlloc(sizeof(XTrans));
  CkptEnd();
  trans->methods = t->methods;
  trans->other = got;
  trans->refCount = 1;
  *out = (XObject)trans;
  return 0;
}

KxResult XcomTranslate(XObject p, const GUID *iid, XObject *out, int systemOnly) {
  *out = NULL;
  if (!gXcom.translatorsReady)
    return KXe_NOINTERFACE;
  XCOMQueryFunc query = XCOM_METHOD(p, XCOM_SLOT_QUERY, XCOMQueryFunc);
  for (ENode *n = gXcom.translators.head; n->succ; n = n->succ) {
    const XCOMTranslator *t = (const XCOMTranslator *)n;
    if (systemOnly && t->mode == XCOM_TRANS_EQUIVALENT)
      continue;
    if (!XcomGuidEqual(t->presented, iid))
      continue;
    XObject got = NULL;
    if (query(p, t->required, &got) >= 0 && got)
      return Wrap(t, got, out);
  }
  return KXe_NOINTERFACE;
}

/* ---- Registration ---------------------------------------------------------- */

/*
** 1 when a query for from can, through translators outside mode 1, come to
** seek target.  The registered translators form no such cycle, so the walk
** ends; depth bounds it all the same.
*/
static int Reaches(const GUID *from, const GUID *target, int depth) {
  if (XcomGuidEqual(from, target))
    return 1;
  if (depth <= 0)
    return 1;
  for (ENode *n = gXcom.translators.head; n->succ; n = n->succ) {
    const XCOMTranslator *t = (const XCOMTranslator *)n;
    if (t->mode != XCOM_TRANS_EQUIVALENT && XcomGuidEqual(t->presented, from) &&
        Reaches(t->required, target, depth - 1))
      return 1;
  }
  return 0;
}

void XCOMAddTranslator(const GUID *a, const GUID *b, XCOMMethod *methods, int32_t mode) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (!gXcom.translatorsReady)
    XCOM_CHECK_FAILED(KXe_FAILED, "translator added before start-up", "");
  if (!a || !b || !methods)
    XCOM_CHECK_FAILED(KXe_BADARG, "translator without identifiers or methods", "");
  const GUID *presented = mode == XCOM_TRANS_EXPORT ? a : b;
  const GUID *required = mode == XCOM_TRANS_EXPORT ? b : a;
  /* A unit started again while the object system lives on adds its
  ** translators once more: the methods are taken, the record stays one. */
  XCOMTranslator *t = NULL;
  for (ENode *n = gXcom.translators.head; n->succ && !t; n = n->succ) {
    XCOMTranslator *had = (XCOMTranslator *)n;
    if (had->mode == mode && XcomGuidEqual(had->presented, presented) &&
        XcomGuidEqual(had->required, required))
      t = had;
  }
  if (!t) {
    if (mode != XCOM_TRANS_EQUIVALENT) {
      int32_t limit = EListCount(&gXcom.translators) + 1;
      if (Reaches(required, presented, limit))
        XCOM_CHECK_FAILED(KXe_BADARG, "cyclic translator:", GUIDGetName(presented));
    }
    t = (XCOMTranslator *)StdAlloc(sizeof(XCOMTranslator));
    t->presented = presented;
    t->required = required;
    t->mode = mode;
    t->methods = methods;
    AddTail(&gXcom.translators, &t->node);
  }
  t->methods = methods;
  methods[XCOM_SLOT_QUERY] = (XCOMMethod)TransQuery;
  methods[XCOM_SLOT_ADDREF] = (XCOMMethod)TransAddRef;
  methods[XCOM_SLOT_RELEASE] = (XCOMMethod)TransRelease;
  CkptEnd();
}

void XcomTranslatorsFree(void) {
  if (!gXcom.translatorsReady)
    return;
  while (ENode *n = RemHead(&gXcom.translators))
    FreeHeap(n, sizeof(XCOMTranslator));
  gXcom.translatorsReady = 0;
}

/* ---- Questions --------------------------------------------------------------- */

XObject XTransOther(XObject trans) {
  return XcomIsTranslator(trans) ? ((XTrans *)trans)->other : NULL;
}

/* Called on every layer evaluation of a render: a system-made object (nearly
** every call) is answered on its first test, translators are walked after. */
void *XObjectCastTrans(XObject obj) {
  if (!obj)
    return NULL;
  XCOMMethod query = obj->methods[XCOM_SLOT_QUERY];
  while (query == (XCOMMethod)TransQuery) {
    obj = ((XTrans *)obj)->other;
    if (!obj)
      return NULL;
    query = obj->methods[XCOM_SLOT_QUERY];
  }
  if (query != (XCOMMethod)XcomSystemQuery)
    return NULL;
  return __atomic_load_n(&((XCOMInstance *)obj->instance)->data, __ATOMIC_RELAXED);
}

void *XObjectCastTransPrefix(XObject obj) {
  return XObjectCastTrans(obj);
}

int32_t XCOMEquivalentInterfaces(const GUID *id, const GUID **out, int32_t capacity) {
  int32_t count = 0;
  if (!gXcom.translatorsReady)
    return 0;
  for (ENode *n = gXcom.translators.head; n->succ; n = n->succ) {
    const XCOMTranslator *t = (const XCOMTranslator *)n;
    if (t->mode == XCOM_TRANS_EQUIVALENT && XcomGuidEqual(t->presented, id)) {
      if (out && count < capacity)
        out[count] = t->required;
      count++;
    }
  }
  return count;
}

int32_t XCOMIsExportEquivalent(const GUID *a, const GUID *b) {
  if (GUIDCompare(a, b) == 0)
    return 1;
  if (!gXcom.translatorsReady)
    return 0;
  for (ENode *n = gXcom.translators.head; n->succ; n = n->succ) {
    const XCOMTranslator *t = (const XCOMTranslator *)n;
    if ((t->mode == XCOM_TRANS_PLAIN || t->mode == XCOM_TRANS_EXPORT) &&
        XcomGuidEqual(t->presented, a) && XcomGuidEqual(t->required, b))
      return 1;
  }
  return 0;
}
