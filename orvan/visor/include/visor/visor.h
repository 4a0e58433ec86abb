/*
** The front end's services for the engine runtime (library visor1804).
**
** This edition has no windows and no message tables.  It keeps the three
** input callbacks a session registers (and calls them on request), keeps
** the commands defined through CmdDefine with their argument tables and
** runs one by name, and accepts any result code in KxResultMsgHash.
** Definitions and registrations happen on the main thread during start-up;
** nothing here is locked.
*/
#ifndef VISOR_VISOR_H
#define VISOR_VISOR_H

#include <stdint.h>

#include <brevik/ckpt.h>

#include "visor/export.h"

VISOR_BEGIN_DECLS

/* An executing command (opaque). */
typedef struct CmdCommand CmdCommand;

/* The input callbacks: modifier keys held down (0 to 7); a value of the input
** device (attribute index, result-code slot or null); a pointer's state. */
typedef int32_t (*WManModifiersFunc)(void);
typedef double (*WManInputAttrFunc)(int32_t attribute, KxResult *result);
typedef int32_t (*WManPointerFunc)(int32_t pointer);

/* A command's execute callback and its argument-value query, which stores
** the current value of argument index through value. */
typedef KxResult (*CmdExecuteFunc)(CmdCommand *command);
typedef KxResult (*CmdQueryFunc)(CmdCommand *command, int32_t index, int32_t *value);

/* One argument of a command; a table ends with a null name. */
typedef struct CmdArgDef {
  const char *name;
  const char *type;
  int32_t flags;
} CmdArgDef;

/*
** WManModifiersDownClient, WManInputAttrClient, WManPointerClient: keep the
** callback (null forgets it).  WManModifiersDown, WManInputAttr and
** WManPointer call the kept callback as the front end would: 0, 0.0 (with
** the result slot left as it was) and 0 while none is kept.
*/
VISOR_API void WManModifiersDownClient(WManModifiersFunc callback);
VISOR_API void WManInputAttrClient(WManInputAttrFunc callback);
VISOR_API void WManPointerClient(WManPointerFunc callback);
VISOR_API int32_t WManModifiersDown(void);
VISOR_API double WManInputAttr(int32_t attribute, KxResult *result);
VISOR_API int32_t WManPointer(int32_t pointer);

/*
** CmdDefine: defines the command name (the text is kept, not copied) with
** its execute callback and makes it the command defined last; a name defined
** before is replaced.  At most 32 commands; past them the call is ignored.
** CmdDefineArgs: gives the command defined last its argument table (kept,
** at most 8 arguments are read) and query callback; reserved must be 0.
** CmdDefineFlags: gives the command defined last its flags.
** Nothing is armed or raised.
*/
VISOR_API void CmdDefine(const char *name, CmdExecuteFunc execute);
VISOR_API void CmdDefineArgs(const CmdArgDef *args, int32_t reserved, CmdQueryFunc query);
VISOR_API void CmdDefineFlags(uint32_t flags, int32_t reserved);

/* CmdFlags: the flags of the command name; 0 for an unknown name. */
VISOR_API uint32_t CmdFlags(const char *name);

/*
** CmdExecute: runs the command name with count integer arguments (values
** past the command's argument table are dropped, missing ones are 0) and
** returns its execute callback's result; 0x80000017 for an unknown name.
** CmdQueryArg: the current value of argument index through the command's
** query callback: its result, 0x80000017 for an unknown name or no query,
** 0x80000015 for an index outside the argument table.
*/
VISOR_API KxResult CmdExecute(const char *name, const int32_t *values, int32_t count);
VISOR_API KxResult CmdQueryArg(const char *name, int32_t index, int32_t *value);

/* CommandArgGetInt: argument index of the executing command; 0 outside the
** arguments or for a null command.  a and b are unused. */
VISOR_API int32_t CommandArgGetInt(CmdCommand *command, int32_t index, int32_t a, int32_t b);

/* KxResultMsgHash: selects the message of a result code; any code is
** accepted and nothing else happens (no message tables). */
VISOR_API void KxResultMsgHash(KxResult code);

VISOR_END_DECLS

#endif
