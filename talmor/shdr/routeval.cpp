/*
** The evaluation of a render output item into its output record.
**
** Not yet complete: only the type, the names and the denoiser selection
** are read; the post-processing, exposure, file and colour-space fields
** come with the shading unit's output evaluation.
*/
#include <string.h>

#include <brevik/ord.h>

#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/rndjob.h"
#include "talmor/shade.h"
#include "talmor/shdr.h"

static void CopyName(char *to, const char *text) {
  strncpy(to, text ? text : "", RENDER_NAME_CHARS - 1);
  to[RENDER_NAME_CHARS - 1] = 0;
}

/* Output types that are denoiser guides (1 albedo ... 4 surface) or never ask for a denoiser. */
static int32_t GuideOf(int32_t type) {
  switch (type) {
    case 34: return 1;
    case 16: return 2;
    case 11: return 3;
    case 20: return 4;
    default: return 0;
  }
}

/* RenderOutputEvalChannels: see shdr.h. */
void RenderOutputEvalChannels(RenderOutput *o, RenderOutputWalk *walk, CineItem *item) {
  o->item = item;
  const char *effect = item ? TLayerEffect(item) : NULL;
  RenderEffectToType(effect ? effect : "", &o->type, &o->components, walk ? walk->settings : NULL);
  const char *unique = item ? CineItemUniqueName(item) : NULL;
  const char *own = item ? CineItemName(item) : NULL;
  CopyName(o->name, unique);
  CopyName(o->displayName, own && own[0] ? own : unique);
  if (!walk || !walk->eval || !item)
    return;
  const int32_t channel = CineItemLookupChannel(item, "denoise");
  o->denoiserSelection = channel >= 0 ? CineEvalChannelInt(walk->eval, item, channel) : 0;
  o->denoiserGuide = GuideOf(o->type);
  switch (o->denoiserGuide) {
    case 1: walk->guideAlbedo = 1; break;
    case 2: walk->guideNormal = 1; break;
    case 3: walk->guideDepth = 1; break;
    case 4: walk->guideSurface = 1; break;
    default:
      if (o->type != 12 && o->type != 14 && o->type != 44 && o->denoiserSelection != 0)
        OrdInsertUnique(&walk->denoisers, (void *)(intptr_t)o->denoiserSelection, NULL);
  }
}
