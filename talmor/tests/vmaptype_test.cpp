// Vertex-map types: the built-in types as surface features, their codes,
// lookup by name in a fresh process, and map creation and layers.
#include <gtest/gtest.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Pairs with kCodes by index: kNames[i] is the name whose code is kCodes[i], so an entry added or
// moved in one table must be added or moved in the other.
const char *const kNames[21] = {"pick",  "weight", "edgepick", "subvweight", "texture", "position",
                                "morph", "poseShape", "spot",  "normal", "rgb", "rgba", "vector",
                                "tbasis", "twist", "compression", "bsplweight", "vertmark",
                                "edgemark", "hardedge", "seam"};
// Every code is four characters long, as the oracle unpacks exactly four bytes; the blank that
// ends "RGB " is part of the code.
const char *const kCodes[21] = {"PICK", "WGHT", "EPCK", "SUBV", "TXUV", "OPOS", "MORF",
                                "POSE", "SPOT", "NORM", "RGB ", "RGBA", "VECT", "TBAS",
                                "TWST", "COMP", "BSPL", "VMRK", "EMRK", "HARD", "SEAM"};

// Runs first: no mesh has made a type record yet.
TEST(VMapTypes, TypeByNameFindsEveryBuiltInTypeInAFreshProcess) {
  // One code per line. The script splits on the newline alone and drops the empty piece after the
  // last one, so the blank in "RGB " survives.
  std::string input;
  for (const char *c : kCodes)
    input += std::string(c) + "\n";
  // Big-endian unpacking puts the first character in the highest byte. A 32-bit value fits a
  // double exactly, so the casts below lose nothing.
  std::vector<double> want = RunPythonOracle(
      "import sys, struct\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(struct.unpack('>I', line.encode('ascii'))[0])\n",
      input);
  // Must stop the test on a short answer, since the loop indexes want up to 20.
  ASSERT_EQ(want.size(), 21u);
  for (int i = 0; i < 21; i++) {
    EXPECT_EQ(VMapTypeByName(kNames[i]), (uint32_t)want[i]) << kNames[i];
    EXPECT_EQ(VertexFeatureType(kNames[i]), (uint32_t)want[i]) << kNames[i];
    EXPECT_EQ(VertexFeatureTestCategory(kNames[i], "surface"), 1);
  }
  // Checked against a literal, apart from the oracle: R is 0x52, G 0x47, B 0x42 and the blank
  // 0x20.
  EXPECT_EQ(VMapTypeByName("rgb"), 0x52474220u);
  // Names match by case, and 0 is the answer for an unknown or null name.
  EXPECT_EQ(VMapTypeByName("Weight"), 0u);
  EXPECT_EQ(VMapTypeByName(nullptr), 0u);
}

TEST(VMapTypes, DimensionsAndFlagsComeFromTheFeatures) {
  struct Case {
    uint32_t code;
    int32_t dim;
    uint32_t flags;
  } cases[] = {{VMAP_PICK, 0, 0}, {VMAP_WGHT, 1, 4}, {VMAP_EPCK, 0, 3}, {VMAP_TXUV, 2, 0},
               {VMAP_OPOS, 3, 9}, {VMAP_TBAS, 6, 0}, {VMAP_RGBA, 4, 4}, {VMAP_BSPL, 1, 13}};
  Mesh *m = MeshCreate();
  // All eight maps live in one mesh. The assertion on the map guards the read through map->type.
  for (const Case &c : cases) {
    VMap *map = VMapCreate(m, c.code);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(VMapDimension(map), c.dim);
    EXPECT_EQ(map->type->flags, c.flags);
  }
  MeshDestroy(m);
}

