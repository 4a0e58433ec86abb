// The installed-font lists, built on first use from Qt's font database.
#include <parlo/compare.h>
#include <parlo/fonts.h>

#include <stdlib.h>
#include <string.h>

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QString>
#include <QStringList>

#include "fonts/fontlist.h"
#include "text/family.h"

namespace parlo {
namespace {

struct FontEntry {
  char *name;       // family, or family + " " + style
  char *cacheName;  // "@T:" + name + ":" + QFont::toString
};

// A growable array of entries; count 0 means "not built yet".
struct FontList {
  FontEntry **items;
  uint32_t count, capacity;
};

constexpr uint32_t kGrowBy = 16;

FontList g_fonts, g_families;

void freeList(FontList *l) {
  for (uint32_t i = 0; i < l->count; i++) {
    free(l->items[i]->name);
    free(l->items[i]->cacheName);
    free(l->items[i]);
  }
  free(l->items);
  *l = FontList{};
}

char *copyLocal(const QString &s) {
  QByteArray b = s.toLocal8Bit();
  char *t = static_cast<char *>(malloc(size_t(b.size()) + 1));
  if (t) memcpy(t, b.constData(), size_t(b.size()) + 1);
  return t;
}

// Appends the entry for name and font; false when memory runs out.
bool addEntry(FontList *l, const QString &name, const QFont &font) {
  if (l->count == l->capacity) {
    uint32_t cap = l->capacity + kGrowBy;
    void *items = realloc(l->items, cap * sizeof(FontEntry *));
    if (!items) return false;
    l->items = static_cast<FontEntry **>(items);
    l->capacity = cap;
  }
  FontEntry *e = static_cast<FontEntry *>(malloc(sizeof(FontEntry)));
  if (!e) return false;
  e->name = copyLocal(name);
  e->cacheName =
      copyLocal(QStringLiteral("@T:") + name + QLatin1Char(':') +
                font.toString());
  if (!e->name || !e->cacheName) {
    free(e->name);
    free(e->cacheName);
    free(e);
    return false;
  }
  l->items[l->count++] = e;
  return true;
}

// Qt names a family that several foundries supply "Family [foundry]", once
// for each foundry.  The lists hold the family under its own name, once.
QString plainFamily(const QString &qtFamily) {
  if (!qtFamily.endsWith(QLatin1Char(']'))) return qtFamily;
  int open = qtFamily.lastIndexOf(QLatin1String(" ["));
  return open > 0 ? qtFamily.left(open) : qtFamily;
}

// Builds the font list (with styles) or the family list.  Qt's font
// database needs a QGuiApplication; without one the list stays empty.
// The styles of one family stand together, each once, whichever foundries
// supply them; a style's font comes from the first foundry that has it.
void build(FontList *l, bool withStyles) {
  if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return;
  try {
    QFontDatabase db;
    QStringList families;                  // in Qt's order, each once
    QHash<QString, QStringList> foundries;  // family -> Qt's names for it
    for (const QString &qtFamily : db.families(QFontDatabase::Any)) {
      QStringList &names = foundries[plainFamily(qtFamily)];
      if (names.isEmpty()) families.append(plainFamily(qtFamily));
      names.append(qtFamily);
    }
    for (const QString &family : families) {
      QStringList styles;
      if (withStyles)
        for (const QString &qtFamily : foundries.value(family))
          for (const QString &style : db.styles(qtFamily)) {
            if (styles.contains(style)) continue;
            styles.append(style);
            if (!addEntry(l, family + QLatin1Char(' ') + style,
                          db.font(qtFamily, style, 1000)))
              return;
          }
      if (styles.isEmpty() && !addEntry(l, family, QFont(family, 1000)))
        return;
    }
  } catch (...) {
    // Out of memory inside Qt: keep what was built.
  }
}

FontList *fonts() {
  if (!g_fonts.count) build(&g_fonts, true);
  return &g_fonts;
}

FontList *families() {
  if (!g_families.count) build(&g_families, false);
  return &g_families;
}

const FontEntry *entryAt(FontList *l, int32_t index) {
  if (index < 0 || uint32_t(index) >= l->count) return nullptr;
  return l->items[index];
}

/*
** First entry whose name (cache name) the current set's Compare finds
** equal to text; else, unless exact, the first that begins with text
** compared case-free; else -1.
*/
int32_t lookup(FontList *l, const char *text, int32_t exact, bool byCache) {
  const ParloOpSet *set = currentSet();
  for (uint32_t i = 0; i < l->count; i++) {
    const FontEntry *e = l->items[i];
    if (set->Compare(byCache ? e->cacheName : e->name, text) == 0)
      return int32_t(i);
  }
  if (exact) return -1;
  int32_t len = text ? int32_t(strlen(text)) : 0;
  for (uint32_t i = 0; i < l->count; i++) {
    const FontEntry *e = l->items[i];
    if (set->Match(byCache ? e->cacheName : e->name, text,
                   PARLO_MATCH_NOCASE | PARLO_MATCH_COUNT, len))
      return int32_t(i);
  }
  return -1;
}

void fill(ParloFontRecord *r, const char *name, int32_t size) {
  memset(r, 0, sizeof *r);
  strncpy(r->name, name, sizeof r->name - 1);  // longer names are cut
  r->size = size;
}

}  // namespace

void fontListsFree() {
  freeList(&g_fonts);
  freeList(&g_families);
}

int32_t fontOp(int32_t index, ParloFontRecord *record, int32_t interfaceSize) {
  if (!record) return 0;
  if (index == -1) {
    fill(record, "Tahoma", interfaceSize);
    return 1;
  }
  if (index == -2) {
    fill(record, "Courier New", 8);
    return 1;
  }
  const FontEntry *e = entryAt(fonts(), index);
  if (!e) return 0;
  fill(record, e->name, 8);
  return 1;
}

int32_t fontFamilyOp(int32_t index, ParloFontRecord *record) {
  if (!record) return 0;
  const FontEntry *e = entryAt(families(), index);
  if (!e) return 0;
  fill(record, e->name, 8);
  return 1;
}

}  // namespace parlo

using namespace parlo;

extern "C" {

/*
** Entry counts; each builds its list first when it is empty.
*/
int32_t ParloFontCount(void) { return int32_t(fonts()->count); }
int32_t ParloFontFamilyCount(void) { return int32_t(families()->count); }

/*
** An entry's texts, or null out of range.
*/
const char *ParloFontName(int32_t index) {
  const FontEntry *e = entryAt(fonts(), index);
  return e ? e->name : nullptr;
}
const char *ParloFontFamilyName(int32_t index) {
  const FontEntry *e = entryAt(families(), index);
  return e ? e->name : nullptr;
}
const char *ParloFontCacheName(int32_t index) {
  const FontEntry *e = entryAt(fonts(), index);
  return e ? e->cacheName : nullptr;
}
const char *ParloFontFamilyCacheName(int32_t index) {
  const FontEntry *e = entryAt(families(), index);
  return e ? e->cacheName : nullptr;
}

/*
** Lookups by name or cache name: an index, or -1.
*/
int32_t ParloFontLookupByName(const char *text, int32_t exact) {
  return lookup(fonts(), text, exact, false);
}
int32_t ParloFontFamilyLookupByName(const char *text, int32_t exact) {
  return lookup(families(), text, exact, false);
}
int32_t ParloFontLookupByCacheName(const char *text, int32_t exact) {
  return lookup(fonts(), text, exact, true);
}
int32_t ParloFontFamilyLookupByCacheName(const char *text, int32_t exact) {
  return lookup(families(), text, exact, true);
}

}  // extern "C"
