/*
** The read view of an image-processing object: an object of type
** "imageprocessingread.internal" holding one reference to an
** "imageprocessing" interface and offering "imageprocessingread", whose
** every slot calls the matching getter or operation of the wrapped
** interface, so a view always shows the object's current settings.  The
** view has no setters; its one writing operation stores the settings into
** a frame buffer.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/xcom.h>

#include "talmor/rndjob.h"

#include "rndjob/rndjobint.h"

#define IPROC_READ_TYPE "imageprocessingread.internal"

namespace {

struct ReadView {
  XObject wrapped; /* one reference to the "imageprocessing" interface */
};

XObject Wrapped(XObject self) {
  return ((ReadView *)((XCOMInstance *)self->instance)->data)->wrapped;
}

/* Read slot -> the wrapped slot with the same arguments and result. */
template <int SLOT, class R, class... A>
R Forward(XObject self, A... args) {
  XObject w = Wrapped(self);
  return XCOM_METHOD(w, SLOT, R (*)(XObject, A...))(w, args...);
}

KxResult Nothing(XObject) { return 0; }

#define M(f) (XCOMMethod)(f)
#define GET(slot) M((Forward<slot, KxResult, void *>))
XCOMMethod gReadMethods[58] = {
    NULL, NULL, NULL,
    /* 3 */ GET(5), GET(7),
    /* 5 */ M((Forward<10, KxResult, XObject, int32_t>)),
    /* 6 */ M((Forward<11, KxResult, XObject, int32_t, XObject, double, double, double>)),
    /* 7 */ M((Forward<12, KxResult, XObject, int32_t, XObject, double, double, double, uint32_t>)),
    /* 8 */ M(Nothing), M(Nothing),
    /* 10 */ M((Forward<15, KxResult, XObject, XObject>)),
    /* 11 */ M((Forward<16, KxResult, XObject, XObject, uint32_t>)),
    /* 12 */ GET(17), GET(19), GET(20), GET(22), GET(24), GET(26), GET(28), GET(30), GET(32),
    /* 21 */ GET(34), GET(38), GET(40), GET(41), GET(43),
    /* 26 */ GET(45), GET(47), GET(48), GET(50),
    /* 30 */ GET(52), GET(54), GET(55), GET(57),
    /* 34 */ GET(59), GET(61), GET(62), GET(64),
    /* 38 */ GET(66), GET(68), GET(70), GET(72), GET(74), GET(76), GET(78), GET(80),
    /* 46 */ GET(82), GET(84), GET(86), GET(88), GET(90), GET(92), GET(94), GET(96),
    /* 54 */ GET(98), GET(99),
    /* 56 */ M((Forward<101, const char *>)), M((Forward<103, XObject>)),
};
#undef GET
#undef M

const GUID *ReadIID(void) {
  static GUID iid;
  static int decoded;
  if (!decoded)
    decoded = GUIDDecode(&iid, IMAGEPROCESSINGREAD_IID_TEXT) != NULL;
  return &iid;
}

/* The last release: the wrapped interface, then the record. */
void ViewRef(void *data, int32_t first) {
  if (first)
    return;
  ReadView *v = (ReadView *)data;
  XObjectRelease(v->wrapped);
  FreeHeap(v, sizeof *v);
}

void FreeView(void *v) { FreeHeap(v, sizeof(ReadView)); }

}  // namespace

void RndJob_DefineImageProcessingRead(void) {
  if (!XCOMObjectDefined(IPROC_READ_TYPE)) {
    XCOMDefineObject(IPROC_READ_TYPE, ViewRef);
    XCOMAddInterface(IPROC_READ_TYPE, ReadIID(), gReadMethods);
  }
}

XObject RndJob_IProcReadViewCreate(XObject wrapped) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ReadView *v = (ReadView *)StdAlloc(sizeof *v);
  CkptArm1(0, FreeView, v);
  v->wrapped = wrapped;
  XObject view = XObjectAllocate(IPROC_READ_TYPE, v, ReadIID());
  if (!view)
    CkptRecover(KXe_FAILED);
  XObjectAddRef(wrapped);
  CkptEnd();
  return view;
}
