// Interface language: the locale table, the operation sets, the current
// set and code, special texts and start-up of the font lists.
#include <parlo/lang.h>

#include <locale.h>
#include <initializer_list>
#include <stdlib.h>
#include <string.h>

#include "codepage/syscp.h"
#include "fonts/fontlist.h"
#include "text/family.h"

namespace parlo {
namespace {

struct LocaleRow {
  uint32_t lcid;
  const char *code;
};

// Searched from the top, first match wins.
const LocaleRow kLocales[] = {
    {0x0405, "cs"},    {0x0407, "de"},    {0x0409, "en_US"},
    {0x0809, "en_GB"}, {0x0C0A, "es"},    {0x040C, "fr"},
    {0x0410, "it"},    {0x0411, "ja"},    {0x0412, "ko"},
    {0x0415, "pl"},    {0x0416, "pt_BR"}, {0x0419, "ru"},
    {0x041D, "sv"},    {0x041F, "tr"},    {0x0804, "zh_CN"},
    {0x1004, "zh_CN"}, {0x0404, "zh_TW"}, {0x0C04, "zh_HK"},
    {0x1404, "zh_HK"}, {0x0C0C, "fr_CA"}, {0x100C, "fr_CH"},
    {0x080C, "fr_BE"}, {0x140C, "fr_LU"}, {0x180C, "fr_MC"},
    {0, nullptr}};

// The Windows locale identifiers of POSIX language_TERRITORY names, for
// the locales the table above knows; any other locale is unknown to it.
struct PosixRow {
  const char *name;
  uint32_t lcid;
};
const PosixRow kPosixLocales[] = {
    {"cs_CZ", 0x0405}, {"de_DE", 0x0407}, {"en_US", 0x0409},
    {"en_GB", 0x0809}, {"es_ES", 0x0C0A}, {"fr_FR", 0x040C},
    {"it_IT", 0x0410}, {"ja_JP", 0x0411}, {"ko_KR", 0x0412},
    {"pl_PL", 0x0415}, {"pt_BR", 0x0416}, {"ru_RU", 0x0419},
    {"sv_SE", 0x041D}, {"tr_TR", 0x041F}, {"zh_CN", 0x0804},
    {"zh_SG", 0x1004}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04},
    {"zh_MO", 0x1404}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C},
    {"fr_BE", 0x080C}, {"fr_LU", 0x140C}, {"fr_MC", 0x180C}};
constexpr uint32_t kUnknownLcid = 0x1000;  // a locale without identifier

// Process-wide state: plain statics, no lock (see ParloSetLanguage).
char g_code[40];  // the code ParloSetLanguage stored
char g_degree[16], g_copyright[16], g_trademark[16];
bool g_signsConverted;

// The user's messages locale as the C library resolves it from the
// environment, reduced to language_TERRITORY, mapped to an identifier.
uint32_t userLcid() {
  const char *v = nullptr;
  for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    v = getenv(var);
    if (v && *v) break;
    v = nullptr;
  }
  if (!v) return kUnknownLcid;
  size_t n = strcspn(v, ".@");
  for (const PosixRow &r : kPosixLocales)
    if (strlen(r.name) == n && !memcmp(r.name, v, n)) return r.lcid;
  return kUnknownLcid;
}

// Copies at most max bytes of src into dst[max + 1] and terminates it;
// src may be dst itself.
void boundedCopy(char *dst, const char *src, size_t max) {
  size_t n = strnlen(src, max);
  memmove(dst, src, n);
  dst[n] = 0;
}

// ---- Select and Special ----

void selectMultiByte(const char *, const char *) { setlocale(LC_ALL, ""); }

// Converts one sign into its system-code-page form; false when the form
// needs more than 4 bytes with its terminator.
bool convertSign(const char *utf8, char *buffer) {
  char *form;
  size_t len;
  if (!utf8ToSystem(utf8, strlen(utf8), &form, &len)) return false;
  size_t m = len + 1;
  bool fits = 2 * m <= 8;
  if (fits) {
    memset(buffer, 0, 2 * m);
    memcpy(buffer, form, m);
  }
  free(form);
  return fits;
}

