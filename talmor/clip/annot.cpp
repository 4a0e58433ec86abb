/*
** Annotations and snapshots: items that carry a note (the tag 'NOTE' names
** its kind, 'NTXT' holds its text), their attachments (a camera, a clip, a
** mesh, a bookmark locator, an audio clip) as links of the scene's
** "annotation" graph, and snapshots: camera annotations of kind "snapshot"
** kept under a snapshot group, with an optional clip and a sketch mesh.
**
** The lookups answer absence with null or 0; the operations that create
** items run in a checkpoint frame of their own and answer null when the
** creation failed (the failure is absorbed there).
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/hygraph.h>

#include "clip/clipint.h"

/* The item types attachments are looked up by. */
#define ANNOT_TYPE_CLIP    2
#define ANNOT_TYPE_LOCATOR 3
#define ANNOT_TYPE_MESH    4
#define ANNOT_TYPE_CAMERA  6
#define ANNOT_TYPE_GROUPLOC 17

static const char kSnapshotKind[] = "snapshot";
static const char kBookmarkKind[] = "bookmark";
static const char kSnapshotGroupCue[] = "CameraSnapshotGroup";

/* CineItemIsAnnotation: 1 when the item carries a 'NOTE' tag. */
int32_t CineItemIsAnnotation(CineItem *item) {
  return item && CineItemGetTag(item, ANNOT_TAG_NOTE) ? 1 : 0;
}

/* AnnotationType / AnnotationText: the 'NOTE' and 'NTXT' texts, or null. */
const char *AnnotationType(CineItem *item) { return item ? CineItemGetTag(item, ANNOT_TAG_NOTE) : NULL; }

const char *AnnotationText(CineItem *item) { return item ? CineItemGetTag(item, ANNOT_TAG_NTXT) : NULL; }

/* AnnotationHyGraph: the link graph of the scene's "annotation" graph, or
** null when the scene has none. */
HyGraph *AnnotationHyGraph(Cinema *scene) {
  CinemaGraph *graph = scene ? CinemaGraphLookup(scene, "annotation") : NULL;
  return graph ? CinemaGraphHyGraph(graph) : NULL;
}

static HyGraph *GraphOf(CineItem *item) { return item ? AnnotationHyGraph(CineItemContext(item)) : NULL; }

static void EnumDestroyArm(void *cursor) { CineItemEnumDestroy((CineItemEnum *)cursor); }

/*
** AnnotationEnumerateItem: visitor(item, data, note, text) for every item of
** the scene's enumeration of locators (type 3 and its subtypes, in its
** order) that carries a 'NOTE' tag; the visitor's results are not used.
** Raises what the enumeration or the visitor raise.
*/
void AnnotationEnumerateItem(Cinema *scene, AnnotationVisitFunc visitor, void *data) {
  if (!scene || !visitor)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineItemEnum *cursor = CineItemEnumCreate(scene, ANNOT_TYPE_LOCATOR);
  CkptArm1(1, EnumDestroyArm, cursor);
  for (CineItem *item = CineItemEnumFirst(cursor); item; item = CineItemEnumNext(cursor)) {
    const char *note = CineItemGetTag(item, ANNOT_TAG_NOTE);
    if (note)
      visitor(item, data, note, CineItemGetTag(item, ANNOT_TAG_NTXT));
  }
  CkptEnd();
}

static int32_t CountOne(CineItem *item, void *data, const char *note, const char *text) {
  (void)item;
  (void)note;
  (void)text;
  (*(int32_t *)data)++;
  return 0;
}

/* AnnotationCount: the number of items AnnotationEnumerateItem visits. */
int32_t AnnotationCount(Cinema *scene) {
  int32_t count = 0;
  AnnotationEnumerateItem(scene, CountOne, &count);
  return count;
}

/* CineItemParentAnnotation: the item's first reverse link in the
** "annotation" graph (its annotation), or null. */
CineItem *CineItemParentAnnotation(CineItem *item) {
  HyGraph *hg = GraphOf(item);
  return hg ? (CineItem *)HyGraphRevLink(hg, item) : NULL;
}

/* CineItemIsAnnotationChild: 1 when the item's first reverse link in the
** "annotation" graph comes from an annotation. */
int32_t CineItemIsAnnotationChild(CineItem *item) {
  return CineItemIsAnnotation(CineItemParentAnnotation(item));
}

/* The first item the annotation links to that is of the type: for
** locators (3) exactly that type, otherwise the type or a subtype. */
static CineItem *FirstLinked(HyGraph *hg, CineItem *annotation, int32_t type) {
  int32_t count = hg ? HyGraphFwdCount(hg, annotation) : 0;
  for (int32_t i = 0; i < count; i++) {
    CineItem *item = (CineItem *)HyGraphFwdByIndex(hg, annotation, i);
    if (type == ANNOT_TYPE_LOCATOR ? CineItemType(item) == type : CineItemTestType(item, type))
      return item;
  }
  return NULL;
}

/* Links source to target in the graph; a refusal raises. */
static void LinkOrRaise(HyGraph *hg, const void *source, const void *target) {
  int32_t code = HyGraphAddLink(hg, source, target);
  if (code != 0)
    CkptRecover(code < 0 ? (KxResult)code : KXe_FAILED);
}

/* A new item of the type linked from the annotation; null (absorbed) on
** failure or without an "annotation" graph. */
static CineItem *CreateAttachment(CineItem *annotation, int32_t type) {
  Cinema *scene = CineItemContext(annotation);
  HyGraph *hg = AnnotationHyGraph(scene);
  if (!hg)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CineItem *item = CineItemCreate(scene, type);
  LinkOrRaise(hg, annotation, item);
  CkptEnd();
  return item;
}

