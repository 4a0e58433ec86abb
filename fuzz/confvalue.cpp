/*
** Fuzzing harness: configuration values read through a parm's value
** format, as configuration files hand them to ConfigGet.  The input is a
** small header and the value text:
**
**   byte 0        the number of fields, 1 + (byte & 3), and bit 2: the
**                 integer fields read through a choice table
**   next bytes    one a field: the format character "fistx"[byte % 5]
**   the rest      the value text (up to its first zero byte)
**
** The text is stored as the value of an atom of that format and read.  When
** it reads, the values written back with ConfigSet read again to the same
** values (texts and integers exactly, numbers as their 7-digit rounding),
** and writing those once more gives the same text: a value survives being
** saved and loaded any number of times.
*/
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/texthint.h>

#include "fuzz.h"

namespace {

const int kMaxFields = 4;
const char kLetters[] = "fistx";

union Field {
  double f;
  int32_t i;
  const char *s;
  uint32_t x;
};

const TextHint kChoices[] = {{0, "off"}, {1, "on"}, {2, "auto"}, {-7, "minus"}, {0, nullptr}};

/* The parms made so far, by format and table: index = fields and letters in base 5. */
ConfigParm *gParms[2][5 * 5 * 5 * 5 * 5];

void Expect(bool ok, const char *what) {
  if (!ok)
    FuzzFail(what);
}

ConfigParm *ParmFor(const char *format, int n, int choices) {
  int index = n;
  for (int k = 0; k < n; k++)
    index = index * 5 + (int)(strchr(kLetters, format[k]) - kLetters);
  ConfigParm **slot = &gParms[choices][index];
  if (!*slot) {
    char name[16];
    snprintf(name, sizeof name, "V%s%s", format, choices ? "h" : "");
    *slot = ConfigAddParm(nullptr, name, CONFIG_ATOM, format);
    Expect(*slot != nullptr, "a parm could not be defined");
    for (int k = 0; choices && k < n; k++)
      ConfigParmSetHint(*slot, k, kChoices);
  }
  return *slot;
}

int32_t Get(ConfigAtom *node, Field *v) { return ConfigGet(node, &v[0], &v[1], &v[2], &v[3]); }

/* ConfigSet with the fields of v, each passed as its format character's type. */
template <int K, class... A>
int32_t SetFrom(ConfigAtom *node, const char *format, int n, const Field *v, A... args) {
  if constexpr (K == kMaxFields) {
    return ConfigSet(node, args...);
  } else {
    if (K == n)
      return ConfigSet(node, args...);
    switch (format[K]) {
    case 'f':
      return SetFrom<K + 1>(node, format, n, v, args..., v[K].f);
    case 'i':
      return SetFrom<K + 1>(node, format, n, v, args..., v[K].i);
    case 'x':
      return SetFrom<K + 1>(node, format, n, v, args..., v[K].x);
    default:
      return SetFrom<K + 1>(node, format, n, v, args..., v[K].s);
    }
  }
}

/* Copies the text fields out of the ring, into texts (one block per field). */
void KeepTexts(const char *format, int n, Field *v, char (*texts)[256], size_t *lengths) {
  for (int k = 0; k < n; k++)
    if (format[k] == 's' || format[k] == 't') {
      lengths[k] = strlen(v[k].s);
      if (lengths[k] < 256)
        memcpy(texts[k], v[k].s, lengths[k] + 1);
    }
}

bool SameNumber(double a, double b) { return (isnan(a) && isnan(b)) || a == b; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  if (!ConfigStartup())
    FuzzFail("the configuration did not start");
  ConfigMasterEnable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  int n = 1 + (data[0] & 3), choices = (data[0] >> 2) & 1;
  if (size < (size_t)n + 1)
    return 0;
  char format[kMaxFields + 1] = {0};
  for (int k = 0; k < n; k++)
    format[k] = kLetters[data[1 + k] % 5];
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  const char *text = FuzzText(data + 1 + n, size - 1 - n);
  ConfigAtom *node = ConfigFindAtom(nullptr, ParmFor(format, n, choices), 1);
  Expect(node != nullptr, "no user copy of a top-level atom");
  Expect(ConfigRawSet(node, text) == 1, "a value was not stored");
  Field first[kMaxFields] = {}, second[kMaxFields] = {}, third[kMaxFields] = {};
  if (Get(node, first)) {
    /* Kept apart from the ring, which the next reads reuse. */
    static char texts[kMaxFields][256];
    size_t lengths[kMaxFields] = {};
    KeepTexts(format, n, first, texts, lengths);
    Expect(SetFrom<0>(node, format, n, first) == 1, "read values could not be written");
    Expect(Get(node, second) == 1, "written values do not read back");
    for (int k = 0; k < n; k++)
      switch (format[k]) {
      case 'f': {
        char rounded[64];
        snprintf(rounded, sizeof rounded, "%.7g", first[k].f);
        Expect(SameNumber(second[k].f, strtod(rounded, nullptr)),
               "a number does not read back as its 7-digit rounding");
        break;
      }
      case 'i':
        Expect(second[k].i == first[k].i, "an integer changed on the way back");
        break;
      case 'x':
        Expect(second[k].x == first[k].x, "a code changed on the way back");
        break;
      default:
        Expect(strlen(second[k].s) == lengths[k] &&
                   (lengths[k] >= 256 || memcmp(second[k].s, texts[k], lengths[k]) == 0),
               "a text changed on the way back");
      }
    /* A second save writes the same text. */
    static char saved[4096];
    const char *now = ConfigRawGet(node);
    size_t length = strlen(now);
    if (length < sizeof saved) {
      memcpy(saved, now, length + 1);
      Expect(SetFrom<0>(node, format, n, second) == 1, "read values could not be written again");
      Expect(strcmp(ConfigRawGet(node), saved) == 0, "a value's text changes with every save");
      Expect(Get(node, third) == 1, "a saved value does not read");
    }
  }
  CkptEnd();
  return 0;
}
