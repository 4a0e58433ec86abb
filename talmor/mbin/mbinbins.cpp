/*
** Binning polygons into mesh bins: cache validation and the mask tree,
** the lookup of a polygon's bin by its tags, the three bin functions, the
** polygon tests, enumerations and the bins' accessors.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>

#include "mbin/mbinint.h"
#include "talmor/eval.h"
#include "talmor/ikxitem.h"
#include "talmor/imesh.h"
#include "talmor/mesh.h"
#include "talmor/psys.h"
#include "talmor/pvmath.h"
#include "talmor/shade.h"

/* Armed clean-ups in the exact type of their actions. */
static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

static const int32_t kTextureLayerType = 12, kRenderType = 9, kInstanceType = 7;

/* ---- Descriptors and tag lists ----------------------------------------------------------------- */

/* MeshBinDescEncode: see mbin.h. */
int32_t MeshBinDescEncode(int32_t index, char out[2]) {
  // An out-of-range index, including the -1 that NumberGroups gives to surplus groups, leaves out
  // untouched and yields 0; AppendCode relies on that to skip such groups.
  if (index < 0 || index >= MBIN_MAX_GROUPS)
    return 0;
  // Both bytes get 1 added so that neither is zero and the descriptor can be handled as a C string
  // by strlen-style calls, strcmp and the hash. Index 0 becomes 1,1; index 127 becomes 128,1;
  // index 128 becomes 1,2; index 300 becomes 45,3.
  out[0] = (char)(unsigned char)(index % 128 + 1);
  out[1] = (char)(unsigned char)(index / 128 + 1);
  return 1;
}

/* MeshBinDescDecode: see mbin.h. */
int32_t MeshBinDescDecode(const char *bytes) {
  // A stored 128 reads back as -128 through signed char, so the magnitude is taken to undo it. The
  // final 129 removes the two added ones: 3 * 128 + 45 - 129 gives 300, and 1 * 128 + 128 - 129
  // gives 127.
  int32_t b0 = (signed char)bytes[0], b1 = (signed char)bytes[1];
  b0 = b0 < 0 ? -b0 : b0;
  b1 = b1 < 0 ? -b1 : b1;
  return b1 * 128 + b0 - 129;
}

/* MeshBinPickHasElement: see mbin.h. */
int32_t MeshBinPickHasElement(const char *list, const char *element) {
  if (!list || !element || !*element)
    return 0;
  size_t n = strlen(element);
  // A hit counts only when it is bounded by the list's ends or by semicolons; otherwise the search
  // resumes one character further on. Looking for "b" in "ab;b" rejects the hit at offset 1,
  // because 'a' precedes it, and accepts the one at offset 3.
  for (const char *p = list; (p = strstr(p, element)) != NULL; p++) {
    if ((p == list || p[-1] == ';') && (p[n] == '\0' || p[n] == ';'))
      return 1;
  }
  return 0;
}

/* ---- The mask tree ----------------------------------------------------------------------------- */

static void FreeNodes(Ord *nodes) {
  // Children go before their parent, because the child list is stored inside the node. A node owns
  // its tag copy and its children; maskItem and group are borrowed pointers and are left alone.
  for (uint32_t i = 0; i < nodes->count; i++) {
    MaskTreeNode *n = (MaskTreeNode *)nodes->elements[i];
    FreeNodes(&n->children);
    StringFree(n->tag);
    FreeHeap(n, sizeof *n);
  }
  OrdFree(nodes);
}

// Forgets the memoized bin together with the tree, since the memo stands for the result of walking
// that tree. The bins themselves stay in the hash.
void MBin_FreeMaskTree(MeshBinCache *cache) {
  FreeNodes(&cache->maskTree);
  cache->nodeCount = 0;
  cache->lastBin = NULL;
}

static CineItem *EvalItem(XObject eval) {
  CineItem *item = NULL;
  if (eval && ((const TextureEvalMethods *)eval->methods)->GetItem)
    ((const TextureEvalMethods *)eval->methods)->GetItem(eval, &item);
  return item;
}

/* Appends the mask nodes of stack (deepest source first) to list.  Raises. */
static void BuildNodes(MeshBinCache *cache, EvalStack *stack, Ord *list, int32_t depth) {
  // The depth limit bounds the recursion through masks that carry stacks of their own; nesting
  // beyond it adds no nodes.
  if (!stack || depth > 64)
    return;
  Ord chain;
  OrdInit(&chain);
  if (CKPT_BEGIN()) {
    CkptPropagate(); /* the armed action freed the chain */
    return;
  }
  // Armed before the first append, because OrdAppend or any later step, including the recursive
  // call, can raise while the chain holds memory.
  CkptArm1(1, OrdFreeArm, &chain);
  for (EvalStack *s = stack; s; s = EvalStackSource(s))
    OrdAppend(&chain, s);
  // The chain was gathered from the top of the stack down through its sources, so it is read
  // backwards. The resulting node order is also the order in which WalkNodes writes group codes,
  // so changing it changes every descriptor with more than one code.
  for (uint32_t k = chain.count; k-- > 0;) {
    EvalStack *s = (EvalStack *)chain.elements[k];
    XObject mask = TxtrMaskFromStack(s);
    if (!mask)
      continue;
    const TextureMaskMethods *m = (const TextureMaskMethods *)mask->methods;
    MaskTreeNode *n = (MaskTreeNode *)StdAlloc(sizeof *n);
    memset(n, 0, sizeof *n);
    OrdInit(&n->children);
    // The zeroed node is linked in before its tag is copied or its children are built, so a raise
    // in those steps leaves it in the tree, where FreeNodes reaches it.
    OrdAppend(list, n);
    const char *tag = NULL;
    if (m->TagType)
      n->tagType = m->TagType(mask);
    if (m->Tag && m->Tag(mask, &tag) >= 0 && tag)
      n->tag = StringCopy(tag);
    if (m->MaskItem)
      m->MaskItem(mask, &n->maskItem);
    n->group = EvalItem(TxtrEvalFromStack(s));
    // Reads the number that NumberGroups assigned, which is why MBin_ValidateCache numbers the
    // groups before it builds the tree.
    n->groupIndex = MeshBinGroupIndex(n->group);
    cache->nodeCount++;
    EvalStack *inner = NULL;
    if (m->Stack && m->Stack(mask, &inner) >= 0 && inner)
      BuildNodes(cache, inner, &n->children, depth + 1);
  }
  CkptEnd();
}

