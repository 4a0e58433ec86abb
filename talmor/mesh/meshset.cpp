/*
** The mesh library's editing settings, default names and default tags.
**
** The settings are written on the main thread and read by geometry code on
** render threads: each is a relaxed atomic.  A default text is published as
** an atomic pointer to an immutable copy; a replaced copy is kept until the
** library shuts down, so a reader never holds a freed text.
*/
#include <string.h>

#include <atomic>

#include <brevik/heap.h>

#include "mesh/meshint.h"

namespace {

// These starting values are repeated in MeshSettingsReset, so a default changed here has to be
// changed there as well.
std::atomic<double> gFlatness{0.005};
std::atomic<uint32_t> gPolygonMode{1};
std::atomic<uint32_t> gDeleteMode{0};
std::atomic<double> gTriThreshold{0.5};
std::atomic<double> gTriMinimum{0.01};
std::atomic<uint32_t> gDefaultPolygonType{1};
std::atomic<uint32_t> gPasteSelection{1};
std::atomic<uint32_t> gCopyDeSelection{0};
std::atomic<uint32_t> gPasteDeSelection{1};
std::atomic<uint32_t> gSymmetricPrimitive{1};

// One index serves both kDefaults and gTexts. The first map name sits at 3, so kTextCount is 18.
// The 15 is written out again in MeshDefaultVMapName and its setter, and all of them must change
// together with kDefaults.
enum { kMaterial, kPart, kMultires, kVMapFirst, kTextCount = kVMapFirst + 15 };

const char *const kDefaults[kTextCount] = {
    "Default",     "Default",   "Layer",     "Weight",      "Texture",
    "Morph",       "Color",     "Size",      "Dissolve",    "Transform",
    "Vector",      "Subdivision", "Pick",    "Edge Pick",   "Vertex Normal",
    "B-Spline Weight", "Hard Edge", "UV Seam"};

// Null until a text is set; Text then falls back to the literal in kDefaults.
std::atomic<char *> gTexts[kTextCount];
Ord gRetired; /* replaced copies, freed at shut-down (main thread only) */

// Brings a quality into 0 to 0.866025: -1.0 is stored as 0.0 and 1.0 as 0.866025.
double ClampQuality(double v) {
  if (v < 0.0)
    return 0.0;
  if (v > 0.866025)
    return 0.866025;
  return v;
}

const char *Text(int index) {
  // The acquire pairs with the exchange in SetText: a reader that sees the new pointer also sees
  // the characters copied before it was published.
  const char *t = gTexts[index].load(std::memory_order_acquire);
  return t ? t : kDefaults[index];
}

/* SetText: copies the text and publishes it; raises 0x80000002 (nothing changes). */
void SetText(int index, const char *text) {
  if (!text)
    return;
  // Room for one retired pointer and the new copy are both obtained before the exchange. A raise
  // in either leaves the published text alone, and the append afterwards has its slot ready.
  OrdIncrementMax(&gRetired, 1);
  char *copy = StringCopy(text);
  char *old = gTexts[index].exchange(copy, std::memory_order_acq_rel);
  // Null on the first set of an index. The literals of kDefaults never enter gTexts, so only heap
  // copies are retired and later freed.
  if (old)
    OrdAppend(&gRetired, old);
}

void TagFreeArm(void *tag, size_t size) { FreeHeap(tag, size); }

}  // namespace

void MeshSettingsReset(void) {
  gFlatness.store(0.005, std::memory_order_relaxed);
  gPolygonMode.store(1, std::memory_order_relaxed);
  gDeleteMode.store(0, std::memory_order_relaxed);
  gTriThreshold.store(0.5, std::memory_order_relaxed);
  gTriMinimum.store(0.01, std::memory_order_relaxed);
  gDefaultPolygonType.store(1, std::memory_order_relaxed);
  gPasteSelection.store(1, std::memory_order_relaxed);
  gCopyDeSelection.store(0, std::memory_order_relaxed);
  gPasteDeSelection.store(1, std::memory_order_relaxed);
  gSymmetricPrimitive.store(1, std::memory_order_relaxed);
  // Each text is published as a fresh copy of its literal; a name set earlier is retired, not
  // freed, so pointers already handed out stay readable.
  for (int i = 0; i < kTextCount; i++)
    SetText(i, kDefaults[i]);
}

