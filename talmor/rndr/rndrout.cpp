/*
** The render output walk's callback that appends an output record.
**
** Not yet complete: the geometry cache keeps no bookkeeping of its own for
** the outputs yet.
*/
#include <brevik/ord.h>

#include "talmor/mbin.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/shade.h"
#include "talmor/shdr.h"

static int32_t AppendBin(void *bins, MeshBin *bin) {
  OrdAppend((Ord *)bins, bin);
  return 0;
}

/* RenderOutputRecordAdd: see rndr.h. */
void RenderOutputRecordAdd(RenderOutputWalk *walk, CineItem *output, void *data, CineItem *group) {
  (void)data;
  RenderSettings *s = walk ? walk->settings : NULL;
  if (!s || s->outputCount >= RENDER_MAX_OUTPUTS)
    return;
  RenderOutput *o = &s->outputs[s->outputCount++];
  RenderOutputInit(o);
  RenderOutputEvalChannels(o, walk, output);
  o->firstChannel = s->outputChannels;
  s->outputChannels += o->components;
  if (!group || !TLayerIsGroup(group))
    return;
  TxtrEnumerateMeshBin(output, AppendBin, &o->bins);
  if (o->bins.count == 0)
    OrdAppend(&o->bins, NULL);
  for (uint32_t i = 0; i < o->bins.count; i++) {
    MeshBin *bin = (MeshBin *)o->bins.elements[i];
    if (bin && !RenderOutputTestBinItem(output, bin, NULL))
      o->bins.elements[i] = NULL;
  }
}