/* Numbers the shader-tree groups of the scene; at most MBIN_MAX_GROUPS get an index. */
static void NumberGroups(Cinema *scene) {
  int32_t count = scene ? CineItemCount(scene, kTextureLayerType) : 0;
  int32_t next = 0;
  for (int32_t i = 0; i < count; i++) {
    CineItem *item = CineItemByIndex(scene, kTextureLayerType, i);
    if (!item || !TLayerIsGroup(item))
      continue;
    // The first surplus group finds next equal to the limit and reports; next then moves one past
    // the limit, so later surplus groups get their -1 without another report. With -1 they add no
    // code to a descriptor, though they can still appear among a bin's mask groups.
    if (next >= MBIN_MAX_GROUPS) {
      if (next == MBIN_MAX_GROUPS)
        MBIN_FAIL("MeshBin_ValidateCache:", "too many shader-tree groups to bin");
      MBin_SetGroupIndex(item, -1);
      next = MBIN_MAX_GROUPS + 1;
      continue;
    }
    MBin_SetGroupIndex(item, next++);
  }
}

// Bins are emptied here, not destroyed, so their addresses survive a new pass. LookupBin refills
// an empty bin when its descriptor turns up again, and MeshBinEnd removes those that stayed empty.
static void ZeroCount(MeshBin *bin, void *) { bin->numPol = 0; }

/* Validates the cache: group numbering, polygon counts, the mask tree.  Raises. */
void MBin_ValidateCache(MeshBinCache *cache) {
  CineItem *root = MBin_ResolveRoot(cache);
  Cinema *scene = root ? CineItemContext(root) : gMBin.scene;
  NumberGroups(scene);
  MBin_ForEachBin(cache, ZeroCount, NULL);
  MBin_FreeMaskTree(cache);
  // Makes the next GatherExtras collect the folders and the local shader again, as they belong to
  // the tree just discarded.
  __atomic_store_n(&cache->extrasValid, 0, __ATOMIC_RELAXED);
  DBLSprintf(3, "mbin", "Validating mbc = %p , cinema = %s\n", (void *)cache, "");
  EvalStack *stack = MeshBin_EvalValidate(cache, 1);
  // Without a stack the tree stays empty and the cache still counts as validated. Each polygon
  // then yields an empty descriptor, so they all share one bin.
  if (stack)
    BuildNodes(cache, stack, &cache->maskTree, 0);
  // Set after every step that can raise, so a failed first validation leaves the flag clear and
  // the next lookup tries again.
  cache->validated = 1;
  cache->lastBin = NULL;
}

/* ---- Evaluation stacks ------------------------------------------------------------------------- */

/* MeshBin_EvalValidate: see mbin.h. */
EvalStack *MeshBin_EvalValidate(MeshBinCache *cache, int32_t binning) {
  if (!cache)
    return NULL;
  if (!gMBin.scene)
    MBIN_FAIL("MeshBin_EvalValidate:", "Can't find current cinema");
  // Cleared before the root is resolved again, so that the evaluation does not start from a root
  // stored by an earlier one.
  cache->root = NULL;
  CineItem *root = MBin_ResolveRoot(cache);
  if (!root) {
    MBIN_FAIL("MeshBin_EvalValidate:",
              "Can't find rootItem, this is bad for regular mesh items but it is valid for preview mesh bins");
    return NULL;
  }
  CineEval *eval = MBinCine_EvalLookup(CineItemContext(root));
  if (!eval)
    return NULL;
  gMBin.eval = eval;
  // The scene is evaluated before the channel is read, since the stack returned below is a channel
  // value of this evaluation. A failed evaluation, a root of another type or a missing channel
  // gives null, which MBin_ValidateCache takes as "no masks".
  if (CinemaEvaluate(eval) < 0)
    return NULL;
  if (!CineItemTestType(root, kRenderType))
    return NULL;
  int32_t channel = CineItemLookupChannel(root, binning ? "binStack" : "shadeStack");
  return channel >= 0 ? (EvalStack *)CineEvalChannelVal(eval, root, channel) : NULL;
}

/* Evaluates the binning stack of the item's render root, keeping any failure. */
static void PrepareItemEval(CineItem *item) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CineItem *root = MBin_RootOfItem(item);
  CineEval *eval = root && CineItemTestType(root, kRenderType) ? MBinCine_EvalLookup(CineItemContext(root)) : NULL;
  if (eval && CinemaEvaluate(eval) >= 0) {
    int32_t channel = CineItemLookupChannel(root, "binStack");
    if (channel >= 0)
      CineEvalChannelVal(eval, root, channel);
  }
  CkptEnd();
}

/* MeshBinPrepareEval: see mbin.h. */
void MeshBinPrepareEval(CineItem *item) {
  if (item && CineItemTestType(item, kInstanceType))
    item = IInstGetSource(item);
  // Tested a second time because an instance may have no source.
  if (item)
    PrepareItemEval(item);
}

/* ---- Lookup ---------------------------------------------------------------------------------- */

static int CompareIdentHash(const void *a, const void *b) {
  // Orders items by identity hash, so the sorted group lists treat two items with equal hashes as
  // one. The result is built from comparisons because the difference of two 32-bit unsigned values
  // need not fit an int.
  uint32_t x = CineItemIdentHash((CineItem *)a), y = CineItemIdentHash((CineItem *)b);
  return x < y ? -1 : x > y ? 1 : 0;
}

