// The vertex-map directory: shared public names, lookups by name, type and
// position, temporary names, renames with unique names and undo, default
// names and the per-map accessors.
#include <gtest/gtest.h>

#include <brevik/exotype.h>
#include <parlo/lang.h>
#include <talmor/item.h>

#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

TEST(VMapDirectory, MeshesAskingForOneNameShareItsRecord) {
  Mesh *a = MeshCreate();
  Mesh *b = MeshCreate();
  // Names are shared by all meshes, so this also needs earlier cases to have destroyed the maps
  // that used "Texture".
  EXPECT_EQ(VMapPublicNameExists(VMAP_TXUV, "Texture"), 0);
  // With 0 as the last argument the call only looks; with 1 it makes the map when there is none.
  EXPECT_EQ(VMapFindPublic(a, VMAP_TXUV, "Texture", 0), nullptr);
  VMap *ta = VMapFindPublic(a, VMAP_TXUV, "Texture", 1);
  VMap *tb = VMapFindPublic(b, VMAP_TXUV, "Texture", 1);
  ASSERT_TRUE(ta && tb);
  EXPECT_NE(ta, tb);
  // Compared as pointers: two maps on two meshes, one name record, with one reference for each
  // map.
  EXPECT_EQ(ta->name, tb->name);
  EXPECT_EQ(ta->name->refs, 2u);
  EXPECT_EQ(VMapFindPublic(a, VMAP_TXUV, "Texture", 1), ta);
  EXPECT_EQ(VMapPublicNameExists(VMAP_TXUV, "Texture"), 1);
  // A name is known under its type, so a texture map's name does not exist for weight maps.
  EXPECT_EQ(VMapPublicNameExists(VMAP_WGHT, "Texture"), 0);
  // The counterpart on another mesh is the map that shares the name; asked for its own mesh, a map
  // finds itself.
  EXPECT_EQ(VMapFindForMesh(ta, b), tb);
  EXPECT_EQ(VMapFindForMesh(ta, a), ta);
  EXPECT_STREQ(VMapFindName(ta), "Texture");
  EXPECT_STREQ(VMapFindName(nullptr), "<NULL MAP>");
  // Without a public name the map shows its type's name, which is no link to other meshes, so it
  // has no counterpart on b.
  VMap *unnamed = VMapCreate(a, VMAP_WGHT);
  EXPECT_STREQ(VMapFindName(unnamed), "weight");
  EXPECT_EQ(VMapFindForMesh(unnamed, b), nullptr);
  MeshDestroy(a);
  // The repeated lookup on a added no reference: destroying a takes the count from 2 to 1, and the
  // name goes with b.
  EXPECT_EQ(tb->name->refs, 1u);
  MeshDestroy(b);
  EXPECT_EQ(VMapPublicNameExists(VMAP_TXUV, "Texture"), 0);
}

TEST(VMapDirectory, NamesDifferingInCaseOrAccentStayApartWhateverTheLanguage) {
  Mesh *m = MeshCreate();
  const char *names[3] = {"a", "A", "\xC3\xA4"};  // a, A, a-umlaut
  VMap *maps[3];
  for (int i = 0; i < 3; i++)
    maps[i] = VMapFindPublic(m, VMAP_WGHT, names[i], 1);
  EXPECT_NE(maps[0]->name, maps[1]->name);
  EXPECT_NE(maps[0]->name, maps[2]->name);
  EXPECT_NE(maps[1]->name, maps[2]->name);
  // Copied because the language changes before it is put back; it is global and would otherwise
  // carry over into later cases.
  std::string was = ParloLanguage();
  // These languages place the umlaut differently: German sorts it with a, Swedish after z. A
  // directory ordered or matched by the current language could lose names, or mix them up, after a
  // switch.
  for (const char *lang : {"de", "sv", "en"}) {
    ParloSetLanguage(lang);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(VMapFindPublic(m, VMAP_WGHT, names[i], 0), maps[i]) << lang << " " << i;
  }
  ParloSetLanguage(was.c_str());
  MeshDestroy(m);
}

