/*
** The test plug-in module "testplugins": what the host tests and the module
** share.  Written in C against the public headers.
**
** Its module object (module2 and tag list) offers these servers:
**   loader2  "loader0multi"  classList "testdoc otherdoc", recognises files
**                            beginning "AAAA" or "MMMM" and sets no class
**   loader2  "loaderA"       classList "testdoc", files "AAAA", thread-safe,
**                            sets the format "FormatA"
**   loader2  "loaderB"       classList "testdoc", files "BBBB", not
**                            thread-safe (records overlapping recognises)
**   loader2  "oldLoader"     an old-style loader: files "OOOO", class
**                            testdoc, flag A, format "OldFormat"
**   saver    "saverX"        outClass "testdoc", dosType "*.tdx", overwrite "1"
**   saver    "saverY"        outClass "otherdoc", overwrite "0"
**   saver    "saverZ"        outClass "testdoc", verify answers 0x80000001
**   value2   "counter"       an integer value with raw text only
** Loaded files become doc objects (TESTDOC_IFC): slot 3 text, slot 4 the
** name of the loader that read it.  Savers write a doc's text.
*/
#ifndef BREVIK_TESTS_TESTPLUGINS_H
#define BREVIK_TESTS_TESTPLUGINS_H

#include <stdint.h>

#define TESTDOC_CLASS  "6C3E1F2A-0B4D-4E5F-8A9B-1C2D3E4F5A6B" /* alias "testdoc" */
#define OTHERDOC_CLASS "7D4F2A3B-1C5E-4F6A-9B0C-2D3E4F5A6B7C" /* alias "otherdoc" */
#define TESTDOC_IFC    "8E5A3B4C-2D6F-4A7B-8C1D-3E4F5A6B7C8D"

#define TESTDOC_GUID_VALUE  {0x6C3E1F2A, 0x0B4D, 0x4E5F, {0x8A, 0x9B, 0x1C, 0x2D, 0x3E, 0x4F, 0x5A, 0x6B}}
#define OTHERDOC_GUID_VALUE {0x7D4F2A3B, 0x1C5E, 0x4F6A, {0x9B, 0x0C, 0x2D, 0x3E, 0x4F, 0x5A, 0x6B, 0x7C}}
#define TESTDOC_IFC_VALUE   {0x8E5A3B4C, 0x2D6F, 0x4A7B, {0x8C, 0x1D, 0x3E, 0x4F, 0x5A, 0x6B, 0x7C, 0x8D}}

/* Doc interface slots. */
typedef const char *(*TestDocTextFunc)(void *self);

/* Exported helpers the tests find with dlsym. */
#define TESTPLUGINS_THREADLOG "TestPluginsThreadLog"  /* const char *(void): this thread's log */
#define TESTPLUGINS_CLEARLOG  "TestPluginsClearLog"   /* void (void) */
#define TESTPLUGINS_OVERLAPS  "TestPluginsOverlaps"   /* int32_t (void): overlapping loaderB recognises */
#define TESTPLUGINS_LIVE      "TestPluginsLive"       /* int32_t (void): objects alive */

typedef const char *(*TestPluginsThreadLogFunc)(void);
typedef void (*TestPluginsClearLogFunc)(void);
typedef int32_t (*TestPluginsCountFunc)(void);

#endif