/* Appends the group's code to the state's descriptor.  Raises. */
static void AppendCode(BinningState *st, int32_t index) {
  char code[2];
  if (!MeshBinDescEncode(index, code))
    return;
  // Keeps room for two code bytes and the terminator. From the initial 32 bytes, the fifteenth
  // code starts at length 28 and fits (31 < 32), while the sixteenth starts at 30 and doubles the
  // buffer to 64.
  if (st->length + 3 >= st->capacity) {
    uint32_t grown = st->capacity * 2;
    st->desc = (char *)StdRealloc(st->desc, st->capacity, grown);
    // Updated only after the reallocation has succeeded. If that raises, capacity still describes
    // the old buffer, which is the size FreeState must hand to FreeHeap.
    st->capacity = grown;
  }
  st->desc[st->length++] = code[0];
  st->desc[st->length++] = code[1];
  st->desc[st->length] = '\0';
}

/* Whether the item is of the type, for a type code that may still be 0 (none defined). */
static int32_t OfType(CineItem *item, int32_t code) { return code > 0 && CineItemTestType(item, code); }

/*
** Whether a node's mask item lets the state's item through: groups, group
** locators, replicators and surface-generator locators (their masks decide
** later), the item itself and an instance of it.
*/
static int32_t ItemMatches(const MaskTreeNode *n, const BinningState *st) {
  // The caller must have checked that the node has a mask item. Letting a type through here can
  // place polygons in a bin that later item tests still narrow, as MeshBinTestPol does through
  // MBin_ItemTest.
  CineItem *m = n->maskItem;
  if (CineItemTestType(m, 1) || CineItemTestType(m, 17) || m == st->item || OfType(m, ReplicatorItemType()) ||
      OfType(m, SurfGenLocIType()))
    return 1;
  return CineItemTestType(m, kInstanceType) && IInstGetSource(m) == st->item;
}

/* Whether the node's tag names the polygon's tag of its kind. */
static int32_t TagMatches(const MaskTreeNode *n, const BinningState *st) {
  if (!n->tag)
    return 0;
  // Material and part tags must equal the polygon's tag as a whole, while a pick tag needs to be
  // just one element of the polygon's semicolon-separated list. A polygon with no tag of the kind
  // does not match.
  if (n->tagType == MBIN_TAG_MATR)
    return st->tags[0] && !strcmp(n->tag, st->tags[0]);
  if (n->tagType == MBIN_TAG_PART)
    return st->tags[1] && !strcmp(n->tag, st->tags[1]);
  return MeshBinPickHasElement(st->tags[2], n->tag);
}

/* Walks the nodes for one polygon; an applying node's children follow it.  Raises. */
static void WalkNodes(Ord *nodes, BinningState *st) {
  for (uint32_t i = 0; i < nodes->count; i++) {
    MaskTreeNode *n = (MaskTreeNode *)nodes->elements[i];
    int32_t hasTag = n->tag && *n->tag;
    int32_t item = !n->maskItem || ItemMatches(n, st);
    // A node with neither tag nor mask item applies to every polygon that reaches it; with both,
    // both must match. When a node does not apply, its whole subtree is skipped and contributes no
    // codes.
    n->applies = hasTag ? TagMatches(n, st) && item : item;
    if (!n->applies)
      continue;
    AppendCode(st, n->groupIndex);
    // The groups form a sorted set without duplicates, whereas mask items are simply appended and
    // may repeat.
    if (n->group && OrdSearch(&st->maskGroups, n->group, CompareIdentHash) < 0)
      OrdInsert(&st->maskGroups, n->group, CompareIdentHash);
    if (n->maskItem)
      OrdAppend(&st->maskItems, n->maskItem);
    // Records which kinds of tag decided the result. Refill keeps just those tags, so polygons
    // that differ in a kind no applying node tested can share a bin: if only a material node
    // matched, tagKinds is 1 and part and pick are dropped.
    if (hasTag)
      st->tagKinds |= n->tagType == MBIN_TAG_MATR ? 1u : n->tagType == MBIN_TAG_PART ? 2u
                      : n->tagType == MBIN_TAG_PICK ? 4u : 0u;
    WalkNodes(&n->children, st);
  }
}

// Also runs when a raise comes before the descriptor is allocated, hence the test on desc. The
// capacity field must match the live buffer, because FreeHeap is given the size.
static void FreeState(BinningState *st) {
  OrdFree(&st->maskItems);
  OrdFree(&st->maskGroups);
  if (st->desc)
    FreeHeap(st->desc, st->capacity);
  st->desc = NULL;
}
static void FreeStateArm(void *st) { FreeState((BinningState *)st); }

/* Fills the bin from the state (its old records released).  Raises. */
static void Refill(MeshBin *bin, BinningState *st) {
  // The bin leaves the group records while maskGroups still lists its old groups, and is added
  // back only after the new list has been copied. Moving either call would pair the bin with the
  // wrong list.
  MBin_GroupBinsRemove(bin);
  OrdFree(&bin->maskGroups);
  OrdFree(&bin->maskItems);
  if (bin->desc)
    FreeHeap(bin->desc, bin->descCapacity);
  // Freed pointers are nulled at once, here and for the tags, because the allocations below can
  // raise and the bin may then be destroyed or refilled, which would free them a second time.
  bin->desc = NULL;
  for (int32_t k = 0; k < 3; k++) {
    StringFree(bin->tags[k]);
    bin->tags[k] = NULL;
  }
  bin->item = st->item;
  bin->desc = (char *)StdAlloc(st->capacity);
  // The extra byte carries the terminator. The full capacity is allocated and stored, since it is
  // the size given to FreeHeap later.
  memcpy(bin->desc, st->desc, st->length + 1);
  bin->descLength = st->length;
  bin->descCapacity = st->capacity;
  bin->cursor = st->cursor;
  bin->tagKinds = st->tagKinds;
  // Copies are made because the strings in the state belong to the polygon or to the tags object,
  // and the bin outlives the lookup.
  for (int32_t k = 0; k < 3; k++)
    if ((st->tagKinds & (1u << k)) && st->tags[k])
      bin->tags[k] = StringCopy(st->tags[k]);
  OrdCopy(&bin->maskItems, &st->maskItems);
  OrdCopy(&bin->maskGroups, &st->maskGroups);
  MBin_GroupBinsAdd(bin);
  MBin_Lock();
  MBin_FreeTable(bin);
  MBin_Unlock();
  // Whatever was worked out from the previous contents is discarded: the table above, these two
  // answers and both state lists.
  bin->displaced = bin->furry = MBIN_UNDETERMINED;
  MBin_FreeStateLists(&bin->viewState);
  MBin_FreeStateLists(&bin->renderState);
}

