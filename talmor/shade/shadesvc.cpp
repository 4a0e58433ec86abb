/*
** Small shading services: the denoiser text hints, the batch brackets
** callers put around geometry edits, and a debug listing of a layered
** shader built from the shader tree.
*/
#include <brevik/db.h>

#include "talmor/tblx.h"

#include "shade/shadeint.h"
#include "tblx/tblxint.h"

static const TextHint kDenoisers[] = {{0, "none"},      {1, "optix"},      {4, "amd-eaw"},
                                      {2, "amd-bilat"}, {5, "amd-median"}, {-1, NULL}};

/* DenoiserTextHints: see shade.h. */
const TextHint *DenoiserTextHints(void) { return kDenoisers; }

/* ShadeBatchBegin, ShadeBatchEnd, ShadeInitBlendVectors: see shade.h. */
void ShadeBatchBegin(void) {}
void ShadeBatchEnd(void) {}
void ShadeInitBlendVectors(void) {}

/* ---- The layer listing ------------------------------------------------------------------------------ */

#define LISTING_DEPTH 64 /* sub-shaders nested deeper are not listed */

static void ListShader(XObject shader, int32_t depth);

static void ListLayer(void *data, void *context) {
  const TreeLayerData *r = (const TreeLayerData *)data;
  int32_t depth = (int32_t)(intptr_t)context;
  char indent[2 * LISTING_DEPTH + 1];
  int32_t n = 2 * depth;
  for (int32_t i = 0; i < n; i++)
    indent[i] = ' ';
  indent[n] = 0;
  DBprintf("%s LShaderLayer %s, enable = %d \n", indent, r->uniqueName ? r->uniqueName : "(unknown)",
           (int)r->active);
  if (r->subShader && depth + 1 < LISTING_DEPTH)
    ListShader(r->subShader, depth + 1);
}

static void ListShader(XObject shader, int32_t depth) {
  Tblx_LShaderEnumerateFuncs(shader, Shade_TreeLayerFuncs(), ListLayer, (void *)(intptr_t)depth, 0);
}

/* ShadeListLayers: see shade.h. */
void ShadeListLayers(XObject shader) {
  if (shader)
    ListShader(shader, 0);
}
