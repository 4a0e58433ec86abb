/*
** Render scene tables (unit tblx).
**
** Not yet complete: only the render-camera queries the scene interfaces
** call are declared so far; the unit adds the rest when it is built.
*/
#ifndef TALMOR_TBLX_H
#define TALMOR_TBLX_H

#include <stdint.h>

#include "talmor/eval.h"
#include "talmor/export.h"
#include "talmor/item.h"

TALMOR_BEGIN_DECLS

/*
** RenderCameraCount: the number of cameras a render of scene may use.
** RenderCameraByIndex: the index-th of them, null past the end.
** RenderCameraIndex: the index of the camera the render uses under the
** evaluation context eval (may be null), -1 when there is none.
** Not yet complete: no cameras are listed yet (0, null and -1).
*/
TALMOR_API int32_t RenderCameraCount(Cinema *scene);
TALMOR_API CineItem *RenderCameraByIndex(Cinema *scene, int32_t index);
TALMOR_API int32_t RenderCameraIndex(Cinema *scene, CineEval *eval);

TALMOR_END_DECLS

#endif