// The stamp is a wrapping sum, so it does not depend on the order in which polygons arrive.
// MeshBinLookup passes 0: such a lookup raises numPol but leaves the stamp as it is.
static void Counted(MeshBin *bin, uint32_t stamp) {
  bin->numPol++;
  bin->polStamp += stamp;
}

static MeshBin *FindDesc(MeshBinCache *cache, const char *desc) {
  // Different descriptors can land on one hash chain, so the text is compared as well.
  for (MeshBin *b = (MeshBin *)HashLookupDB(cache->bins, HashStringIndex(desc)); b; b = b->hashNext)
    if (b->desc && !strcmp(b->desc, desc))
      return b;
  return NULL;
}

/* Appends the folders under parent (any depth) to out.  Raises. */
static void FindFolders(Cinema *scene, CineItem *parent, Ord *out, int32_t depth) {
  int32_t n = CineSubItemCount(scene, parent);
  for (int32_t i = 0; i < n && depth < 64; i++) {
    CineItem *sub = CineSubItemByIndex(scene, parent, i);
    if (!sub)
      continue;
    // A folder is listed ahead of the folders inside it, and items that are not folders are
    // searched too. Recursion stops at depth 64.
    if (TLayerIsFolder(sub))
      OrdAppend(out, sub);
    FindFolders(scene, sub, out, depth + 1);
  }
}

/* Gathers the folders under the root and the item's local shader once per tree.  Raises. */
static void GatherExtras(MeshBinCache *cache) {
  // The acquire load pairs with the release store at the end: a thread that sees 1 also sees the
  // finished folder list and local shader. A raise before that store leaves the flag at 0, and the
  // next call starts over with an emptied list.
  if (__atomic_load_n(&cache->extrasValid, __ATOMIC_ACQUIRE))
    return;
  OrdFree(&cache->folders);
  CineItem *root = MBin_ResolveRoot(cache);
  if (root)
    FindFolders(CineItemContext(root), root, &cache->folders, 0);
  cache->local = cache->item ? ItemGetLocalShader(cache->item) : NULL;
  __atomic_store_n(&cache->extrasValid, 1, __ATOMIC_RELEASE);
}

/*
** The bin of tags (MATR, PART, PICK) in the cache, counted with stamp: the
** memo for the same tag strings, else the mask tree's descriptor.  Null on a
** failure (the cache as it was).
*/
static MeshBin *LookupBin(MeshBinCache *cache, const char *const tags[3], uint32_t stamp) {
  if (!cache->validated) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return NULL;
    }
    MBin_ValidateCache(cache);
    CkptEnd();
  }
  // Compares addresses, not text. A run of polygons sharing the same tag strings skips the tree
  // walk; equal text at another address merely takes the long way to the same bin. An address
  // reused for different text would give a wrong hit, so lastBin must be cleared whenever that can
  // happen.
  if (cache->lastBin && cache->lastTags[0] == tags[0] && cache->lastTags[1] == tags[1] &&
      cache->lastTags[2] == tags[2]) {
    Counted(cache->lastBin, stamp);
    return cache->lastBin;
  }
  BinningState st;
  memset(&st, 0, sizeof st);
  // Volatile because it changes after the checkpoint is set and is read when a raise returns
  // there; an ordinary local could have lost the newer value.
  MeshBin *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    // Non-null just while a new bin is being built, so a raise in that span removes the half-made
    // bin. An existing bin that was being refilled is not destroyed here.
    if (made) {
      MBin_HashRemove(cache, made);
      MBin_DestroyBin(made);
    }
    cache->lastBin = NULL;
    return NULL;
  }
  CkptArm1(1, FreeStateArm, &st);
  st.item = cache->item;
  OrdInit(&st.maskItems);
  OrdInit(&st.maskGroups);
  for (int32_t k = 0; k < 3; k++)
    st.tags[k] = tags[k];
  st.capacity = 32;
  st.desc = (char *)StdAlloc(st.capacity);
  st.desc[0] = '\0';
  WalkNodes(&cache->maskTree, &st);
  GatherExtras(cache);
  // Folders and the local shader join the bin's groups without adding codes to the descriptor, so
  // they do not split polygons into further bins.
  for (uint32_t i = 0; i < cache->folders.count; i++)
    if (OrdSearch(&st.maskGroups, cache->folders.elements[i], CompareIdentHash) < 0)
      OrdInsert(&st.maskGroups, cache->folders.elements[i], CompareIdentHash);
  if (CineItem *local = cache->local) {
    if (OrdSearch(&st.maskGroups, local, CompareIdentHash) < 0)
      OrdInsert(&st.maskGroups, local, CompareIdentHash);
    if (CineItem *owner = LocalShaderToItem(local))
      OrdAppend(&st.maskItems, owner);
  }
  DBLSprintf(3, "mbin", "MaskTree_LookupBin: looking up desc = [%d,%d] \n", (int)(signed char)st.desc[0],
             st.length ? (int)(signed char)st.desc[1] : 0);
  MeshBin *bin = FindDesc(cache, st.desc);
  if (bin) {
    // A zero count marks a bin left over from before the last validation. Its first polygon
    // refills it at the same address; the count then rises, so later polygons find it ready.
    if (bin->numPol == 0) {
      Refill(bin, &st);
      MBin_Announce(MBINe_REBIN, bin);
    }
  } else {
    bin = (MeshBin *)StdAlloc(sizeof *bin);
    memset(bin, 0, sizeof *bin);
    bin->cache = cache;
    OrdInit(&bin->clients);
    bin->displaced = bin->furry = MBIN_UNDETERMINED;
    made = bin;
    Refill(bin, &st);
    MBin_HashAdd(cache, bin);
    MBin_JoinGroup(bin);
    // From here on the bin is complete and hashed, so a raise during the announcement no longer
    // destroys it.
    made = NULL;
    MBin_Announce(MBINe_CREATE, bin);
    DBLSprintf(3, "mbin", "MaskTree_LookupBin: creating bin %p = %s \n", (void *)bin, MeshBinSynthName(bin));
  }
  CkptEnd();
  Counted(bin, stamp);
  cache->lastBin = bin;
  for (int32_t k = 0; k < 3; k++)
    cache->lastTags[k] = tags[k];
  return bin;
}

