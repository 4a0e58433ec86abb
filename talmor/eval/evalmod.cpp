/*
** Modifier instance queries: invalidating a server's instances, walking
** the evaluation order, and what an instance is.
*/
#include <stdlib.h>
#include <string.h>

#include "eval/evalint.h"

/*
** CineMod2Invalidate: marks the scene's record of the modifier name
** invalid so that the next validation re-checks its instances; a
** validated block loses that state (with "modifier.list" told).  Nothing
** for an unknown name or a server without a record in the scene.
*/
void CineMod2Invalidate(Cinema *scene, const char *name) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  CineMod2 *def = block ? Mod_FindDef(name) : NULL;
  CineModServer *rec = def ? Mod_ServerRecord(block, def, 0) : NULL;
  if (!rec)
    return;
  rec->valid = 0;
  Mod_MarkNotValidated(block);
}

/* CinemaFirstModifier: validates the scene's modifiers (failures pass to
** the caller) and returns the first instance of the order, or null. */
CineMod *CinemaFirstModifier(Cinema *scene) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  if (!block)
    return NULL;
  CineEvalValidateModifiers(block);
  ENode *n = block->instances.head;
  return n->succ ? (CineMod *)n : NULL;
}

CineMod *CineModNext(CineMod *instance) {
  if (!instance || !(instance->flags & MODF_PLACED))
    return NULL;
  ENode *n = instance->node.succ;
  return n && n->succ ? (CineMod *)n : NULL;
}

Cinema *CineModContext(CineMod *instance) { return instance ? instance->block->scene : NULL; }
const char *CineModName(CineMod *instance) { return instance ? instance->name : NULL; }
const char *CineModType(CineMod *instance) {
  return instance ? instance->server->def->name : NULL;
}

CineItem *CineModMasterChannel(CineMod *instance, int32_t *number) {
  if (!instance)
    return NULL;
  if (number)
    *number = instance->number;
  return instance->item;
}

/* CineModFlowThrough: 1 when every attribute with an output also reads. */
int32_t CineModFlowThrough(CineMod *instance) {
  if (!instance)
    return 0;
  for (uint32_t i = 0; i < instance->attrCount; i++)
    if (instance->attrs[i].output && !(instance->attrs[i].flags & CINE_MODCHAN_INPUT))
      return 0;
  return 1;
}

/* CineModLookup: "server:item:number" to the instance, or null. */
CineMod *CineModLookup(Cinema *scene, const char *text) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  if (!block || !text)
    return NULL;
  const char *first = strchr(text, ':');
  const char *last = first ? strrchr(first + 1, ':') : NULL;
  if (!first || !last || last[1] == 0)
    return NULL;
  char *end = NULL;
  long number = strtol(last + 1, &end, 10);
  if (!end || *end)
    return NULL;
  char server[256], item[256];
  size_t ns = (size_t)(first - text), ni = (size_t)(last - first - 1);
  if (ns >= sizeof(server) || ni >= sizeof(item))
    return NULL;
  memcpy(server, text, ns);
  server[ns] = 0;
  memcpy(item, first + 1, ni);
  item[ni] = 0;
  CineMod2 *def = Mod_FindDef(server);
  CineModServer *rec = def ? Mod_ServerRecord(block, def, 0) : NULL;
  CineItem *target = rec ? CineLookupItemUniqueName(scene, item) : NULL;
  if (!target)
    target = rec ? CineLookupItemIdent(scene, item) : NULL;
  if (!target)
    return NULL;
  for (uint32_t i = 0; i < rec->instances.count; i++) {
    CineModInst *inst = (CineModInst *)rec->instances.elements[i];
    if (inst->item == target && inst->number == (int32_t)number)
      return inst;
  }
  return NULL;
}
