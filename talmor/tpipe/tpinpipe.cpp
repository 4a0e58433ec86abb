/*
** Presets in the pipe: the nodes that leave a working pipe when a tool of
** their name or of their task comes in.
**
** Not yet complete: a leaving node's settings are not yet written back into
** its preset nor saved into the tool cache, and the presets of leaving
** nodes are not yet broken; those steps come with tool settings storage
** and presets.  Until then a node leaves by its undoable removal alone.
*/
#include "tpipe/tpipeint.h"

void TPipe_RetireName(ToolPipe *pipe, const char *name, uint32_t task) {
  (void)task;
  for (int32_t i = (int32_t)pipe->nodes.count - 1; i >= 0; i--) {
    if (i >= (int32_t)pipe->nodes.count)
      continue;
    ToolPipeNode *n = (ToolPipeNode *)pipe->nodes.elements[i];
    if (strcmp(n->name, name) == 0)
      ToolPipeRemove(pipe, i);
  }
}

ToolPresetRecord *TPipe_ClearTask(ToolPipe *pipe, uint32_t task, int32_t undoable) {
  (void)undoable;
  ToolPresetRecord *kept = NULL;
  for (int32_t i = (int32_t)pipe->nodes.count - 1; i >= 0; i--) {
    if (i >= (int32_t)pipe->nodes.count)
      continue;
    ToolPipeNode *n = (ToolPipeNode *)pipe->nodes.elements[i];
    if (task != 0 && n->task != task)
      continue;
    TPipe_Deactivate(pipe, i);
    ToolPresetRecord *preset = n->preset;
    ToolPipeRemove(pipe, i);
    if (preset && task != 0 && TPipe_TaskClaimed(pipe, task))
      kept = preset;
  }
  return kept;
}