static void ReadTags(XObject tags, const char *out[3]) {
  static const uint32_t kinds[3] = {MBIN_TAG_MATR, MBIN_TAG_PART, MBIN_TAG_PICK};
  for (int32_t k = 0; k < 3; k++) {
    out[k] = tags ? NULL : "";
    // A failed Get leaves null, whatever the call may have stored in the slot.
    if (tags && IKXTAGS_CALL(tags, Get)(tags, kinds[k], &out[k]) < 0)
      out[k] = NULL;
  }
}

/* MeshBinLookup: see mbin.h. */
MeshBin *MeshBinLookup(CineItem *item, XObject tags) {
  MeshBinCache *cache = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  // Asks for the cache to be created if there is none. The lookup that follows counts one polygon
  // in the bin it returns, so calling this during a pass affects numPol.
  cache = MeshBinFindCache(NULL, item, 1);
  CkptEnd();
  if (!cache)
    return NULL;
  MBin_ResolveRoot(cache);
  const char *text[3];
  ReadTags(tags, text);
  return LookupBin(cache, text, 0);
}

/* MeshBinLookupObj: see mbin.h. */
MeshBin *MeshBinLookupObj(CineItem *item, XObject object) {
  XObject tags = object ? XObjectQuery(object, GUIDLookup(IKXTAGS_IID_TEXT)) : NULL;
  MeshBin *bin = MeshBinLookup(item, tags);
  // Released after the lookup, because the tag strings were obtained through this object. The bin
  // holds its own copies.
  XObjectRelease(tags);
  return bin;
}

/* ---- The bin functions ----------------------------------------------------------------------- */

/* MeshBinBegin: see mbin.h.  Null on a failure. */
MeshBinCache *MeshBinBegin(Mesh *mesh) {
  CineItem *item = MeshBinContext();
  if (!item) {
    item = IMeshGetItem(mesh, NULL);
    // An item taken from the mesh becomes the context and remains so after this call, so that
    // MeshBinList, MeshNumBins and MeshBinEnumerate ask for the same item.
    if (item)
      MeshBinSetContext(item);
  }
  MeshBinCache *cache = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  cache = MeshBinFindCache(mesh, item, 1);
  CkptEnd();
  if (cache)
    cache->lastBin = NULL; /* tag addresses of an earlier pass may be reused */
  return cache;
}

/* MeshBinOfPolygon: see mbin.h. */
MeshBin *MeshBinOfPolygon(MeshBinCache *cache, Polygon *polygon) {
  if (!cache || cache->freeing || !polygon)
    return NULL;
  MBin_ResolveRoot(cache);
  // The order material, part, pick is fixed: the indices 0, 1 and 2 are used by TagMatches and
  // correspond to the bits 1, 2 and 4 of tagKinds.
  const char *text[3] = {PTagGet(polygon, MBIN_TAG_MATR), PTagGet(polygon, MBIN_TAG_PART),
                         PTagGet(polygon, MBIN_TAG_PICK)};
  /* A polygon's identifier is its address, folded to 32 bits. */
  uintptr_t id = (uintptr_t)polygon;
  // The shift binds tighter than the exclusive or, so the upper half is folded onto the lower:
  // 0x7f1234567890 gives 0x34567890 ^ 0x7f12 = 0x34560782. The 64-bit cast keeps a shift by 32
  // defined where pointers have 32 bits.
  return LookupBin(cache, text, (uint32_t)(id ^ (uint64_t)id >> 32));
}

static void DropEmpty(MeshBin *bin, void *) {
  if (bin->numPol == 0) {
    MBin_HashRemove(bin->cache, bin);
    MBin_DestroyBin(bin);
  }
}
// This is byte order, not group order: index 128 is encoded as 1,2 and sorts before index 1,
// encoded as 2,1. Both bins must have a descriptor.
static int SortByDesc(const void *a, const void *b) {
  return strcmp(((const MeshBin *)a)->desc, ((const MeshBin *)b)->desc);
}

/* Rebuilds the cache's bin list from its hash, in descriptor order.  Raises. */
static Ord *RebuildList(MeshBinCache *cache) {
  // The result is the cache's own list. The next rebuild empties and refills it, so a caller must
  // neither free it nor expect it to stay unchanged.
  OrdFree(&cache->binList);
  MBin_CollectBins(cache, &cache->binList);
  OrdSort(&cache->binList, SortByDesc);
  return &cache->binList;
}

/* MeshBinEnd: see mbin.h. */
void MeshBinEnd(MeshBinCache *cache) {
  if (!cache || cache->freeing)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  // Empty bins go first, so the rebuilt list has no pointers to destroyed ones. The announcements
  // then follow descriptor order instead of hash order.
  MBin_ForEachBin(cache, DropEmpty, NULL);
  RebuildList(cache);
  for (uint32_t i = 0; i < cache->binList.count; i++)
    MBin_Announce(MBINe_REBIN, (MeshBin *)cache->binList.elements[i]);
  CkptEnd();
}

