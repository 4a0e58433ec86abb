/*
** Packets: definitions registered as "vectorPacket" servers, categories and
** their packet records, the "vecPacket" object that presents a definition
** through the packet interface, and the translator that presents the
** current interface over plug-in objects that offer only the older one.
**
** A packet record is made at the first lookup of its name in a category:
** the lookup runs without the lock, and a miss takes the lock and looks
** again before it asks the host for the server, so two threads that look
** up one new packet at once make one record.
*/
#include <string.h>

#include <new>

#include <brevik/gstring.h>
#include <brevik/heap.h>

#include "svec/svecint.h"

/* ---- Categories ------------------------------------------------------------------ */

VPacketCategory *SVec_FindCategory(const char *name) {
  // The walk takes no lock: SVec_Category links a record in only once it is filled, and records
  // stay linked until SVec_FreeCategories, so the acquire load is enough to read each one.
  for (VPacketCategory *c = gSV.categories.load(std::memory_order_acquire); c; c = c->next)
    if (strcmp(c->name, name) == 0)
      return c;
  return NULL;
}

// Serves both as the failure action of SVec_Category and as the last step of SVec_FreeCategories.
// It frees the index array but not the packet records in it, which must be released first. The
// destructor is called by hand because the record was built by placement new on heap memory.
static void FreeCategoryArm(void *p) {
  VPacketCategory *c = (VPacketCategory *)p;
  StringFree(c->name);
  FreeHeap(c->byIndex.load(), c->capacity * sizeof(VPacketInfo *));
  c->~VPacketCategory();
  FreeHeap(c, sizeof *c);
}

/* The category record of a name, made on first use (raises on failure). */
VPacketCategory *SVec_Category(const char *name) {
  VPacketCategory *c = SVec_FindCategory(name);
  if (c)
    return c;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // Nothing here unlocks by name: SVec_LockArmed arms the release with the checkpoint, so CkptEnd
  // leaves the lock on success and a raise leaves it on failure.
  SVec_LockArmed();
  // Another thread may have added the category between the unlocked search and the lock, and a
  // second record of the same name would split its packets over two index ranges.
  c = SVec_FindCategory(name);
  if (!c) {
    c = new (StdAlloc(sizeof(VPacketCategory))) VPacketCategory();
    // Armed for failure only: if a later allocation raises, the half-built record is freed, while
    // a normal CkptEnd keeps it.
    CkptArm1(0, FreeCategoryArm, c);
    c->name = StringCopy(name);
    c->capacity = 64;
    c->byIndex.store((VPacketInfo **)StdAlloc(c->capacity * sizeof(VPacketInfo *)),
                     std::memory_order_relaxed);
    c->next = gSV.categories.load(std::memory_order_relaxed);
    // The release store comes last, so a thread that sees the new head also sees its name, array
    // and next link.
    gSV.categories.store(c, std::memory_order_release);
  }
  CkptEnd();
  return c;
}

// Gives NULL for a missing category and for an index outside 0 to count - 1. The count is read
// before the array, and this order matters: Publish stores a grown array before it raises the
// count. With 64 records growing to 65, a reader that sees 65 is sure to load the array of 128;
// loading the array first could pair the old 64 slots with index 64.
VPacketInfo *SVec_Info(VPacketCategory *cat, int32_t index) {
  if (!cat || index < 0 || (uint32_t)index >= cat->count.load(std::memory_order_acquire))
    return NULL;
  return cat->byIndex.load(std::memory_order_acquire)[index];
}

// Drops the record's own interface reference and name copies. The objectTypeName is left alone,
// since it is only a pointer taken from gSV.objects. It also serves as the failure action for a
// record that MakeRecord has only partly filled.
static void FreeInfo(VPacketInfo *info) {
  XObjectRelease(info->ifc);
  StringFree(info->name);
  StringFree(info->category);
  info->~VPacketInfo();
  FreeHeap(info, sizeof *info);
}

