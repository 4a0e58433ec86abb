/*
** Tethered per-thread data.
**
** A tether holds a pointer to its current data record; a record carries a
** reference count, the data and its free function.  The tether owns one
** reference on its current record and every thread that holds the data owns
** one more, through an entry of its own tether table (a pointer-keyed hash
** table in the tether table slot).
**
** Taking a reference on the current record without a lock.  The danger is a
** reader that has loaded the record pointer but not yet raised its count
** while a setter swaps the pointer and drops the tether's reference: the
** record could be freed under the reader.  Readers therefore announce each
** acquisition step on one of two step counters (chosen by the parity of the
** tether's epoch) for the few instructions between loading the pointer and
** taking the reference.  A setter swaps the pointer and then waits for a
** grace period before it drops the old record: it moves the epoch on and
** waits until the counter of the old parity is back at 0, and does the same
** once more for the other parity.  Steps that begin after a move count on
** the other counter, so each wait is bounded by the steps already under way.
** Any step that could still have loaded the old pointer had announced itself
** before the swap, so by the end of both waits it has taken its reference.
** Every operation on the counters, the epoch and the pointer is sequentially
** consistent.
**
** Sets are serialised by the tether's set lock and never discarded; readers
** never take that lock.
*/
#include <sched.h>

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/hash.h"
#include "brevik/heap.h"
#include "brevik/mt.h"
#include "brevik/tether.h"
#include "mt/svcint.h"

struct TetherRecord {
    int32_t refs;
    void *data;
    TetherFreeFunc freeFn;
};

struct TetherRec {
    uint32_t epoch;          /* moved on by setters only, under setLock */
    int32_t steps[2];        /* acquisition steps in progress, by epoch parity */
    TetherRecord *current;   /* null: no value */
    TetherFreeFunc defaultFree;
    MTLock setLock;
};

/* An entry of a thread's tether table; the first field is the bucket link. */
struct TetherEntry {
    TetherEntry *next;
    Tether tether;
    TetherRecord *record;
    int32_t holds;
    TetherEntry *chain;      /* used while a table is being emptied */
};

static MTSlot g_tableSlot;

/* ---- Records ------------------------------------------------------------------ */

static void ReleaseRecord(TetherRecord *r)
{
    if (!r || MTDecrement(&r->refs) != 0)
        return;
    if (r->freeFn && r->data)
        r->freeFn(r->data);
    FreeHeap(r, sizeof *r);
}

/*
** One acquisition step: a reference on the record current now (null when
** the tether has no value).  Lock-free; see the top of this file.
*/
static TetherRecord *TakeCurrent(Tether t)
{
    uint32_t parity = __atomic_load_n(&t->epoch, __ATOMIC_SEQ_CST) & 1u;
    __atomic_add_fetch(&t->steps[parity], 1, __ATOMIC_SEQ_CST);
    TetherRecord *r = __atomic_load_n(&t->current, __ATOMIC_SEQ_CST);
    if (r)
        __atomic_add_fetch(&r->refs, 1, __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&t->steps[parity], 1, __ATOMIC_SEQ_CST);
    return r;
}

/* The grace period of a set, after its swap; call holding setLock. */
static void AwaitSteps(Tether t)
{
    for (int pass = 0; pass < 2; pass++) {
        uint32_t old = __atomic_load_n(&t->epoch, __ATOMIC_RELAXED);
        __atomic_store_n(&t->epoch, old + 1, __ATOMIC_SEQ_CST);
        while (__atomic_load_n(&t->steps[old & 1u], __ATOMIC_SEQ_CST) != 0)
            sched_yield();
    }
}

/* ---- The thread's table ---------------------------------------------------------- */

/*
** A thread's table: the entries by tether, and a few spare entry blocks, so
** that a thread that keeps acquiring and releasing (a worker lets go of all
** its holdings after every item) allocates nothing after its first items.
*/
#define TETHER_SPARE_ENTRIES 16

struct TetherTable {
    Hash *entries;
    TetherEntry *spare;      /* linked through chain */
    int32_t spareCount;
};

static uint32_t EntryHash(const void *entry)
{
    return HashPointerIndex(((const TetherEntry *)entry)->tether);
}

static TetherTable *ThreadTable(void)
{
    return g_tableSlot ? (TetherTable *)MTSlotGet(g_tableSlot) : nullptr;
}

