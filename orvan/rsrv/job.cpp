/*
** Render job dispatch (slot 0) and the stored-frame path (slot 10).
*/
#include <stdio.h>

#include <brevik/afile.h>
#include <talmor/rndr.h>

#include "rsrv/rsrvint.h"

/* Slot 0: not yet complete; the scene, turntable and bake jobs are not
** dispatched yet: 0x80000015. */
KxResult RSrv_Start(XObject job) {
  (void)job;
  return RSRVe_BADKIND;
}

/* Slot 10: the frame folder for index -1, else "frame%04d" (pass -1) or
** "frame%04d-pass%04d" in it.  0 or the failure code. */
KxResult RSrv_FramePath(int32_t index, int32_t pass, DString *path) {
  if (!path)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  const char *dir = RenderFrameDir();
  if (index == -1) {
    DStringSet(path, dir);
  } else {
    char name[48];
    if (pass == -1)
      snprintf(name, sizeof name, "frame%04d", index);
    else
      snprintf(name, sizeof name, "frame%04d-pass%04d", index, pass);
    FilePathComposeDS(path, name, dir);
  }
  CkptEnd();
  return 0;
}
