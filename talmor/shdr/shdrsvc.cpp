/*
** The component objects of the shading unit: the shader accessor
** "acc.shader" (the collected shader layers of an item or polygon), the
** surface sample cloud "sample.cloud" and the shader service on "global".
**
** Not yet complete: every method of the three tables answers 0x80000001
** (not implemented); the reference callbacks free what the records hold.
*/
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>

#include "talmor/shdr.h"
#include "shdrint.h"

/* The shader accessor: its collected layers and its item. */
typedef struct ShdrAccessor {
  Ord layers;
  void *item;
} ShdrAccessor;

/* The sample cloud: its element holder and the elements it caches. */
typedef struct ShdrSampleCloud {
  XObject holder;
  Ord elements;
} ShdrSampleCloud;

static KxResult NotYet(void) { return KXe_NOTIMPL; }

#define NOT_YET ((XCOMMethod)NotYet)

/* Slots 0 to 2 are the system's, stored by XCOMAddInterface. */
static XCOMMethod gAccessorMethods[6] = {NULL, NULL, NULL, NOT_YET, NOT_YET, NOT_YET};
static XCOMMethod gCloudMethods[9] = {NULL, NULL, NULL, NOT_YET, NOT_YET, NOT_YET, NOT_YET, NOT_YET, NOT_YET};
static XCOMMethod gServiceMethods[14] = {NULL,    NULL,    NULL,    NOT_YET, NOT_YET,
                                         NOT_YET, NOT_YET, NOT_YET, NOT_YET, NOT_YET,
                                         NOT_YET, NOT_YET, NOT_YET, NOT_YET};

XCOMMethod *ShdrAccessorMethods(void) { return gAccessorMethods; }
XCOMMethod *ShdrSampleCloudMethods(void) { return gCloudMethods; }
XCOMMethod *ShdrServiceMethods(void) { return gServiceMethods; }

/* ShdrAccessorRef: see shdrint.h. */
void ShdrAccessorRef(void *data, int32_t first) {
  ShdrAccessor *a = (ShdrAccessor *)data;
  if (first || !a)
    return;
  OrdFree(&a->layers);
  FreeHeap(a, sizeof *a);
}

/* ShdrSampleCloudRef: see shdrint.h. */
void ShdrSampleCloudRef(void *data, int32_t first) {
  ShdrSampleCloud *c = (ShdrSampleCloud *)data;
  if (first || !c)
    return;
  OrdFree(&c->elements);
  if (c->holder)
    XObjectRelease(c->holder);
  FreeHeap(c, sizeof *c);
}

/* ShaderAccessorCreate: see shdrint.h. */
XObject ShaderAccessorCreate(void *item) {
  ShdrAccessor *a = (ShdrAccessor *)StdAlloc(sizeof *a);
  if (!a)
    return NULL;
  if (CKPT_BEGIN()) {
    FreeHeap(a, sizeof *a);
    CkptPropagate();
    return NULL;
  }
  OrdInit(&a->layers);
  a->item = item;
  XObject obj = XObjectAllocate("acc.shader", a, NULL);
  CkptEnd();
  return obj;
}