TEST(VMapDirectory, ListsCountTypesAndHideTemporaryNames) {
  Mesh *m = MeshCreate();  // its position and two weight maps are listed too
  VMap *t1 = VMapFindPublic(m, VMAP_TXUV, "UV one", 1);
  VMap *w = VMapFindPublic(m, VMAP_WGHT, "W", 1);
  VMap *t2 = VMapFindPublic(m, VMAP_TXUV, "UV two", 1);
  const uint32_t none[] = {0};
  const uint32_t uvw[] = {VMAP_TXUV, VMAP_WGHT, 0};
  EXPECT_EQ(VMapCount(m, VMAP_TXUV), 2u);
  // Type 0 counts all types: the three maps made here and the three the mesh came with.
  EXPECT_EQ(VMapCount(m, 0), 6u);
  EXPECT_EQ(VMapCount(m, VMAP_SUBV), 1u);
  EXPECT_EQ(VMapCount(m, VMAP_BSPL), 1u);
  // An empty type list matches nothing, while a null list stands for all types.
  EXPECT_EQ(VMapXCount(m, none), 0u);
  EXPECT_EQ(VMapXCount(m, nullptr), 6u);
  EXPECT_EQ(VMapXCount(m, uvw), 3u);
  // The index runs within the map's own type: t2 is the second texture map and w the first weight
  // map, although w was made between the two.
  EXPECT_EQ(VMapIndex(t2), 1u);
  EXPECT_EQ(VMapIndex(w), 0u);
  // Across several types the order is that of creation, t1, w, t2, and not type by type.
  EXPECT_EQ(VMapXByIndex(m, uvw, 2), t2);
  EXPECT_EQ(VMapXByIndex(m, uvw, 3), nullptr);
  Ord list;
  OrdInit(&list);
  EXPECT_EQ(VMapGetList(&list, m, uvw), 3u);
  EXPECT_EQ(list.elements[0], t1);
  EXPECT_EQ(list.elements[2], t2);
  OrdFree(&list);
  // A temporary map: found by name, hidden from counts and lists.
  VMap *tmp = VMapCreateTemp(m, VMAP_TXUV, "scratch");
  ASSERT_NE(tmp, nullptr);
  // Asking again for a temporary name gives the existing map, not a second one.
  EXPECT_EQ(VMapCreateTemp(m, VMAP_TXUV, "scratch"), tmp);
  EXPECT_EQ(VMapFindPublic(m, VMAP_TXUV, "scratch", 0), tmp);
  EXPECT_EQ(VMapCount(m, VMAP_TXUV), 2u);
  EXPECT_EQ(VMapXByIndex(m, uvw, 3), nullptr);
  // A map hidden from the lists has no position, which is reported as all bits set.
  EXPECT_EQ(VMapIndex(tmp), 0xFFFFFFFFu);
  OrdInit(&list);
  EXPECT_EQ(VMapGetList(&list, m, uvw), 3u);
  OrdFree(&list);
  // Single-map types are found by type whatever the name asked.
  VMap *pos = VMapByIndex(m, VMAP_OPOS, 0);
  EXPECT_EQ(VMapFindPublicOrSingle(m, VMAP_OPOS, "anything", 0), pos);
  // Nothing of this type is on the mesh and the last argument forbids making it. Texture is not a
  // single-map type, so the next lookup does go by name.
  EXPECT_EQ(VMapFindPublicOrSingle(m, VMAP_PICK, "anything", 0), nullptr);
  EXPECT_EQ(VMapFindPublicOrSingle(m, VMAP_TXUV, "UV two", 0), t2);
  MeshDestroy(m);
}

