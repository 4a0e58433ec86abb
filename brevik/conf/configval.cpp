/*
** Configuration values: typed access through the parm's value format,
** list and hash elements, removal of user values, the value state test,
** generated keys and the marks of file-tree nodes.
**
** Values are text.  A format has one character per field (see config.h);
** fields are written separated by one space and read with white space
** skipped before each.  Decoded text fields land in a ring of 32 strings
** owned by the database.
*/
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <charconv>

#include "brevik/ckpt.h"
#include "brevik/config.h"
#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/elist.h"
#include "brevik/heap.h"
#include "brevik/tempbuf.h"
#include "brevik/texthint.h"
#include "brevik/token.h"
#include "confint.h"

#define RING_SIZE 32

static DString gRing[RING_SIZE];
static int32_t gRingNext;
static int32_t gKeyCounter; /* generated keys */

void ConfRingInit(void) {
  for (int32_t i = 0; i < RING_SIZE; i++)
    DStringInit(&gRing[i]);
  gRingNext = 0;
}

void ConfRingFree(void) {
  for (int32_t i = 0; i < RING_SIZE; i++)
    DStringFree(&gRing[i]);
  gRingNext = 0;
}

static DString *NextRingSlot(void) {
  DString *ds = &gRing[gRingNext];
  gRingNext = (gRingNext + 1) % RING_SIZE;
  return ds;
}

/* ---- Fields ----------------------------------------------------------------- */

static const char *FormatOf(const ConfigParm *parm) { return parm->format ? parm->format : ""; }

/* The first field of the node's value: 1 for a HASH (its first character is the key's). */
static int32_t FirstValueField(const ConfigParm *parm) {
  return parm->type == CONFIG_HASH && parm->format ? 1 : 0;
}

static const TextHint *HintOf(const ConfigParm *parm, int32_t index) {
  return parm->hints && index < parm->hintCount ? parm->hints[index] : NULL;
}

static int32_t Printable(uint32_t code) {
  for (int32_t shift = 24; shift >= 0; shift -= 8) {
    uint32_t c = (code >> shift) & 0xFFu;
    if (c < 32 || c > 126)
      return 0;
  }
  return 1;
}

/*
** Appends the text of one field, taking its value from ap.  0 for an
** unknown format character (nothing taken).  Raises 0x80000002.
*/
static int32_t EncodeField(DString *out, DString *scratch, char c, va_list *ap,
                           const TextHint *hint, int32_t last) {
  char buffer[64];
  switch (c) {
  case 'f': {
    double v = va_arg(*ap, double);
    std::to_chars_result r =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 7);
    DStringAppendN(out, buffer, (int32_t)(r.ptr - buffer));
    return 1;
  }
  case 'i':
    TextHintEncodeDS((int32_t)va_arg(*ap, int), hint, scratch);
    DStringAppend(out, DStringString(scratch));
    return 1;
  case 's':
  case 't': {
    const char *v = va_arg(*ap, const char *);
    if (last) {
      DStringAppend(out, v);
    } else {
      /* A missing text in the middle is written as the empty word, so the fields after it keep their places. */
      QuoteWordDS(scratch, v ? v : "", 0);
      DStringAppend(out, DStringString(scratch));
    }
    return 1;
  }
  case 'x': {
    uint32_t v = va_arg(*ap, unsigned int);
    if (Printable(v)) {
      char text[7] = {'\'', (char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v, '\'', 0};
      DStringAppend(out, text);
    } else {
      std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, v, 16);
      DStringAppendN(out, buffer, (int32_t)(r.ptr - buffer));
    }
    return 1;
  }
  default:
    return 0;
  }
}

/* Encodes the fields first to last (inclusive) of parm's format into out.  0 for an unknown character. */
static int32_t EncodeFields(const ConfigParm *parm, int32_t first, int32_t last, va_list *ap,
                            DString *out, DString *scratch) {
  const char *format = FormatOf(parm);
  DStringClear(out);
  for (int32_t i = first; i <= last; i++) {
    if (i > first)
      DStringAppend(out, " ");
    if (!EncodeField(out, scratch, format[i], ap, HintOf(parm, i), i == last))
      return 0;
  }
  return 1;
}

