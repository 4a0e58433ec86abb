// Mesh blocks of scene files: meshes written as XML and read back here and
// in a new process (structural dumps compared), the XML checked with
// Python's xml.etree against what tinyobjloader (Debian's
// python3-tinyobjloader) reads from the OBJ the mesh came from, the
// reader's rules and refusals on crafted and mutated files, and the
// "mesh" value type's block and assignment handlers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <random>

#include <brevik/exotype.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "meshobj.h"
#include "meshtest.h"
#include "testfiles.h"

namespace {

// The mesh units and the block readers and writers.
int32_t StartUnits() {
  return StartInOrder({{StartMeshUnits, StopMeshUnits},
                       {StreamStartup, StreamShutdown}});
}
void StopUnits() {
  StreamShutdown();
  StopMeshUnits();
}

::testing::Environment *const gEnv = AddStartedEnvironment(StartUnits, StopUnits, true);

const BlkDef kMeshBlock[] = {{1, "mesh"}, {0, nullptr}};

// The mesh's blocks inside a "mesh" block, in the form (XML unless given).
std::string WriteXml(Mesh *m, int32_t form = BLK_FORM_XML) {
  StrmWrite *s = MemStrmWriteCreate(0);
  BlkWrite w = BlkWriteCreate(s, form);
  int32_t done = 0;
  EXPECT_EQ(Catch([&] {
              BlkWriteBlock(w, kMeshBlock, 0);
              done = MeshWrite(m, w);
              BlkWriteEnd(w);
            }),
            0);
  EXPECT_EQ(done, 1);
  std::string xml(static_cast<const char *>(s->data), (size_t)s->size);
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
  return xml;
}

// Reads the first "mesh" block of the bytes into m; the code raised, or 0.
KxResult ReadXml(Mesh *m, const std::string &xml, int32_t form = BLK_FORM_XML) {
  StrmRead *s = MemStrmReadCreate(xml.data(), xml.size(), 0);
  BlkRead r = BlkReadCreate(s, form);
  KxResult code = Catch([&] {
    if (BlkFindBlock(r, kMeshBlock, 0) == 1) {
      EXPECT_EQ(MeshRead(m, r), 1);
      BlkReadEnd(r);
    }
  });
  BlkReadDestroy(r);
  StrmReadDestroy(s);
  return code;
}

// A mesh holding what the text reads into an empty mesh.
Mesh *Read(const std::string &xml, KxResult *code = nullptr) {
  Mesh *m = MeshCreate();
  KxResult rc = ReadXml(m, xml);
  if (code)
    *code = rc;
  else
    EXPECT_EQ(rc, 0) << xml;
  return m;
}

// ---- Round trips ----------------------------------------------------------------

TEST(MeshIO, RoundTripKeepsPolygonsTagsCornersAndEdgeMaps) {
  Mesh *src = MeshSample();
  // A tag type without a name in the tag table, and a point no polygon uses.
  PTagSet(MeshPolByIndex(src, 1), MESH_CODE('L', 'A', 'Y', 'R'), "top layer");
  double lone[3] = {5, 6, 7};
  MeshNewVertex(src, lone);
  // A crease in the weight map the new mesh already carries: read into it, not beside it.
  float crease = 0.75f;
  VMapESet(VMapFindPublic(src, VMAP_SUBV, "Subdivision", 0), MeshVrtByIndex(src, 0),
           MeshVrtByIndex(src, 1), &crease);
  std::string xml = WriteXml(src);
  Mesh *back = Read(xml);
  EXPECT_EQ(MeshDump(back), MeshDump(src));
  EXPECT_EQ(VMapCount(back, VMAP_SUBV), 1u);
  EXPECT_EQ(VMapCount(back, VMAP_BSPL), 1u);
  const float *w = VMapEdgeEval(VMapFindPublic(back, VMAP_SUBV, "Subdivision", 0),
                                MeshVrtByIndex(back, 0), MeshVrtByIndex(back, 1));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(*w, crease);
  // The edge map kept its point pair, the UV map its corner value.
  VMap *edges = VMapByIndex(back, VMAP_EPCK, 0);
  ASSERT_NE(edges, nullptr);
  EXPECT_EQ(VMapNumEntries(edges), 1u);
  EXPECT_NE(VMapEdgeEval(edges, MeshVrtByIndex(back, 1), MeshVrtByIndex(back, 0)), nullptr);
  EXPECT_EQ(VMapGet(edges, MeshVrtByIndex(back, 0)), nullptr);
  VMap *uv = VMapFindPublic(back, VMAP_TXUV, "Texture", 0);
  const float *c = VMapPGet(uv, MeshVrtByIndex(back, 1), MeshPolByIndex(back, 1));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c[0], 0.9f);
  // Reading adds: a second read doubles the elements.
  EXPECT_EQ(ReadXml(back, xml), 0);
  EXPECT_EQ(MeshNumPols(back), 2 * MeshNumPols(src));
  EXPECT_EQ(MeshNumVrts(back), 2 * MeshNumVrts(src));
  MeshDestroy(back);
  MeshDestroy(src);
}