TEST(VMapDirectory, RenamesTakeFreeIndexedNames) {
  Mesh *m = MeshCreate();
  VMap *a = VMapFindPublic(m, VMAP_TXUV, "Texture", 1);
  VMap *b = VMapFindPublic(m, VMAP_TXUV, "Other", 1);
  VMap *c = VMapFindPublic(m, VMAP_TXUV, "Third", 1);
  // Recording starts after the maps are made, so the two events counted below are the two renames.
  PortRecorder vmaps("vmaps");
  VMapSetPublicName(b, "Texture");
  EXPECT_STREQ(VMapPublicName(b), "Texture (2)");
  // "Texture" and "Texture (2)" are both taken by now, so the next free index is 3.
  VMapSetPublicName(c, "Texture");
  EXPECT_STREQ(VMapPublicName(c), "Texture (3)");
  EXPECT_EQ(vmaps.events.size(), 2u);
  EXPECT_EQ(vmaps.events[0].code, (uint32_t)VMAP_EV_RENAMED);
  EXPECT_EQ(VMapPublicNameExists(VMAP_TXUV, "Other"), 0);
  // The same name, an instance layer and a name the source uses: refused.
  VMapSetPublicName(a, "Texture");
  EXPECT_STREQ(VMapPublicName(a), "Texture");
  MeshInst *inst = MeshInstCreate(m, 0);
  // With 1 the instance gets a layer of its own over the source map; with 0 the same layer is
  // found again.
  VMap *layer = VMapFindInst(inst, a, 1);
  ASSERT_NE(layer, a);
  EXPECT_EQ(VMapFindInst(inst, a, 0), layer);
  VMapSetPublicName(layer, "Elsewhere");
  EXPECT_STREQ(VMapPublicName(layer), "Texture");
  // "Other" is no longer used on the source since b was renamed, so this map belongs to the
  // instance alone and can be renamed.
  VMap *own = VMapFindPublic(inst, VMAP_TXUV, "Other", 1);
  VMapSetPublicName(own, "Mine");
  EXPECT_STREQ(VMapPublicName(own), "Mine");
  VMap *shadow = VMapFindPublic(inst, VMAP_WGHT, "Shared", 1);
  // Made after the instance's map, so the source comes to use the name later; that alone is enough
  // to refuse the rename that follows.
  VMapFindPublic(m, VMAP_WGHT, "Shared", 1);
  VMapSetPublicName(shadow, "Renamed");
  EXPECT_STREQ(VMapPublicName(shadow), "Shared");
  MeshDestroy(inst);
  MeshDestroy(m);
}

TEST(VMapDirectory, UndoingARenameSwapsTheNameBackAndAnnouncesTheListAgain) {
  ExoType *type = ExoTypeLookup(0, "mesh");
  Mesh *m = MeshCreate();
  type->method(type, m, 18, nullptr);  // undoable
  VMap *w = VMapFindPublic(m, VMAP_WGHT, "Before", 1);
  PortRecorder port(m->port);
  {
    // The block ends before the undo below, so the rename is a finished step by then.
    MeshUndoBlock block;
    VMapSetPublicName(w, "After");
  }
  EXPECT_STREQ(VMapPublicName(w), "After");
  // The replaced name record outlives the rename because undoing must be able to swap it back.
  EXPECT_EQ(VMapPublicNameExists(VMAP_WGHT, "Before"), 1);  // held by the step
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_STREQ(VMapPublicName(w), "Before");
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_STREQ(VMapPublicName(w), "After");
  // Three pairs, for the rename, the undo and the redo: going back and forth announces the map
  // list just as the rename did.
  EXPECT_EQ(port.CodesFor(m), (std::vector<uint32_t>{kMetaNote, MESH_CHG_MAPLIST, kMetaNote,
                                                     MESH_CHG_MAPLIST, kMetaNote,
                                                     MESH_CHG_MAPLIST}));
  // Dropping the steps releases the old name, and does so before the mesh and the map they refer
  // to are destroyed.
  UndoSysClear();
  EXPECT_EQ(VMapPublicNameExists(VMAP_WGHT, "Before"), 0);
  MeshDestroy(m);
}

TEST(VMapDirectory, DefaultNamesFollowTheTypeAndStayUnique) {
  Mesh *m = MeshCreate();
  // VMapCreate gives no public name; the default comes from the type, and this type shares "Morph"
  // with VMAP_MORF.
  VMap *spot = VMapCreate(m, VMAP_SPOT);
  VMapSetDefaultName(m, spot);
  EXPECT_STREQ(VMapPublicName(spot), "Morph");
  // Names are unique per type: a morph map may take "Morph" too.
  VMap *spot2 = VMapCreate(m, VMAP_SPOT);
  VMapSetDefaultName(m, spot2);
  EXPECT_STREQ(VMapPublicName(spot2), "Morph (2)");  // the scene's default style
  VMap *morph = VMapCreate(m, VMAP_MORF);
  VMapSetDefaultName(m, morph);
  EXPECT_STREQ(VMapPublicName(morph), "Morph");
  VMap *uv = VMapCreate(m, VMAP_TXUV);
  VMapSetDefaultName(m, uv);
  EXPECT_STREQ(VMapPublicName(uv), "Texture");
  VMap *pos = VMapByIndex(m, VMAP_OPOS, 0);
  const char *before = VMapPublicName(pos);
  VMapSetDefaultName(m, pos);
  // Compared as pointers: the position map's name is left untouched, whatever it is.
  EXPECT_EQ(VMapPublicName(pos), before);
  DString ds;
  DStringInit(&ds);
  // The call only works out a free name and writes it to ds; no map takes it, and the string can
  // be used again for the next.
  EXPECT_STREQ(VMapCreateUniqueName(m, VMAP_MORF, "Morph", &ds), "Morph (2)");
  EXPECT_STREQ(VMapCreateUniqueName(m, VMAP_MORF, "Fresh", &ds), "Fresh");
  DStringFree(&ds);
  MeshDestroy(m);
}