/*
** Reads one field at p (white space skipped first) into out (null: read
** and dropped).  The position after it, or null when it cannot be read.
** Raises 0x80000002.
*/
static const char *DecodeField(const char *p, char c, void *out, const TextHint *hint,
                               int32_t last, DString *scratch) {
  p = PullWhite(p);
  switch (c) {
  case 'f': {
    double v;
    const char *q = PullDouble(p, &v);
    if (q && out)
      *(double *)out = v;
    return q;
  }
  case 'i': {
    const char *q = PullWordDS(p, scratch);
    if (!DStringLength(scratch))
      return NULL; /* no word: no number */
    if (q && out)
      *(int32_t *)out = TextHintDecode(DStringString(scratch), hint);
    return q;
  }
  case 's':
  case 't': {
    DString *slot = NextRingSlot();
    const char *q;
    if (!last) {
      /* Read as it was written: a word, quoted when it had to be. */
      q = PullQuoteWordDS(p, slot);
    } else if (c == 's') {
      DStringSet(slot, p);
      q = p + strlen(p);
    } else {
      q = PullWordDS(p, slot);
    }
    if (q && out)
      *(const char **)out = DStringString(slot);
    return q;
  }
  case 'x': {
    uint32_t v = 0;
    const char *q = NULL;
    if (p[0] == '\'') {
      if (p[1] && p[2] && p[3] && p[4] && p[5] == '\'') {
        v = ((uint32_t)(uint8_t)p[1] << 24) | ((uint32_t)(uint8_t)p[2] << 16) |
            ((uint32_t)(uint8_t)p[3] << 8) | (uint32_t)(uint8_t)p[4];
        q = p + 6;
      }
    } else {
      int32_t h;
      q = PullHexInt(p, &h);
      v = (uint32_t)h;
    }
    if (q && out)
      *(uint32_t *)out = v;
    return q;
  }
  default:
    return NULL;
  }
}

/* Decodes the text of the value fields of parm (first to the end) into the out-pointers of ap. */
static int32_t DecodeValue(const ConfigParm *parm, const char *text, va_list *ap, DString *scratch) {
  const char *format = FormatOf(parm);
  int32_t first = FirstValueField(parm), n = (int32_t)strlen(format);
  if (!text) {
    if (n - first == 1 && (format[first] == 's' || format[first] == 't')) {
      const char **out = va_arg(*ap, const char **);
      if (out)
        *out = "";
      return 1;
    }
    return 0;
  }
  const char *p = text;
  for (int32_t i = first; i < n; i++) {
    void *out = va_arg(*ap, void *);
    p = DecodeField(p, format[i], out, HintOf(parm, i), i == n - 1, scratch);
    if (!p)
      return 0;
  }
  return 1;
}

/* ---- Typed access ------------------------------------------------------------------- */

/* ConfigGet: see config.h.  0 when out of memory. */
int32_t ConfigGet(ConfigAtom *node, ...) {
  ConfigParm *parm = NodeParm(node);
  if (!parm)
    return 0;
  DString scratch;
  DStringInit(&scratch);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &scratch);
  va_list ap;
  va_start(ap, node);
  int32_t ok = DecodeValue(parm, NodeValue(node), &ap, &scratch);
  va_end(ap);
  CkptEnd();
  return ok;
}

/* ConfigSet: see config.h.  0 when out of memory (nothing written). */
int32_t ConfigSet(ConfigAtom *node, ...) {
  ConfigParm *parm = NodeParm(node);
  if (!parm)
    return 0;
  if (ConfLocked())
    return 1;
  int32_t first = FirstValueField(parm), last = (int32_t)strlen(FormatOf(parm)) - 1;
  if (last < first)
    return 0; /* no value field */
  DString text, scratch;
  DStringInit(&text);
  DStringInit(&scratch);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &text);
  CkptArm1(1, DStringFreeArm, &scratch);
  va_list ap;
  va_start(ap, node);
  int32_t ok = EncodeFields(parm, first, last, &ap, &text, &scratch);
  va_end(ap);
  if (ok) {
    const char *now = NodeValue(node);
    if (!now || strcmp(now, DStringString(&text)) != 0)
      ok = ConfigRawSet(node, DStringString(&text));
  }
  CkptEnd();
  return ok;
}

/* ---- Groups of a context ----------------------------------------------------------------- */

static int32_t IsType(const ConfigParm *parm, int32_t type, const char *message) {
  if (parm && parm->type == type)
    return 1;
  DBLprintf(1, message, parm ? parm->name : "(null)");
  return 0;
}

