/*
** The statistics file of a stored frame, "<base>-stats.xml": an XML block
** file "statistics" > "frame" > "pass" > "attribute" (XML attributes name
** and type, the value as text), written from and read into a statistics
** object ("renderstats").
**
** The file is written to a new temporary file beside it (never a file that
** exists) and renamed over the old one only when it was written whole, so
** a failed store keeps the previous file.  A name that is not a regular
** file (a device, a pipe) is written as it stands: a rename would put a
** file in its place.
** The debug channel "debugLoadStats" traces the reader.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/blk.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/opalfile.h>
#include <brevik/strm.h>

#include "talmor/rndjob.h"

#include "rndjob/rndjobint.h"

#define NAME_BYTES 256
#define TEXT_BYTES 1024

enum { STAT, FRAM, PASS, ATTR, ANAM, ATYP, DEF_COUNT };
static const BlkDef kDefs[DEF_COUNT + 1] = {
    {0x53544154u, "statistics"}, {0x4652414Du, "frame"}, {0x50415353u, "pass"},
    {0x41545452u, "attribute"},  {0x414E414Du, "name"},  {0x41545950u, "type"},
    {0, NULL}};

/* One-entry search lists, each ending with the zero entry. */
static const BlkDef kFind[DEF_COUNT][2] = {
    {kDefs[STAT], {0, NULL}}, {kDefs[FRAM], {0, NULL}}, {kDefs[PASS], {0, NULL}},
    {kDefs[ATTR], {0, NULL}}, {kDefs[ANAM], {0, NULL}}, {kDefs[ATYP], {0, NULL}}};

const GUID *RndJob_StatsIID(void) {
  static GUID iid;
  static int decoded;
  if (!decoded)
    decoded = GUIDDecode(&iid, RENDERSTATS_IID_TEXT) != NULL;
  return &iid;
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }
static void BlkWriteArm(void *w) { BlkWriteDestroy((BlkWrite)w); }
static void BlkReadArm(void *r) { BlkReadDestroy((BlkRead)r); }
static void StrmWriteArm(void *s) { StrmWriteDestroy((StrmWrite *)s); }
static void StrmReadArm(void *s) { StrmReadDestroy((StrmRead *)s); }
static void DeleteArm(void *path) { FileDelete(DStringString((DString *)path)); }

/* The stats file's path of frame into path (raises without a table or path). */
static void StatsPath(DString *path, int32_t frame) {
  const RenderJobFuncs *funcs = RndJob_Funcs();
  if (!funcs)
    CkptRecover(KXe_NOTFOUND);
  KxResult code = funcs->RSrv_FramePath(frame, -1, path);
  if (KX_FAILED(code))
    CkptRecover(code);
  DStringAppend(path, RENDER_STATS_SUFFIX);
}

/* ---- Writing ------------------------------------------------------------------------------------- */

/*
** 1 when the XML form carries text back unchanged: well-formed UTF-8 (no
** surrogates, nothing past U+10FFFF, neither U+FFFE nor U+FFFF) without
** control codes other than tab, line feed and carriage return, which XML
** cannot hold.
*/
static int32_t Carried(const char *text) {
  const unsigned char *p = (const unsigned char *)(text ? text : "");
  while (*p) {
    uint32_t c = *p++;
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
        return 0;
      continue;
    }
    int32_t more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
    if (more < 0 || c > 0xF4)
      return 0;
    uint32_t cp = c & (0x3Fu >> more);
    for (int32_t i = 0; i < more; i++, p++) {
      if ((*p & 0xC0) != 0x80)
        return 0;
      cp = cp << 6 | (*p & 0x3Fu);
    }
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
      return 0;
  }
  return 1;
}

/*
** 1 when an element's text comes back unchanged: carried, and not a lone
** line feed or carriage return, which the XML writer takes as a line break
** before the element's children and follows with the end tag's indent.
*/
static int32_t TextCarried(const char *text) {
  if (text && (text[0] == '\n' || text[0] == '\r') && text[1] == '\0')
    return 0;
  return Carried(text);
}

