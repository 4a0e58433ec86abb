/*
** Decoding text hints.
**
** Minimal form: only the decoding of a text against a hint table is here;
** the encoding of values as text and the value types that carry hint tables
** come with the typed values of this unit.
*/
#include "brevik/texthint.h"

#include <string.h>

#include "brevik/dstring.h"
#include "brevik/token.h"

static bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* The value limited by the table's "&max" and "&min" entries. */
static int32_t Limit(const TextHint *table, int32_t value) {
  for (const TextHint *h = table; h->name; h++) {
    if (strcmp(h->name, "&max") == 0 && value > h->value)
      value = h->value;
    else if (strcmp(h->name, "&min") == 0 && value < h->value)
      value = h->value;
  }
  return value;
}

int32_t TextHintDecode(const char *text, const TextHint *table) {
  const TextHint *end = table;
  while (end->name)
    end++;
  if (!text)
    return end->value;

  int32_t number;
  if (PullInteger(text, &number))
    return Limit(table, number);

  const char *plus = strchr(text, '+');
  size_t length = plus ? (size_t)(plus - text) : strlen(text);
  bool matched = false;
  int32_t value = 0;
  for (const TextHint *h = table; h < end; h++) {
    if (IsAsciiLetter(h->name[0]) && strlen(h->name) == length &&
        CIstrncmp(h->name, text, (int32_t)length) == 0) {
      value = h->value;
      matched = true;
      break;
    }
  }
  if (plus) {
    for (const char *c = plus + 1; *c; c++) {
      for (const TextHint *h = table; h < end; h++) {
        if (h->name[0] == '+' && h->name[1] == *c && h->name[2] == 0) {
          value |= h->value;
          matched = true;
        }
      }
    }
  }
  return matched ? Limit(table, value) : end->value;
}
