/*
** The identifier registry and the GUID service.
**
** Records live in an ordered array sorted by value; each is one heap block
** that never moves, so its address is the stable registry pointer.  Names go
** through the alias table (a StrHash that copies its keys) to their alias
** entries, which also sit, in registration order, in their record's list.
** One recursive critical section guards the array, the alias table and the
** class links.
**
** Registering work runs in checkpoint frames with the lock left by an armed
** action and every allocation undone on failure, so a failure leaves no
** half-built record or entry behind.
*/
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include "brevik/ckpt.h"
#include "brevik/heap.h"
#include "xcom/xcomint.h"

/* ---- Text forms ---------------------------------------------------------- */

static int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/* Reads n digits at *text into *value, advancing; 0 at a non-digit. */
static int ReadHex(const char **text, int n, uint32_t *value) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) {
    int d = HexDigit((*text)[i]);
    if (d < 0)
      return 0;
    v = v * 16 + (uint32_t)d;
  }
  *text += n;
  *value = v;
  return 1;
}

static int ReadDash(const char **text) {
  if (**text != '-')
    return 0;
  (*text)++;
  return 1;
}

GUID *GUIDDecode(GUID *out, const char *text) {
  uint32_t v;
  if (!text)
    return NULL;
  if (!ReadHex(&text, 8, &v) || !ReadDash(&text))
    return NULL;
  out->Data1 = v;
  if (!ReadHex(&text, 4, &v) || !ReadDash(&text))
    return NULL;
  out->Data2 = (uint16_t)v;
  if (!ReadHex(&text, 4, &v) || !ReadDash(&text))
    return NULL;
  out->Data3 = (uint16_t)v;
  for (int i = 0; i < 8; i++) {
    if (i == 2 && !ReadDash(&text))
      return NULL;
    if (!ReadHex(&text, 2, &v))
      return NULL;
    out->Data4[i] = (uint8_t)v;
  }
  return out;
}

/* The upper-case text form into buf (at least 37 bytes). */
static void FormatGuid(char *buf, size_t size, const GUID *g) {
  snprintf(buf, size, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", (unsigned)g->Data1,
           (unsigned)g->Data2, (unsigned)g->Data3, (unsigned)g->Data4[0], (unsigned)g->Data4[1],
           (unsigned)g->Data4[2], (unsigned)g->Data4[3], (unsigned)g->Data4[4],
           (unsigned)g->Data4[5], (unsigned)g->Data4[6], (unsigned)g->Data4[7]);
}

int32_t GUIDCompare(const GUID *a, const GUID *b) {
  if (!a || !b)
    return a ? 1 : (b ? -1 : 0);
  if (a->Data1 != b->Data1)
    return a->Data1 > b->Data1 ? 1 : -1;
  if (a->Data2 != b->Data2)
    return a->Data2 > b->Data2 ? 1 : -1;
  if (a->Data3 != b->Data3)
    return a->Data3 > b->Data3 ? 1 : -1;
  for (int i = 0; i < 8; i++)
    if (a->Data4[i] != b->Data4[i])
      return a->Data4[i] > b->Data4[i] ? 1 : -1;
  return 0;
}

static int CompareRecords(const void *a, const void *b) {
  return GUIDCompare((const GUID *)a, (const GUID *)b);
}

/* ---- Lock ---------------------------------------------------------------- */

static void LeaveRegistry(void) {
  MTLeaveCS(gXcom.registryLock);
}

/*
** Arms the release of the registry lock for the end of the current frame,
** then enters it (arming may raise, entering cannot); 0, with nothing
** entered, when the model is not started.
*/
static int EnterRegistryArmed(void) {
  if (!gXcom.registry)
    return 0;
  CkptArm0(1, LeaveRegistry);
  MTEnterCS(gXcom.registryLock);
  return 1;
}

/* ---- Registering (lock held, inside a frame) ------------------------------ */