/* ---- Polygon tests --------------------------------------------------------------------------- */

/* Whether the polygon's tags pass the bin's kept tags (MeshBinTestPol's tag rules). */
int32_t MBin_TagsMatch(MeshBin *bin, Polygon *polygon, Mesh *mesh) {
  static const uint32_t kinds[3] = {MBIN_TAG_MATR, MBIN_TAG_PART, MBIN_TAG_PICK};
  for (int32_t k = 0; k < 3; k++) {
    const char *kept = bin->tags[k];
    // A kind that played no part in the binning puts no condition on the polygon.
    if (!(bin->tagKinds & (1u << k)) || !kept)
      continue;
    const char *own = PTagGet(polygon, kinds[k]);
    if (k < 2) {
      if (!own)
        own = MeshDefaultTag(mesh, kinds[k]);
      // If neither the polygon nor the mesh supplies a material or part tag, the kind passes.
      if (own && strcmp(own, kept))
        return 0;
    } else if (own) {
      /* A whole element of the polygon's list, as binning matched it. */
      if (!MeshBinPickHasElement(own, kept))
        return 0;
    } else {
      // With no list on the polygon the roles are swapped: the mesh's default must be an element
      // of the kept list. A kept "a;b" passes with default "b" and fails with default "c" or with
      // no default.
      const char *def = MeshDefaultTag(mesh, kinds[k]);
      if (!def || !MeshBinPickHasElement(kept, def))
        return 0;
    }
  }
  return 1;
}

/* MeshBinTestPol: see mbin.h. */
int32_t MeshBinTestPol(MeshBin *bin, Polygon *polygon, CineItem *item) {
  if (!bin || !polygon || !bin->cache->mesh)
    return 0;
  if (!MBin_TagsMatch(bin, polygon, bin->cache->mesh))
    return 0;
  // The mask items need no test when no item is given, when the bin has none, or when the item is
  // the one the cache was binned for.
  if (!item || bin->maskItems.count == 0 || item == bin->cache->item)
    return 1;
  return MBin_ItemTest(bin, item, 0);
}

/* MeshBinFromPol: see mbin.h. */
MeshBin *MeshBinFromPol(CineItem *item, Polygon *polygon) {
  if (item && CineItemTestType(item, kInstanceType))
    item = IInstGetSource(item);
  if (!item) {
    MBIN_FAIL("", "");
    return NULL;
  }
  MeshBinCache *cache = MeshBinFindCache(NULL, item, 0);
  if (!MBin_Usable(cache) || !polygon)
    return NULL;
  MeshBin *best = NULL;
  uint32_t bestHash = 0;
  HashCursor cursor;
  // Goes by tags alone, without testing mask items, so several bins may qualify. The one with the
  // highest descriptor hash is chosen, which gives the same answer for the same set of bins. No
  // polygon is counted.
  for (void *e = HashIterate(cache->bins, &cursor, NULL); e; e = HashIterate(cache->bins, &cursor, e)) {
    MeshBin *bin = (MeshBin *)e;
    if (!MBin_TagsMatch(bin, polygon, cache->mesh))
      continue;
    uint32_t h = HashStringIndex(bin->desc);
    /* Ties go to the smaller address, so the answer does not follow hash order. */
    if (!best || h > bestHash || (h == bestHash && (uintptr_t)bin < (uintptr_t)best)) {
      best = bin;
      bestHash = h;
    }
  }
  return best;
}

/* ---- Enumerations and lists -------------------------------------------------------------------- */

static void VisitAll(MeshBinCache *cache, MeshBinVisitor visitor, void *data) {
  if (!cache || !visitor)
    return;
  Ord *list = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  list = RebuildList(cache);
  CkptEnd();
  // Visitors run after the checkpoint is closed, so what they raise is not swallowed here. They
  // walk the cache's own list with its count read afresh each step; a visitor that makes this
  // cache rebuild its list changes what the remaining steps see.
  for (uint32_t i = 0; i < list->count; i++)
    visitor(data, (MeshBin *)list->elements[i]);
}

/* MeshBinEnumerate: see mbin.h. */
void MeshBinEnumerate(Mesh *mesh, MeshBinVisitor visitor, void *data, int32_t validate) {
  CineItem *item = MeshBinContext();
  // Validation precedes the cache search, which is made without creating: if no cache exists by
  // then, nothing is visited.
  if (validate && mesh)
    MeshOTValidateItem(mesh, item);
  VisitAll(MeshBinFindCache(mesh, item, 0), visitor, data);
}

/* PreviewMeshBinEnumerate: see mbin.h. */
void PreviewMeshBinEnumerate(void *ignored, Mesh *mesh, MeshBinVisitor visitor, void *data, int32_t validate) {
  (void)ignored;
  if (validate && mesh)
    MeshOTValidatePCount(mesh, NULL);
  VisitAll(mesh ? MeshBinFindCache(mesh, NULL, 0) : NULL, visitor, data);
}

typedef struct CacheQuery {
  Cinema *scene;
  Mesh *mesh;
  CineItem *item;
  MeshBinVisitor visitor;
  void *data;
  int32_t validate;
} CacheQuery;

/* The usable caches of the scene (null: any) with the mesh and item asked for (null: any). */
static int32_t Matches(MeshBinCache *c, void *data) {
  const CacheQuery *q = (const CacheQuery *)data;
  // The requested mesh is reduced to its root first, so asking with an instanced mesh finds the
  // cache held for the root.
  return (!q->mesh || c->mesh == MeshInstRoot(q->mesh)) && (!q->item || c->item == q->item);
}