static TetherEntry *FindEntry(TetherTable *table, Tether t)
{
    if (!table)
        return nullptr;
    for (TetherEntry *e = (TetherEntry *)HashLookupDB(table->entries, HashPointerIndex(t)); e;
         e = e->next)
        if (e->tether == t)
            return e;
    return nullptr;
}

static void DestroyTable(TetherTable *table)
{
    while (table->spare) {
        TetherEntry *e = table->spare;
        table->spare = e->chain;
        FreeHeap(e, sizeof *e);
    }
    HashDestroy(table->entries);
    FreeHeap(table, sizeof *table);
}

/* The calling thread's table, made when needed.  Raises 0x80000003 on a
** thread that cannot have one, 0x80000002 when out of memory. */
static TetherTable *NeedThreadTable(void)
{
    TetherTable *table = ThreadTable();
    if (table)
        return table;
    if (!g_tableSlot || !MTSysGetThreadID()) {
        DB_CHECK_FAILED("mt", KXe_BADARG, "tether used on a thread without a thread record", "");
        return nullptr;
    }
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return nullptr;
    }
    table = (TetherTable *)StdAlloc(sizeof *table);
    CkptArm2PS(0, StdFreeArm, table, sizeof *table);
    table->entries = HashCreate(EntryHash);
    MTSlotSet(g_tableSlot, table);
    if (MTSlotGet(g_tableSlot) != table) {
        HashDestroy(table->entries);
        CkptRecover(KXe_OUTOFMEMORY);
    }
    CkptEnd();
    return table;
}

/* A free entry block: a spare one, else a new one (raises 0x80000002). */
static TetherEntry *NewEntry(TetherTable *table)
{
    TetherEntry *e = table->spare;
    if (!e)
        return (TetherEntry *)StdAlloc(sizeof *e);
    table->spare = e->chain;
    table->spareCount--;
    return e;
}

static void FreeEntry(TetherTable *table, TetherEntry *e)
{
    if (table->spareCount >= TETHER_SPARE_ENTRIES) {
        FreeHeap(e, sizeof *e);
        return;
    }
    e->chain = table->spare;
    table->spare = e;
    table->spareCount++;
}

/* Enters record r, whose reference the caller hands over, with one hold;
** the entry block is the caller's (cannot fail). */
static void AddEntry(TetherTable *table, TetherEntry *e, Tether t, TetherRecord *r)
{
    e->tether = t;
    e->record = r;
    e->holds = 1;
    HashAdd(table->entries, e);
}

/* Drops the calling thread's entry for t (its reference with it). */
static void DropEntry(Tether t)
{
    TetherTable *table = ThreadTable();
    TetherEntry *e = FindEntry(table, t);
    if (!e)
        return;
    HashRemove(table->entries, e);
    TetherRecord *r = e->record;
    FreeEntry(table, e);
    ReleaseRecord(r);
}

static void ReleaseRecordArm(void *record)
{
    ReleaseRecord((TetherRecord *)record);
}

/*
** Enters record r (whose reference the caller hands over) with one hold.
** Returns the data; a failure releases the reference and is passed on (null
** when it cannot be).
*/
static void *EnterRecord(Tether t, TetherRecord *r)
{
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return nullptr;
    }
    CkptArm1(0, ReleaseRecordArm, r);
    TetherTable *table = NeedThreadTable();
    TetherEntry *e = table ? NewEntry(table) : nullptr;
    if (!e) { /* a failure that no frame took */
        ReleaseRecord(r);
        CkptEnd();
        return nullptr;
    }
    AddEntry(table, e, t, r);
    CkptEnd();
    return r->data;
}

static void CollectEntry(void *data, void *entry)
{
    TetherEntry **chain = (TetherEntry **)data;
    TetherEntry *e = (TetherEntry *)entry;
    e->chain = *chain;
    *chain = e;
}

/*
** Empties a table, releasing one reference per entry.  The entries are taken
** out first, so a free function that uses tethers on this thread meets a
** consistent (empty) table.
*/
static void EmptyTable(TetherTable *table)
{
    while (table && HashNumEntries(table->entries) != 0) {
        TetherEntry *chain = nullptr;
        HashEnumerate(table->entries, CollectEntry, &chain);
        HashClear(table->entries);
        while (chain) {
            TetherEntry *e = chain;
            chain = e->chain;
            TetherRecord *r = e->record;
            FreeEntry(table, e);
            ReleaseRecord(r);
        }
    }
}

/* Clean-up of the tether table slot: a thread's table is discarded. */
static void DiscardTable(void *value, void *data)
{
    TetherTable *table = (TetherTable *)value;
    EmptyTable(table);
    DestroyTable(table);
}