TEST(VMapDirectory, DestroyedMapLeavesTheListAndItsName) {
  Mesh *m = MeshCreate();
  VMap *w = VMapFindPublic(m, VMAP_WGHT, "Gone", 1);
  VMapFindPublic(m, VMAP_WGHT, "Kept", 1);
  PortRecorder vmaps("vmaps");
  PortRecorder port(m->port);
  VMapDestroy(w);
  ASSERT_EQ(vmaps.events.size(), 1u);
  EXPECT_EQ(vmaps.events[0].code, (uint32_t)VMAP_EV_DESTROYED);
  EXPECT_EQ(port.CodesFor(m), (std::vector<uint32_t>{kMetaNote, MESH_CHG_MAPLIST}));
  // Only "Kept" counts: the weight maps a new mesh comes with are of other types.
  EXPECT_EQ(VMapCount(m, VMAP_WGHT), 1u);
  EXPECT_EQ(VMapFindPublic(m, VMAP_WGHT, "Gone", 0), nullptr);
  EXPECT_EQ(VMapPublicNameExists(VMAP_WGHT, "Gone"), 0);
  const uint32_t weights[] = {VMAP_WGHT, 0};
  EXPECT_STREQ(VMapPublicName(VMapXByIndex(m, weights, 0)), "Kept");
  EXPECT_EQ(VMapXByIndex(m, weights, 1), nullptr);
  MeshDestroy(m);
}

TEST(VMapDirectory, AccessorsAndTypeQueries) {
  Mesh *m = MeshCreate();
  VMap *w = VMapCreate(m, VMAP_WGHT);
  EXPECT_EQ(VMapMesh(w), m);
  EXPECT_EQ(VMapFlags(w), VMapTypeFlags(VMAP_WGHT));
  // Setting returns the flags that were there before, first 0 and then 7.
  EXPECT_EQ(VMapSetUserFlags(w, 7), 0u);
  EXPECT_EQ(VMapSetUserFlags(w, 9), 7u);
  EXPECT_EQ(VMapUserFlags(w), 9u);
  VMapSetMarks(w, 0x0003);
  // The low half of the argument sets marks and the high half clears them: 0x0003 gives 3, then
  // 0x00010000 clears bit 0 and leaves 2.
  VMapSetMarks(w, 0x00010000);
  EXPECT_EQ(VMapMarks(w), 2);
  std::vector<Vertex *> v = AddLine(m, 3);
  float one = 1;
  VMapSet(w, v[0], &one);
  // The middle point gets no value, so the two entries counted are values set, not points of the
  // mesh.
  VMapSet(w, v[2], &one);
  EXPECT_EQ(VMapNumEntries(w), 2u);
  EXPECT_STREQ(VMapTypeName(VMAP_TXUV), "texture");
  EXPECT_EQ(VMapTypeDimension(VMAP_TXUV), 2);
  // An unknown type gives a different answer from each query: null for the name, -1 for the
  // dimension, all bits set for the flags.
  EXPECT_EQ(VMapTypeName(MESH_CODE('N', 'O', 'N', 'E')), nullptr);
  EXPECT_EQ(VMapTypeDimension(MESH_CODE('N', 'O', 'N', 'E')), -1);
  EXPECT_EQ(VMapTypeFlags(MESH_CODE('N', 'O', 'N', 'E')), 0xFFFFFFFFu);
  MeshDestroy(m);
}

}  // namespace
