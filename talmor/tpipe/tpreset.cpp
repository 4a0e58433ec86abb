/*
** Live presets: named pipes on the process-wide preset list, and the
** ".last" record of the snapshot pipe, which is on no list.
**
** Not yet complete: presets are not yet created, stored, recalled or
** announced, and the preset parm's sync does nothing; the list stays empty
** until presets come.
*/
#include <brevik/heap.h>

#include "tpipe/tpipeint.h"

void TPipe_PresetSync(ConfigParm *parm, int32_t direction) {
  (void)parm;
  (void)direction;
}

ToolPresetRecord *TPipe_PresetOfPipe(ToolPipe *pipe) {
  if (!pipe)
    return NULL;
  if (gTP.lastRecord && gTP.lastRecord->pipe == pipe)
    return gTP.lastRecord;
  for (ENode *e = gTP.presets.head; e && e->succ; e = e->succ)
    if (((ToolPresetRecord *)e)->pipe == pipe)
      return (ToolPresetRecord *)e;
  return NULL;
}

void TPipe_PresetFree(ToolPresetRecord *record) {
  if (!record)
    return;
  StringFree(record->name);
  StringFree(record->snapPreset);
  ToolPipeDestroy(record->pipe);
  FreeHeap(record, sizeof *record);
}

void TPipe_FreePresets(void) {
  if (!gTP.presets.head)
    return;
  while (ENode *e = RemHead(&gTP.presets))
    TPipe_PresetFree((ToolPresetRecord *)e);
}

static void PresetFreeArm(void *record) { TPipe_PresetFree((ToolPresetRecord *)record); }

ToolPresetRecord *TPipe_LastRecord(void) {
  if (gTP.lastRecord)
    return gTP.lastRecord;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ToolPresetRecord *r = (ToolPresetRecord *)StdAlloc(sizeof *r);
  CkptArm1(0, PresetFreeArm, r);
  r->name = StringCopy(".last");
  r->pipe = ToolPipeCreate();
  CkptEnd();
  gTP.lastRecord = r;
  return r;
}