/* An XML attribute block holding one string. */
static void WriteAttrString(BlkWrite w, int32_t def, const char *text) {
  BlkWriteBlock(w, &kDefs[def], BLKOPEN_ATTR);
  BlkWriteString(w, text ? text : "");
  BlkWriteEnd(w);
}

/* One "pass" block from an attributes object (released here); nothing for an empty one. */
static void WritePass(BlkWrite w, XObject attrs) {
  DString text;
  DStringInit(&text);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ReleaseArm, attrs);
  CkptArm1(1, DStringFreeArm, &text);
  int32_t n = AttribCount(attrs);
  if (n > 0) {
    BlkWriteBlock(w, &kDefs[PASS], 0);
    for (int32_t i = 0; i < n; i++) {
      /* A name or text the file cannot carry fails the store: it would come
      ** back as another. */
      if (!Carried(AttribName(attrs, i)))
        CkptRecover(KXe_BADARG);
      BlkWriteBlock(w, &kDefs[ATTR], 0);
      WriteAttrString(w, ANAM, AttribName(attrs, i));
      WriteAttrString(w, ATYP, AttribTypeName(attrs, i));
      switch (AttribType(attrs, i)) {
        case EXO_STORE_INT: {
          int32_t v = 0;
          AttribGet(attrs, i, &v);
          BlkWriteI4(w, &v, 1);
          break;
        }
        case EXO_STORE_FLOAT: {
          double v = 0;
          AttribGet(attrs, i, &v);
          BlkWriteFP8(w, &v, 1);
          break;
        }
        case EXO_STORE_TEXT:
          DStringClear(&text);
          if (!AttribGetDString(attrs, i, &text)) /* never a value lost as empty text */
            CkptRecover(KXe_FAILED);
          if (!TextCarried(DStringString(&text)))
            CkptRecover(KXe_BADARG);
          BlkWriteString(w, DStringString(&text) ? DStringString(&text) : "");
          break;
        default: /* an object: no value */
          break;
      }
      BlkWriteEnd(w);
    }
    BlkWriteEnd(w);
  }
  CkptEnd();
}

typedef KxResult (*StatsCountFunc)(XObject self, int32_t *out);
typedef KxResult (*StatsPassCountFunc)(XObject self, int32_t frame, int32_t *out);
typedef KxResult (*StatsPassFunc)(XObject self, int32_t frame, int32_t pass, XObject *out);

static void WriteStats(BlkWrite w, XObject stats) {
  BlkWriteBlock(w, &kDefs[STAT], 0);
  int32_t frames = 0;
  CkptMethod(XCOM_METHOD(stats, RENDERSTATS_SLOT_FRAMECOUNT, StatsCountFunc)(stats, &frames));
  for (int32_t f = 0; f < frames; f++) {
    int32_t passes = 0;
    XCOM_METHOD(stats, RENDERSTATS_SLOT_PASSCOUNT, StatsPassCountFunc)(stats, f, &passes);
    if (passes <= 0)
      continue;
    BlkWriteBlock(w, &kDefs[FRAM], 0);
    for (int32_t p = 0; p < passes; p++) {
      XObject attrs = NULL;
      KxResult code = XCOM_METHOD(stats, RENDERSTATS_SLOT_PASS, StatsPassFunc)(stats, f, p, &attrs);
      if (KX_SUCCEEDED(code) && attrs)
        WritePass(w, attrs);
    }
    BlkWriteEnd(w);
  }
  BlkWriteEnd(w);
}

