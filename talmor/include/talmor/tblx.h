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

/*
** SampleChannelServiceDefine: offers the sample-channel service (interface
** SAMPLECHANNEL_SERVICE_IID_TEXT) on the "global" object as a service
** extension; the render-scene start-up calls it.  1, or 0 when it could
** not be registered.  Not yet complete: the service answers as it does
** with nodal shading off (no channel links, reads give their defaults,
** no channel is driven per sample).
*/
#define SAMPLECHANNEL_SERVICE_IID_TEXT "2055F206-1682-11E3-9F05-6ACC6088709B"
TALMOR_API int32_t SampleChannelServiceDefine(void);

TALMOR_END_DECLS

#endif