static GUIDRecord *FindRecord(const GUID *value) {
  int i = OrdLookup(gXcom.registry, value, CompareRecords);
  return i < 0 ? NULL : (GUIDRecord *)gXcom.registry->elements[i];
}

static void FreeRecordArm(void *record) {
  FreeHeap(record, sizeof(GUIDRecord));
}

static void UnlistRecordArm(void *record) {
  OrdRemoveElt(gXcom.registry, record);
}

static void FreeAliasArm(void *entry) {
  FreeHeap(entry, sizeof(GUIDAlias));
}

static void UnhashAliasArm(void *entry) {
  StrHashRemove(gXcom.aliases, ((GUIDAlias *)entry)->name);
}

/*
** Registers name for the value of the text form text: the record the name
** already names, else the record of the decoded value (made when new) with
** a new entry for the name.  Null when the name is new and text does not
** decode.  Raises 0x80000002 after undoing its own allocations.
*/
static GUIDRecord *RegisterName(const char *name, const char *text) {
  GUIDAlias *known = (GUIDAlias *)StrHashLookup(gXcom.aliases, name);
  if (known)
    return known->record;
  uint32_t kind = strcmp(name, text ? text : "") == 0 ? 0 : 1;
  GUID value;
  if (!GUIDDecode(&value, text))
    return NULL;

  GUIDRecord *record = FindRecord(&value);
  if (!record) {
    record = (GUIDRecord *)StdAlloc(sizeof(GUIDRecord));
    CkptArm1(0, FreeRecordArm, record);
    record->value = value;
    NewList(&record->entries);
    OrdInsert(gXcom.registry, record, CompareRecords);
    CkptArm1(0, UnlistRecordArm, record);
  }
  GUIDAlias *entry = (GUIDAlias *)StdAlloc(sizeof(GUIDAlias));
  CkptArm1(0, FreeAliasArm, entry);
  entry->name = StringCopy(name);
  CkptArm1(0, StringFreeArm, entry->name);
  entry->record = record;
  entry->kind = kind;
  StrHashAdd(gXcom.aliases, entry->name, entry, 0);
  CkptArm1(0, UnhashAliasArm, entry);
  AddTail(&record->entries, &entry->node);
  return record;
}

/*
** The value's own text entry: its first entry of kind 0, else the entry of
** its upper-case text form, registered now as its own text.
*/
static GUIDAlias *OwnTextEntry(const GUID *value) {
  GUIDRecord *record = FindRecord(value);
  if (record)
    for (ENode *n = record->entries.head; n->succ; n = n->succ)
      if (((GUIDAlias *)n)->kind == 0)
        return (GUIDAlias *)n;
  char text[GUID_TEXT_LENGTH + 1];
  FormatGuid(text, sizeof text, value);
  RegisterName(text, text);
  return (GUIDAlias *)StrHashLookup(gXcom.aliases, text);
}

/* ---- Registry operations --------------------------------------------------- */

/* The record text names, registered as its own text form when new; null
** when the model is not started or text is neither.  Raises as RegisterName. */
static GUIDRecord *LookupOrRegister(const char *text) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  GUIDRecord *record = NULL;
  if (EnterRegistryArmed()) {
    GUIDAlias *entry = (GUIDAlias *)StrHashLookup(gXcom.aliases, text);
    record = entry ? entry->record : RegisterName(text, text);
  }
  CkptEnd();
  return record;
}

const GUID *GUIDLookup(const char *text) {
  GUIDRecord *record = text ? LookupOrRegister(text) : NULL;
  if (!record)
    XCOM_FAIL_LINE("GUID lookup failed:", text ? text : "");
  return record ? &record->value : NULL;
}

const GUID *GUIDSetAlias(const char *name, const char *text) {
  if (!name)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  GUIDRecord *record = NULL;
  if (EnterRegistryArmed())
    record = RegisterName(name, text);
  CkptEnd();
  return record ? &record->value : NULL;
}