TEST(MeshIO, TheBinaryFormRoundTripsAndTheTextFormIsRefused) {
  Mesh *src = MeshSample();
  Mesh *back = MeshCreate();
  EXPECT_EQ(ReadXml(back, WriteXml(src, BLK_FORM_BINARY), BLK_FORM_BINARY), 0);
  EXPECT_EQ(MeshDump(back), MeshDump(src));
  // The text form holds no values after a block's sub-blocks: it would lose the mesh.
  StrmWrite *s = MemStrmWriteCreate(0);
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_TEXT);
  EXPECT_EQ(Catch([&] { MeshWrite(src, w); }), KXe_BADARG);
  EXPECT_EQ(s->size, 0u);
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
  MeshDestroy(back);
  MeshDestroy(src);
}

TEST(MeshIO, DeletedElementsAreLeftOutAndIdsStayDense) {
  Mesh *src = MeshSample();
  MeshBatchBegin(src);
  MeshDeleteElement(src, MESH_KIND_POLYGON, MeshPolByIndex(src, 0));
  std::string xml = WriteXml(src);
  MeshBatchEnd(src);
  Mesh *back = Read(xml);
  EXPECT_EQ(MeshNumPols(back), 1u);
  EXPECT_EQ(MeshNumVrts(back), 5u);
  EXPECT_EQ(MeshDump(back), MeshDump(src));
  MeshDestroy(back);
  MeshDestroy(src);
}

// The child side of the new-process round trip: reads MESHIO_FILE, writes
// its dump to MESHIO_DUMP.
TEST(MeshIOChild, ReadAndDump) {
  const char *in = getenv("MESHIO_FILE"), *out = getenv("MESHIO_DUMP");
  if (!in || !out)
    GTEST_SKIP() << "runs in a child process only";
  Mesh *m = Read(ReadWholeFile(in));
  WriteWholeFile(out, MeshDump(m));
  MeshDestroy(m);
}

void RunChild(const std::string &file, const std::string &dump) {
  RunTestInChild("MeshIOChild.ReadAndDump", {"MESHIO_FILE=" + file, "MESHIO_DUMP=" + dump});
}

// Parses the mesh XML with xml.etree and compares its polygons and
// positions with the OBJ as tinyobjloader reads it; prints "ok".
const char kCompare[] = R"(import sys
import xml.etree.ElementTree as ET
import numpy as np
import tinyobjloader
mesh = ET.parse(sys.argv[1]).getroot()
ids = []
for block in mesh.findall('polygons'):
    assert block.get('type') == 'face', block.get('type')
    words = [int(w, 16) for w in block.text.split()]
    i = 0
    while i < len(words):
        n = words[i]
        ids.append(words[i + 1:i + 1 + n])
        i += n + 1
pos = {}
for block in mesh.findall('vmap'):
    if block.get('type') != 'position':
        continue
    words = block.text.split()
    for i in range(0, len(words), 5):
        assert int(words[i + 1], 16) == 0
        pos[int(words[i], 16)] = np.array([float(w) for w in words[i + 2:i + 5]], np.float32)