void MeshSettingsFree(void) {
  for (int i = 0; i < kTextCount; i++) {
    // Taking the pointer out first makes Text answer the literal from here on, and a second call
    // does not meet the same copy again.
    char *t = gTexts[i].exchange(NULL);
    StringFree(t);
  }
  // Ends the life of every replaced text, so no reader may still hold one.
  OrdFreeAllStrings(&gRetired);
}

// Each setting is loaded on its own; a reader that takes two of them may see one new and one old
// value.
double MeshFlatnessLimit(void) { return gFlatness.load(std::memory_order_relaxed); }
void MeshSetFlatnessLimit(double v) { gFlatness.store(v, std::memory_order_relaxed); }
uint32_t MeshPolygonMode(void) { return gPolygonMode.load(std::memory_order_relaxed); }
void MeshSetPolygonMode(uint32_t v) { gPolygonMode.store(v, std::memory_order_relaxed); }
uint32_t MeshDeleteMode(void) { return gDeleteMode.load(std::memory_order_relaxed); }
void MeshSetDeleteMode(uint32_t v) { gDeleteMode.store(v, std::memory_order_relaxed); }
double MeshTriangleQualityThreshold(void) { return gTriThreshold.load(std::memory_order_relaxed); }
// The threshold and the minimum are clamped separately; neither setter compares its value with the
// other one.
void MeshSetTriangleQualityThreshold(double v) {
  gTriThreshold.store(ClampQuality(v), std::memory_order_relaxed);
}
double MeshTriangleQualityMinimum(void) { return gTriMinimum.load(std::memory_order_relaxed); }
void MeshSetTriangleQualityMinimum(double v) {
  gTriMinimum.store(ClampQuality(v), std::memory_order_relaxed);
}
uint32_t MeshDefaultPolygonType(void) { return gDefaultPolygonType.load(std::memory_order_relaxed); }
void MeshSetDefaultPolygonType(uint32_t v) { gDefaultPolygonType.store(v, std::memory_order_relaxed); }
uint32_t MeshPasteSelection(void) { return gPasteSelection.load(std::memory_order_relaxed); }
void MeshSetPasteSelection(uint32_t v) { gPasteSelection.store(v, std::memory_order_relaxed); }
uint32_t MeshCopyDeSelection(void) { return gCopyDeSelection.load(std::memory_order_relaxed); }
void MeshSetCopyDeSelection(uint32_t v) { gCopyDeSelection.store(v, std::memory_order_relaxed); }
uint32_t MeshPasteDeSelection(void) { return gPasteDeSelection.load(std::memory_order_relaxed); }
void MeshSetPasteDeSelection(uint32_t v) { gPasteDeSelection.store(v, std::memory_order_relaxed); }
uint32_t MeshSymmetricPrimitive(void) { return gSymmetricPrimitive.load(std::memory_order_relaxed); }
void MeshSetSymmetricPrimitive(uint32_t v) { gSymmetricPrimitive.store(v, std::memory_order_relaxed); }

// The text returned stays the library's: it outlives a later change of the name but not
// MeshSettingsFree.
const char *MeshDefaultMaterialName(void) { return Text(kMaterial); }
void MeshSetDefaultMaterialName(const char *name) { SetText(kMaterial, name); }
const char *MeshDefaultPartName(void) { return Text(kPart); }
void MeshSetDefaultPartName(const char *name) { SetText(kPart, name); }
const char *MeshDefaultMultiresoLayer(void) { return Text(kMultires); }
void MeshSetDefaultMultiresoLayer(const char *name) { SetText(kMultires, name); }

