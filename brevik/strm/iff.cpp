/*
** IFF FORM files over binary block streams with size mode 2: the FORM and
** its chunks carry 32-bit sizes, sub-chunks 16-bit ones.
**
** The reader keeps one search list for the block finder: first an entry
** per registered property identifier ("PROP"), then the stop identifiers of
** the current parse ("temp"), then the end entry.
*/
#include "brevik/iff.h"

#include <string.h>

#include "brevik/blk.h"
#include "brevik/ckpt.h"
#include "brevik/elist.h"
#include "brevik/heap.h"
#include "strm/blkint.h"

/* A property handler. */
typedef struct IFFProp {
  ENode node;
  uint32_t id;
  IFFPropReadFunc read;
  IFFPropFreeFunc free;
  void *user;
  void *value;  /* null until a chunk with the identifier was read */
} IFFProp;

/* Where a reader stands. */
enum { kFresh = 0, kInForm = 1, kDone = 2 };

struct IFFR {
  BlkRead reader;
  uint32_t formType;    /* 0 until set */
  EList handlers;       /* newest first */
  BlkDef *search;
  int32_t capacity;     /* entries of search */
  int32_t props;        /* property entries at the start of search */
  int32_t state;
};

struct IFFW {
  BlkWrite writer;
};

static const BlkDef kFormList[] = {{IFF_ID_FORM, "FORM"}, {0, nullptr}};

/* ---- Reader -------------------------------------------------------------- */

/* Makes room for entries search entries; raises 0x80000002. */
static void Reserve(IFFR *iff, int32_t entries) {
  if (entries <= iff->capacity)
    return;
  iff->search = static_cast<BlkDef *>(StdRealloc(iff->search, (size_t)iff->capacity * sizeof(BlkDef),
                                                 (size_t)entries * sizeof(BlkDef)));
  iff->capacity = entries;
}

static void ReleaseReader(void *reader) {
  BlkReadDestroy(static_cast<BlkRead>(reader));
}

IFFR *IFFRCreate(StrmRead *s) {
  BlkRead reader = BlkReadCreateMode(s, BLK_FORM_BINARY, BLK_SIZEMODE_IFF);
  if (!reader)
    return nullptr;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  CkptArm1(0, ReleaseReader, reader);
  IFFR *iff = static_cast<IFFR *>(StdAlloc(sizeof *iff));
  CkptArm2PS(0, StdFreeArm, iff, sizeof *iff);
  iff->reader = reader;
  NewList(&iff->handlers);
  Reserve(iff, 1); /* the end entry, zero-filled */
  CkptEnd();
  return iff;
}

void IFFRDestroy(IFFR *iff) {
  if (!iff)
    return;
  FreeHeap(iff->search, (size_t)iff->capacity * sizeof(BlkDef));
  for (ENode *n; (n = RemHead(&iff->handlers)) != nullptr;) {
    IFFProp *p = reinterpret_cast<IFFProp *>(n);
    if (p->value && p->free)
      p->free(p->value, p->user);
    FreeHeap(p, sizeof *p);
  }
  BlkReadDestroy(iff->reader);
  FreeHeap(iff, sizeof *iff);
}

void IFFRFormType(IFFR *iff, uint32_t formType) {
  iff->formType = formType;
}

void IFFRSetProp(IFFR *iff, uint32_t id, IFFPropReadFunc read, IFFPropFreeFunc freeFn, void *user) {
  /* Room first: a failure leaves the reader as it was. */
  Reserve(iff, iff->props + 2);
  IFFProp *p = static_cast<IFFProp *>(StdAlloc(sizeof *p));
  p->id = id;
  p->read = read;
  p->free = freeFn;
  p->user = user;
  AddHead(&iff->handlers, &p->node);
  iff->search[iff->props].id = id;
  iff->search[iff->props].name = "PROP";
  iff->props++;
  iff->search[iff->props].id = 0;
  iff->search[iff->props].name = nullptr;
}

/* The newest handler of the identifier, or null. */
static IFFProp *Handler(IFFR *iff, uint32_t id) {
  for (ENode *n = iff->handlers.head; n->succ; n = n->succ) {
    IFFProp *p = reinterpret_cast<IFFProp *>(n);
    if (p->id == id)
      return p;
  }
  return nullptr;
}