void TetherStartup(void)
{
    g_tableSlot = MTSlotCreate(0, DiscardTable, nullptr);
    if (!g_tableSlot)
        CkptRecover(KXe_OUTOFMEMORY);
}

void TetherShutdown(void)
{
    MTSlot slot = g_tableSlot;
    if (!slot)
        return;
    MTSlotDestroy(slot);
    g_tableSlot = nullptr;
}

/* ---- Interface ------------------------------------------------------------------- */

Tether TetherCreate(TetherFreeFunc defaultFree)
{
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return nullptr;
    }
    Tether t = (Tether)StdAlloc(sizeof *t);
    CkptArm2PS(0, StdFreeArm, t, sizeof *t);
    t->defaultFree = defaultFree;
    t->setLock = MtCreateLockArmed();
    CkptEnd();
    return t;
}

/* Frees a record that was never published (its data stays the caller's). */
static void FreeUnpublishedArm(void *record)
{
    FreeHeap(record, sizeof(TetherRecord));
}

void TetherSetData(Tether tether, void *data, TetherFreeFunc freeFn, int32_t acquire)
{
    if (!tether)
        return;
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return;
    }
    TetherRecord *r = nullptr;
    if (data) {
        r = (TetherRecord *)StdAlloc(sizeof *r);
        CkptArm1(0, FreeUnpublishedArm, r);
        r->refs = 1;
        r->data = data;
        r->freeFn = freeFn ? freeFn : tether->defaultFree;
    }
    TetherEntry *e = nullptr;
    TetherTable *table = nullptr;
    if (acquire) {
        DropEntry(tether);
        if (r) {
            table = NeedThreadTable();
            e = table ? NewEntry(table) : nullptr;
            if (!e) { /* a failure that no frame took */
                FreeHeap(r, sizeof *r);
                CkptEnd();
                return;
            }
        }
    }
    /* Nothing below raises: the set takes place. */
    if (e) {
        r->refs = 2;
        AddEntry(table, e, tether, r);
    }
    MTLockLock(tether->setLock);
    TetherRecord *old = __atomic_exchange_n(&tether->current, r, __ATOMIC_SEQ_CST);
    AwaitSteps(tether);
    MTLockUnlock(tether->setLock);
    CkptEnd();
    ReleaseRecord(old);
}

void *TetherAcquireData(Tether tether)
{
    if (!tether)
        return nullptr;
    TetherEntry *e = FindEntry(ThreadTable(), tether);
    if (e) {
        e->holds++;
        return e->record->data;
    }
    TetherRecord *r = TakeCurrent(tether);
    return r ? EnterRecord(tether, r) : nullptr;
}

void *TetherGetData(Tether tether)
{
    if (!tether)
        return nullptr;
    TetherEntry *e = FindEntry(ThreadTable(), tether);
    if (e)
        return e->record->data;
    TetherRecord *r = __atomic_load_n(&tether->current, __ATOMIC_SEQ_CST);
    return r ? r->data : nullptr;
}

static int HasValue(Tether tether)
{
    return __atomic_load_n(&tether->current, __ATOMIC_SEQ_CST) != nullptr;
}

void *TetherAttach(Tether tether)
{
    if (!tether || !HasValue(tether))
        return nullptr;
    TetherEntry *e = FindEntry(ThreadTable(), tether);
    if (e)
        return e->record->data;
    return TetherAcquireData(tether);
}

void *TetherReattach(Tether tether)
{
    if (!tether || !HasValue(tether))
        return nullptr;
    DropEntry(tether);
    return TetherAcquireData(tether);
}

void TetherReleaseData(Tether tether)
{
    if (!tether)
        return;
    TetherEntry *e = FindEntry(ThreadTable(), tether);
    if (e && --e->holds <= 0)
        DropEntry(tether);
}

int32_t TetherIsAcquired(Tether tether)
{
    return tether && FindEntry(ThreadTable(), tether) ? 1 : 0;
}

void TetherThreadReleaseAll(void)
{
    EmptyTable(ThreadTable());
}

void TetherDestroy(Tether tether)
{
    if (!tether)
        return;
    DropEntry(tether);
    TetherRecord *r = __atomic_exchange_n(&tether->current, (TetherRecord *)nullptr, __ATOMIC_SEQ_CST);
    MTDestroyLock(tether->setLock);
    FreeHeap(tether, sizeof *tether);
    ReleaseRecord(r);
}