const char *MeshDefaultVMapName(int32_t index) {
  // Index 0 reads text 3, "Weight" by default, and index 14 reads text 17, "UV Seam"; any other
  // index gives null.
  return index >= 0 && index < 15 ? Text(kVMapFirst + index) : NULL;
}

void MeshSetDefaultVMapName(int32_t index, const char *name) {
  if (index >= 0 && index < 15)
    SetText(kVMapFirst + index, name);
}

Mesh *MeshClipboard(void) {
  // Made on first use and kept in gMeshLib, which owns it until MeshShutdown destroys it.
  if (!gMeshLib.clipboard)
    gMeshLib.clipboard = MeshCreate();
  return gMeshLib.clipboard;
}

/* ---- Default tags of a mesh ------------------------------------------------------ */

static MeshDefTag *FindDefault(Mesh *mesh, uint32_t type, uint32_t *index) {
  // Linear search by type; index is written only on a hit, so the caller's value stands when null
  // is returned.
  for (uint32_t i = 0; i < mesh->defaultTags.count; i++) {
    MeshDefTag *d = (MeshDefTag *)mesh->defaultTags.elements[i];
    if (d->type == type) {
      if (index)
        *index = i;
      return d;
    }
  }
  return NULL;
}

// The text belongs to the mesh's tag. Unlike the library-wide names it is freed as soon as that
// type is set again or removed.
const char *MeshDefaultTag(Mesh *mesh, uint32_t type) {
  MeshDefTag *d = mesh ? FindDefault(mesh, type, NULL) : NULL;
  return d ? d->text : NULL;
}

/*
** MeshSetDefaultTag: takes (mesh, type, text or null); replaces, removes or
** appends the mesh's default tag of the type.  Raises 0x80000002, the
** defaults staying as they were.
*/
void MeshSetDefaultTag(Mesh *mesh, uint32_t type, const char *text) {
  if (!mesh)
    return;
  uint32_t index = 0;
  MeshDefTag *d = FindDefault(mesh, type, &index);
  if (d) {
    if (text) {
      // Copied before the old text is freed: a raise keeps the old default, and text may even be
      // the tag's own current text.
      char *copy = StringCopy(text);
      StringFree(d->text);
      d->text = copy;
    } else {
      // The entry leaves the list before its memory goes, so the list never holds a freed tag.
      OrdRemove(&mesh->defaultTags, NULL, (int)index);
      StringFree(d->text);
      FreeHeap(d, sizeof *d);
    }
    return;
  }
  if (!text)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // The list slot is reserved before the tag is allocated, so nothing has to be taken out of the
  // list if a later step raises.
  OrdIncrementMax(&mesh->defaultTags, 1);
  d = (MeshDefTag *)StdAlloc(sizeof *d);
  // Armed for failure only: if StringCopy raises, the tag is freed while still outside the list.
  // After CkptEnd the list owns it.
  CkptArm2PS(0, TagFreeArm, d, sizeof *d);
  d->type = type;
  d->text = StringCopy(text);
  OrdAppend(&mesh->defaultTags, d);
  CkptEnd();
}

// The library's names are copied into the mesh here, so changing them later does not touch meshes
// already set up.
void MeshDefaultTagsInit(Mesh *mesh) {
  OrdInit(&mesh->defaultTags);
  MeshSetDefaultTag(mesh, PTAG_MATR, MeshDefaultMaterialName());
  MeshSetDefaultTag(mesh, PTAG_PART, MeshDefaultPartName());
}

void MeshDefaultTagsFree(Mesh *mesh) {
  // The list holds bare pointers, so each tag and its text are freed before the list itself.
  for (uint32_t i = 0; i < mesh->defaultTags.count; i++) {
    MeshDefTag *d = (MeshDefTag *)mesh->defaultTags.elements[i];
    StringFree(d->text);
    FreeHeap(d, sizeof *d);
  }
  OrdFree(&mesh->defaultTags);
}