/* The group of parm under context (no copies made); null when missing or when a sync function raised. */
static ConfigGroup *GroupOf(ConfigAtom *context, ConfigParm *parm) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  ConfigAtom *parent = ConfResolveParent(context, parm, 0);
  ConfigGroup *g = parent ? ConfFindGroup(parent, parm) : NULL;
  CkptEnd();
  return g;
}

static int32_t CountOf(ConfigGroup *g) {
  int32_t n = 0;
  for (ConfigAtom *a = g ? g->head : NULL; a; a = a->next)
    n++;
  return n;
}

static ConfigAtom *NodeAt(ConfigGroup *g, int32_t index) {
  if (index < 0)
    return NULL;
  for (ConfigAtom *a = g ? g->head : NULL; a; a = a->next)
    if (index-- == 0)
      return a;
  return NULL;
}

int32_t ConfigListCount(ConfigAtom *context, ConfigParm *parm) {
  return CountOf(GroupOf(context, parm));
}

ConfigAtom *ConfigListByIndex(ConfigAtom *context, ConfigParm *parm, int32_t index) {
  return NodeAt(GroupOf(context, parm), index);
}

/* ConfigListAppend: see config.h.  Null when out of memory. */
ConfigAtom *ConfigListAppend(ConfigAtom *context, ConfigParm *parm) {
  if (!IsType(parm, CONFIG_LIST, "expected LIST parm: %s\n"))
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  ConfigAtom *parent = ConfResolveParent(context, parm, 1);
  ConfigAtom *node = parent ? ConfMakeUserCopy(parent, parm, NULL, NULL) : NULL;
  CkptEnd();
  return node;
}

static int32_t UserOnly(const ConfigAtom *node) {
  return node && node->source && (node->flags & (NODE_USER | NODE_LOWER)) == NODE_USER;
}

/* ConfigListMove: see config.h. */
int32_t ConfigListMove(ConfigAtom *node, ConfigAtom *after) {
  if (!UserOnly(node) || node == after || (after && (!UserOnly(after) || after->group != node->group)))
    return 0;
  ConfigGroup *g = node->group;
  ConfigAtom *user = node->source;
  ConfigGroup *ug = user->group;
  if (!ug)
    return 0;
  if (after) {
    if (after->source->group != ug)
      return 0;
    ConfUnlink(node);
    ConfLinkAfter(g, node, after);
    ConfUnlink(user);
    ConfLinkAfter(ug, user, after->source);
    return 1;
  }
  /* The front of the run of user-only elements before node. */
  ConfigAtom *front = node;
  while (front->prev && UserOnly(front->prev))
    front = front->prev;
  if (front == node)
    return 1;
  if (front->source->group != ug)
    return 0;
  ConfUnlink(node);
  ConfLinkAfter(g, node, front->prev);
  ConfUnlink(user);
  ConfLinkAfter(ug, user, front->source->prev);
  return 1;
}

/* ---- Hashes ---------------------------------------------------------------------------- */

/*
** The element of the HASH parm under context with the key of the one value
** in ap; with create, found or made with its user copy.
*/
static ConfigAtom *HashElement(ConfigAtom *context, ConfigParm *parm, va_list *ap, int32_t create) {
  if (!IsType(parm, CONFIG_HASH, "expected HASH parm: %s\n") || !parm->format)
    return NULL;
  DString key, scratch;
  DStringInit(&key);
  DStringInit(&scratch);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &key);
  CkptArm1(1, DStringFreeArm, &scratch);
  ConfigAtom *node = NULL;
  if (EncodeFields(parm, 0, 0, ap, &key, &scratch)) {
    ConfigAtom *parent = ConfResolveParent(context, parm, create);
    ConfigGroup *g = parent ? ConfFindGroup(parent, parm) : NULL;
    for (ConfigAtom *a = g ? g->head : NULL; a && !node; a = a->next) {
      const char *k = NodeKey(a);
      if (strcmp(k ? k : "", DStringString(&key)) == 0)
        node = a;
    }
    if (create && parent && !(node && (node->flags & NODE_USER)))
      node = ConfMakeUserCopy(parent, parm, node, DStringString(&key));
  }
  CkptEnd();
  return node;
}