reader = tinyobjloader.ObjReader()
config = tinyobjloader.ObjReaderConfig()
config.triangulate = False
assert reader.ParseFromFile(sys.argv[2], config), reader.Error()
v = np.array(reader.GetAttrib().vertices, dtype=np.float32).reshape(-1, 3)
faces = []
for shape in reader.GetShapes():
    ind = shape.mesh.numpy_indices().reshape(-1, 3)[:, 0]
    at = 0
    for n in shape.mesh.num_face_vertices:
        faces.append(list(ind[at:at + n]))
        at += n
assert len(faces) == len(ids), (len(faces), len(ids))
assert len(pos) == len(v), (len(pos), len(v))
for f, g in zip(faces, ids):
    assert [i + 1 for i in f] == g, (f, g)
for i in range(len(v)):
    assert (pos[i + 1] == v[i]).all(), (i, pos[i + 1], v[i])
print('ok')
)";

TEST(MeshIO, ObjMeshesRoundTripInANewProcessAndMatchTinyObj) {
  ScratchDir dir("meshio");
  WriteWholeFile(dir.Path("compare.py"), kCompare);
  struct Case {
    const char *name;
    std::string obj;
  } cases[] = {{"cube", Cube()}, {"sphere", Sphere(12, 24)}, {"fan", Fan(64)},
               {"mixed", Mixed(40)}, {"grid", Grid(120, 90)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Imported m = Import(c.obj);
    // A weight map, an edge-pick map and 'PICK' tags beside the UV corners.
    VMap *w = VMapFindPublic(m.mesh, VMAP_WGHT, "Weight", 1);
    VMap *e = VMapCreate(m.mesh, VMAP_EPCK);
    std::vector<Polygon *> pols = LivePolygons(m.mesh);
    for (size_t i = 0; i < pols.size(); i += 3) {
      PTagSet(pols[i], PTAG_PICK, i % 2 ? "odd" : "even");
      float f = 0.125f * (float)(i % 8);
      VMapSet(w, pols[i]->vertices[0], &f);
      VMapESet(e, pols[i]->vertices[0], pols[i]->vertices[1], nullptr);
    }
    std::string base = dir.Path(c.name);
    WriteWholeFile(base + ".obj", c.obj);
    WriteWholeFile(base + ".xml", WriteXml(m.mesh));
    RunChild(base + ".xml", base + ".dump");
    EXPECT_EQ(ReadWholeFile(base + ".dump"), MeshDump(m.mesh));
    EXPECT_EQ(RunCommand("/usr/bin/python3 " + dir.Path("compare.py") + " " + base + ".xml " +
                         base + ".obj"),
              "ok\n");
    MeshDestroy(m.mesh);
  }
}

// The one-quad mesh, checked on the XML as xml.etree parses it.
const char kOneQuad[] = R"(import sys
import xml.etree.ElementTree as ET
mesh = ET.parse(sys.argv[1]).getroot()
kids = [(k.tag, dict(k.attrib), [int(w, 16) for w in (k.text or '').split()][:5]) for k in mesh]
assert [k[0] for k in kids] == ['polygons', 'tags', 'tags', 'vmap', 'vmap', 'vmap'], kids
assert kids[0][1] == {'type': 'face'} and kids[0][2] == [4, 1, 2, 3, 4], kids[0]
assert kids[1][1] == {'type': 'material', 'name': 'Default'}, kids[1]
assert kids[2][1] == {'type': 'part', 'name': 'Default'}, kids[2]
assert kids[1][2] == [1] and kids[2][2] == [1]
# the weight maps every mesh carries, empty, then the positions
assert kids[3][1:] == ({'type': 'subvweight', 'name': 'Subdivision'}, []), kids[3]
assert kids[4][1:] == ({'type': 'bsplweight', 'name': 'B-Spline'}, []), kids[4]
assert kids[5][1] == {'type': 'position'}, kids[5]
words = mesh.findall('vmap')[2].text.split()
assert len(words) == 4 * 5, words
assert sorted(int(words[i], 16) for i in range(0, 20, 5)) == [1, 2, 3, 4]
assert all(int(words[i + 1], 16) == 0 for i in range(0, 20, 5))
print('ok')
)";