static void VisitCaches(Ord *caches, void *data) {
  const CacheQuery *q = (const CacheQuery *)data;
  // The caches are collected before any visitor runs, and each is checked with MBin_Usable just
  // before its turn, since validation or an earlier visitor may have changed its state.
  MBin_CollectCaches(caches, Matches, (void *)q);
  for (uint32_t i = 0; i < caches->count; i++) {
    MeshBinCache *c = (MeshBinCache *)caches->elements[i];
    if (!MBin_Usable(c) || (q->scene && CineItemContext(c->item) != q->scene))
      continue;
    if (q->validate && c->mesh)
      MeshOTValidateItem(c->mesh, c->item);
    VisitAll(c, q->visitor, q->data);
  }
}

static void EnumerateCaches(Cinema *scene, Mesh *mesh, CineItem *item, MeshBinVisitor visitor, void *data,
                            int32_t validate) {
  MBin_DeliverQueued();
  // Lives on this stack frame, which suffices because VisitCaches uses it during the call and does
  // not keep it. A null scene, mesh or item widens the search.
  CacheQuery q = {scene, mesh, item, visitor, data, validate};
  MBin_WithList(VisitCaches, &q);
}

void MeshBinEnumerateMesh(Cinema *scene, Mesh *mesh, MeshBinVisitor visitor, void *data, int32_t validate) {
  if (mesh)
    EnumerateCaches(scene, mesh, NULL, visitor, data, validate);
}

void MeshBinEnumerateItem(Cinema *scene, CineItem *item, MeshBinVisitor visitor, void *data, int32_t validate) {
  if (!item) {
    MBIN_FAIL("", "");
    return;
  }
  EnumerateCaches(scene, NULL, item, visitor, data, validate);
}

void MeshBinEnumerateAll(Cinema *scene, MeshBinVisitor visitor, void *data, int32_t validate) {
  EnumerateCaches(scene, NULL, NULL, visitor, data, validate);
}

/* MeshBinListItem: see mbin.h.  Null on a failure. */
Ord *MeshBinListItem(Mesh *mesh, CineItem *item, int32_t create) {
  Ord *volatile list = NULL;
  MBin_DeliverQueued();
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  MeshBinCache *cache = MeshBinFindCache(mesh, item, create);
  // Null therefore means either a failure or no cache, while a cache without bins gives an empty
  // list. The list is the cache's own, as RebuildList returns it.
  if (cache)
    list = RebuildList(cache);
  CkptEnd();
  return list;
}

Ord *MeshBinList(Mesh *mesh, int32_t create) { return MeshBinListItem(mesh, MeshBinContext(), create); }

int32_t MeshNumBinsItem(Mesh *mesh, CineItem *item) {
  // Passes 1 for create, so merely asking for the number can bring a cache into being. Failure and
  // an empty cache both give 0.
  Ord *list = MeshBinListItem(mesh, item, 1);
  return list ? (int32_t)list->count : 0;
}

/* MeshNumBins: the bins of the mesh for the binning context item. */
int32_t MeshNumBins(Mesh *mesh) { return MeshNumBinsItem(mesh, MeshBinContext()); }

/* ---- Accessors --------------------------------------------------------------------------------- */

const char *MeshBinDesc(MeshBin *bin) { return bin ? bin->desc : NULL; }
// This and the next two return the bin's own copy, or null when that kind of tag did not decide
// the binning, even if the polygons carry such a tag. The pointer lasts until the bin is refilled
// or destroyed.
const char *MeshBinMaterialPTag(MeshBin *bin) { return bin ? bin->tags[0] : NULL; }
const char *MeshBinPartPTag(MeshBin *bin) { return bin ? bin->tags[1] : NULL; }
const char *MeshBinPickPTag(MeshBin *bin) { return bin ? bin->tags[2] : NULL; }
int32_t MeshBinNumPol(MeshBin *bin) { return bin ? bin->numPol : 0; }
uint32_t MeshBinFlagsGet(MeshBin *bin) { return bin ? bin->flags : 0; }
void MeshBinFlagsSet(MeshBin *bin, uint32_t flags) {
  if (bin)
    bin->flags = flags;
}
void MeshBinSetLock(MeshBin *bin, int32_t lock) {
  if (bin)
    bin->lock = lock;
}
// Hands out the live list, which besides the groups of applying masks holds the folders and the
// local shader added by LookupBin.
Ord *MeshBinMasks(MeshBin *bin) { return bin ? &bin->maskGroups : NULL; }
int32_t MeshBinNumObject(MeshBin *bin) { return bin ? (int32_t)bin->maskItems.count : 0; }
Mesh *MeshBinGetMesh(MeshBin *bin) { return bin ? bin->cache->mesh : NULL; }

/* MeshBinGetItem: the bin's cache's item (null for a bare-mesh bin). */
CineItem *MeshBinGetItem(MeshBin *bin) { return bin ? bin->cache->item : NULL; }

void MeshBinFurSetAmplitude(MeshBin *bin, double amplitude) {
  if (bin)
    bin->furAmplitude = amplitude;
}
double MeshBinFurAmplitude(MeshBin *bin) { return bin ? bin->furAmplitude : 0.0; }

/* MeshBinGetEvalMesh: the evaluated mesh of the cache's item; null for a bare-mesh cache. */
Mesh *MeshBinGetEvalMesh(MeshBin *bin, CineEval *evaluation) {
  return bin && bin->cache->item ? IMeshGetEvalMesh(bin->cache->item, evaluation) : NULL;
}

/* MeshBinIsCompatible: 1 when the mesh (or its root) is the cache's mesh. */
int32_t MeshBinIsCompatible(MeshBin *bin, Mesh *mesh) {
  if (bin && mesh && (mesh == bin->cache->mesh || MeshInstRoot(mesh) == bin->cache->mesh))
    return 1;
  DBLSprintf(3, "mbin", "MeshBinIsCompatible(): mbin = %p, mbc = %p, mbc->mesh = %p, mbc->item = %p \n",
             (void *)bin, bin ? (void *)bin->cache : NULL, bin ? (void *)bin->cache->mesh : NULL,
             bin ? (void *)bin->cache->item : NULL);
  return 0;
}

