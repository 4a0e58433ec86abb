/*
** System facts, the command-line store and start-up tables of brevik1804
** (unit util).
**
** System facts: whether the application runs headless or defines its own Qt
** application object or user interface, its version numbers, build
** identifiers and icon resource name.  SysStartup and SysShutdown are
** counted; only the very first start clears the facts.
**
** The command-line store holds the program's words (index 0 is its module
** path) and, once CLineValidate has run, sorts them into option words
** (beginning with "-") and data words.  Option tables hand option words to
** their handlers; a word handled by one table is not offered to later ones.
** The built-in table of CLineValidate knows "debug" (level by name or
** number), ":dblog", ":dbon", ":dboff", "dbtime" and "safemode".  The store
** lives until GlobalListCleanup.
**
** A start-up table starts its enabled entries in order; when one fails, the
** ones already started are stopped, newest first.
**
** All of this is process-wide and unlocked: it is set up on the main thread
** before other threads run.
*/
#ifndef BREVIK_CLINE_H
#define BREVIK_CLINE_H

#include <stdint.h>
#include <brevik/ckpt.h>
#include <brevik/export.h>
#include <brevik/ord.h>

/* Flags of a full argument (index 0 is never classified). */
#define CLINE_OPTION   0x1000 /* the word begins with "-" */
#define CLINE_DATA     0x2000 /* any other word */
#define CLINE_CONSUMED 0x4000 /* an option table handled the word */
#define CLINE_NOVALUE  0x8000 /* an option taking a value matched a word without ":" */

/* Handler of an option: its entry's data and the value (null for none). */
typedef void (*CLineHandler)(int32_t data, const char *value);

/*
** Entry of an option table; the table ends with a null name.  The name is in
** lower case; a leading ":" marks an option that takes a value
** ("-name:value").  Words are matched case-free, up to 32 characters.
*/
typedef struct CLineOption {
  const char *name;
  int64_t data;
  CLineHandler handler;
} CLineOption;

/*
** Entry of a start-up table; the table ends with an entry whose start and
** stop functions are both null.  start answers non-zero for success.  The
** low 16 bits of code are the entry's failure code (0 for none).  Entries
** whose enabled flag is 0 are neither started nor stopped.
*/
typedef struct BootstrapEntry {
  int32_t (*start)(void);
  void (*stop)(void);
  uint32_t code;
  int32_t enabled;
} BootstrapEntry;

BREVIK_BEGIN_DECLS

/* ---- System facts --------------------------------------------------------- */

/* Counts a start (the first clears every fact); returns 1. */
BREVIK_API int32_t SysStartup(void);
/* Takes one start back; clears nothing. */
BREVIK_API void SysShutdown(void);

BREVIK_API int32_t SysIsHeadless(void);
BREVIK_API void SysSetHeadless(int32_t flag);
BREVIK_API int32_t SysHasClientDefinedQt(void);
BREVIK_API void SysSetClientDefinedQt(int32_t flag);
BREVIK_API int32_t SysHasClientDefinedUI(void);
BREVIK_API void SysSetClientDefinedUI(int32_t flag);

BREVIK_API int32_t SysVersionMajor(void);
BREVIK_API void SysSetVersionMajor(int32_t value);
BREVIK_API int32_t SysVersionMinor(void);
BREVIK_API void SysSetVersionMinor(int32_t value);
BREVIK_API int32_t SysVersionSP(void);
BREVIK_API void SysSetVersionSP(int32_t value);
/* major x 100 + minor x 10 + service pack. */
BREVIK_API int32_t SysVersionInternal(void);
BREVIK_API int32_t SysBuildNumber(void);
BREVIK_API void SysSetBuildNumber(int32_t value);

/* The texts, null while empty.  The setters keep at most 127 characters; a
** null text leaves the field unchanged. */
BREVIK_API const char *SysVersionName(void);
BREVIK_API void SysSetVersionName(const char *text);
BREVIK_API const char *SysVlBuildNumber(void);
BREVIK_API void SysSetVlBuildNumber(const char *text);
BREVIK_API const char *SysIconResourceName(void);
BREVIK_API void SysSetIconResourceName(const char *text);

/* 1: the engine runs as a 64-bit process. */
BREVIK_API int32_t SysIs64Bit(void);

/* ---- Command line ------------------------------------------------------- */

/* Empties the store and registers its clean-up (GlobalListSetCleanup). */
BREVIK_API void CLineInitialize(void);
/* Appends a copy of text to the full arguments; null does nothing.
** Raises 0x80000002. */
BREVIK_API void CLineInsert(const char *text);
/* Empties the store, registers its clean-up, stores copies of texts 0 to
** count-1 and runs CLineValidate. */
BREVIK_API void CLineStripArgs(int count, const char *const *texts);
/* Classifies the words (once per store) and applies the built-in options. */
BREVIK_API void CLineValidate(void);
/* Applies an option table to the option words not yet consumed. */
BREVIK_API void CLineParseOptions(const CLineOption *table);
/* Every word given, index 0 the module path. */
BREVIK_API Ord *CLineFullArguments(void);
/* The data words (pointers to the full-argument texts). */
BREVIK_API Ord *CLineDataArguments(void);
/* The CLINE_* flags of full argument index (0 for index 0, for an index
** outside the store and before CLineValidate): a program finds the option
** words no table consumed and the options given without their value. */
BREVIK_API uint32_t CLineArgumentFlags(int32_t index);

/* ---- Start-up tables ---------------------------------------------------- */

/*
** Starts the enabled entries in order.  Returns 0, or the failure code after
** stopping the enabled entries before the failing one, newest first: a start
** answering 0 gives 0x85300000 | (code & 0xFFFF), or 0x80000018 when those
** bits are 0; a start that raises gives its own code.  A null table gives 0.
*/
BREVIK_API KxResult BootstrapStart(const BootstrapEntry *table);
/* Stops every enabled entry that has a stop function, last to first. */
BREVIK_API void BootstrapStop(const BootstrapEntry *table);

BREVIK_END_DECLS

#endif