ConfigAtom *ConfigFindHash(ConfigAtom *context, ConfigParm *parm, ...) {
  va_list ap;
  va_start(ap, parm);
  ConfigAtom *node = HashElement(context, parm, &ap, 0);
  va_end(ap);
  return node;
}

ConfigAtom *ConfigAddHash(ConfigAtom *context, ConfigParm *parm, ...) {
  va_list ap;
  va_start(ap, parm);
  ConfigAtom *node = HashElement(context, parm, &ap, 1);
  va_end(ap);
  return node;
}

int32_t ConfigHashCount(ConfigAtom *context, ConfigParm *parm) {
  if (!IsType(parm, CONFIG_HASH, "expected HASH parm: %s\n"))
    return 0;
  return CountOf(GroupOf(context, parm));
}

ConfigAtom *ConfigHashByIndex(ConfigAtom *context, ConfigParm *parm, int32_t index) {
  if (!IsType(parm, CONFIG_HASH, "expected HASH parm: %s\n"))
    return NULL;
  return NodeAt(GroupOf(context, parm), index);
}

/* ConfigGetHash: see config.h.  0 for a node that is not a HASH element or when out of memory. */
int32_t ConfigGetHash(ConfigAtom *node, void *out) {
  ConfigParm *parm = NodeParm(node);
  if (!parm || parm->type != CONFIG_HASH || !parm->format)
    return 0;
  DString scratch;
  DStringInit(&scratch);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, DStringFreeArm, &scratch);
  const char *key = NodeKey(node);
  int32_t ok = DecodeField(key ? key : "", parm->format[0], out, HintOf(parm, 0), 1, &scratch) != NULL;
  CkptEnd();
  return ok;
}

const char *ConfigGetRawHash(ConfigAtom *node) { return node ? NodeKey(node) : NULL; }

/* ---- Removal ------------------------------------------------------------------------------ */

int32_t ConfigRemValue(ConfigAtom *node) {
  if (!UserOnly(node))
    return 0;
  ConfFreeNode(node->source);
  ConfFreeNode(node);
  return 1;
}

int32_t ConfigClear(ConfigAtom *context, ConfigParm *parm) {
  ConfigGroup *g = GroupOf(context, parm);
  if (!g)
    return 0;
  for (ConfigAtom *a = g->head; a; a = a->next)
    if (!UserOnly(a))
      return 0;
  while (g->head)
    ConfigRemValue(g->head);
  return 1;
}

void ConfigMakeEmpty(ConfigAtom *node) {
  ConfigParm *parm = NodeParm(node);
  for (int32_t i = 0;; i++) {
    ConfigParm *child = ConfigParmByIndex(parm, i);
    if (!child)
      break;
    ConfigClear(node, child);
  }
}

/* ---- State and origin ------------------------------------------------------------------------ */

int32_t ConfigTestValue(ConfigAtom *node) {
  if (!node)
    return -1;
  if (node->flags & NODE_USER)
    return node->flags & NODE_LOWER ? 15 : 13;
  ConfigParm *parm = NodeParm(node);
  if (parm && parm->type == CONFIG_ATOM && !(parm->format && parm->childHead)) {
    /* The level root stands for the user layer's root, where top-level copies are made. */
    ConfigAtom *parent = node->group->owner;
    if (ConfIsLevelRoot(parent) || (ConfigTestValue(parent) & CONFIG_TEST_COPY))
      return 6;
  }
  return 2;
}

const char *ConfigValueFilepath(ConfigAtom *node) {
  if (!node)
    return NULL;
  ConfigFile *file = ConfFileOfNode(node->source ? node->source : node);
  return file ? file->path : NULL;
}

/* ---- Generated keys ------------------------------------------------------------------------ */

/* ConfigGenHashStringDS: see config.h.  Raises 0x80000002 into the caller's frame. */
const char *ConfigGenHashStringDS(const char *suffix, DString *ds) {
  int32_t random = (IRandom(104729) & 0xFFFFF) % 100000;
  int64_t stamp = ((int64_t)time(NULL) + gKeyCounter) % 1000000;
  gKeyCounter++;
  DSprintf(ds, "%05d%06d", (int)random, (int)stamp);
  if (suffix && *suffix) {
    DStringAppend(ds, ":");
    DStringAppend(ds, suffix);
  }
  return DStringString(ds);
}