void selectWestern(const char *, const char *) {
  setlocale(LC_ALL, "");
  if (!convertSign("\xC2\xB0", g_degree)) return;
  if (!convertSign("\xC2\xA9", g_copyright)) return;
  if (!convertSign("\xE2\x84\xA2", g_trademark)) return;
  g_signsConverted = true;
}

// Texts every set shares: 1, 4, 5, 6, 8; null for unknown codes.
const char *commonSpecial(int32_t code) {
  switch (code) {
    case PARLO_SPECIAL_ELLIPSIS: return "...";
    case PARLO_SPECIAL_CONFIGS: return "Configs";
    case PARLO_SPECIAL_SCRIPTS:
    case 6: return "Scripts";
    case PARLO_SPECIAL_KITS: return "Kits";
    default: return nullptr;
  }
}

// A multi-byte set's texts: its own degree and copyright signs.
const char *multiByteSpecial(int32_t code, const char *degree,
                             const char *copyright) {
  switch (code) {
    case PARLO_SPECIAL_DEGREE: return degree;
    case PARLO_SPECIAL_COPYRIGHT: return copyright;
    case PARLO_SPECIAL_TRADEMARK:
      return g_signsConverted ? g_trademark : "\x99";
    default: return commonSpecial(code);
  }
}

const char *specialWestern(int32_t code) {
  switch (code) {
    case PARLO_SPECIAL_DEGREE: return g_signsConverted ? g_degree : "\xB0";
    case PARLO_SPECIAL_COPYRIGHT:
      return g_signsConverted ? g_copyright : "\xA9";
    case PARLO_SPECIAL_TRADEMARK:
      return g_signsConverted ? g_trademark : "\x99";
    default: return commonSpecial(code);
  }
}
const char *specialShiftJis(int32_t code) {
  return multiByteSpecial(code, "\xDF", "(c)");
}
const char *specialEucKr(int32_t code) {
  return multiByteSpecial(code, "\xA1\xC6", "\xA8\xCF");
}
const char *specialGb2312(int32_t code) {
  return multiByteSpecial(code, "\xA1\xE3", "(c)");
}
const char *specialBig5(int32_t code) {
  return multiByteSpecial(code, "\xA2\x58", "(c)");
}

ParloEncodingId encWestern() { return PARLO_ENCODING_WESTERN; }
ParloEncodingId encShiftJis() { return PARLO_ENCODING_SHIFT_JIS; }
ParloEncodingId encEucKr() { return PARLO_ENCODING_EUC_KR; }
ParloEncodingId encGb2312() { return PARLO_ENCODING_GB2312; }
ParloEncodingId encBig5() { return PARLO_ENCODING_BIG5; }

int32_t fontWestern(int32_t index, ParloFontRecord *r) {
  return fontOp(index, r, 8);
}
int32_t fontShiftJis(int32_t index, ParloFontRecord *r) {
  return fontOp(index, r, 9);
}

#define PARLO_SET(name, select, special, fam, font, enc, cs)                \
  {name,           select,          special,         numCharOf<&fam>,       \
   substringOf<&fam>, pullOf<&fam>, capitalizeOf<&fam>, compareOf<&fam>,    \
   matchCurrent,   searchBytes,     font,            enc,                   \
   cs##Upper,      cs##Lower,       skipWhite,       isWhite,               \
   fontFamilyOp}