// Takes no lock and frees what the unlocked readers walk, so no other thread may still be using
// packets. Names and interfaces handed out by VPacketName and VPacketInterface end here. Index
// arrays replaced during growth are not reached from the category; FreeRetired frees those.
void SVec_FreeCategories(void) {
  VPacketCategory *c = gSV.categories.exchange(NULL);
  while (c) {
    VPacketCategory *next = c->next;
    uint32_t n = c->count.load();
    VPacketInfo **byIndex = c->byIndex.load();
    for (uint32_t i = 0; i < n; i++)
      FreeInfo(byIndex[i]);
    FreeCategoryArm(c);
    c = next;
  }
}

/*
** The record of a name in a category: with anyKey the first record of the
** name, else the one made for the key (0 being the ordinary packet).
*/
static VPacketInfo *Find(VPacketCategory *cat, const char *name, uint32_t h, uint64_t key,
                         int32_t anyKey) {
  // The stored hash is compared first, so strcmp runs only on likely matches. New records go in at
  // the head of the bucket, so with anyKey the match returned is the newest record of the name.
  for (VPacketInfo *p = cat->buckets[h % SVEC_BUCKETS].load(std::memory_order_acquire); p;
       p = p->next.load(std::memory_order_acquire))
    if (p->hash == h && strcmp(p->name, name) == 0 && (anyKey || p->itemKey == key))
      return p;
  return NULL;
}

// Key 0 means any key, and the record returned is then the newest one of the name, whereas
// SVec_Lookup settles on the oldest. The two differ once a name has records for several keys.
VPacketInfo *SVec_FindInfo(VPacketCategory *cat, const char *name, uint64_t key) {
  return Find(cat, name, HashStringIndex(name), key, key == 0);
}

/* Nodes of the index chain are added oldest first; Find walks newest first. */
static VPacketInfo *FindOldest(VPacketCategory *cat, const char *name, uint32_t h) {
  // Keeps overwriting the match until the chain ends, so the last one kept is the oldest. If a
  // name was looked up with key 7 (index 5) and then key 9 (index 6), the chain runs 6, 5 and the
  // answer is 5. An offset once given for a plain name thus stays the same when more keys are
  // added.
  VPacketInfo *found = NULL;
  for (VPacketInfo *p = cat->buckets[h % SVEC_BUCKETS].load(std::memory_order_acquire); p;
       p = p->next.load(std::memory_order_acquire))
    if (p->hash == h && strcmp(p->name, name) == 0)
      found = p;
  return found;
}

// Matches whole words between blanks, tabs and line ends, with case significant. In "sampler
// sample" the word "sample" fails on the first entry, whose length is 7 and not 6, and matches the
// second. An empty list or an empty word gives 0.
int SVec_ListHasWord(const char *list, const char *word) {
  size_t n = strlen(word);
  const char *s = list;
  for (;;) {
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
      s++;
    if (!*s)
      return 0;
    const char *e = s;
    while (*e && *e != ' ' && *e != '\t' && *e != '\n' && *e != '\r')
      e++;
    if ((size_t)(e - s) == n && memcmp(s, word, n) == 0)
      return 1;
    s = e;
  }
}

static void FreeInfoArm(void *p) { FreeInfo((VPacketInfo *)p); }

/* Is the interface a "vecPacket" object's own (not a translator over a plug-in's)? */
static int IsOurs(XObject ifc);

/* Appends a record to the index array (lock held), growing it as a retired copy. */
static void Publish(VPacketCategory *cat, VPacketInfo *info) {
  uint32_t n = cat->count.load(std::memory_order_relaxed);
  VPacketInfo **array = cat->byIndex.load(std::memory_order_relaxed);
  // The array doubles when full, from 64 to 128 and so on. Readers without the lock may still hold
  // the old array, so it is retired until shut-down and not freed here.
  if (n == cat->capacity) {
    uint32_t capacity = cat->capacity * 2;
    VPacketInfo **grown = (VPacketInfo **)StdAlloc(capacity * sizeof(VPacketInfo *));
    memcpy(grown, array, n * sizeof(VPacketInfo *));
    CkptArm2PS(0, StdFreeArm, grown, capacity * sizeof(VPacketInfo *));
    // SVec_Retire can raise, so it runs before the category is changed: a failure leaves the old
    // array and the old capacity in force together.
    SVec_Retire(array, cat->capacity * sizeof(VPacketInfo *), NULL, 0);
    cat->capacity = capacity;
    cat->byIndex.store(grown, std::memory_order_release);
    array = grown;
  }
  // The order of the stores lets readers go without the lock: the slot is filled first, the
  // record's next link is set before the record becomes the bucket head, and the count that admits
  // the index rises last.
  array[n] = info;
  std::atomic<VPacketInfo *> &head = cat->buckets[info->hash % SVEC_BUCKETS];
  info->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
  head.store(info, std::memory_order_release);
  cat->count.store(n + 1, std::memory_order_release);
}

