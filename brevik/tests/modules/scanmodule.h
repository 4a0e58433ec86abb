/*
** The scan test modules "alpha" and "beta": plug-in modules in C against
** the public headers, built from scanmodule.c (SCANMODULE_BETA selects
** beta).  Each module object answers "module2" and the tag list; every
** instance answers the thing interface and a tag list of its own tags.
**
**   alpha  loader2    "alphaLoader"   tags server.username "Alpha Loader",
**                                     loader.classList "scandoc",
**                                     loader.dosPattern "*.alp",
**                                     loader.threadsafe "Yes"; reads files
**                                     beginning "ALPH" into a thing named
**                                     after the rest of the first line
**          scanthing  "alphaThing"    tags thing.kind "alpha",
**                                     server.username (markup and quotes),
**                                     note (UTF-8, a tab, two spaces)
**          its module object takes its "global" object
**   beta   scanthing  "betaThing"     tags thing.kind "beta", thing.kind
**                                     "second", helper (a text of the
**                                     helper library beside it)
**          scanthing  "beta spaced"   tags thing.kind "spaced"
**          its instances take their "global" object
** beta links the helper library libscanhelper.so, which it finds through
** its RUNPATH "$ORIGIN/lib".
*/
#ifndef BREVIK_TESTS_SCANMODULE_H
#define BREVIK_TESTS_SCANMODULE_H

#include <stdint.h>

#define SCANTHING_CLASS "9A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D" /* alias "scanthing" */
#define SCANDOC_CLASS   "9A1B2C3E-4E5F-4A6B-8C7D-0E1F2A3B4C5D" /* alias "scandoc" */
#define SCANTHING_IFC   "9A1B2C3F-4E5F-4A6B-8C7D-0E1F2A3B4C5D"

#define SCANTHING_CLASS_VALUE {0x9A1B2C3D, 0x4E5F, 0x4A6B, {0x8C, 0x7D, 0x0E, 0x1F, 0x2A, 0x3B, 0x4C, 0x5D}}
#define SCANDOC_CLASS_VALUE   {0x9A1B2C3E, 0x4E5F, 0x4A6B, {0x8C, 0x7D, 0x0E, 0x1F, 0x2A, 0x3B, 0x4C, 0x5D}}
#define SCANTHING_IFC_VALUE   {0x9A1B2C3F, 0x4E5F, 0x4A6B, {0x8C, 0x7D, 0x0E, 0x1F, 0x2A, 0x3B, 0x4C, 0x5D}}

/* The thing interface: 3 name (text), 4 the number of "global" objects the
** module (alpha) or its instances (beta) were handed so far. */
typedef const char *(*ScanThingNameFunc)(void *self);
typedef int32_t (*ScanThingGlobalsFunc)(void *self);

/* alphaThing's user name and note, byte for byte. */
#define SCANMODULE_ALPHA_USERNAME "Alpha \"Thing\" <&> 'x'"
#define SCANMODULE_ALPHA_NOTE     "caf\xc3\xa9 \xe6\x97\xa5\t two  spaces "
/* The helper library's text, as betaThing's tag "helper". */
#define SCANHELPER_TEXT "helper 42"

#endif
