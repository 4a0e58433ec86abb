/*
** What the built-in file loaders and savers share: the slots they leave
** unimplemented, the saver record, and saving through a temporary file
** beside the name that becomes the file only once every byte is out.  A
** name that holds something other than a regular file (a device, a pipe)
** is written as it stands: a rename would put a file in its place.
*/
#include "brevik/heap.h"
#include "brevik/opalfile.h"
#include "image/imageint.h"

KxResult ImageFileNoInstance(XObject, XObject, XObject, XObject *) { return KXe_NOTIMPL; }
KxResult ImageFileNoOptions(XObject, XObject *) { return KXe_NOTIMPL; }
KxResult ImageFileNoVerify(XObject, XObject, XObject) { return KXe_NOTIMPL; }

void ImageFileDefineTypes(const char *loaderType, XCOMRefFunc readerRef, XCOMMethod *loaderMethods,
                          const char *saverType, XCOMMethod *saverMethods) {
  XCOMDefineObject(loaderType, readerRef);
  XCOMAddInterface(loaderType, &kImageLoader2IID, loaderMethods);
  XCOMDefineObject(saverType, ImageFileSaverRef);
  XCOMAddInterface(saverType, &kImageSaverIID, saverMethods);
}

void ImageFileSaverRef(void *data, int32_t first) {
  if (!first)
    FreeHeap(data, sizeof(ImageFileSaver));
}

void ImageFileSaveAbandon(void *p) {
  ImageFileSave *s = (ImageFileSave *)p;
  StrmWriteDestroy(s->stream);
  s->stream = NULL;
  if (!s->done && DStringLength(&s->temporary))
    FileDelete(DStringString(&s->temporary));
  DStringFree(&s->temporary);
}

void ImageFileSaveOpen(ImageFileSave *s, const char *file) {
  if (FileIsSpecial(file)) {
    s->stream = FileStrmWriteOpen(file);
    if (!s->stream)
      CkptThrow(KXe_FAILED);
    return;
  }
  if (!FileMakeTemporary(file, &s->temporary))
    CkptThrow(KXe_FAILED);
  s->stream = FileStrmWriteOpen(DStringString(&s->temporary));
  if (!s->stream)
    CkptThrow(KXe_FAILED);
}

void ImageFileSaveWrite(ImageFileSave *s, const void *bytes, uint32_t n) {
  StrmWrite *w = s->stream;
  const uint8_t *p = (const uint8_t *)bytes;
  while (n) {
    uint64_t room = IMAGE_FILE_WINDOW - (w->position - s->flushed);
    if (room == 0) {
      CkptRecover(w->flush(w));
      s->flushed = w->position;
      continue;
    }
    uint32_t piece = n < room ? n : (uint32_t)room;
    CkptRecover(w->write(w, p, (int32_t)piece));
    p += piece;
    n -= piece;
  }
}

void ImageFileSaveFinish(ImageFileSave *s, const char *file) {
  CkptRecover(s->stream->flush(s->stream));
  if (s->stream->error)
    CkptRecover(KXe_FAILED);
  StrmWriteDestroy(s->stream);
  s->stream = NULL;
  if (DStringLength(&s->temporary) && !FileRename(DStringString(&s->temporary), file))
    CkptRecover(KXe_FAILED);
  s->done = 1;
}