/* Steps 2 to 5 of a lookup: the server, its category tag, the new record (lock held). */
static int32_t MakeRecord(VPacketCategory *cat, const char *name, uint32_t h, uint64_t key) {
  // A failed lookup leaves no record behind, so asking again for an unknown name goes to the host
  // again, under the lock each time.
  Server *server = HostLookupServer("vectorPacket", name, 1);
  if (!server) {
    LogMessage(gSV.sampleLog, 1, "Could not lookup packet: %s !\n", name);
    return -1;
  }
  const char *tag = ServerGetInfoTag(server, VPACKET_CATEGORY_TAG);
  if (!tag) {
    LogMessage(gSV.sampleLog, 1, "Packet server has wrong category: %s !\n", name);
    return -1;
  }
  // The tag is a list of words, so one server can belong to several categories and gets a separate
  // record and index in each. A server that exists but lacks this category gives -1 without a log
  // line.
  if (!SVec_ListHasWord(tag, cat->name))
    return -1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return -1;
  }
  VPacketInfo *info = new (StdAlloc(sizeof(VPacketInfo))) VPacketInfo();
  CkptArm1(0, FreeInfoArm, info);
  info->name = StringCopy(ServerName(server));
  info->category = StringCopy(cat->name);
  info->itemKey = key;
  info->hash = h;
  info->ifc = ServerAllocateIfc(server, gSV.packetIID);
  // With def set, the SVec_Packet functions call the definition's callbacks directly; for a
  // plug-in's interface it stays unset and they go through the method slots.
  if (IsOurs(info->ifc))
    info->def = (const VPacket *)((XCOMInstance *)info->ifc->instance)->data;
  info->objectIID = XCOM_METHOD(info->ifc, VPACKET_SLOT_OBJECT, VPacketObjectMethod)(info->ifc);
  // An object packet has a fixed size of 8 here, and the packet's own size method is not asked.
  if (info->objectIID) {
    info->size = 8;
    info->objectTypeName = (const char *)StrHashLookup(gSV.objects, info->name);
  } else {
    info->size = XCOM_METHOD(info->ifc, VPACKET_SLOT_SIZE, VPacketSizeMethod)(info->ifc);
    // A negative size would turn into a huge count when the reset and copy functions cast it to
    // size_t, so it is held at 0.
    if (info->size < 0)
      info->size = 0;
  }
  // The index is the count before Publish raises it, so the first record of a category gets 0 and
  // indices have no gaps. The lock keeps the count still between the two steps.
  info->index = (int32_t)cat->count.load(std::memory_order_relaxed);
  Publish(cat, info);
  CkptEnd();
  return info->index;
}

/*
** The index of a name in a category: anyKey takes the first record of the
** name whatever its key (VPacketOffset, key 0 of VPacketItemOffset).
*/
int32_t SVec_Lookup(VPacketCategory *cat, const char *name, uint64_t key, int32_t anyKey) {
  // Gives -1 when there is no such packet, while failures inside the checkpoint are passed on to
  // the caller's. A plain name takes any record already there, even one made for a key, and only a
  // miss makes a record with key 0.
  if (!cat || !name)
    return -1;
  uint32_t h = HashStringIndex(name);
  VPacketInfo *p = anyKey ? FindOldest(cat, name, h) : Find(cat, name, h, key, 0);
  if (p)
    return p->index;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return -1;
  }
  SVec_LockArmed();
  // The same search again, now under the lock, since another thread may have published the record
  // after the first one missed.
  p = anyKey ? FindOldest(cat, name, h) : Find(cat, name, h, key, 0);
  int32_t index = p ? p->index : MakeRecord(cat, name, h, anyKey ? 0 : key);
  CkptEnd();
  return index;
}

