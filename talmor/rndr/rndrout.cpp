/*
** The render output walk's callbacks: the denoiser kinds of the frame's
** output records, and the appending of an output record.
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

/* RenderOutputDenoiseCollect: see rndr.h. */
void RenderOutputDenoiseCollect(RenderOutputWalk *walk, CineItem *output, void *data,
                                CineItem *group) {
  (void)output;
  (void)group;
  RenderSettings *s = walk ? walk->settings : NULL;
  if (!s || !data)
    return;
  const int32_t index = *(const int32_t *)data;
  if (index < 0 || index >= s->outputCount || index >= RENDER_MAX_OUTPUTS)
    return;
  const int32_t kind = s->outputs[index].denoiserSelection;
  if (kind)
    OrdInsertUnique(&walk->denoisers, (void *)(intptr_t)kind, NULL);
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