TEST(MeshIO, OneQuadWritesExactlyTheListedBlocks) {
  ScratchDir dir("meshio");
  Mesh *m = MeshCreate();
  MeshSetDefaultTag(m, PTAG_MATR, "Default");
  MeshSetDefaultTag(m, PTAG_PART, "Default");
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  MeshNewPolygon(m, Face(), 4, v.data(), 0);
  WriteWholeFile(dir.Path("quad.xml"), WriteXml(m));
  WriteWholeFile(dir.Path("check.py"), kOneQuad);
  EXPECT_EQ(RunCommand("/usr/bin/python3 " + dir.Path("check.py") + " " + dir.Path("quad.xml")),
            "ok\n");
  MeshDestroy(m);
}

// ---- The reader's rules -----------------------------------------------------------

struct ReadCase {
  const char *what;
  const char *xml;
  KxResult code;
  uint32_t points, polygons;
  const char *dump;  // a text the MeshDump of the result holds, or null
};

TEST(MeshIO, ReaderRulesAndRefusals) {
  const ReadCase cases[] = {
      {"no type attribute: faces; a point only a map names comes after the polygons' points",
       "<mesh><polygons>3 1 2 3</polygons><vmap type='position'>9 0 5 5 5 2 0 1 0 0</vmap></mesh>",
       0, 4, 1, nullptr},
      {"a tags block without a name is skipped, one of an unknown type too",
       "<mesh><polygons type='face'>3 1 2 3</polygons><tags type='material'>1</tags>"
       "<tags type='nothing' name='x'>1</tags><tags type='PICK' name='chosen'>1 5</tags></mesh>",
       0, 3, 1, "[1296127058=Default] [1346458196=Default] [1346978635=chosen]\n"},
      {"an unknown polygon id in a map is skipped; an unknown block and map type too",
       "<mesh><polygons>2 1 2</polygons><other>1 2</other><vmap type='nonesuch'>1 0 1</vmap>"
       "<vmap type='weight' name='W'>1 7 0.5 2 1 0.25</vmap></mesh>",
       0, 2, 1, "map 1464289364 W\n  0,0,0|#0 0.25\n"},
      {"an edge entry of old files (all bits set) is the point's continuous value",
       "<mesh><polygons>2 1 2</polygons><vmap type='edgepick'>1 ffffffff 1 2</vmap></mesh>", 0, 2,
       1, "map 1162888011 -\n  0,0,0|-\n  0,0,0|0,0,0\n"},
      {"a polygon of 65536 points", "<mesh><polygons>10000 1</polygons></mesh>", BLK_E_FAILED, 0, 0,
       nullptr},
      {"a polygon of 70000 points", "<mesh><polygons>11170 1 2</polygons></mesh>", BLK_E_FAILED, 0,
       0, nullptr},
      {"point id 0", "<mesh><polygons>3 1 0 2</polygons></mesh>", BLK_E_FAILED, 1, 0, nullptr},
      {"point id all bits set in a map", "<mesh><vmap type='weight'>ffffffff 0 1</vmap></mesh>",
       BLK_E_FAILED, 0, 0, nullptr},
      {"a polygon cut short", "<mesh><polygons>4 1 2 3</polygons></mesh>", BLK_E_FAILED, 0, 0,
       nullptr},
      {"a map entry cut short", "<mesh><vmap type='position'>1 0 1 2</vmap></mesh>", BLK_E_FAILED,
       0, 0, nullptr},
      {"half a pair", "<mesh><vmap type='pick'>1 0 2</vmap></mesh>", BLK_E_FAILED, 1, 0, nullptr},
  };
  std::string material = MeshDefaultMaterialName(), part = MeshDefaultPartName();
  MeshSetDefaultMaterialName("Default");
  MeshSetDefaultPartName("Default");
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.what);
    KxResult code = 0;
    Mesh *m = Read(c.xml, &code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(MeshNumVrts(m), c.points);
    EXPECT_EQ(MeshNumPols(m), c.polygons);
    if (c.dump) {
      EXPECT_NE(MeshDump(m).find(c.dump), std::string::npos) << MeshDump(m);
    }
    MeshDestroy(m);
  }
  MeshSetDefaultMaterialName(material.c_str());
  MeshSetDefaultPartName(part.c_str());
}