/* ---- The flat packet functions ------------------------------------------------------------ */

int32_t VPacketOffset(const char *category, const char *name) {
  // Outside the running span, the answer is -1 and nothing is created. Inside it, SVec_Category
  // makes the category even if the packet is then not found, so a mistyped category name leaves an
  // empty record until shut-down.
  if (!category || !gSV.running)
    return -1;
  return SVec_Lookup(SVec_Category(category), name, 0, 1);
}

// Each non-zero key gets its own record and index for the same name, so one packet can appear
// several times in a category; repeating a key returns its existing index.
int32_t VPacketItemOffset(const char *category, const char *name, uint64_t itemKey) {
  if (!category || !gSV.running)
    return -1;
  return SVec_Lookup(SVec_Category(category), name, itemKey, itemKey == 0);
}

// Uses SVec_FindCategory, as the other queries by index do, so asking never creates a category.
// The string belongs to the record and must not be freed by the caller.
const char *VPacketName(const char *category, int32_t index) {
  VPacketInfo *info = category ? SVec_Info(SVec_FindCategory(category), index) : NULL;
  return info ? info->name : NULL;
}

// Here -1 means no such packet, which keeps it apart from 0, a packet without bytes.
int32_t VPacketSize(const char *category, int32_t index) {
  VPacketInfo *info = category ? SVec_Info(SVec_FindCategory(category), index) : NULL;
  return info ? info->size : -1;
}

const char *VPacketSubID(const char *category, int32_t index) {
  VPacketInfo *info = category ? SVec_Info(SVec_FindCategory(category), index) : NULL;
  return info ? info->objectTypeName : NULL;
}

// The interface is lent: no reference is added, and the record's own reference ends in
// SVec_FreeCategories.
XObject VPacketInterface(const char *category, int32_t index) {
  VPacketInfo *info = category ? SVec_Info(SVec_FindCategory(category), index) : NULL;
  return info ? info->ifc : NULL;
}

// Counts the packets looked up so far, not those defined: a packet registered but never looked up
// has no index and is not included.
int32_t VPacketDefCount(const char *category) {
  VPacketCategory *cat = category ? SVec_FindCategory(category) : NULL;
  return cat ? (int32_t)cat->count.load(std::memory_order_acquire) : 0;
}

/* ---- Definitions ------------------------------------------------------------------------- */

static void FreeDefinition(void *p) {
  // Only for definitions made by VPacketDefine, whose struct and strings are heap blocks. The
  // standard definitions are static and must never come here.
  VPacket *def = (VPacket *)p;
  StringFree((char *)def->name);
  StringFree((char *)def->category);
  FreeHeap(def, sizeof *def);
}

/* The server's factory: the (merged) "vecPacket" object of the definition. */
static XObject AllocPacket(void *data, Server *server) {
  (void)server;
  VPacket *def = (VPacket *)data;
  XObject obj = XObjectAllocate("vecPacket", def, gSV.packetIID);
  // The shared object is made once and kept in the definition; PacketRef clears it with the last
  // reference, so a later allocation makes a new one.
  if (obj && def->objectIID && !def->sharedObject) {
    if (CKPT_BEGIN()) {
      // The packet object is released before the failure is passed on, since CkptPropagate may not
      // return.
      XObjectRelease(obj);
      CkptPropagate();
      return NULL;
    }
    // Without a data function the address of the definition's own sharedObject field serves as the
    // instance, so no memory needs freeing. With one, the instance is freed through dataFree if
    // the object cannot be made over it.
    void *instance = def->dataFn ? def->dataFn() : (void *)&def->sharedObject;
    /* The object type owns the instance once the object is made over it. */
    if (def->dataFn && def->dataFree)
      CkptArm1(0, def->dataFree, instance);
    def->sharedObject = XObjectSubAllocate(def->objectTypeName, instance, obj, def->objectIID);
    CkptEnd();
  }
  return obj;
}

