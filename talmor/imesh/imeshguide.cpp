/*
** Fur guide elements: the element that carries the guide curves a fur
** layer grows from, added to the Tableau beside the fur record's element.
**
** Not yet complete: no guide element is made yet (null), so fur grows
** without guides.
*/
#include "imesh/imeshint.h"

/*
** FurGuideElementCreate: the guide element of a fur record (an object
** with the tableauSurface interface) for the layer's shader and "fur"
** packet, or null.  Not yet complete: null.
*/
XObject FurGuideElementCreate(MeshRenderRecord *record, MeshBin *bin, XObject shader, void *fur,
                              int32_t layer, int32_t hasCurves) {
  (void)record, (void)bin, (void)shader, (void)fur, (void)layer, (void)hasCurves;
  return NULL;
}
