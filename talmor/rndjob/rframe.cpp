/*
** The companion files of a stored frame: its thumbnail "<base>-thumb.png"
** and its statistics "<base>-stats.xml", where base is what slot 10 of the
** runtime's table gives for the frame and pass -1.
** The statistics file is written and read in rstats.cpp; the thumbnail
** goes through the image savers' format "PNG".
*/
#include <brevik/dstring.h>
#include <brevik/image.h>
#include <brevik/opalfile.h>

#include "talmor/rndjob.h"

#include "rndjob/rndjobint.h"

/* The frame's base path followed by suffix, into path (raises on failure). */
static void CompanionPath(DString *path, int32_t frame, const char *suffix) {
  const RenderJobFuncs *funcs = RndJob_Funcs();
  if (!funcs)
    CkptRecover(KXe_NOTFOUND);
  KxResult code = funcs->RSrv_FramePath(frame, -1, path);
  if (KX_FAILED(code))
    CkptRecover(code);
  DStringAppend(path, suffix);
}

/*
** RSrvFrameStoreThumbnail: saves the image with the "PNG" saver to the
** frame's thumbnail path.  0; the saver's failure (0x80000001 counts as
** none); a failure to build the path.
*/
KxResult RSrvFrameStoreThumbnail(int32_t frame, Image image) {
  DString path;
  DStringInit(&path);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &path);
  CompanionPath(&path, frame, RENDER_THUMB_SUFFIX);
  KxResult code = ImageSave2(image, "PNG", DStringString(&path), NULL);
  if (KX_FAILED(code) && code != KXe_NOTIMPL)
    CkptRecover(code);
  CkptEnd();
  return 0;
}

/*
** RSrvFrameRecallThumbnail: loads the frame's thumbnail into *image.  0;
** 0x80000017 when there is no thumbnail file; 0x80000000 when it cannot be
** loaded.  *image is untouched on failure.
*/
KxResult RSrvFrameRecallThumbnail(int32_t frame, Image *image) {
  DString path;
  DStringInit(&path);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &path);
  CompanionPath(&path, frame, RENDER_THUMB_SUFFIX);
  if (FileTestType(DStringString(&path)) != 1)
    CkptRecover(KXe_NOTFOUND);
  Image loaded = ImageLoad(DStringString(&path), NULL);
  if (!loaded)
    CkptRecover(KXe_FAILED);
  if (image)
    *image = loaded;
  else
    XObjectRelease(loaded);
  CkptEnd();
  return 0;
}

/*
** RSrvFrameDelete: deletes the frame's statistics and thumbnail (missing
** files are no failure), then answers slot 21 for the frame, which deletes
** its pass files.  A failure to build the paths is returned without
** calling slot 21.
*/
KxResult RSrvFrameDelete(int32_t frame) {
  DString path;
  DStringInit(&path);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &path);
  CompanionPath(&path, frame, RENDER_STATS_SUFFIX);
  FileDelete(DStringString(&path));
  DStringClear(&path);
  CompanionPath(&path, frame, RENDER_THUMB_SUFFIX);
  FileDelete(DStringString(&path));
  CkptEnd();
  return RndJob_Funcs()->RSrv_FrameDelete(frame);
}