void SVec_RegisterDefinition(VPacket *def) {
  Server *server = HostAddBuiltIn("vectorPacket", def->name, AllocPacket, def);
  if (!server || !HostAddTag(server, VPACKET_CATEGORY_TAG, def->category))
    CkptRecover(KXe_FAILED);
  // Set only after both host calls succeed. VPacketSetObject and VPacketSetObjectFree act on this
  // definition, so they must follow their own define call before another packet is defined.
  gSV.lastDefined = def;
}

/* The definition is the global clean-up list's before a server refers to it. */
void VPacketDefine(const char *category, const char *name, const VPacketDesc *desc,
                   int32_t size) {
  if (!category || !name || !gSV.running)
    SVEC_CHECK_FAILED(KXe_BADARG, "packet defined without name or before start-up:",
                      name ? name : "(null)");
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  VPacket *def = (VPacket *)StdAlloc(sizeof(VPacket));
  CkptArm1(0, FreeDefinition, def);
  // The description is kept by pointer and must outlive the definition, while name and category
  // are copied.
  def->desc = desc;
  def->size = size;
  def->name = StringCopy(name);
  def->category = StringCopy(category);
  if (!GlobalListSetCleanup(FreeDefinition, def))
    CkptRecover(KXe_OUTOFMEMORY);
  // From here the clean-up list owns the definition. Registration waits until the failure action
  // is gone, so a raise there cannot free the block that the list will free later.
  CkptEnd();
  SVec_RegisterDefinition(def);
}

// Must run before the packet's first lookup, because MakeRecord copies the object interface, the
// size and the type name into the record once. The interface id is copied into the definition, but
// objectType is kept as a pointer and has to stay valid.
const char *VPacketSetObject(const GUID *iid, const char *objectType, VPacketDataFunc dataFn) {
  VPacket *def = gSV.lastDefined;
  if (!def || !iid || !objectType)
    SVEC_CHECK_FAILED(KXe_BADARG, "object packet without definition, interface or type:",
                      objectType ? objectType : "(null)");
  def->objectIIDValue = *iid;
  def->objectIID = &def->objectIIDValue;
  def->objectTypeName = objectType;
  def->dataFn = dataFn;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SVec_LockArmed();
  const char *had = (const char *)StrHashLookup(gSV.objects, def->name);
  // The first type registered for a packet name wins in the table, and the return value is that
  // type. A caller that gets back another name than its own knows that the name was already taken.
  if (!had) {
    StrHashAdd(gSV.objects, def->name, (void *)objectType, 0);
    had = objectType;
  }
  CkptEnd();
  return had;
}

void VPacketSetObjectFree(VPacketDataFreeFunc freeFn) {
  VPacket *def = gSV.lastDefined;
  if (!def || !def->objectIID)
    SVEC_CHECK_FAILED(KXe_BADARG, "object release without an object packet:", def ? def->name : "(null)");
  // Needs a preceding VPacketSetObject, which sets objectIID. The function is used only when
  // AllocPacket fails to build the object over its instance.
  def->dataFree = freeFn;
}

/* ---- The "vecPacket" object ------------------------------------------------------------------ */

static inline VPacket *DefOf(XObject self) {
  // Valid only for objects with the gPacketMethods table, whose instance data is the definition;
  // other interfaces keep something else there.
  return (VPacket *)((XCOMInstance *)self->instance)->data;
}

static int32_t P_Size(XObject self) { return DefOf(self)->size; }

static const GUID *P_Object(XObject self) { return DefOf(self)->objectIID; }

static KxResult P_Init(XObject self, void *data) {
  const VPacketDesc *d = DefOf(self)->desc;
  if (!d || !d->init)
    return 0;
  // Callers through the interface expect a result code, so a raise in the callback is caught and
  // turned into one. An init callback that returns 0 becomes KXe_FAILED.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t ok = d->init(data);
  CkptEnd();
  return ok ? 0 : KXe_FAILED;
}