/* OwnTextEntry in a frame of its own with the lock held; null for null. */
static GUIDAlias *OwnTextEntryLocked(const GUID *guid) {
  if (!guid)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  GUIDAlias *entry = NULL;
  if (EnterRegistryArmed())
    entry = OwnTextEntry(guid);
  CkptEnd();
  return entry;
}

const GUID *GUIDCannonical(const GUID *guid) {
  GUIDAlias *entry = OwnTextEntryLocked(guid);
  return entry ? &entry->record->value : NULL;
}

const char *GUIDGetString(const GUID *guid) {
  GUIDAlias *entry = OwnTextEntryLocked(guid);
  return entry ? entry->name : NULL;
}

/* The shortest name of record's entries, the earliest among equal lengths. */
static const char *ShortestName(const GUIDRecord *record, const char *best, size_t *bestLength) {
  for (ENode *n = record->entries.head; n->succ; n = n->succ) {
    const char *name = ((GUIDAlias *)n)->name;
    size_t length = strlen(name);
    if (!best || length < *bestLength) {
      best = name;
      *bestLength = length;
    }
  }
  return best;
}

const char *GUIDGetName(const GUID *guid) {
  if (!guid)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  const char *name = NULL;
  if (EnterRegistryArmed()) {
    GUIDRecord *record = FindRecord(guid);
    size_t length = 0;
    if (record)
      name = ShortestName(record, NULL, &length);
    if (!name) {
      GUIDAlias *entry = OwnTextEntry(guid);
      name = entry ? entry->name : NULL;
    }
  }
  CkptEnd();
  return name;
}

/*
** Fills 16 bytes from the operating system's random source.  getrandom
** blocks only until the kernel's pool is first initialised, early in boot.
*/
static void RandomBytes(uint8_t *out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      XCOM_CHECK_FAILED(KXe_FAILED, "GUIDGenerate: no random source", "");
      return;
    }
    done += (size_t)got;
  }
}

/* Takes the next bits of *bits from the random bytes (up to 24 at a time). */
static uint32_t TakeBits(const uint8_t *bytes, int *position, int bits) {
  uint32_t v = 0;
  for (int i = 0; i < bits; i++, (*position)++)
    v = (v << 1) | ((bytes[*position / 8] >> (7 - *position % 8)) & 1u);
  return v;
}

const GUID *GUIDGenerate(void) {
  uint8_t bytes[16];
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  RandomBytes(bytes, sizeof bytes);
  CkptEnd();
  /* Seven numbers below 65536, 65536, 65536, 4096, 16384, 2^24, 2^24. */
  static const int kBits[7] = {16, 16, 16, 12, 14, 24, 24};
  uint32_t n[7];
  int position = 0;
  for (int i = 0; i < 7; i++)
    n[i] = TakeBits(bytes, &position, kBits[i]);
  char text[GUID_TEXT_LENGTH + 1];
  snprintf(text, sizeof text, "%04X%04X-%04X-4%03X-%04X-%06X%06X", (unsigned)n[0],
           (unsigned)n[1], (unsigned)n[2], (unsigned)n[3], (unsigned)(n[4] + 0x8000),
           (unsigned)n[5], (unsigned)n[6]);
  return GUIDLookup(text);
}

void GUIDSetClass(const char *member, const char *cls) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (EnterRegistryArmed()) {
    GUIDRecord *c = (GUIDRecord *)GUIDLookup(cls);
    if (c) {
      c->cls = c;
      if (member) {
        GUIDRecord *m = (GUIDRecord *)GUIDLookup(member);
        if (m)
          m->cls = c;
      }
    }
  }
  CkptEnd();
}

/*
** The read-only class questions take the lock without a frame: nothing in
** them can raise.
*/
static int EnterRegistry(void) {
  if (!gXcom.registry)
    return 0;
  MTEnterCS(gXcom.registryLock);
  return 1;
}

const GUID *GUIDClass(const char *name) {
  const GUID *cls = NULL;
  if (!name || !EnterRegistry())
    return NULL;
  GUIDAlias *entry = (GUIDAlias *)StrHashLookup(gXcom.aliases, name);
  if (entry && entry->record->cls)
    cls = &entry->record->cls->value;
  LeaveRegistry();
  return cls;
}

