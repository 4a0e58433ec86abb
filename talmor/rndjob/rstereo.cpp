/*
** Stereo composition of image-processing objects.
**
** Not yet complete: anaglyphs and side-by-side layouts come with their
** unit; until then each operation answers 0x80000001 and touches nothing.
*/
#include "talmor/rndjob.h"

KxResult StereoCompose(XObject, XObject, XObject) { return KXe_NOTIMPL; }
KxResult StereoProcessBoth(XObject, XObject, XObject, uint32_t) { return KXe_NOTIMPL; }
KxResult StereoProcessLeft(XObject, XObject, XObject, uint32_t) { return KXe_NOTIMPL; }
KxResult StereoProcessRight(XObject, XObject, XObject, uint32_t) { return KXe_NOTIMPL; }
KxResult StereoProcessSideBySide(XObject, XObject, XObject, uint32_t) { return KXe_NOTIMPL; }
