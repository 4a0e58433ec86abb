/*
** The layers of a clip's action: each export forwards to the action layer
** operation of the clip's action, answering its failure value for a null
** clip or one without action.
*/
#include "nla2int.h"

// Declares a local named action and returns from the calling function when there is none, so it
// needs a parameter named clip and has to stand first in the body. It expands to a declaration
// followed by an if, so it can't serve as the single statement of an unbraced branch.
#define CLIP_ACTION_OR(fail)                   \
  CineAction *action = ActionClipAction(clip); \
  if (!action)                                 \
  return fail

// Turns a negative index into NULL before the action is asked. The exports that need the layer
// itself go through here; those that pass an index on leave its range to the action's operation.
static CineAction *LayerAt(CineAction *action, int32_t index) {
  return index >= 0 ? CineActionLayerByIndex(action, index) : NULL;
}

int32_t ActionClipEnableLayers(CineItem *clip, int32_t flag) {
  CLIP_ACTION_OR(0);
  return CineActionEnableLayers(action, flag);
}
int32_t ActionClipLayersEnabled(CineItem *clip) {
  // -1 keeps "no action" apart from an answer of 0.
  CLIP_ACTION_OR(-1);
  return CineActionLayersEnabled(action);
}
int32_t ActionClipLayerCount(CineItem *clip) {
  // A clip without action counts 0 layers, so a loop over its layers simply does nothing.
  CLIP_ACTION_OR(0);
  return CineActionLayerCount(action);
}
CineAction *ActionClipLayerByIndex(CineItem *clip, int32_t index) {
  CLIP_ACTION_OR(NULL);
  // The index goes through as given: the negative test of LayerAt isn't applied here.
  return CineActionLayerByIndex(action, index);
}
int32_t ActionClipLayerIndex(CineItem *clip, CineAction *layer) {
  // 0 is a usable layer index, so the failure value has to be -1.
  CLIP_ACTION_OR(-1);
  return CineActionLayerIndex(action, layer);
}
const char *ActionClipLayerName(CineItem *clip, int32_t index) {
  CLIP_ACTION_OR(NULL);
  CineAction *layer = LayerAt(action, index);
  return layer ? CineActionName(layer) : NULL;
}
int32_t ActionClipLayerType(CineItem *clip, int32_t index) {
  CLIP_ACTION_OR(-1);
  CineAction *layer = LayerAt(action, index);
  // -1 stands for two cases here: the clip has no action, or there is no layer at the index.
  return layer ? CineActionLayerType(layer) : -1;
}
/* The action operation takes the position before the type. */
int32_t ActionClipLayerAdd(CineItem *clip, int32_t type, int32_t position, int32_t *out) {
  // On this early return *out is not written, so callers must test the result or set *out
  // beforehand.
  CLIP_ACTION_OR(0);
  return CineActionLayerAdd(action, position, type, out);
}
int32_t ActionClipLayerDuplicate(CineItem *clip, int32_t index) {
  CLIP_ACTION_OR(0);
  return CineActionLayerDuplicate(action, index);
}
int32_t ActionClipLayerSetActiveByIndex(CineItem *clip, int32_t index) {
  CLIP_ACTION_OR(0);
  CineAction *layer = LayerAt(action, index);
  return layer ? CineActionLayerSetActive(action, layer) : 0;
}
int32_t ActionClipLayerActiveIndex(CineItem *clip) {
  CLIP_ACTION_OR(-1);
  return CineActionLayerGetActiveIndex(action);
}
int32_t ActionClipLayerMute(CineItem *clip, int32_t index, int32_t flag) {
  CLIP_ACTION_OR(0);
  return CineActionLayerMute(action, index, flag);
}
int32_t ActionClipLayerIsMuted(CineItem *clip, int32_t index) {
  // 0 is also the answer for a clip without action, so it doesn't prove that an unmuted layer
  // exists. The solo, lock and mask queries answer the same way.
  CLIP_ACTION_OR(0);
  return CineActionLayerIsMuted(action, index);
}
int32_t ActionClipLayerSolo(CineItem *clip, int32_t index, int32_t flag) {
  CLIP_ACTION_OR(0);
  return CineActionLayerSolo(action, index, flag);
}
int32_t ActionClipLayerIsSoloed(CineItem *clip, int32_t index) {
  CLIP_ACTION_OR(0);
  return CineActionLayerIsSoloed(action, index);
}
int32_t ActionClipLayerGetSoloIndex(CineItem *clip) {
  CLIP_ACTION_OR(-1);
  return CineActionLayerGetSoloIndex(action);
}
int32_t ActionClipLayerLock(CineItem *clip, int32_t index, int32_t flag) {
  CLIP_ACTION_OR(0);
  return CineActionLayerLock(action, index, flag);
}
int32_t ActionClipLayerIsLocked(CineItem *clip, int32_t index) {
  CLIP_ACTION_OR(0);
  return CineActionLayerIsLocked(action, index);
}
int32_t ActionClipLayerChannelCount(CineItem *clip, int32_t index) {
  CLIP_ACTION_OR(-1);
  return CineActionLayerChannelCount(action, index);
}
int32_t ActionClipLayerClear(CineItem *clip, int32_t index) {
  CLIP_ACTION_OR(0);
  CineAction *layer = LayerAt(action, index);
  if (!layer)
    return 0;
  // The clearing call's result isn't looked at: 1 means the layer was found, even if it held
  // nothing.
  CineActionClear(layer);
  return 1;
}
int32_t ActionClipLayerClearChannel(CineItem *clip, int32_t index, CineItem *item, int32_t channel) {
  CLIP_ACTION_OR(0);
  CineAction *layer = LayerAt(action, index);
  // Clearing a single channel means setting its state in that layer to 0 with value 0.0. The item
  // and channel are passed on unchecked.
  return layer ? CineActionSetState(layer, item, channel, 0, 0.0) : 0;
}
int32_t ActionClipLayerHasMask(CineItem *clip, int32_t index) {
  CLIP_ACTION_OR(0);
  return CineActionLayerHasMask(action, index);
}
CineAction *ActionClipLayerGetMask(CineItem *clip, int32_t index) {
  CLIP_ACTION_OR(NULL);
  return CineActionLayerGetMask(action, index);
}
int32_t ActionClipLayerClearMask(CineItem *clip, int32_t index) {
  CLIP_ACTION_OR(0);
  return CineActionLayerClearMask(action, index);
}
int32_t ActionClipLayerMaskChannel(CineItem *clip, int32_t index, CineItem *item, int32_t channel, int32_t flag) {
  CLIP_ACTION_OR(0);
  return CineActionLayerMaskChannel(action, index, item, channel, flag);
}
int32_t ActionClipLayerRemoveAll(CineItem *clip) {
  CLIP_ACTION_OR(0);
  return CineActionLayerRemoveAll(action);
}
int32_t ActionClipLayerRemoveByIndex(CineItem *clip, int32_t index) {
  CLIP_ACTION_OR(0);
  return CineActionLayerRemoveByIndex(action, index);
}
int32_t ActionClipLayerRemoveByAction(CineItem *clip, CineAction *layer) {
  CLIP_ACTION_OR(0);
  // A null layer is answered here and never reaches the action's removal.
  return layer ? CineActionLayerRemoveByAction(action, layer) : 0;
}