static KxResult P_Reset(XObject self, void *data) {
  VPacket *def = DefOf(self);
  if (def->desc && def->desc->reset)
    def->desc->reset(data);
  else
    memset(data, 0, (size_t)def->size);
  return 0;
}

static KxResult P_Copy(XObject self, void *dest, const void *src) {
  VPacket *def = DefOf(self);
  if (!def->desc || !def->desc->copy) {
    // Without a copy callback the packet is plain bytes; memmove allows source and destination to
    // overlap or be the same.
    memmove(dest, src, (size_t)def->size);
    return 0;
  }
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t ok = def->desc->copy(dest, src);
  CkptEnd();
  return ok ? 0 : KXe_FAILED;
}

static KxResult P_Cleanup(XObject self, void *data) {
  const VPacketDesc *d = DefOf(self)->desc;
  if (d && d->free)
    d->free(data);
  return 0;
}

static KxResult P_Blend(XObject self, void *dest, void *a, void *b, float w, int32_t mode) {
  const VPacketDesc *d = DefOf(self)->desc;
  if (d && d->blend)
    d->blend(dest, a, b, w, mode);
  return 0;
}

static KxResult P_Invert(XObject self, void *data) {
  const VPacketDesc *d = DefOf(self)->desc;
  if (d && d->invert)
    d->invert(data);
  return 0;
}

static int32_t P_Fields(XObject self) {
  const VPacketDesc *d = DefOf(self)->desc;
  return d && d->fieldCount ? d->fieldCount() : 0;
}

// Returns 0 even without a callback and then leaves the output untouched, so success does not
// prove that a name was written. The field type and address methods behave alike.
static KxResult P_FieldName(XObject self, int32_t field, const char **name) {
  const VPacketDesc *d = DefOf(self)->desc;
  if (d && d->fieldName)
    d->fieldName(field, name);
  return 0;
}

static KxResult P_FieldType(XObject self, int32_t field, uint32_t *isDouble, uint32_t *count,
                            const char **typeName, const char **componentNames) {
  const VPacketDesc *d = DefOf(self)->desc;
  if (d && d->fieldType)
    d->fieldType(field, isDouble, count, typeName, componentNames);
  return 0;
}

static KxResult P_FieldAddr(XObject self, int32_t field, void *data, void **address) {
  const VPacketDesc *d = DefOf(self)->desc;
  if (d && d->fieldAddress)
    d->fieldAddress(field, data, address);
  return 0;
}

// The position in the table is the slot number that XCOM_METHOD callers use, so entries must keep
// the order of the VPACKET_SLOT constants.
static XCOMMethod gPacketMethods[15] = {
    NULL, NULL, NULL,
    (XCOMMethod)P_Size, (XCOMMethod)P_Object, (XCOMMethod)P_Init, (XCOMMethod)P_Reset,
    (XCOMMethod)P_Copy, (XCOMMethod)P_Cleanup, (XCOMMethod)P_Blend, (XCOMMethod)P_Invert,
    (XCOMMethod)P_Fields, (XCOMMethod)P_FieldName, (XCOMMethod)P_FieldType,
    (XCOMMethod)P_FieldAddr,
};

// The address of the table is the identity test. An interface reached through gTransMethods fails
// it, which keeps MakeRecord from reading its data as a VPacket.
static int IsOurs(XObject ifc) { return ifc->methods == gPacketMethods; }

/* The last reference: the shared object goes with it. */
static void PacketRef(void *data, int32_t first) {
  VPacket *def = (VPacket *)data;
  if (first || !def->sharedObject)
    return;
  XObject shared = def->sharedObject;
  // Cleared before the release, so that anything the release sets off finds no shared object and
  // cannot release it twice.
  def->sharedObject = NULL;
  XObjectRelease(shared);
}

/* Queries for the object interface get the shared object. */
static XObject PacketContainer(void *data, const GUID *iid) {
  VPacket *def = (VPacket *)data;
  // The reference added here belongs to whoever made the query and must be released by them.
  if (def->objectIID && def->sharedObject && GUIDCompare(iid, def->objectIID) == 0)
    return XObjectAddRef(def->sharedObject);
  return NULL;
}