/* Writes the statistics to the file at path; 1 when every byte reached it. */
static int32_t WriteFile(const char *path, XObject stats) {
  StrmWrite *s = FileStrmWriteText(path);
  if (!s)
    CkptRecover(KXe_FAILED);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, StrmWriteArm, s);
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_XMLFILE);
  if (!w) /* the stream unit is up: only memory can be missing */
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, BlkWriteArm, w);
  WriteStats(w, stats);
  KxResult flushed = s->flush ? s->flush(s) : 0;
  int32_t whole = KX_SUCCEEDED(flushed) && s->error == 0;
  CkptEnd();
  return whole;
}

/*
** RSrvFrameStoreStats: writes the statistics file of a stored frame from a
** statistics object, replacing the old file only once the new one is
** whole.  0; 0x80000000 when the file cannot be written (the old one
** stays); 0x80000003 for a name or text the file cannot carry back
** unchanged (the old one stays); 0x80000004 for an object without
** "renderstats"; 0x80000017 without the runtime's table.
*/
KxResult RSrvFrameStoreStats(int32_t frame, XObject statsObject) {
  DString path, temp;
  DStringInit(&path);
  DStringInit(&temp);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &path);
  CkptArm1(1, DStringFreeArm, &temp);
  XObject stats = XObjectMorph(statsObject, RndJob_StatsIID());
  CkptArm1(1, ReleaseArm, stats);
  StatsPath(&path, frame);
  if (FileIsSpecial(DStringString(&path))) {
    if (!WriteFile(DStringString(&path), stats))
      CkptRecover(KXe_FAILED);
    CkptEnd();
    return 0;
  }
  /* A new file of its own beside the statistics, never one that exists. */
  if (!FileMakeTemporary(DStringString(&path), &temp))
    CkptRecover(KXe_FAILED);
  CkptArm1(0, DeleteArm, &temp);
  if (!WriteFile(DStringString(&temp), stats) ||
      !FileRename(DStringString(&temp), DStringString(&path)))
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return 0;
}

/* ---- Reading ------------------------------------------------------------------------------------- */

static int32_t gTrace; /* "debugLoadStats" is on for this read */

#define TRACE(...)                                                  \
  do {                                                              \
    if (gTrace)                                                     \
      DBSprintf_SkipDBtest("debugLoadStats", __VA_ARGS__);          \
  } while (0)

/* Reads the XML attribute block def as a string into buffer; 0 when absent. */
static int32_t ReadAttrString(BlkRead r, int32_t def, char *buffer) {
  buffer[0] = 0;
  if (!BlkFindBlock(r, kFind[def], 0))
    return 0;
  BlkReadString(r, buffer, NAME_BYTES, 0);
  buffer[NAME_BYTES - 1] = 0;
  BlkReadEnd(r);
  return 1;
}

/* One "attribute" block into the pass's attributes (the block is open). */
static void ReadAttribute(BlkRead r, XObject pass, char *text) {
  char name[NAME_BYTES], type[NAME_BYTES];
  if (!ReadAttrString(r, ANAM, name))
    return;
  TRACE("        Read attribute name: \"%s\" (depth: %d)\n", name, (int)BlkReadDepth(r));
  if (!ReadAttrString(r, ATYP, type))
    return;
  TRACE("        Read attribute type: \"%s\" (depth: %d)\n", type, (int)BlkReadDepth(r));
  ExoType *t = ExoTypeLookup(0, type);
  if (!t)
    return;
  int32_t storage = (int32_t)(intptr_t)t->info(t, NULL, EXO_I_STORAGE, NULL);
  int32_t i4 = 0;
  double fp8 = 0;
  const void *value = NULL;
  if (storage == EXO_STORE_INT) {
    BlkReadI4(r, &i4, 1);
    TRACE("        Read integer %d (depth: %d)\n", (int)i4, (int)BlkReadDepth(r));
    value = &i4;
  } else if (storage == EXO_STORE_FLOAT) {
    BlkReadFP8(r, &fp8, 1);
    TRACE("        Read float %g (depth: %d)\n", fp8, (int)BlkReadDepth(r));
    value = &fp8;
  } else if (storage == EXO_STORE_TEXT) {
    text[0] = 0;
    BlkReadString(r, text, TEXT_BYTES, 0);
    text[TEXT_BYTES - 1] = 0;
    TRACE("        Read string \"%s\" (depth: %d)\n", text, (int)BlkReadDepth(r));
    value = text;
  }
  if (value) {
    int32_t index = -1;
    CkptMethod(DynAttrAddAttribute(pass, name, type, &index));
    AttribIDSet(pass, index, value);
  }
  TRACE("      Closed attribute block (depth: %d)\n", (int)BlkReadDepth(r));
}

