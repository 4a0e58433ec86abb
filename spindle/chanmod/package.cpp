/*
** Package channel modifiers: the record of an item type whose package
** offers IKxChanModPackage, with the channels the package declares.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "chanmod/chanmodint.h"

// Frees a declaration whether or not it was named, since the time input carries a null name.
// FreeHeap is handed the block size, so the name must keep the length it had when copied: "size"
// gives back 5 bytes.
static void FreeDecl(ChanModChannelDecl *d) {
  if (d->name)
    FreeHeap(d->name, strlen(d->name) + 1);
  FreeHeap(d, sizeof(ChanModChannelDecl));
}

// Undoes a record from the inside out: the interface reference, each declaration, the list's own
// storage, then the record itself. It serves both the table flush and the clean-up armed in
// ChanMod_PackageLookup.
static void FreeRecord(void *entry) {
  ChanModPackage *p = (ChanModPackage *)entry;
  XObjectRelease(p->package);
  for (uint32_t i = 0; i < p->decls.count; i++)
    FreeDecl((ChanModChannelDecl *)p->decls.elements[i]);
  OrdFree(&p->decls);
  FreeHeap(p, sizeof(ChanModPackage));
}

// Empties the table but leaves it standing. ChanModSysShutdown calls this ahead of
// DestroyPackages, which passes HashDestroy no function for freeing the records.
void ChanMod_FreePackages(void) {
  if (gChanMod.packages)
    HashFlush(gChanMod.packages, FreeRecord);
}

static void FreeRecordArm(void *entry) { FreeRecord(entry); }

/*
** The package record of the type: a cached record answers at once (null
** for a cached negative answer); else the package named like the type is
** asked for IKxChanModPackage once and the answer kept.  Null without a
** package (nothing kept).  Raises 0x80000002.
*/
ChanModPackage *ChanMod_PackageLookup(int32_t typeCode) {
  // The table exists only between start-up and shut-down; outside that span every type answers
  // null.
  if (!gChanMod.packages)
    return NULL;
  // The hash is the type code itself, but records of other codes may share the chain, so each code
  // is compared before its record counts as a hit.
  for (ChanModPackage *p = (ChanModPackage *)HashLookupDB(gChanMod.packages, (uint32_t)typeCode); p;
       p = p->next)
    if (p->typeCode == typeCode)
      return p->package ? p : NULL;
  const char *name = CineTypeName(typeCode);
  CinePackage *package = name ? CinePackageFind(name) : NULL;
  // Nothing is cached here, so a package defined after this call can still be found by a later
  // one.
  if (!package)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ChanModPackage *p = (ChanModPackage *)StdAlloc(sizeof(ChanModPackage));
  // Armed with 0, the clean-up runs on a raise only. A failed query therefore frees the record and
  // caches nothing, while after a normal end the table keeps it.
  CkptArm1(0, FreeRecordArm, p);
  OrdInit(&p->decls);
  // Must be set before HashAdd, because PackageHash reads the type code to place the record.
  p->typeCode = typeCode;
  Package_ChanLookup(package, ""); /* the package object is made on first use */
  p->package = CinePackageQueryIfc(package, ChanMod_IID(IKX_CHANMODPACKAGE_IID_TEXT));
  // The record is added even when the query gave null; that is the negative answer which later
  // calls find without asking the package again.
  HashAdd(gChanMod.packages, p);
  CkptEnd();
  return p->package ? p : NULL;
}

/* ---- Set-up and operators -------------------------------------------------------------------- */

typedef KxResult (*PackageSetUpFunc)(XObject self, XObject manager);
typedef KxResult (*PackageOperatorFunc)(XObject self, XObject data, XObject *out);

static XCOMMethod gManagerTable[10];
static XCOMMethod gModDataTable[10];
static XCOMMethod gLegacyTable[19];

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

// Turns a failed result code into a raise, so that armed clean-ups run and the nearest checkpoint
// takes over. Codes that are not failures pass through unnoticed.
static void Check(KxResult code) {
  if (KX_FAILED(code))
    CkptRecover(code);
}

// Has the package declare its channels, once per record. Ordinal calls this before every search,
// so the set-up flag is what keeps the declarations from being added again.
void ChanMod_PackageSetUp(ChanModPackage *record) {
  if (!record || record->setUp || !record->package)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject manager = XObjectAllocate("chanSetup.manager", record, ChanMod_IID(IKX_CHANMODSETUP_IID_TEXT));
  CkptArm1(1, ReleaseArm, manager);
  // During this call the package calls back through gManagerTable: slots 3 and 4 reach
  // ManagerAddChannel and ManagerAddTime, which append to this same record's list.
  Check(XCOM_METHOD(record->package, 3, PackageSetUpFunc)(record->package, manager));
  // Set only after the package has answered without failure; a raise leaves it clear, and the next
  // call asks the package again.
  record->setUp = 1;
  CkptEnd();
}