/* ConfigGenHashString: see config.h.  Null when out of memory. */
const char *ConfigGenHashString(const char *suffix) {
  DBLprintf(3, "ConfigGenHashString() is unsafe -- use ConfigGenHashStringDS() instead\n");
  DString ds;
  DStringInit(&ds);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &ds);
  const char *text = RollBufCopy(ConfigGenHashStringDS(suffix, &ds));
  CkptEnd();
  return text;
}

/* ---- Marks ------------------------------------------------------------------------------ */

void ConfSetFlagTree(ConfigAtom *node, uint32_t flag, int32_t on) {
  node->flags = on ? (node->flags | flag) : (node->flags & ~flag);
  for (ConfigGroup *g = node->groupHead; g; g = g->next)
    for (ConfigAtom *a = g->head; a; a = a->next)
      ConfSetFlagTree(a, flag, on);
}

ConfigAtom *ConfTopRoot(ConfigAtom *node) {
  if (node)
    return node;
  ConfigFile *top = ConfTopFile();
  return top ? &top->root : NULL;
}

void ConfigMarkValue(ConfigAtom *node, int32_t on) {
  node = ConfTopRoot(node);
  if (node)
    ConfSetFlagTree(node, NODE_MARK, on);
}

typedef struct MarkWalk {
  ConfigParm *filter;
  int32_t follow;
  int32_t on;
  Ord seen;    /* nodes reached through indirect functions, pointer order */
  Ord pending; /* nodes the indirect functions gave, not yet marked */
} MarkWalk;

/*
** Marks node and below as the walk says; matched: an ancestor matched the
** filter.  The nodes an indirect function names are marked by walks of
** their own (each node once, so cycles end).
*/
static void MarkFrom(MarkWalk *w, ConfigAtom *node, int32_t matched) {
  ConfigParm *parm = NodeParm(node);
  if (!matched && (!w->filter || parm == w->filter))
    matched = 1;
  if (matched)
    node->flags = w->on ? (node->flags | NODE_MARK) : (node->flags & ~NODE_MARK);
  for (ConfigGroup *g = node->groupHead; g; g = g->next)
    for (ConfigAtom *a = g->head; a; a = a->next)
      MarkFrom(w, a, matched);
  if (!w->follow || !parm || !parm->indirect)
    return;
  uint32_t base = w->pending.count;
  parm->indirect(node, &w->pending, parm);
  while (w->pending.count > base) {
    ConfigAtom *next = (ConfigAtom *)OrdPop(&w->pending);
    if (next && OrdInsertUnique(&w->seen, next, NULL))
      MarkFrom(w, next, 0);
  }
}

static void FreeMarkWalk(void *walk) {
  MarkWalk *w = (MarkWalk *)walk;
  OrdFree(&w->seen);
  OrdFree(&w->pending);
}

static void RunMarkWalk(MarkWalk *w, ConfigAtom *start) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CkptArm1(1, FreeMarkWalk, w);
  MarkFrom(w, start, 0);
  CkptEnd();
}

/* ConfigMarkParm: see config.h.  Out of memory ends the walk early. */
void ConfigMarkParm(ConfigAtom *node, ConfigParm *parm, int32_t followIndirect, int32_t on) {
  ConfigAtom *start = ConfTopRoot(node);
  if (!start)
    return;
  MarkWalk w;
  memset(&w, 0, sizeof w);
  w.filter = parm;
  w.follow = followIndirect;
  w.on = on;
  RunMarkWalk(&w, start);
}

int32_t ConfigValueIsMarked(ConfigAtom *node) { return node && (node->flags & NODE_MARK) ? 1 : 0; }

static int32_t Enumerate(ConfigAtom *node, ConfigParm *parm, ConfigMarkFunc fn, void *data) {
  if (!parm || NodeParm(node) == parm) {
    int32_t r = fn(data, node);
    if (r)
      return r;
  }
  for (ConfigGroup *g = node->groupHead; g; g = g->next)
    for (ConfigAtom *a = g->head; a; a = a->next) {
      int32_t r = Enumerate(a, parm, fn, data);
      if (r)
        return r;
    }
  return 0;
}

int32_t ConfigMarkEnumerate(ConfigParm *parm, ConfigMarkFunc fn, void *data) {
  ConfigAtom *root = ConfTopRoot(NULL);
  return root && fn ? Enumerate(root, parm, fn, data) : 0;
}