const GUID *GUIDClassPtr(const GUID *guid) {
  const GUID *cls = NULL;
  if (!guid || !EnterRegistry())
    return NULL;
  GUIDRecord *record = FindRecord(guid);
  if (record && record->cls)
    cls = &record->cls->value;
  LeaveRegistry();
  return cls;
}

const char *GUIDClassName(const GUID *guid) {
  const char *name = NULL;
  if (!guid || !EnterRegistry())
    return NULL;
  GUIDRecord *record = FindRecord(guid);
  GUIDRecord *cls = record ? record->cls : NULL;
  if (cls) {
    size_t length = 0;
    for (uint32_t i = 0; i < gXcom.registry->count; i++) {
      GUIDRecord *r = (GUIDRecord *)gXcom.registry->elements[i];
      if (r->cls == cls)
        name = ShortestName(r, name, &length);
    }
  }
  LeaveRegistry();
  return name;
}

/* ---- Creation and release ------------------------------------------------- */

void XcomRegistryCreate(void) {
  gXcom.registryLock = MTCreateCriticalSection();
  if (!gXcom.registryLock)
    CkptRecover(KXe_OUTOFMEMORY);
  gXcom.aliases = StrHashCreate(1);
  gXcom.registry = (Ord *)StdAlloc(sizeof(Ord));
}

void XcomRegistryFree(void) {
  if (gXcom.aliases)
    StrHashDestroy(gXcom.aliases);
  gXcom.aliases = NULL;
  if (gXcom.registry) {
    for (uint32_t i = 0; i < gXcom.registry->count; i++) {
      GUIDRecord *record = (GUIDRecord *)gXcom.registry->elements[i];
      while (ENode *n = RemHead(&record->entries)) {
        GUIDAlias *entry = (GUIDAlias *)n;
        StringFree(entry->name);
        FreeHeap(entry, sizeof(GUIDAlias));
      }
      FreeHeap(record, sizeof(GUIDRecord));
    }
    OrdFree(gXcom.registry);
    FreeHeap(gXcom.registry, sizeof(Ord));
  }
  gXcom.registry = NULL;
  if (gXcom.registryLock)
    MTDestroyCriticalSection(gXcom.registryLock);
  gXcom.registryLock = NULL;
  gXcom.anyInterface = NULL;
}

/* ---- The GUID service interface -------------------------------------------- */

/*
** Lookup (of text) and canonical (of guid) run in a frame of their own that
** absorbs a failure, and answer null, opening nothing, while the caller's
** frame is recovering.
*/
static const GUID *ServiceFramed(int lookup, const char *text, const GUID *guid) {
  if (CkptRecovering())
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  const GUID *result = lookup ? GUIDLookup(text) : GUIDCannonical(guid);
  CkptEnd();
  return result;
}

static const GUID *ServiceLookup(XObject self, const char *text) {
  return ServiceFramed(1, text, NULL);
}

static const char *ServiceName(XObject self, const GUID *guid) {
  return GUIDGetName(guid);
}

static int32_t ServiceCompare(XObject self, const GUID *a, const GUID *b) {
  return GUIDCompare(a, b);
}

static const GUID *ServiceCanonical(XObject self, const GUID *guid) {
  return ServiceFramed(0, NULL, guid);
}

static const GUID *ServiceClass(XObject self, const GUID *guid) {
  return GUIDClassPtr(guid);
}

static const char *ServiceClassName(XObject self, const GUID *guid) {
  return GUIDClassName(guid);
}

XCOMMethod gXcomGuidService[] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)ServiceLookup,
    (XCOMMethod)ServiceName,
    (XCOMMethod)ServiceCompare,
    (XCOMMethod)ServiceCanonical,
    (XCOMMethod)ServiceClass,
    (XCOMMethod)ServiceClassName,
};
