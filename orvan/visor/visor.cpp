/*
** The front end's services without a user interface: kept input callbacks
** and a small command table.
*/
#include <string.h>

#include "visor/visor.h"

// Keeps three input callbacks and a fixed table of commands in static state. CmdDefine finds or
// adds an entry and leaves it in gLast, which CmdDefineArgs and CmdDefineFlags then complete, so
// they have to follow their own CmdDefine. CmdExecute looks an entry up by name, stores the
// arguments in it and passes it to the callback, which reads them through CommandArgGetInt.
#define VISOR_MAX_COMMANDS 32
#define VISOR_MAX_ARGS     8
#define VISORe_NOTFOUND ((KxResult)0x80000017u)
#define VISORe_RANGE    ((KxResult)0x80000015u)

struct CmdCommand {
  const char *name;
  CmdExecuteFunc execute;
  CmdQueryFunc query;
  const CmdArgDef *args;
  int32_t argCount;
  uint32_t flags;
  int32_t values[VISOR_MAX_ARGS]; /* the arguments of the running execution */
};

static WManModifiersFunc gModifiers;
static WManInputAttrFunc gInputAttr;
static WManPointerFunc gPointer;
static CmdCommand gCommands[VISOR_MAX_COMMANDS];
static int32_t gCommandCount;
static CmdCommand *gLast;

void WManModifiersDownClient(WManModifiersFunc callback) { gModifiers = callback; }
void WManInputAttrClient(WManInputAttrFunc callback) { gInputAttr = callback; }
void WManPointerClient(WManPointerFunc callback) { gPointer = callback; }
int32_t WManModifiersDown(void) { return gModifiers ? gModifiers() : 0; }
double WManInputAttr(int32_t attribute, KxResult *result) {
  return gInputAttr ? gInputAttr(attribute, result) : 0.0;
}
int32_t WManPointer(int32_t pointer) { return gPointer ? gPointer(pointer) : 0; }

static CmdCommand *Find(const char *name) {
  // A null name ends the loop at once and so matches nothing.
  for (int32_t i = 0; name && i < gCommandCount; i++)
    if (strcmp(gCommands[i].name, name) == 0)
      return &gCommands[i];
  return NULL;
}

void CmdDefine(const char *name, CmdExecuteFunc execute) {
  if (!name)
    return;
  CmdCommand *command = Find(name);
  if (!command) {
    // Only new names meet the limit; a known one can be redefined in a full table.
    if (gCommandCount == VISOR_MAX_COMMANDS)
      return;
    command = &gCommands[gCommandCount++];
  }
  // Redefining also drops the old arguments, query and flags, which have to be given again.
  memset(command, 0, sizeof *command);
  command->name = name;
  command->execute = execute;
  gLast = command;
}

void CmdDefineArgs(const CmdArgDef *args, int32_t reserved, CmdQueryFunc query) {
  (void)reserved;
  if (!gLast)
    return;
  int32_t n = 0;
  // Stops at the null name or after 8 entries; a null table counts as 0 arguments.
  while (args && n < VISOR_MAX_ARGS && args[n].name)
    n++;
  gLast->args = args;
  gLast->argCount = n;
  gLast->query = query;
}

void CmdDefineFlags(uint32_t flags, int32_t reserved) {
  (void)reserved;
  if (gLast)
    gLast->flags = flags;
}

uint32_t CmdFlags(const char *name) {
  CmdCommand *command = Find(name);
  return command ? command->flags : 0;
}

KxResult CmdExecute(const char *name, const int32_t *values, int32_t count) {
  CmdCommand *command = Find(name);
  if (!command || !command->execute)
    return VISORe_NOTFOUND;
  // Every slot is written, so nothing is left from an earlier run: values {5, 6, 7} for a command
  // with two arguments give 5, 6 and six zeros.
  for (int32_t i = 0; i < VISOR_MAX_ARGS; i++)
    command->values[i] = values && i < count && i < command->argCount ? values[i] : 0;
  return command->execute(command);
}

KxResult CmdQueryArg(const char *name, int32_t index, int32_t *value) {
  CmdCommand *command = Find(name);
  if (!command || !command->query)
    return VISORe_NOTFOUND;
  // Checked first, so the query callback gets only indexes inside its table from here.
  if (index < 0 || index >= command->argCount)
    return VISORe_RANGE;
  return command->query(command, index, value);
}

int32_t CommandArgGetInt(CmdCommand *command, int32_t index, int32_t a, int32_t b) {
  (void)a;
  (void)b;
  if (!command || index < 0 || index >= command->argCount)
    return 0;
  return command->values[index];
}

void KxResultMsgHash(KxResult code) { (void)code; }