// Searched in order; "zh_HK" carries the operations of "zh_TW".
constexpr ParloOpSet kSets[] = {
    PARLO_SET("en", selectWestern, specialWestern, kWestern, fontWestern,
              encWestern, latin),
    PARLO_SET("ja", selectMultiByte, specialShiftJis, kShiftJis,
              fontShiftJis, encShiftJis, sjis),
    PARLO_SET("ko", selectMultiByte, specialEucKr, kEuc, fontWestern,
              encEucKr, euc),
    PARLO_SET("zh_CN", selectMultiByte, specialGb2312, kEuc, fontWestern,
              encGb2312, euc),
    PARLO_SET("zh_TW", selectMultiByte, specialBig5, kBig5, fontWestern,
              encBig5, big5),
    PARLO_SET("zh_HK", selectMultiByte, specialBig5, kBig5, fontWestern,
              encBig5, big5),
    {}};

#undef PARLO_SET

const ParloOpSet *g_current = &kSets[0];

const ParloOpSet *findSet(const char *name) {
  for (const ParloOpSet *s = kSets; s->name[0]; s++)
    if (!strcmp(s->name, name)) return s;
  return nullptr;
}

int32_t g_starts;

}  // namespace

const ParloOpSet *currentSet() { return g_current; }

const ParloOpSet *setForEncoding(ParloEncodingId id) {
  for (const ParloOpSet *s = kSets; s->name[0]; s++)
    if (s->Encoding() == id) return s;
  return nullptr;
}

}  // namespace parlo

using namespace parlo;

extern "C" {

/*
** Selects the set of the code (null: the user's locale): its full name,
** else its first two letters, else "en".  When the set's name differs from
** the stored code, the set's Select runs and the code is stored, cut to
** the 39 bytes its buffer holds.  Always resets LC_NUMERIC to "C".
** Not safe against concurrent calls of the text functions.
*/
const char *ParloSetLanguage(const char *code) {
  if (!code) code = ParloSysLanguage();
  char work[32];
  boundedCopy(work, code, sizeof work - 1);
  const ParloOpSet *set;
  while (!(set = findSet(work))) {
    if (work[0] && work[1] && work[2])
      work[2] = 0;  // "fr_CA" -> "fr"
    else
      strcpy(work, "en_US");  // ends as "en"
  }
  g_current = set;
  if (strcmp(work, g_code) != 0) {
    set->Select(work, g_code);
    boundedCopy(g_code, code, sizeof g_code - 1);
  }
  return setlocale(LC_NUMERIC, "C");
}

/*
** The stored code, or the user's locale's while none is stored.
*/
const char *ParloLanguage(void) {
  return g_code[0] ? g_code : ParloSysLanguage();
}

/*
** The code of the user's locale; "en_US" when the table lacks it.
*/
const char *ParloSysLanguage(void) {
  uint32_t lcid = userLcid() & 0xFFFF;
  for (const LocaleRow *r = kLocales; r->code; r++)
    if (r->lcid == lcid) return r->code;
  return "en_US";
}

/*
** The identifier of the first locale-table row holding code, or 0.
*/
uint32_t ParloIDObsolete(const char *code) {
  if (!code) return 0;
  for (const LocaleRow *r = kLocales; r->code; r++)
    if (!strcmp(r->code, code)) return r->lcid;
  return 0;
}

/*
** The current set's special text, or null for an unknown code.
*/
const char *ParloSpecial(int32_t code) { return g_current->Special(code); }

/*
** Counted start: the first empties the font lists.  Answers 1.
*/
int32_t ParloStartup(void) {
  if (g_starts++ == 0) fontListsFree();
  return 1;
}

/*
** Counted stop: the last frees the font lists.  An unmatched stop is
** ignored.
*/
void ParloShutdown(void) {
  if (g_starts <= 0) return;
  if (--g_starts == 0) fontListsFree();
}

/*
** The current set's font and family slots.
*/
int32_t ParloFont(int32_t index, ParloFontRecord *record) {
  return g_current->Font(index, record);
}
int32_t ParloFontFamily(int32_t index, ParloFontRecord *record) {
  return g_current->FontFamily(index, record);
}

}  // extern "C"
