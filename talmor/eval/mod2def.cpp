/*
** Modifier definitions: the process-wide list of CineMod2 records, each a
** built-in server of the modifier class with its type and graph tags.
**
** Validation walks this list itself (modinst.cpp).  Not yet complete: the
** server's object ("mod.wrap") and the node object ("mod.node") that let
** plug-ins reach the callbacks through the object model.
*/
#include <ctype.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "eval/evalint.h"

EList gModDefs;
static int32_t gModDefsReady;

static char *CopyText(const char *text, size_t length) {
  char *copy = (char *)StdAlloc(length + 1);
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

static void FreeText(char *text) {
  if (text)
    FreeHeap(text, strlen(text) + 1);
}

static void FreeDef(CineMod2 *def) {
  FreeText(def->typeName);
  FreeText(def->name);
  FreeText(def->typeList);
  FreeHeap(def, sizeof(CineMod2));
}

static void FreeDefArm(void *p) {
  CineMod2 *def = (CineMod2 *)p;
  if (def->node.succ)
    Remove(&def->node);
  FreeDef(def);
}

static void ReadyList(void) {
  if (!gModDefsReady) {
    NewList(&gModDefs);
    gModDefsReady = 1;
  }
}

/* The definition of that name (the latest one), or null. */
CineMod2 *Mod_FindDef(const char *name) {
  if (!name || !gModDefsReady)
    return NULL;
  for (ENode *n = gModDefs.tailPred; n->pred; n = n->pred)
    if (strcmp(((CineMod2 *)n)->name, name) == 0)
      return (CineMod2 *)n;
  return NULL;
}

/* The definition's server in the modifier class, or null (the host
** stopped or the server was rejected). */
Server *Mod_Server(CineMod2 *def) { return HostLookupServer("evalModifier", def->name, 0); }

/* Frees every definition (the action shut-down). */
void Mod_FreeDefs(void) {
  if (!gModDefsReady)
    return;
  while (gModDefs.head->succ) {
    CineMod2 *def = (CineMod2 *)RemHead(&gModDefs);
    FreeDef(def);
  }
}

/* The server's object: not yet complete (see the top of the file), so an
** allocation of a modifier server fails. */
static XObject ServerObject(void *data, Server *server) {
  (void)data;
  (void)server;
  return NULL;
}

/*
** CineMod2Define: appends a definition {callbacks by pointer, userData,
** a copy of the first word of typeList} to the definition list and
** registers the built-in server name of the class "evalModifier" with the
** tags "modifier.typeList" and "modifier.graphList" (each only when
** given).  A second definition of one name replaces the first for new
** validations.  Raises 0x80000002 and the registration's failures; the
** record is freed then.
*/
void CineMod2Define(const char *name, const char *typeList, const char *graphList,
                    const CineMod2Callbacks *callbacks, void *userData, int32_t reserved) {
  (void)reserved;
  if (!name || !callbacks)
    CkptRecover((KxResult)0x80000003u);
  ReadyList();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineMod2 *def = (CineMod2 *)StdAlloc(sizeof(CineMod2));
  CkptArm1(0, FreeDefArm, def);
  def->callbacks = callbacks;
  def->userData = userData;
  def->name = CopyText(name, strlen(name));
  if (typeList) {
    const char *p = typeList;
    while (*p && isspace((unsigned char)*p))
      p++;
    const char *e = p;
    while (*e && !isspace((unsigned char)*e))
      e++;
    if (e > p)
      def->typeName = CopyText(p, (size_t)(e - p));
    def->typeList = CopyText(typeList, strlen(typeList));
  }
  AddTail(&gModDefs, &def->node);
  Server *server = HostAddBuiltIn("evalModifier", name, ServerObject, def);
  if (server) {
    if (typeList)
      HostAddTag(server, "modifier.typeList", typeList);
    if (graphList)
      HostAddTag(server, "modifier.graphList", graphList);
  }
  CkptEnd();
}

/* CineMod2DefineRequired: the tag "modifier.required" = typeName on the
** modifier server name; nothing for an unknown server. */
void CineMod2DefineRequired(const char *name, const char *typeName) {
  Server *server = Mod_FindDef(name) && typeName ? Mod_Server(Mod_FindDef(name)) : NULL;
  if (server)
    HostAddTag(server, "modifier.required", typeName);
}

/* CineMod2DefineGUIDs: the tag "modifier.guidList" = guidList on the
** modifier server name; nothing for an unknown server. */
void CineMod2DefineGUIDs(const char *name, const char *guidList) {
  Server *server = Mod_FindDef(name) && guidList ? Mod_Server(Mod_FindDef(name)) : NULL;
  if (server)
    HostAddTag(server, "modifier.guidList", guidList);
}

/* CineMod2Reset: every instance of the modifier name in the scene forgets
** its data in every cache; nothing for an unknown name. */
void CineMod2Reset(Cinema *scene, const char *name) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  CineMod2 *def = Mod_FindDef(name);
  CineModServer *rec = block && def ? Mod_ServerRecord(block, def, 0) : NULL;
  if (!rec)
    return;
  for (uint32_t i = 0; i < rec->instances.count; i++)
    CineModInstReset(block, (CineModInst *)rec->instances.elements[i]);
}