// Asks the package for the operator of one instance. The instance must already have a record with
// a live package interface, as neither is tested here.
XObject ChanMod_PackageOperator(ChannelMod *instance) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject data = XObjectAllocate("chanSetup.modData", instance, ChanMod_IID(IKX_CHANMODSETUP_IID_TEXT));
  // Armed with 1, the release runs on success as well as on a raise, so the local reference to the
  // data object ends with this function.
  CkptArm1(1, ReleaseArm, data);
  XObject made = NULL;
  Check(XCOM_METHOD(instance->package->package, 4, PackageOperatorFunc)(instance->package->package, data, &made));
  if (made)
    CkptArm1(1, ReleaseArm, made);
  XObject op = made ? XObjectQuery(made, ChanMod_IID(IKX_CHANNELOPERATOR_IID_TEXT)) : NULL;
  // A package that reports success but hands back no object ends here too, with the same code as
  // an object lacking the operator interface.
  if (!op)
    CkptRecover(KXe_NOINTERFACE);
  // Releases the data object and the object the package made. The operator stays valid through the
  // reference its own query took, which passes to the caller.
  CkptEnd();
  return op;
}

/* "chanSetup.manager" over a package record. */
static ChanModPackage *RecordOf(XObject self) { return (ChanModPackage *)XObjectCastTrans(self); }

static void AddDecl(ChanModPackage *p, const char *name, uint32_t flags) {
  ChanModChannelDecl *d = (ChanModChannelDecl *)StdAlloc(sizeof(ChanModChannelDecl));
  d->flags = flags;
  // No place in an instance's lists yet. While the ordinal stays -1, Checked reports the channel
  // as not found.
  d->ordinal = -1;
  // The declaration is not in the list until OrdAppend succeeds, so a raise before then must free
  // it here and pass the failure on to the calling method's checkpoint.
  if (CKPT_BEGIN()) {
    FreeDecl(d);
    CkptPropagate();
    return;
  }
  d->name = name ? StringCopy(name) : NULL;
  OrdAppend(&p->decls, d);
  CkptEnd();
}

// Called by the package through the interface, so a raise is caught here and returned as a result
// code.
static KxResult ManagerAddChannel(XObject self, const char *name, uint32_t flags) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The output flag wins and drops all others: input and output together are stored as output
  // alone, while flags without output are kept as given.
  AddDecl(RecordOf(self), name, (flags & CHANMOD_FLAG_OUTPUT) ? CHANMOD_FLAG_OUTPUT : flags);
  CkptEnd();
  return 0;
}

static KxResult ManagerAddTime(XObject self) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Time is stored as an input without a name, which is what a null name matches in Ordinal.
  AddDecl(RecordOf(self), NULL, CHANMOD_FLAG_INPUT);
  CkptEnd();
  return 0;
}

static XObject NoEvaluation(XObject self) {
  (void)self;
  return NULL;
}

/* "chanSetup.modData" over an instance. */
static ChannelMod *InstanceOf(XObject self) { return (ChannelMod *)XObjectCastTrans(self); }

/* The ordinal of the declaration named so (null: the time input) among the
** inputs (output 0) or the outputs (output 1); -1 when none. */
static int32_t Ordinal(ChanModPackage *p, const char *name, int32_t output) {
  // Runs the set-up on first use, so the list is filled before it is searched.
  ChanMod_PackageSetUp(p);
  for (uint32_t i = 0; i < p->decls.count; i++) {
    const ChanModChannelDecl *d = (const ChanModChannelDecl *)p->decls.elements[i];
    if ((!name && !d->name) || (name && d->name && strcmp(name, d->name) == 0)) {
      int32_t isOutput = (d->flags & CHANMOD_FLAG_OUTPUT) != 0;
      // The first declaration of that name settles the answer. If "size" was declared first as an
      // input, asking for it as an output gives -1 without looking further.
      return isOutput == output ? d->ordinal : -1;
    }
  }
  return -1;
}

/* The ordinal checked against the instance's lists; raises 0x80000017 for
** a missing one, 0x80000015 for one past the list. */
static int32_t Checked(ChannelMod *m, const char *name, int32_t output) {
  // An instance without a package record is treated like an unknown name.
  int32_t n = m->package ? Ordinal(m->package, name, output) : -1;
  if (n < 0)
    CHANMOD_CHECK_FAILED(KXe_NOTFOUND, "no such channel:", name ? name : "(time)");
  // The cast is sound because negative ordinals were dealt with above. With 2 inputs, ordinals 0
  // and 1 pass and 2 raises.
  if ((uint32_t)n >= (output ? m->outputs.count : m->inputs.count))
    CHANMOD_CHECK_FAILED(CINE_E_RANGE, "channel ordinal out of range:", name ? name : "(time)");
  return n;
}

