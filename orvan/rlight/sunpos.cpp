/*
** The "$sunPosition" modifier of sun lights and the file listener of
** photometric lights.
**
** Not yet complete: the modifier's callbacks give no sun item an instance
** and SunPositionEvaluate computes nothing; the photometric file listener
** reacts to nothing.  The units that build sun and photometric lights
** complete them in place.
*/
#include <brevik/plug.h>
#include <brevik/port.h>

#include "rlight/rlightint.h"

namespace {

int32_t SunTest(void *, CineItem *) { return 0; }
void *SunAlloc(void *, CineModEvalObj *, CineItem *, XObject) { return NULL; }
void SunEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  SunPositionEvaluate(instance, attrs);
}
int32_t SunStillValid(void *, void *, CineItem *, void *) { return 1; }
void SunFree(void *, void *) {}

const CineMod2Callbacks kSunCallbacks = {SunTest, SunAlloc, SunEvaluate, SunStillValid, SunFree,
                                         NULL,    NULL,     NULL,        NULL,          NULL,
                                         NULL,    NULL};

}  // namespace

/* SunPositionEvaluate: not yet complete; changes nothing. */
void SunPositionEvaluate(void *record, CineModAttrs *attrs) { (void)record, (void)attrs; }

/* SunPositionDefine: the modifier on "sunLight", unless a start before defined it. */
void SunPositionDefine(void) {
  if (!HostLookupServer("evalModifier", "$sunPosition", 0))
    CineMod2Define("$sunPosition", "sunLight", NULL, &kSunCallbacks, NULL, 0);
}

/* PhotometryLocalEvent: local events 4 and 6 attach the file listener, 7 detaches it. */
KxResult PhotometryLocalEvent(CineItem *item, void *local, int32_t code, void *argument) {
  (void)local, (void)argument;
  if (code == 4 || code == 6)
    GlobalPortAttach("cinema-db", item, PhotometryFileListener);
  else if (code == 7)
    GlobalPortDetach("cinema-db", item);
  return 0;
}

/* PhotometryFileListener: not yet complete; reacts to nothing. */
void PhotometryFileListener(void *key, void *clientData, uint32_t code, uint64_t event) {
  (void)key, (void)clientData, (void)code, (void)event;
}