TEST(VMapTypes, SingleMapTypesGiveOneMapOthersANewOneEachTime) {
  Mesh *m = MeshCreate();
  VMap *pos = VMapCreate(m, VMAP_OPOS);
  EXPECT_EQ(VMapCreate(m, VMAP_OPOS), pos);
  VMap *w1 = VMapCreate(m, VMAP_WGHT);
  VMap *w2 = VMapCreate(m, VMAP_WGHT);
  EXPECT_NE(w1, w2);
  // The index counts within one type in order of creation: w2 is weight map 1, while the position
  // map is number 0 of its own type.
  EXPECT_EQ(VMapByIndex(m, VMAP_WGHT, 1), w2);
  EXPECT_EQ(VMapByIndex(m, VMAP_OPOS, 0), pos);
  // In the mesh that holds the map, editing gives back the map itself; a layer arises only in an
  // instance.
  EXPECT_EQ(VMapEdit(m, w1), w1);
  EXPECT_EQ(VMapDimension(w1), 1);
  EXPECT_EQ(VMapDimension(nullptr), 0);
  // A map without a public name gives null, but a null map gives a placeholder text, so callers
  // can't treat the two alike.
  EXPECT_EQ(VMapPublicName(w1), nullptr);
  EXPECT_STREQ(VMapPublicName(nullptr), "(- null vmap -)");
  // The capture has to exist before the failing call, or its message would be missed.
  DbCapture cap(1);
  EXPECT_EQ(VMapCreate(m, MESH_CODE('N', 'O', 'N', 'E')), nullptr);
  EXPECT_TRUE(cap.contains("#[fail] <mesh>")) << cap.text();
  MeshDestroy(m);
}

TEST(VMapTypes, EditingOneSourceMapTwiceGivesOneLayer) {
  Mesh *base = MeshCreate();
  VMap *w = VMapCreate(base, VMAP_WGHT);
  MeshInst *inst = MeshInstCreate(base, 0);
  // Attached before the edits so that an event from either of them would be recorded.
  PortRecorder port(inst->port);
  VMap *a = VMapEdit(inst, w);
  VMap *b = VMapEdit(inst, w);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->hdr.link, w);
  EXPECT_TRUE(port.events.empty());  // a layer announces nothing
  // The layer takes the source map's place in the instance's list.
  EXPECT_EQ(VMapByIndex(inst, VMAP_WGHT, 0), a);
  // Null at index 1 shows that the layer replaced the inherited entry instead of being added
  // beside it.
  EXPECT_EQ(VMapByIndex(inst, VMAP_WGHT, 1), nullptr);
  EXPECT_EQ(VMapByIndex(base, VMAP_WGHT, 0), w);
  // A fresh instance's position map is a new layer over the source's.
  VMap *pos = VMapCreate(inst, VMAP_OPOS);
  // The base holds a single position map, so this create call serves as a lookup of it.
  EXPECT_EQ(pos->hdr.link, VMapCreate(base, VMAP_OPOS));
  EXPECT_EQ(VMapCreate(inst, VMAP_OPOS), pos);
  MeshDestroy(base);
}

TEST(VMapTypes, OwningInheritedMapsLayersAllOrThoseWithCornerValues) {
  Mesh *base = MeshCreate();
  VMap *uv = VMapCreate(base, VMAP_TXUV);
  VMap *spot = VMapCreate(base, VMAP_SPOT);  // point values only
  MeshInst *inst = MeshInstCreate(base, 0);
  MeshOwnMaps(inst, 0, 0);
  // The two maps made here, the positions and the "Subdivision" and "B-Spline" weight maps.
  EXPECT_EQ(MeshListCount(inst, MESH_KIND_MAP), 5u);
  // Listing five maps is not owning them: after a call with both arguments 0 the flag is still
  // clear.
  EXPECT_FALSE(MeshFlags(inst) & MESH_OWNS_MAPS);
  // A last argument of 1 layers the texture map, which can hold corner values, and leaves the spot
  // map as the source's own.
  MeshOwnMaps(inst, 0, 1);
  VMap *uvLayer = VMapByIndex(inst, VMAP_TXUV, 0);
  EXPECT_EQ(uvLayer->hdr.link, uv);
  EXPECT_EQ(VMapByIndex(inst, VMAP_SPOT, 0), spot);
  MeshOwnMaps(inst, 1, 0);
  EXPECT_EQ(VMapByIndex(inst, VMAP_SPOT, 0)->hdr.link, spot);
  // The wider call keeps the layer made earlier; a second one would orphan pointers such as
  // uvLayer.
  EXPECT_EQ(VMapByIndex(inst, VMAP_TXUV, 0), uvLayer);
  EXPECT_EQ(VMapByIndex(inst, VMAP_OPOS, 0)->hdr.mesh, inst);
  EXPECT_EQ(VMapFindPublic(inst, VMAP_SUBV, "Subdivision", 0)->hdr.link,
            VMapFindPublic(base, VMAP_SUBV, "Subdivision", 0));
  EXPECT_EQ(MeshListCount(inst, MESH_KIND_MAP), 5u);
  MeshDestroy(base);
}