static KxResult DataReadValue(XObject self, const char *name, XObject *out) {
  *out = NULL;
  ChannelMod *m = InstanceOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t n = Checked(m, name, 0);
  // An ordinal counts channels, not attributes, so inFirst translates it. If inFirst held 0 and 3,
  // ordinal 1 would read attribute 3. Only that first attribute is read; DataReadArray also passes
  // the count.
  int32_t first = ChanMod_At(&m->inFirst, (uint32_t)n);
  Check(XCOM_METHOD(m->wrapper, ATTR_SLOT_VALUE, AttrValueFunc)(m->wrapper, first, out, 0));
  CkptEnd();
  return 0;
}

static KxResult DataReadArray(XObject self, const char *name, XObject *out) {
  *out = NULL;
  ChannelMod *m = InstanceOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t n = Checked(m, name, 0);
  *out = ChanMod_InputArray(m->wrapper, ChanMod_At(&m->inFirst, (uint32_t)n), ChanMod_At(&m->inCount, (uint32_t)n));
  CkptEnd();
  return 0;
}

// The null name selects the declaration made by ManagerAddTime; without one the call returns the
// not-found code.
static KxResult DataReadTime(XObject self, XObject *out) { return DataReadValue(self, NULL, out); }

static KxResult DataWriteValue(XObject self, const char *name, XObject *out) {
  *out = NULL;
  ChannelMod *m = InstanceOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t n = Checked(m, name, 1);
  *out = ChanMod_OutputValue(m->wrapper, ChanMod_At(&m->outFirst, (uint32_t)n),
                             ChanMod_At(&m->outCount, (uint32_t)n));
  CkptEnd();
  return 0;
}

/* ---- "modData.legacy" ------------------------------------------------------------------------ */

static KxResult LegacyAddInput(XObject self, int32_t channel) {
  // The three adding methods hold a checkpoint, so a raise while adding comes back as a result
  // code.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ChannelModAddInput(InstanceOf(self), channel);
  CkptEnd();
  return 0;
}

static KxResult LegacyAddOutput(XObject self, int32_t channel) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ChannelModAddOutput(InstanceOf(self), channel);
  CkptEnd();
  return 0;
}

static KxResult LegacyAddTime(XObject self) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ChannelModAddTime(InstanceOf(self));
  CkptEnd();
  return 0;
}

// From here to LegacyWriteValByIndex the methods open no checkpoint and return a constant 0: a
// raise goes on to an outer checkpoint, and results travel only through the pointers.
static KxResult LegacyInputCount(XObject self, int32_t input, int32_t *count) {
  *count = ChannelModInputCount(InstanceOf(self), input);
  return 0;
}

static KxResult LegacyOutputCount(XObject self, int32_t output, int32_t *count) {
  *count = ChannelModOutputCount(InstanceOf(self), output);
  return 0;
}

static KxResult LegacyReadFloat(XObject self, XObject attrs, int32_t input, double *value) {
  ChannelModReadInputFloat(InstanceOf(self), attrs, input, value);
  return 0;
}

static KxResult LegacyReadFloatByIndex(XObject self, XObject attrs, int32_t input, int32_t k, double *value) {
  ChannelModReadInputFloatByIndex(InstanceOf(self), attrs, input, k, value);
  return 0;
}

static KxResult LegacyReadAngle(XObject self, XObject attrs, int32_t input, double *value) {
  ChannelModReadInputAngle(InstanceOf(self), attrs, input, value);
  return 0;
}

static KxResult LegacyReadInt(XObject self, XObject attrs, int32_t input, int32_t *value) {
  ChannelModReadInputInt(InstanceOf(self), attrs, input, value);
  return 0;
}

static KxResult LegacyReadIntByIndex(XObject self, XObject attrs, int32_t input, int32_t k, int32_t *value) {
  ChannelModReadInputIntByIndex(InstanceOf(self), attrs, input, k, value);
  return 0;
}

static KxResult LegacyReadVal(XObject self, XObject attrs, int32_t input, void **pointer) {
  ChannelModReadInputVal(InstanceOf(self), attrs, input, pointer);
  return 0;
}

static KxResult LegacyReadValByIndex(XObject self, XObject attrs, int32_t input, int32_t k, void **pointer) {
  ChannelModReadInputValByIndex(InstanceOf(self), attrs, input, k, pointer);
  return 0;
}