/* ---- The older interface ------------------------------------------------------------------------ */

static inline XObject Old(XObject self) { return XTransOther(self); }

static int32_t T_Size(XObject self) {
  XObject o = Old(self);
  return XCOM_METHOD(o, VPACKET_SLOT_SIZE, VPacketSizeMethod)(o);
}
static const GUID *T_Object(XObject self) {
  XObject o = Old(self);
  return XCOM_METHOD(o, VPACKET_SLOT_OBJECT, VPacketObjectMethod)(o);
}
static KxResult T_Init(XObject self, void *data) {
  XObject o = Old(self);
  return XCOM_METHOD(o, VPACKET_SLOT_INIT, VPacketDataMethod)(o, data);
}
static KxResult T_Reset(XObject self, void *data) {
  XObject o = Old(self);
  return XCOM_METHOD(o, VPACKET_SLOT_RESET, VPacketDataMethod)(o, data);
}
static KxResult T_Copy(XObject self, void *dest, const void *src) {
  XObject o = Old(self);
  return XCOM_METHOD(o, VPACKET_SLOT_COPY, VPacketCopyMethod)(o, dest, src);
}
static KxResult T_Cleanup(XObject self, void *data) {
  XObject o = Old(self);
  return XCOM_METHOD(o, VPACKET_SLOT_CLEANUP, VPacketDataMethod)(o, data);
}
static KxResult T_Blend(XObject self, void *dest, void *a, void *b, float w, int32_t mode) {
  XObject o = Old(self);
  // Blend and invert use the older interface's own slot constants; the methods before them share
  // the numbers of the current one.
  return XCOM_METHOD(o, VPACKET1_SLOT_BLEND, VPacketBlendMethod)(o, dest, a, b, w, mode);
}
static KxResult T_Invert(XObject self, void *data) {
  XObject o = Old(self);
  return XCOM_METHOD(o, VPACKET1_SLOT_INVERT, VPacketDataMethod)(o, data);
}
/* The older interface describes no fields. */
static int32_t T_Fields(XObject self) { return 0; }
// The output stays unwritten, which agrees with T_Fields reporting 0: there is no valid field
// number to ask about.
static KxResult T_FieldName(XObject self, int32_t field, const char **name) { return 0; }
static KxResult T_FieldType(XObject self, int32_t field, uint32_t *isDouble, uint32_t *count,
                            const char **typeName, const char **componentNames) {
  return 0;
}
static KxResult T_FieldAddr(XObject self, int32_t field, void *data, void **address) {
  return 0;
}

static XCOMMethod gTransMethods[15] = {
    NULL, NULL, NULL,
    (XCOMMethod)T_Size, (XCOMMethod)T_Object, (XCOMMethod)T_Init, (XCOMMethod)T_Reset,
    (XCOMMethod)T_Copy, (XCOMMethod)T_Cleanup, (XCOMMethod)T_Blend, (XCOMMethod)T_Invert,
    (XCOMMethod)T_Fields, (XCOMMethod)T_FieldName, (XCOMMethod)T_FieldType,
    (XCOMMethod)T_FieldAddr,
};

/* Start-up steps 8 and 13: "vecPacket" and the translator. */
void SVec_DefinePacketObjects(void) {
  XCOMDefineObject("vecPacket", PacketRef);
  XCOMSetContainer("vecPacket", PacketContainer);
  XCOMAddInterface("vecPacket", gSV.packetIID, gPacketMethods);
  XCOMMergeInst("vecPacket", 1);
}

// Needs both interface ids, so it can run only after start-up has set the aliases. It is what lets
// MakeRecord ask every server for the current interface, older plug-ins included.
void SVec_DefineTranslator(void) {
  XCOMAddTranslator(gSV.packet1IID, gSV.packetIID, gTransMethods, XCOM_TRANS_EQUIVALENT);
}

/* ---- Calling a packet's callbacks ---------------------------------------------------------------
** Our own definitions are called directly; any other interface through its
** slots, a failure code being raised.
*/