/* MeshBinSynthName: see mbin.h.  Null on a failure. */
const char *MeshBinSynthName(MeshBin *bin) {
  if (!bin)
    return NULL;
  // Seven covers "Surf(", ")" and the terminator; each name adds one for its separator. Groups "A"
  // and "Body" need 7 + 2 + 5 = 14, while the text takes 13 bytes with its terminator, as the
  // first name has no separator.
  size_t need = 7;
  for (uint32_t i = 0; i < bin->maskGroups.count; i++)
    need += strlen(CineItemUniqueName((CineItem *)bin->maskGroups.elements[i])) + 1;
  if (need > bin->nameCapacity) {
    // The first buffer has at least 128 bytes: a need of 100 gives 128 and a need of 130 gives
    // 260. Later growth takes twice the need, so slightly longer names do not reallocate each
    // time.
    volatile size_t capacity = bin->nameCapacity ? need * 2 : (need > 128 ? need * 2 : 128);
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return NULL;
    }
    char *grown = (char *)StdAlloc(capacity);
    CkptEnd();
    // The old buffer is released only once the new one exists, so a failed allocation leaves the
    // previous name in place. The returned text belongs to the bin and is overwritten by the next
    // call.
    if (bin->name)
      FreeHeap(bin->name, bin->nameCapacity);
    bin->name = grown;
    bin->nameCapacity = (uint32_t)capacity;
  }
  char *p = bin->name;
  p += sprintf(p, "Surf(");
  for (uint32_t i = 0; i < bin->maskGroups.count; i++)
    p += sprintf(p, i ? "\\%s" : "%s", CineItemUniqueName((CineItem *)bin->maskGroups.elements[i]));
  sprintf(p, ")");
  return bin->name;
}

/* MeshBinItemMaskKey: see mbin.h. */
void MeshBinItemMaskKey(MeshBin *bin, CineItem *item, char *out, int32_t size) {
  if (!out || size <= 0)
    return;
  out[0] = '\0';
  if (!bin || !item)
    return;
  int32_t used = 0;
  for (uint32_t i = 0; i < bin->maskItems.count && used < size; i++) {
    CineItem *mask = (CineItem *)bin->maskItems.elements[i];
    // Masks that exclude the item are left out, so items admitted by the same masks in this bin
    // get the same key. snprintf returns the untruncated length, so used may pass size and end the
    // loop: with size 16 and 14-character pointers, the second is cut to one character and used
    // becomes 28. The text stays terminated.
    if (!MaskExcludes(item, mask))
      used += snprintf(out + used, (size_t)(size - used), "%p", (void *)mask);
  }
  CineItem *self = __atomic_load_n(&bin->cache->selfShader, __ATOMIC_RELAXED);
  if (self && used < size)
    snprintf(out + used, (size_t)(size - used), "%p", (void *)self);
}

/* ---- The "mesh.bin" object ------------------------------------------------------------------- */

static MeshBin *TagsBin(XObject self) { return *(MeshBin **)XObjectCastTrans(self); }

static KxResult BinTagsGet(XObject self, uint32_t code, const char **text) {
  MeshBin *bin = TagsBin(self);
  int32_t k = code == MBIN_TAG_MATR ? 0 : code == MBIN_TAG_PART ? 1 : code == MBIN_TAG_PICK ? 2 : -1;
  // Cleared first, so a caller that ignores the error code finds null. An unknown code and a tag
  // the bin does not keep give the same error.
  if (text)
    *text = NULL;
  if (k < 0 || !bin->tags[k])
    return (KxResult)0x80000017u;
  if (text)
    *text = bin->tags[k];
  return 0;
}
static KxResult BinTagsSet(XObject, uint32_t, const char *) { return (KxResult)0x80000001u; }
static KxResult BinTagsCount(XObject self, int32_t *count) {
  MeshBin *bin = TagsBin(self);
  int32_t n = 0;
  for (int32_t k = 0; k < 3; k++)
    n += bin->tags[k] != NULL;
  if (count)
    *count = n;
  return 0;
}
static KxResult BinTagsByIndex(XObject self, int32_t index, uint32_t *code, const char **text) {
  static const uint32_t kinds[3] = {MBIN_TAG_MATR, MBIN_TAG_PART, MBIN_TAG_PICK};
  MeshBin *bin = TagsBin(self);
  for (int32_t k = 0; k < 3; k++) {
    // The index counts just the tags present, because the short circuit skips the decrement for a
    // missing one. With material and pick kept, index 1 passes over material, ignores the empty
    // part slot and returns pick.
    if (!bin->tags[k] || index-- > 0)
      continue;
    if (code)
      *code = kinds[k];
    if (text)
      *text = bin->tags[k];
    return 0;
  }
  return (KxResult)0x80000015u;
}
// Position matters: the methods are reached by slot, so the entries must keep the interface's
// order, with the first three left null here.
static XCOMMethod gBinTags[IKXTAGS_SLOTS] = {NULL, NULL, NULL, (XCOMMethod)BinTagsGet, (XCOMMethod)BinTagsSet,
                                             (XCOMMethod)BinTagsCount, (XCOMMethod)BinTagsByIndex};

/* MeshBinAcquireTags: see mbin.h.  Null on a failure. */
XObject MeshBinAcquireTags(MeshBin *bin) {
  if (!bin)
    return NULL;
  XObject volatile object = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  const GUID *iid = GUIDLookup(IKXTAGS_IID_TEXT);
  // The class is defined on first use and reused afterwards.
  if (!XCOMObjectDefined("mesh.bin")) {
    XCOMDefineObject("mesh.bin", NULL);
    XCOMAddInterface("mesh.bin", iid, gBinTags);
    XCOMSetPacket("mesh.bin", sizeof(MeshBin *), NULL, NULL);
  }
  // The object carries the bin's pointer, not a copy of its tags; TagsBin reads it back on every
  // call. It must therefore not be used after the bin is destroyed, and a refill shows through it
  // at once.
  object = XObjectAllocate("mesh.bin", &bin, iid);
  CkptEnd();
  return object;
}