void *IFFRGetProp(IFFR *iff, uint32_t id) {
  IFFProp *p = Handler(iff, id);
  return p ? p->value : nullptr;
}

/*
** Enters the FORM and checks its form type; 1 when its chunks may be read.
** A stream that does not start with a FORM is no failure: a first block
** that cannot even be skipped (bytes that are not IFF at all) gives 0 too.
*/
static int EnterForm(IFFR *iff) {
  volatile uint32_t id = 0;
  KxResult code = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(&code);
    if (code != BLK_E_FAILED)
      CkptRecover(code);
  } else {
    id = BlkFindBlock(iff->reader, kFormList, BLKFIND_NEXTONLY);
    CkptEnd();
  }
  if (id != IFF_ID_FORM)
    return 0;
  uint32_t type = 0;
  if (BlkReadU4(iff->reader, &type, -1) != 1 || type != iff->formType)
    return 0; /* the reader stays inside the FORM */
  return 1;
}

uint32_t IFFRParse(IFFR *iff, const uint32_t *stops) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  uint32_t found = 0;
  if (iff->state == kFresh) {
    iff->state = EnterForm(iff) ? kInForm : kDone;
  } else {
    while (iff->state == kInForm && BlkReadDepth(iff->reader) > 0)
      BlkReadEnd(iff->reader);
  }
  if (iff->state == kInForm) {
    int32_t count = 0;
    while (stops && stops[count])
      count++;
    Reserve(iff, iff->props + count + 1);
    for (int32_t i = 0; i < count; i++) {
      iff->search[iff->props + i].id = stops[i];
      iff->search[iff->props + i].name = "temp";
    }
    iff->search[iff->props + count].id = 0;
    iff->search[iff->props + count].name = nullptr;
    for (;;) {
      uint32_t id = BlkFindBlock(iff->reader, iff->search, 0);
      if (id == 0) {
        iff->state = kDone;
        break;
      }
      IFFProp *p = Handler(iff, id);
      if (p) {
        void *old = p->value;
        p->value = nullptr;
        if (old && p->free)
          p->free(old, p->user);
        p->value = p->read ? p->read(iff, p->user, id) : nullptr;
      } else {
        int stop = 0;
        for (int32_t i = 0; i < count; i++)
          stop |= stops[i] == id;
        if (stop) {
          found = id;
          break;
        }
      }
      BlkReadEnd(iff->reader);
    }
  }
  CkptEnd();
  return found;
}

uint32_t IFFRChunkLength(IFFR *iff) {
  BlkReadState *st = BLK_READ_STATE(iff->reader);
  if (!st || st->depth < 0)
    return 0;
  uint64_t left = st->levels[st->depth].left;
  return left > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)left;
}

BlkRead IFFToBlockRead(IFFR *iff) {
  return iff->reader;
}

/* ---- Writer -------------------------------------------------------------- */

static void ReleaseWriter(void *writer) {
  BlkWriteDestroy(static_cast<BlkWrite>(writer));
}

IFFW *IFFWCreate(StrmWrite *s) {
  BlkWrite writer = BlkWriteCreateMode(s, BLK_FORM_BINARY, BLK_SIZEMODE_IFF);
  if (!writer)
    return nullptr;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  CkptArm1(0, ReleaseWriter, writer);
  IFFW *iff = static_cast<IFFW *>(StdAlloc(sizeof *iff));
  iff->writer = writer;
  CkptEnd();
  return iff;
}

void IFFWDestroy(IFFW *iff) {
  if (!iff)
    return;
  BlkWriteDestroy(iff->writer);
  FreeHeap(iff, sizeof *iff);
}

void IFFWChunkOpen(IFFW *iff, uint32_t id, uint32_t formType) {
  const BlkDef def = {id, "*"};
  BlkWriteBlock(iff->writer, &def, 0);
  if (formType)
    BlkWriteU4(iff->writer, &formType, 1);
}

void IFFWChunkClose(IFFW *iff) {
  KxResult r = BlkWriteEnd(iff->writer);
  if (r < 0)
    CkptRecover(r);
}

BlkWrite IFFToBlockWrite(IFFW *iff) {
  return iff->writer;
}
