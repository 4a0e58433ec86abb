/*
** Interface language and per-language operation tables.
**
** The interface language is a locale code such as "en_US", "ja" or
** "zh_TW".  It picks one of six operation sets, one per family of
** encodings: "en" (Western single-byte), "ja" (Shift_JIS), "ko" (EUC-KR),
** "zh_CN" (GB2312), "zh_TW" and "zh_HK" (both Big5).  The text functions of
** encoding.h, compare.h and fonts.h forward to the current set.  At load
** "en" is current.
**
** ParloSetLanguage runs during start-up, before other threads use the
** library; it must not run while another thread calls a text function.
**
** Numbers are always read and written with a point: choosing the language
** sets LC_NUMERIC to "C".  Creating a Qt application object calls
** setlocale(LC_ALL, "") and so brings back the user's numeric locale; a
** client that creates one afterwards calls ParloSetLanguage(ParloLanguage())
** once it exists, which keeps the language and forces LC_NUMERIC back.
*/
#ifndef PARLO_LANG_H
#define PARLO_LANG_H

#include <stdint.h>
#include <parlo/export.h>
#include <parlo/encoding.h>
#include <parlo/fonts.h>

/* One operation set: a name and sixteen operations in slot order. */
typedef struct ParloOpSet {
  char name[32];
  /* 0: runs when the set becomes current (chosen name, previous code) */
  void (*Select)(const char *chosen, const char *previous);
  /* 1: special texts, see ParloSpecial */
  const char *(*Special)(int32_t code);
  int32_t (*NumChar)(const char *text);                          /* 2 */
  void (*Substring)(const char *source, char *destination,       /* 3 */
                    int32_t first, int32_t count);
  char *(*PullChar)(const char *text, uint32_t *code,            /* 4 */
                    int32_t *length);
  void (*Capitalize)(char *text, int32_t flags);                 /* 5 */
  int32_t (*Compare)(const char *a, const char *b);              /* 6 */
  int32_t (*Match)(const char *text, const char *pattern,        /* 7 */
                   int32_t flags, int32_t count);
  char *(*Search)(const char *text, uint32_t character,          /* 8 */
                  int32_t last);
  int32_t (*Font)(int32_t index, ParloFontRecord *record);       /* 9 */
  ParloEncodingId (*Encoding)(void);                             /* 10 */
  uint32_t (*CharUpper)(uint32_t code);                          /* 11 */
  uint32_t (*CharLower)(uint32_t code);                          /* 12 */
  char *(*SkipWhite)(const char *text);                          /* 13 */
  int32_t (*IsWhite)(uint32_t code);                             /* 14 */
  int32_t (*FontFamily)(int32_t index, ParloFontRecord *record); /* 15 */
} ParloOpSet;

/* ParloSpecial codes. */
#define PARLO_SPECIAL_ELLIPSIS 1
#define PARLO_SPECIAL_DEGREE 2
#define PARLO_SPECIAL_COPYRIGHT 3
#define PARLO_SPECIAL_CONFIGS 4
#define PARLO_SPECIAL_SCRIPTS 5 /* 6 answers the same */
#define PARLO_SPECIAL_TRADEMARK 7
#define PARLO_SPECIAL_KITS 8

PARLO_BEGIN_DECLS

/* Selects the interface language.  code null takes the code of the user's
** locale (ParloSysLanguage).  The code picks the set of its full name, else
** of its first two letters, else "en" ("fr_CA" -> "en", "ja_JP" -> "ja").
** When the set's name differs from the stored code, the set's Select runs
** (it sets the C locale to the user's) and code is stored, cut to 39
** bytes.  Always sets LC_NUMERIC to "C" and answers that locale's name. */
PARLO_API const char *ParloSetLanguage(const char *code);

/* The stored code, or ParloSysLanguage() while none is stored.  Never
** null; the text stays valid until the next ParloSetLanguage. */
PARLO_API const char *ParloLanguage(void);

/* The code of the user's locale (LC_ALL, else LC_MESSAGES, else LANG, read
** as language_TERRITORY), taken from the locale table; "en_US" for a locale
** the table lacks. */
PARLO_API const char *ParloSysLanguage(void);

/* The Windows locale identifier of the first locale-table row whose code
** equals code; 0 when none does. */
PARLO_API uint32_t ParloIDObsolete(const char *code);

/* The current set's special text for code (PARLO_SPECIAL_*), or null.
** Texts are constant and NUL-terminated. */
PARLO_API const char *ParloSpecial(int32_t code);

/* Counted start and stop of the library's font lists: the first start
** empties them, the last stop frees them.  ParloStartup answers 1. */
PARLO_API int32_t ParloStartup(void);
PARLO_API void ParloShutdown(void);

PARLO_END_DECLS

#endif