static KxResult LegacyWriteFloat(XObject self, XObject attrs, int32_t output, double value) {
  ChannelModWriteOutputFloat(InstanceOf(self), attrs, output, value);
  return 0;
}

static KxResult LegacyWriteInt(XObject self, XObject attrs, int32_t output, int32_t value) {
  ChannelModWriteOutputInt(InstanceOf(self), attrs, output, value);
  return 0;
}

static KxResult LegacyWriteVal(XObject self, XObject attrs, int32_t output, void **pointer) {
  ChannelModWriteOutputVal(InstanceOf(self), attrs, output, pointer);
  return 0;
}

static KxResult LegacyWriteValByIndex(XObject self, XObject attrs, int32_t output, int32_t k, void **pointer) {
  ChannelModWriteOutputValByIndex(InstanceOf(self), attrs, output, k, pointer);
  return 0;
}

// Never returns null: a failed allocation raises, so the caller needs a checkpoint of its own. The
// new reference belongs to the caller.
XObject ChanMod_LegacyCreate(ChannelMod *instance) {
  XObject object = XObjectAllocate("modData.legacy", instance, ChanMod_IID(IKX_CHANMODDATA_IID_TEXT));
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  return object;
}

void ChanMod_DefinePackageObjects(int32_t fresh) {
  if (!fresh)
    return;
  /* Each object answers 0x80000001 in the slots the other implements,
  ** through methods of those slots' types. */
  gManagerTable[5] = XCOM_NOTIMPL(decltype(&DataReadValue));
  gManagerTable[6] = XCOM_NOTIMPL(decltype(&DataReadArray));
  gManagerTable[7] = XCOM_NOTIMPL(decltype(&DataReadTime));
  gManagerTable[8] = XCOM_NOTIMPL(decltype(&DataWriteValue));
  gModDataTable[3] = XCOM_NOTIMPL(decltype(&ManagerAddChannel));
  gModDataTable[4] = XCOM_NOTIMPL(decltype(&ManagerAddTime));
  // Slot numbers are the contract with callers, which pick methods by position. Slots 0 to 2 are
  // not set here; the object's own methods start at 3.
  gManagerTable[3] = (XCOMMethod)ManagerAddChannel;
  gManagerTable[4] = (XCOMMethod)ManagerAddTime;
  gManagerTable[9] = (XCOMMethod)NoEvaluation;
  gModDataTable[5] = (XCOMMethod)DataReadValue;
  gModDataTable[6] = (XCOMMethod)DataReadArray;
  gModDataTable[7] = (XCOMMethod)DataReadTime;
  gModDataTable[8] = (XCOMMethod)DataWriteValue;
  gModDataTable[9] = (XCOMMethod)NoEvaluation;
  XCOMDefineObject("chanSetup.manager", NULL);
  // Both set-up objects offer the same interface id with different tables, so a package calling a
  // read method on the manager gets the not-implemented code, not a wrong method.
  XCOMAddInterface("chanSetup.manager", ChanMod_IID(IKX_CHANMODSETUP_IID_TEXT), gManagerTable);
  XCOMDefineObject("chanSetup.modData", NULL);
  XCOMAddInterface("chanSetup.modData", ChanMod_IID(IKX_CHANMODSETUP_IID_TEXT), gModDataTable);
  // Slots 3 to 18 take the 16 legacy methods, which is why the table has 19 entries; a further
  // method needs a larger array.
  XCOMMethod *l = gLegacyTable;
  l[3] = (XCOMMethod)LegacyAddInput;
  l[4] = (XCOMMethod)LegacyAddOutput;
  l[5] = (XCOMMethod)LegacyAddTime;
  l[6] = (XCOMMethod)LegacyInputCount;
  l[7] = (XCOMMethod)LegacyOutputCount;
  l[8] = (XCOMMethod)LegacyReadFloat;
  l[9] = (XCOMMethod)LegacyReadFloatByIndex;
  l[10] = (XCOMMethod)LegacyReadAngle;
  l[11] = (XCOMMethod)LegacyReadInt;
  l[12] = (XCOMMethod)LegacyReadIntByIndex;
  l[13] = (XCOMMethod)LegacyReadVal;
  l[14] = (XCOMMethod)LegacyReadValByIndex;
  l[15] = (XCOMMethod)LegacyWriteFloat;
  l[16] = (XCOMMethod)LegacyWriteInt;
  l[17] = (XCOMMethod)LegacyWriteVal;
  l[18] = (XCOMMethod)LegacyWriteValByIndex;
  XCOMDefineObject("modData.legacy", NULL);
  XCOMAddInterface("modData.legacy", ChanMod_IID(IKX_CHANMODDATA_IID_TEXT), gLegacyTable);
}