void SVec_PacketInit(const VPacketInfo *info, void *data) {
  // Unlike P_Init there is no checkpoint here, so a raise in the callback passes straight to the
  // caller, and a 0 result is raised as KXe_FAILED.
  if (info->def) {
    const VPacketDesc *d = info->def->desc;
    if (d && d->init && !d->init(data))
      CkptRecover(KXe_FAILED);
    return;
  }
  CkptRecover(XCOM_METHOD(info->ifc, VPACKET_SLOT_INIT, VPacketDataMethod)(info->ifc, data));
}

void SVec_PacketReset(const VPacketInfo *info, void *data) {
  if (info->def) {
    const VPacketDesc *d = info->def->desc;
    if (d && d->reset)
      d->reset(data);
    else
      memset(data, 0, (size_t)info->size);
    return;
  }
  // The result code is dropped, as it is for cleanup, blend and invert; only init and copy raise
  // on a code returned by a slot.
  XCOM_METHOD(info->ifc, VPACKET_SLOT_RESET, VPacketDataMethod)(info->ifc, data);
}

void SVec_PacketCopy(const VPacketInfo *info, void *dest, const void *src) {
  if (info->def) {
    const VPacketDesc *d = info->def->desc;
    if (!d || !d->copy)
      memmove(dest, src, (size_t)info->size);
    else if (!d->copy(dest, src))
      CkptRecover(KXe_FAILED);
    return;
  }
  CkptRecover(SVec_PacketCopyOrBytes(info, dest, src));
}

// Returns a code where SVec_PacketCopy raises. A definition with its own copy callback goes on to
// P_Copy, whose checkpoint turns a raise into that code.
KxResult SVec_PacketCopyOrBytes(const VPacketInfo *info, void *dest, const void *src) {
  if (info->def) {
    const VPacketDesc *d = info->def->desc;
    if (!d || !d->copy) {
      memmove(dest, src, (size_t)info->size);
      return 0;
    }
  }
  return PacketCopyOrBytes(info->ifc, dest, src);
}

void SVec_PacketCleanup(const VPacketInfo *info, void *data) {
  if (info->def) {
    const VPacketDesc *d = info->def->desc;
    if (d && d->free)
      d->free(data);
    return;
  }
  XCOM_METHOD(info->ifc, VPACKET_SLOT_CLEANUP, VPacketDataMethod)(info->ifc, data);
}

void SVec_PacketBlend(const VPacketInfo *info, void *dest, void *a, void *b, float w,
                      int32_t mode) {
  if (info->def) {
    const VPacketDesc *d = info->def->desc;
    if (d && d->blend)
      d->blend(dest, a, b, w, mode);
    return;
  }
  XCOM_METHOD(info->ifc, VPACKET_SLOT_BLEND, VPacketBlendMethod)(info->ifc, dest, a, b, w, mode);
}

void SVec_PacketInvert(const VPacketInfo *info, void *data) {
  if (info->def) {
    const VPacketDesc *d = info->def->desc;
    if (d && d->invert)
      d->invert(data);
    return;
  }
  XCOM_METHOD(info->ifc, VPACKET_SLOT_INVERT, VPacketDataMethod)(info->ifc, data);
}

XObject SVec_SharedObject(const VPacketInfo *info) {
  // Meant for records with an objectIID. For our own packets the query is answered by
  // PacketContainer, so the caller owns the reference it gets.
  return XObjectQuery(info->ifc, info->objectIID);
}

KxResult PacketCopyOrBytes(XObject packet, void *dest, const void *src) {
  KxResult r = XCOM_METHOD(packet, VPACKET_SLOT_COPY, VPacketCopyMethod)(packet, dest, src);
  // Only KXe_NOTIMPL leads to the byte copy; success and every other failure are returned as they
  // are. A packet that then reports a size of 0 or less copies nothing and still counts as
  // success.
  if (r != KXe_NOTIMPL)
    return r;
  int32_t size = XCOM_METHOD(packet, VPACKET_SLOT_SIZE, VPacketSizeMethod)(packet);
  if (size > 0)
    memmove(dest, src, (size_t)size);
  return 0;
}