TEST(MeshIO, AnIdNamesOnePointHoweverFarItLies) {
  // 5000 and 4000000000 are met before many points exist, 5000 again after.
  std::string xml = "<mesh><polygons>3 1 1388 ee6b2800";
  for (int i = 2; i < 3000; i++) {
    char b[32];
    snprintf(b, sizeof b, " 1 %x", i);
    xml += b;
  }
  xml += " 2 1388 ee6b2800</polygons><vmap type='position'>1388 0 1 2 3 ee6b2800 0 4 5 6</vmap></mesh>";
  Mesh *m = Read(xml);
  EXPECT_EQ(MeshNumVrts(m), 3001u);
  Polygon *first = MeshPolByIndex(m, 0), *last = MeshPolByIndex(m, (int32_t)MeshNumPols(m) - 1);
  EXPECT_EQ(last->vertices[0], first->vertices[1]);
  EXPECT_EQ(last->vertices[1], first->vertices[2]);
  float f[3];
  MeshVertexPosF(m, last->vertices[1], f);
  EXPECT_EQ(f[2], 6.0f);
  MeshDestroy(m);
}

TEST(MeshIO, CornerValuesOfAPointOnlyMapAreSkipped) {
  // Positions are point values: a corner value of one would be lost by a copy or a reload.
  const std::string xml =
      "<mesh><polygons>3 1 2 3</polygons>"
      "<vmap type='position'>1 0 1 0 0 2 1 7 7 7 3 0 0 1 0 4 1 8 8 8</vmap></mesh>";
  Mesh *m = Read(xml);
  EXPECT_EQ(MeshNumVrts(m), 3u);  // point 4, named by a corner value only, is not made
  VMap *positions = VMapByIndex(m, VMAP_OPOS, 0);
  ASSERT_NE(positions, nullptr);
  Polygon *p = MeshPolByIndex(m, 0);
  EXPECT_EQ(VMapPGet(positions, p->vertices[1], p), nullptr);
  float f[3];
  MeshVertexPosF(m, p->vertices[1], f);
  EXPECT_EQ(f[0], 0.0f);
  MeshVertexPosF(m, p->vertices[2], f);
  EXPECT_EQ(f[1], 1.0f);
  // What it wrote reads back into a mesh that writes the same.
  std::string once = WriteXml(m);
  EXPECT_EQ(once.find(" 1 7 7 7"), std::string::npos) << once;
  Mesh *back = Read(once);
  EXPECT_EQ(WriteXml(back), once);
  MeshDestroy(back);
  MeshDestroy(m);
}

TEST(MeshIO, MapsOfMoreThanTwentyFloatsRoundTripWhole) {
  // A type of a plug-in with 24 floats a value: no buffer of the reader limits it.
  const uint32_t code = MESH_CODE('W', 'I', 'D', 'E');
  if (VertexFeatureDimension("wide24") < 0) {
    ASSERT_EQ(Catch([&] { VertexFeatureDefine("wide24", code, nullptr, 24, 0, "surface"); }), 0);
  }
  Mesh *src = MeshCreate();
  std::vector<Vertex *> v = AddLine(src, 3);
  MeshNewPolygon(src, Face(), 3, v.data(), 0);
  VMap *wide = VMapFindPublic(src, code, "Wide", 1);
  float f[24];
  for (int i = 0; i < 24; i++)
    f[i] = 0.5f * (float)i;
  VMapSet(wide, v[2], f);
  Mesh *back = Read(WriteXml(src));
  const float *g = VMapGet(VMapFindPublic(back, code, "Wide", 0), MeshVrtByIndex(back, 2));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(memcmp(f, g, sizeof f), 0);
  MeshDestroy(back);
  MeshDestroy(src);
}

TEST(MeshIO, VirtualMapsTakeNoValuesFromAFile) {
  Mesh *m = MeshCreate();
  VMap *w = VMapFindPublic(m, VMAP_WGHT, "W", 1);
  static const float kOne = 1.0f;
  VMapVirtualize(m, w, [](void *, void *, void *) { return &kOne; }, nullptr);
  DbCapture cap(1);
  EXPECT_EQ(ReadXml(m, "<mesh><polygons>1 1</polygons><vmap type='weight' name='W'>1 0 0.5</vmap></mesh>"), 0);
  EXPECT_EQ(VMapNumEntries(w), 0u);
  EXPECT_TRUE(cap.contains("values of a virtual map are not read")) << cap.text();
  MeshDestroy(m);
}