typedef XObject (*StatsCreateFunc)(void);

static void ReadStats(BlkRead r, XObject stats, const RenderJobFuncs *funcs, char *text) {
  if (!BlkFindBlock(r, kFind[STAT], 0))
    return;
  TRACE("Found root (depth: %d)\n", (int)BlkReadDepth(r));
  while (BlkFindBlock(r, kFind[FRAM], 0)) {
    TRACE("  Found a frame (depth: %d)\n", (int)BlkReadDepth(r));
    int32_t newFrame = 1;
    while (BlkFindBlock(r, kFind[PASS], 0)) {
      TRACE("    Found a pass (depth: %d)\n", (int)BlkReadDepth(r));
      XObject pass = DynAttrSubAlloc(NULL);
      if (!pass)
        CkptRecover(KXe_OUTOFMEMORY);
      /* The statistics object takes over the block's reference and keeps it alive. */
      KxResult code = funcs->RSrv_StatsAppend(stats, newFrame, pass);
      if (KX_FAILED(code)) {
        XObjectRelease(pass);
        CkptRecover(code);
      }
      newFrame = 0;
      while (BlkFindBlock(r, kFind[ATTR], 0)) {
        TRACE("      Found an attribute (depth: %d)\n", (int)BlkReadDepth(r));
        ReadAttribute(r, pass, text);
        BlkReadEnd(r);
      }
      BlkReadEnd(r);
      TRACE("    Closed pass block (depth: %d)\n", (int)BlkReadDepth(r));
    }
    BlkReadEnd(r);
    TRACE("  Closed frame block (depth: %d)\n", (int)BlkReadDepth(r));
  }
  BlkReadEnd(r);
  TRACE("Closed root block (depth: %d)\n", (int)BlkReadDepth(r));
}

/*
** RSrvFrameRecallStats: reads the statistics file of a stored frame into a
** new statistics object (slot 23), stored in *out as soon as it exists, so
** the caller receives an object (possibly partly filled) whenever the file
** could be opened.  0; 0x80000000 when the file is missing or unreadable
** (*out untouched); a malformed file's failure code.
*/
KxResult RSrvFrameRecallStats(int32_t frame, XObject *out) {
  DString path;
  DStringInit(&path);
  char *text = (char *)AllocHeap(TEXT_BYTES);
  if (!text)
    return KXe_OUTOFMEMORY;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm2PS(1, StdFreeArm, text, TEXT_BYTES);
  CkptArm1(1, DStringFreeArm, &path);
  gTrace = DBtest("debugLoadStats");
  StatsPath(&path, frame);
  StrmRead *s = FileStrmReadOpen(DStringString(&path), NULL);
  if (!s)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, StrmReadArm, s);
  BlkRead r = BlkReadCreate(s, BLK_FORM_XMLFILE);
  if (!r)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, BlkReadArm, r);
  const RenderJobFuncs *funcs = RndJob_Funcs();
  XObject stats = funcs->RSrv_StatsCreate();
  if (!stats)
    CkptRecover(KXe_OUTOFMEMORY);
  if (out)
    *out = stats;
  else
    CkptArm1(1, ReleaseArm, stats);
  ReadStats(r, stats, funcs, text);
  CkptEnd();
  return 0;
}
