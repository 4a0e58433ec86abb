/*
** Fuzzing harness: the IFF FORM reader.  The input is a read plan and the
** file (fuzz.h).  The form type expected is the one the file names (or
** another, when the plan's first step has its top bit set); the "COMM" and
** "NAME" chunks go to property handlers, every chunk of the AIFF and of the
** block lists is returned and walked by the plan, sub-chunks included.
*/
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/iff.h>
#include <brevik/strm.h>

#include "fuzz.h"

namespace {

const FuzzPlan *gPlan;

/* A property value is a block of its own, so a value never freed leaks. */
void *ReadProperty(IFFR *iff, void *user, uint32_t id) {
  FuzzWalkBlocks(IFFToBlockRead(iff), gPlan);
  void *value = malloc(4);
  memcpy(value, &id, 4);
  ++*static_cast<int *>(user);
  return value;
}

void FreeProperty(void *value, void *user) {
  if (--*static_cast<int *>(user) < 0)
    FuzzFail("a property value freed twice");
  free(value);
}

void ReleaseIff(void *iff) { IFFRDestroy(static_cast<IFFR *>(iff)); }
void ReleaseStream(void *s) { StrmReadDestroy(static_cast<StrmRead *>(s)); }

const uint32_t kStops[] = {
    IFF_ID('S', 'S', 'N', 'D'), IFF_ID('A', 'N', 'N', 'O'), IFF_ID('M', 'A', 'R', 'K'),
    IFF_ID('I', 'N', 'S', 'T'), IFF_ID('C', 'O', 'M', 'T'), IFF_ID('F', 'V', 'E', 'R'),
    IFF_ID('I', 'T', 'E', 'M'), IFF_ID('T', 'E', 'X', 'T'), IFF_ID('S', 'I', 'Z', 'E'),
    IFF_ID('P', 'N', 'T', 'S'), 0,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzPlan plan;
  FuzzSplitPlan(data, size, &plan);
  gPlan = &plan;
  static int values;
  values = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
  } else {
    StrmRead *s = MemStrmReadCreate(plan.stream, plan.streamSize, 0);
    if (!s)
      FuzzFail("no memory stream");
    CkptArm1(1, ReleaseStream, s);
    IFFR *iff = IFFRCreate(s);
    if (!iff)
      FuzzFail("no IFF reader");
    CkptArm1(1, ReleaseIff, iff);
    uint32_t type = IFF_ID('T', 'E', 'S', 'T');
    if (plan.streamSize >= 12 && !(plan.count > 0 && (plan.ops[0] & 0x80)))
      type = IFF_ID(plan.stream[8], plan.stream[9], plan.stream[10], plan.stream[11]);
    IFFRFormType(iff, type);
    IFFRSetProp(iff, IFF_ID('C', 'O', 'M', 'M'), ReadProperty, FreeProperty, &values);
    IFFRSetProp(iff, IFF_ID('N', 'A', 'M', 'E'), ReadProperty, FreeProperty, &values);
    for (int chunks = 0; chunks < 256; chunks++) {
      if (!IFFRParse(iff, kStops))
        break;
      IFFRChunkLength(iff);
      FuzzWalkBlocks(IFFToBlockRead(iff), &plan);
    }
    IFFRGetProp(iff, IFF_ID('C', 'O', 'M', 'M'));
    CkptEnd();
  }
  if (values != 0)
    FuzzFail("property values left unfreed");
  return 0;
}