/* The attachment of the type (see the top of the file): the annotation
** itself for a snapshot's camera or a bookmark's locator, else the first
** linked item of the type, else (create) a new one. */
static CineItem *Attachment(CineItem *annotation, int32_t type, int32_t create) {
  const char *note = AnnotationType(annotation);
  if (!note || type <= 0)
    return NULL;
  if ((type == ANNOT_TYPE_CAMERA && !strcmp(note, kSnapshotKind)) ||
      (type == ANNOT_TYPE_LOCATOR && !strcmp(note, kBookmarkKind)))
    return annotation;
  CineItem *found = FirstLinked(GraphOf(annotation), annotation, type);
  if (found || !create)
    return found;
  return CreateAttachment(annotation, type);
}

/* The attachments of an annotation, each (annotation, create): the item, or
** null (also for an item that is no annotation, create or not). */
CineItem *AnnotationCamera(CineItem *annotation, int32_t create) {
  return Attachment(annotation, ANNOT_TYPE_CAMERA, create);
}

CineItem *AnnotationBookmark(CineItem *annotation, int32_t create) {
  return Attachment(annotation, ANNOT_TYPE_LOCATOR, create);
}

CineItem *AnnotationClip(CineItem *annotation, int32_t create) {
  return Attachment(annotation, ANNOT_TYPE_CLIP, create);
}

CineItem *AnnotationMesh(CineItem *annotation, int32_t create) {
  return Attachment(annotation, ANNOT_TYPE_MESH, create);
}

CineItem *AnnotationAudio(CineItem *annotation, int32_t create) {
  return annotation ? Attachment(annotation, CineLookupType("audioClip"), create) : NULL;
}

/* ---- Snapshots ------------------------------------------------------------------------------ */

/*
** SnapshotCreate: a new snapshot of the scene: a copy of source, or a new
** camera without one, whose 'NOTE' is "snapshot", appended to the parent's
** children when a parent is given.  Null when that failed.
*/
CineItem *SnapshotCreate(Cinema *scene, CineItem *parent, CineItem *source) {
  if (!scene)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CineItem *shot = source ? CineItemCopy(source, 0) : CineItemCreate(scene, ANNOT_TYPE_CAMERA);
  if (!shot)
    CkptRecover(KXe_FAILED);
  CineItemSetTag(shot, ANNOT_TAG_NOTE, kSnapshotKind);
  if (parent)
    CineItemSetParent(shot, parent, -1);
  CkptEnd();
  return shot;
}

/* SnapshotClip: the snapshot's first attachment that is a clip, or null. */
CineItem *SnapshotClip(CineItem *snapshot) {
  return snapshot ? FirstLinked(GraphOf(snapshot), snapshot, ANNOT_TYPE_CLIP) : NULL;
}

/*
** SnapshotSetClip: makes clip (null: none) the snapshot's clip attachment,
** in place of the one it had.  Nothing for a null snapshot.  Raises when
** the graph refuses the link.
*/
void SnapshotSetClip(CineItem *snapshot, CineItem *clip) {
  HyGraph *hg = GraphOf(snapshot);
  if (!hg)
    return;
  CineItem *current = FirstLinked(hg, snapshot, ANNOT_TYPE_CLIP);
  if (current == clip)
    return;
  if (current)
    HyGraphDeleteLink(hg, snapshot, current, NULL);
  if (clip)
    LinkOrRaise(hg, snapshot, clip);
}

/* The last item of the type whose 'CUE ' tag marks a snapshot group, else a
** new one named "Snapshots" with that tag; null when that failed. */
static CineItem *GroupOfType(Cinema *scene, int32_t type) {
  if (!scene || type <= 0)
    return NULL;
  for (int32_t i = CineItemCount(scene, type) - 1; i >= 0; i--) {
    CineItem *item = CineItemByIndex(scene, type, i);
    if (CineItemTestTag(item, CLIP_TAG_CUE, kSnapshotGroupCue))
      return item;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CineItem *group = CineItemCreate(scene, type);
  CineItemSetName(group, "Snapshots");
  CineItemSetTag(group, CLIP_TAG_CUE, kSnapshotGroupCue);
  CkptEnd();
  return group;
}

/* SnapshotGroupLookup: the scene's snapshot group (a group locator), made
** when there is none. */
CineItem *SnapshotGroupLookup(Cinema *scene) { return GroupOfType(scene, ANNOT_TYPE_GROUPLOC); }

/* SnapshotImageFolderLookup: the same with an image folder. */
CineItem *SnapshotImageFolderLookup(Cinema *scene) { return GroupOfType(scene, CineLookupType("imageFolder")); }

/*
** SnapshotGroupAddShot: a new snapshot under the group (a copy of source,
** or a new camera) with a mesh attachment named "sketch" parented to it;
** the snapshot, or null when any of it failed.
*/
CineItem *SnapshotGroupAddShot(CineItem *group, CineItem *source) {
  if (!group)
    return NULL;
  CineItem *shot = SnapshotCreate(CineItemContext(group), group, source);
  if (!shot)
    return NULL;
  CineItem *sketch = AnnotationMesh(shot, 1);
  if (!sketch)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CineItemSetName(sketch, "sketch");
  CineItemSetParent(sketch, shot, -1);
  CkptEnd();
  return shot;
}
