/*
** Text hints of brevik1804 (unit strm): names and numbers decoded against a
** table of named values.
**
** A hint table is an array of {value, name} entries ended by an entry whose
** name is null; that last entry's value is the table's default.  Entries
** named "&max" and "&min" limit decoded values; entries named "+" followed
** by one character are flags added after a "+" in the text.
*/
#ifndef BREVIK_TEXTHINT_H
#define BREVIK_TEXTHINT_H

#include <stdint.h>
#include <brevik/export.h>

typedef struct TextHint {
  int32_t value;
  const char *name;
} TextHint;

BREVIK_BEGIN_DECLS

/*
** The value that text names under table.  Null text gives the default; a
** text beginning with a decimal integer gives that number; otherwise the part
** before the first "+" is matched, ignoring ASCII case, against the entries
** whose names begin with a letter (first match, 0 when none), and each
** character after the "+" ors in the value of the entry "+<character>".
** When neither matched the result is the default.  Numbers and matches are
** limited by "&max" and "&min".  Raises nothing.
*/
BREVIK_API int32_t TextHintDecode(const char *text, const TextHint *table);

BREVIK_END_DECLS

#endif