// 500 mutations of a written mesh: every read either completes or raises
// 0x84000001, and what it left is a mesh that dumps and writes.
TEST(MeshIO, MutatedFilesReadOrFailCleanly) {
  Mesh *src = MeshSample();
  PTagSet(MeshPolByIndex(src, 0), PTAG_SMGP, "1");
  const std::string xml = WriteXml(src);
  MeshDestroy(src);
  const char *words[] = {"10000", "11170", "0", "ffffffff", "fffffffe", "7", "x", "-1", "1e9",
                         "nonesuch", "position", "edgepick", "texture", "</vmap>", "<vmap>",
                         "<polygons>", "</polygons>", "<tags type='PICK' name='a'>"};
  std::mt19937 rng(40);
  int failed = 0, read = 0;
  for (int i = 0; i < 500; i++) {
    std::string t = xml;
    int edits = 1 + (int)(rng() % 4);
    for (int k = 0; k < edits && !t.empty(); k++) {
      size_t at = rng() % t.size();
      switch (rng() % 5) {
        case 0: t.resize(at); break;  // truncated
        case 1: t.erase(at, 1 + rng() % 8); break;
        case 2: {  // a word replaced by one of the list
          size_t end = t.find_first_of(" \n<>'\"", at);
          t.replace(at, end == std::string::npos ? 0 : end - at, words[rng() % (sizeof words / sizeof *words)]);
          break;
        }
        case 3: t.insert(at, words[rng() % (sizeof words / sizeof *words)]); break;
        default: t[at] = (char)(rng() % 128); break;
      }
    }
    KxResult code = 0;
    Mesh *m = Read(t, &code);
    if (code)
      failed++;
    else
      read++;
    EXPECT_TRUE(code == 0 || code == BLK_E_FAILED) << std::hex << code << "\n" << t;
    MeshDump(m);
    WriteXml(m);
    MeshDestroy(m);
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(read, 0);
}

// ---- The value type -----------------------------------------------------------------

TEST(MeshValueType, BlockHandlersAndAssignmentCopyTheMesh) {
  ExoType *type = ExoTypeLookup(0, "mesh");
  ASSERT_NE(type, nullptr);
  Mesh *src = MeshSample();
  // Information 0xFFF2 writes what MeshWrite writes.
  StrmWrite *s = MemStrmWriteCreate(0);
  BlkWrite w = BlkWriteCreate(s, BLK_FORM_XML);
  EXPECT_EQ(Catch([&] {
              BlkWriteBlock(w, kMeshBlock, 0);
              type->info(type, src, EXO_I_WRITE, w);
              BlkWriteEnd(w);
            }),
            0);
  std::string xml(static_cast<const char *>(s->data), (size_t)s->size);
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
  EXPECT_EQ(xml, WriteXml(src));
  // Method 0xFFF2 reads it.
  Mesh *a = static_cast<Mesh *>(type->alloc(type));
  StrmRead *rs = MemStrmReadCreate(xml.data(), xml.size(), 0);
  BlkRead r = BlkReadCreate(rs, BLK_FORM_XML);
  int32_t result = 0;
  EXPECT_EQ(Catch([&] {
              BlkFindBlock(r, kMeshBlock, 0);
              result = type->method(type, a, EXO_M_READ, r);
              BlkReadEnd(r);
            }),
            0);
  BlkReadDestroy(r);
  StrmReadDestroy(rs);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(MeshDump(a), MeshDump(src));
  // Assignment replaces what the target held by a copy; a mesh assigned to itself stays.
  Mesh *b = MeshCreate();
  AddLine(b, 4);
  EXPECT_EQ(type->method(type, b, EXO_M_SET, src), 1);
  EXPECT_EQ(MeshDump(b), MeshDump(src));
  EXPECT_EQ(type->method(type, a, EXO_M_COPY, a), 1);
  EXPECT_EQ(MeshDump(a), MeshDump(src));
  type->free(type, a);
  MeshDestroy(b);
  MeshDestroy(src);
}

}  // namespace