TEST(VMapTypes, NewMapAnnouncesItselfOrQueuesTheEventForUndo) {
  ExoType *type = ExoTypeLookup(0, "mesh");
  Mesh *plain = MeshCreate();
  Mesh *undoable = MeshCreate();
  type->method(type, undoable, 18, nullptr);  // undoable, its item not known
  // This recorder hears map events from both meshes, the next one only what the plain mesh's port
  // sends. The counts on vmaps therefore run on through the test: 1, 2, 3, 4.
  PortRecorder vmaps("vmaps");
  PortRecorder port(plain->port);
  VMapCreate(plain, VMAP_TXUV);
  EXPECT_EQ(vmaps.events.size(), 1u);
  EXPECT_EQ(port.events.size(), 2u);
  EXPECT_EQ(port.events[0].code, kMetaNote);
  EXPECT_EQ(port.events[1].code, (uint32_t)MESH_CHG_MAPLIST);
  {
    // The braces close the undo block before the count is read, so the check sees what has been
    // delivered once the step is complete.
    MeshUndoBlock block;
    VMapCreate(undoable, VMAP_TXUV);
  }
  ASSERT_EQ(vmaps.events.size(), 2u);
  EXPECT_EQ(vmaps.events[1].code, (uint32_t)VMAP_EV_CREATED);
  // Undoing the step announces the opposite.
  ASSERT_EQ(UndoSysUndo(0), 1);
  ASSERT_EQ(vmaps.events.size(), 3u);
  EXPECT_EQ(vmaps.events[2].code, (uint32_t)VMAP_EV_DESTROYED);
  // Drops the recorded steps before the next creation and before the mesh they concern is
  // destroyed.
  UndoSysClear();
  {
    // With undo suspended, the creation in the undoable mesh is still announced, as the fourth
    // event.
    MeshUndoSuspend suspend;
    VMapCreate(undoable, VMAP_RGB);
  }
  EXPECT_EQ(vmaps.events.size(), 4u);
  MeshDestroy(plain);
  MeshDestroy(undoable);
}

TEST(VMapTypes, VirtualMapsRefuseEveryWrite) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddLine(base, 2);
  MeshInst *inst = MeshInstCreate(base, 0);
  // Static so that the lambda can return it without a capture; a capturing lambda would not
  // convert to the plain callback pointer.
  static float value[2] = {1, 2};
  VMap *virt = VMapVirtualize(
      inst, VMapCreate(inst, VMAP_TXUV), [](void *, void *, void *) -> const float * { return value; },
      nullptr);
  // Starts after the map is made virtual, so only the five write attempts below can add to the
  // count.
  DbCapture cap(1);
  float f[2] = {0, 0};
  VMapSet(virt, v[0], f);
  VMapPSet(virt, v[0], nullptr, f);
  VMapESet(virt, v[0], v[1], f);
  VMapUnset(virt, v[0]);
  EXPECT_EQ(VMapNewRecord(inst, VMAP_TXUV, virt), nullptr);
  size_t lines = 0;
  // Counts each occurrence in the captured text by searching on from one past the last match; set,
  // corner set, edge set, unset and new record give one each.
  for (size_t at = cap.text().find("writing to a virtual map is not supported"); at != std::string::npos;
       at = cap.text().find("writing to a virtual map is not supported", at + 1))
    lines++;
  EXPECT_EQ(lines, 5u);
  // Reading still works after the refused writes, and the equal pointer shows that the callback's
  // own storage is handed back, not a copy.
  EXPECT_EQ(VMapPGet(virt, v[0], nullptr), value);
  MeshDestroy(base);
}

}  // namespace
