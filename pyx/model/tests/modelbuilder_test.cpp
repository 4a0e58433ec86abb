// ctest batch: own (its probe is a friend of the class under test, in that class's namespace)
// The model builder: group and attribute bookkeeping, corner de-duplication
// and the byte-equal vertex merge, and the upload on a real context (index
// types at the 16-bit limit, drawables by masked flags, materials or ids,
// generated normals, a second upload, no context).
#include <cstring>

#include <QSharedPointer>

#include <pyx/gl/bufferobject.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/instancedata.h>
#include <pyx/gl/vertexarrayobject.h>
#include <pyx/model/modelbuilder.h>
#include <pyx/model/objloader.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace Velmont::Pyx {
struct ModelBuilderProbe {
  static void build(ModelBuilder &b, bool weld) { b.buildGPUFriendlyStreams(weld); }
};
}  // namespace Velmont::Pyx

namespace {

constexpr uint32_t kFloat = 0x1406;

// Copies the stream as 4-byte elements, so it suits 32-bit types. A null stream gives an empty
// vector, and an empty one is not asked for data(0).
std::vector<uint32_t> Uints(QSharedPointer<ModelDataStream> s) {
  std::vector<uint32_t> v(s ? s->size() : 0);
  if (!v.empty()) std::memcpy(v.data(), s->data(0), v.size() * 4);
  return v;
}
std::vector<float> Floats(QSharedPointer<ModelDataStream> s) {
  std::vector<float> v(s ? s->size() : 0);
  if (!v.empty()) std::memcpy(v.data(), s->data(0), v.size() * 4);
  return v;
}

// Registers the plan first, since a test may run by itself. Kd gets the same number three times,
// which makes the materials of different groups distinguishable.
InstanceData Material(float kd) {
  registerOBJMaterialPlan();
  InstanceData m("OBJMaterial");
  const float v[3] = {kd, kd, kd};
  m.set("Kd", v, 12);
  return m;
}

InstanceData Object() {
  registerInstanceInfoPlan();
  return InstanceData("InstanceInfo");
}

// Adds a complete attribute. Both counts are numbers of elements: two positions of 3 components
// are passed as 6 values, while there is one index per corner.
void Attribute(ModelBuilder &b, const QString &name, int components, std::vector<float> values,
               std::vector<uint32_t> indices) {
  b.createVertexAttribute(name, components, kFloat, 0, 0);
  b.addValuesToVertexAttribute(name, values.size(), values.data(), kFloat);
  b.addIndicesToVertexAttribute(name, indices.size(), indices.data());
}

// Adds faces and puts them in a group that must exist. first is the number of faces the builder
// already holds: counts {3} with first 1 describes face 1, whose corners follow those of face 0.
void Faces(ModelBuilder &b, const QString &group, std::vector<uint32_t> counts, uint32_t first) {
  b.addVertexCountsToFaces(counts.size(), counts.data());
  std::vector<uint32_t> faces;
  for (uint32_t i = 0; i < counts.size(); i++) faces.push_back(first + i);
  EXPECT_TRUE(b.addFacesToMaterialGroup(group, faces.size(), faces.data(), "object"));
}

// The cube of six four-cornered faces: 8 positions, 6 normals, 4 texture
// coordinates; face f uses normal f and coordinates 0 to 3.
void Cube(ModelBuilder &b) {
  b.createMaterialGroup("m", Material(0.5f), -1, 0);
  std::vector<float> p;
  // The bits of i are the coordinates: i = 5 is binary 101 and gives (1, 0, 1).
  for (int i = 0; i < 8; i++) p.insert(p.end(), {float(i & 1), float(i >> 1 & 1), float(i >> 2)});
  // Four numbers per face. A position occurs in three faces with three different normals, so no
  // two corners are the same and the cube needs 24 vertices.
  const std::vector<uint32_t> quads = {0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4,
                                       2, 6, 7, 3, 0, 4, 6, 2, 1, 3, 7, 5};
  std::vector<uint32_t> n, t;
  for (uint32_t f = 0; f < 6; f++)
    for (uint32_t c = 0; c < 4; c++) {
      n.push_back(f);
      t.push_back(c);
    }
  Attribute(b, "va_Vertex", 3, p, quads);
  // The 0.5 is a filler, and the loop below overwrites one component of each normal.
  Attribute(b, "va_Normal", 3, std::vector<float>(18, 0.5f), n);
  for (int f = 0; f < 6; f++) {
    // Element f * 3 is the first component of normal f. Faces 0 and 3 get (1, 0.5, 0.5) and (-1,
    // 0.5, 0.5). The normals are not unit vectors, but the six differ from one another, which is
    // what keeps the merge from joining corners.
    float *v = static_cast<float *>(b.vertexAttributes()["va_Normal"].values->data(f * 3));
    v[f % 3] = f < 3 ? 1.0f : -1.0f;
  }
  Attribute(b, "va_TexCoord", 2, {0, 0, 1, 0, 1, 1, 0, 1}, t);
  Faces(b, "m", {4, 4, 4, 4, 4, 4}, 0);
}

}  // namespace

TEST(ModelBuilder, GroupsAndAttributes) {
  ModelBuilder b;
  // A builder without attributes and face counts is not valid.
  EXPECT_FALSE(b.isValid());
  b.createMaterialGroup("a", Material(0.1f), 7, 5);
  // A negative id asks the builder to choose: one group is held, so "b" gets 1.
  b.createMaterialGroup("b", Material(0.2f), -1, 0);
  EXPECT_EQ(b.materialGroupId("a"), 7);
  EXPECT_EQ(b.materialGroupId("b"), 1);
  EXPECT_EQ(b.materialGroupFlags("a"), 5u);
  // Unknown names answer -1 and 0 and make no group.
  EXPECT_EQ(b.materialGroupId("none"), -1);
  EXPECT_EQ(b.materialGroupFlags("none"), 0u);
  const uint32_t faces[2] = {0, 1};
  // Faces are refused when the group does not exist.
  EXPECT_FALSE(b.addFacesToMaterialGroup("none", 2, faces, "o"));
  {
    MessageCapture capture;
    EXPECT_TRUE(b.addFacesToMaterialGroup("a", 2, faces, "o"));
    // A second object name is reported, yet the faces are still added, giving 2 + 1 = 3, and the
    // first name stays.
    EXPECT_TRUE(b.addFacesToMaterialGroup("a", 1, faces, "p"));
    ASSERT_EQ(capture.texts().size(), 1u);
    // Compared character by character, including the doubled quote after p.
    EXPECT_EQ(capture.texts()[0], "adding object 'p'' to material group for object 'a'");
  }
  EXPECT_EQ(b.materialGroups()["a"].faces->size(), 3u);
  EXPECT_EQ(b.materialGroups()["a"].objectName, "o");
  // Overwriting empties the faces; a negative id counts the groups held.
  b.createMaterialGroup("a", Material(0.3f), -1, 0);
  EXPECT_EQ(b.materialGroups()["a"].faces->size(), 0u);
  // The groups "a" and "b" are counted, with "a" itself among them, so the new id is 2 and the
  // earlier 7 is lost.
  EXPECT_EQ(b.materialGroupId("a"), 2);

  b.createVertexAttribute("va_Vertex", 3, kFloat, 0, 0);
  const double d[3] = {1, 2, 3};
  // Doubles offered to a float attribute are refused and not converted, so no values arrive.
  b.addValuesToVertexAttribute("va_Vertex", 3, d, 0x140A);
  EXPECT_EQ(b.vertexAttributes()["va_Vertex"].values->size(), 0u);
  const float f[3] = {1, 2, 3};
  b.addValuesToVertexAttribute("va_Vertex", 3, f, kFloat);
  // Adding to a name that was not created does nothing; in particular it does not create the
  // attribute.
  b.addValuesToVertexAttribute("missing", 3, f, kFloat);
  const uint32_t i = 0;
  b.addIndicesToVertexAttribute("va_Vertex", 1, &i);
  EXPECT_FALSE(b.hasVertexAttribute("missing"));
  EXPECT_FALSE(b.isValid()) << "no face counts";
  const uint32_t one = 1;
  b.addVertexCountsToFaces(1, &one);
  EXPECT_TRUE(b.isValid());
  b.createVertexAttribute("va_Normal", 3, kFloat, 0, 0);
  // One attribute without values makes the whole builder invalid, although va_Vertex is complete.
  EXPECT_FALSE(b.isValid()) << "an attribute without values";
  // Clearing drops the groups and also empties the face counts.
  b.clear();
  EXPECT_FALSE(b.hasMaterialGroup("b"));
  EXPECT_TRUE(b.verticesPerFace()->isEmpty());
}

TEST(ModelBuilder, CornersDeduplicatedThenVerticesMergedByValue) {
  // The cube must come out the same whichever way the streams are built.
  for (bool weld : {false, true}) {
    ModelBuilder b;
    Cube(b);
    ModelBuilderProbe::build(b, weld);
    const auto &a = b.vertexAttributes();
    // 24 vertices of 3 floats, and of 2 for the texture coordinates: 6 faces of 4 corners with
    // nothing to join.
    EXPECT_EQ(a["va_Vertex"].gpuValues->size(), 24u * 3);
    EXPECT_EQ(a["va_TexCoord"].gpuValues->size(), 24u * 2);
    // Compares the pointers: the attributes share one index stream, since a GL vertex has a single
    // index for its attributes.
    EXPECT_EQ(a["va_Vertex"].gpuIndices, a["va_Normal"].gpuIndices);
    const std::vector<uint32_t> idx = Uints(a["va_Vertex"].gpuIndices);
    ASSERT_EQ(idx.size(), 24u);
    // Vertices are numbered in the order in which their corners first occur. With 24 distinct
    // corners the indices are 0 to 23.
    for (uint32_t c = 0; c < 24; c++) EXPECT_EQ(idx[c], c);
  }
  // Two corners sharing every index become one vertex in the weld; two
  // corners with equal values behind different indices in the merge.
  for (bool weld : {false, true}) {
    ModelBuilder b;
    b.createMaterialGroup("m", Material(0.5f), -1, 0);
    // Values 1 and 3 are both (1, 0, 0). Sharing indices alone would leave four vertices;
    // comparing values brings index 3 back to vertex 1. The index list 0 1 2 0 3 2 therefore
    // becomes 0 1 2 0 1 2.
    Attribute(b, "va_Vertex", 3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0}, {0, 1, 2, 0, 3, 2});
    Faces(b, "m", {3, 3}, 0);
    ModelBuilderProbe::build(b, weld);
    const auto &a = b.vertexAttributes()["va_Vertex"];
    EXPECT_EQ(Floats(a.gpuValues), (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(Uints(a.gpuIndices), (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
    // A second build finds the streams made and does nothing.
    MessageCapture capture;
    ModelBuilderProbe::build(b, weld);
    // A rebuild would be noticed by its messages, so silence shows that the existing streams were
    // kept.
    EXPECT_TRUE(capture.texts().empty());
  }
}

// The fixture supplies _context. The tests return at once without it, so on a machine without GL
// they pass without checking anything.
class ModelBuilderUpload : public GLTest {};

TEST_F(ModelBuilderUpload, CubeGivesOneDrawableOfThirtySixIndices) {
  if (!_context) return;
  ModelBuilder b;
  Cube(b);
  GPUModel model;
  // The empty string names no id member, so the group materials are uploaded.
  b.upload(&model, Object(), "va_Vertex", QString(), GL_STATIC_DRAW, GL_TRIANGLES);
  ASSERT_EQ(model.numDrawables(), 1);
  const DrawBuffers *d = model.drawBuffers(0);
  EXPECT_EQ(d->numVerts(), 24);
  // Each of the 6 quads is split into 2 triangles: 6 * 2 * 3 = 36 indices over 24 vertices.
  EXPECT_EQ(d->numIndexes(), 36);
  EXPECT_EQ(d->indexType(), unsigned(GL_UNSIGNED_SHORT));
  EXPECT_EQ(d->numDrawCommands(), 1);
  // There is one material entry and one object entry for the single draw command.
  EXPECT_EQ(model.materialData(0)->size(), 1);
  EXPECT_EQ(model.objectData(0)->size(), 1);
  EXPECT_EQ(model.materialNames(), QList<QString>{"m"});
  for (const char *name : {"va_Vertex", "va_Normal", "va_TexCoord"})
    EXPECT_TRUE(d->VAO()->bo(name)) << name;

  // A second upload makes new drawables of the same triangles.
  const std::vector<uint32_t> triangles = Uints(b.triangleIndices());
  GPUModel again;
  MessageCapture capture;
  b.upload(&again, Object(), "va_Vertex", QString(), GL_STATIC_DRAW, GL_TRIANGLES);
  EXPECT_EQ(again.numDrawables(), 1);
  EXPECT_EQ(Uints(b.triangleIndices()), triangles);
  // That text belongs to the building of the streams, so its absence shows that the second upload
  // reused them.
  for (const std::string &t : capture.texts()) EXPECT_EQ(t.find("Vertices Map"), std::string::npos);
}

TEST_F(ModelBuilderUpload, IndexTypeAtTheSixteenBitLimit) {
  if (!_context) return;
  // The two sizes lie on either side of the switch: 65534 vertices still use 16-bit indices and
  // 65535 use 32-bit ones.
  for (uint32_t vertices : {65534u, 65535u}) {
    ModelBuilder b;
    b.createMaterialGroup("m", Material(0.5f), -1, 0);
    std::vector<float> p;
    std::vector<uint32_t> idx;
    for (uint32_t i = 0; i < vertices; i++) {
      // The first coordinate differs for each vertex, so the merge joins none and the vertex count
      // stays exact. The alternating second one keeps three successive points off a straight line.
      p.insert(p.end(), {float(i), float(i % 2), 0.0f});
      idx.push_back(i);
    }
    Attribute(b, "va_Vertex", 3, p, idx);
    // 65534 / 3 is 21844 with 2 corners left over, so the last face becomes a pentagon: 21843 * 3
    // + 5 = 65534. 65535 divides evenly into 21845 triangles.
    std::vector<uint32_t> counts(vertices / 3, 3);
    if (vertices % 3 == 2) counts.back() = 5;  // 3 k + 2 corners: one pentagon
    Faces(b, "m", counts, 0);
    GPUModel model;
    b.upload(&model, Object(), "va_Vertex", QString(), GL_STATIC_DRAW, GL_TRIANGLES);
    ASSERT_EQ(model.numDrawables(), 1);
    EXPECT_EQ(model.drawBuffers(0)->numVerts(), int(vertices));
    EXPECT_EQ(model.drawBuffers(0)->indexType(),
              vertices < 65535 ? unsigned(GL_UNSIGNED_SHORT) : unsigned(GL_UNSIGNED_INT))
        << vertices;
  }
}

TEST_F(ModelBuilderUpload, DrawablesByMaskedFlags) {
  if (!_context) return;
  // The mask is applied to the group flags, and groups with equal results share a drawable. Mask 0
  // turns flags 1 and 2 both into 0; mask 3 keeps them apart.
  for (uint64_t mask : {0ull, 3ull}) {
    ModelBuilder b(nullptr, mask);
    b.createMaterialGroup("one", Material(0.1f), 10, 1);
    b.createMaterialGroup("two", Material(0.2f), 20, 2);
    // Has the flags of "two" but gets no faces. If it produced a command, the drawable for flag 2
    // would hold two.
    b.createMaterialGroup("empty", Material(0.3f), 30, 2);
    Attribute(b, "va_Vertex", 3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 1, 3, 2});
    Faces(b, "one", {3}, 0);
    // Face 0 belongs to "one", so this group starts at face 1.
    Faces(b, "two", {3}, 1);
    GPUModel model;
    b.upload(&model, Object(), "va_Vertex", QString(), GL_STATIC_DRAW, GL_TRIANGLES);
    if (mask == 0) {
      ASSERT_EQ(model.numDrawables(), 1);
      EXPECT_EQ(model.drawBuffers(0)->numDrawCommands(), 2);
      EXPECT_EQ(model.materialData(0)->size(), 2);
      EXPECT_EQ(model.getFlags(0), 0u);
    } else {
      ASSERT_EQ(model.numDrawables(), 2);
      // Collected in a set, so the test does not depend on which flags come first.
      std::set<uint64_t> flags;
      for (int id = 0; id < 2; id++) {
        EXPECT_EQ(model.drawBuffers(id)->numDrawCommands(), 1);
        flags.insert(model.getFlags(id));
      }
      EXPECT_EQ(flags, (std::set<uint64_t>{1, 2}));
    }
    QList<QString> names = model.materialNames();
    // Sorted because the order of the names is not part of what is tested.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (QList<QString>{"one", "two"})) << "a group without faces has no command";
  }
}

TEST_F(ModelBuilderUpload, IdMemberReplacesTheMaterials) {
  if (!_context) return;
  // Registered under a name of its own, so it does not touch the InstanceInfo plan that the other
  // tests use.
  auto *plan = new InstanceDataPlan("BuilderIdInfo");
  plan->addMember(InstanceDataPlan::eMat4, "ModelMatrix");
  plan->addMember(InstanceDataPlan::eInt, "GroupId");
  InstanceDataRegistry::Instance().registerPlan(plan);
  ModelBuilder b;
  b.createMaterialGroup("one", Material(0.1f), 10, 0);
  Attribute(b, "va_Vertex", 3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
  Faces(b, "one", {3}, 0);
  GPUModel model;
  // Naming the integer member "GroupId" makes the upload write the group's id there. No material
  // collection is made, so materialData gives null.
  b.upload(&model, InstanceData("BuilderIdInfo"), "va_Vertex", "GroupId", GL_STATIC_DRAW,
           GL_TRIANGLES);
  ASSERT_EQ(model.numDrawables(), 1);
  EXPECT_EQ(model.materialData(0), nullptr);
  int id = 0;
  model.objectData(0)->get(0, "GroupId", &id);
  // The id given to the group, here 10, and not its position among the groups.
  EXPECT_EQ(id, 10);
}

// Generated normals follow the right-hand rule of the corner order: a
// counter-clockwise quad faces +z.
TEST_F(ModelBuilderUpload, GeneratedNormalsFaceTheCounterClockwiseSide) {
  if (!_context) return;
  ModelBuilder b;
  b.createMaterialGroup("m", Material(0.5f), -1, 0);
  Attribute(b, "va_Vertex", 3, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 3});
  Faces(b, "m", {4}, 0);
  // Called after the positions and faces are in place and before the upload, which must carry the
  // new attribute as well.
  b.generateNormals("va_Normal");
  GPUModel model;
  b.upload(&model, Object(), "va_Vertex", QString(), GL_STATIC_DRAW, GL_TRIANGLES);
  const std::vector<float> n = Floats(b.vertexAttributes()["va_Normal"].gpuValues);
  // The quad's four corners stay four vertices, with 3 floats for each normal.
  ASSERT_EQ(n.size(), 12u);
  for (int v = 0; v < 4; v++) {
    // From the first corner, the edges (1, 0, 0) and (1, 1, 0) have a cross product along +z.
    // Reversed winding would give -1 in the last component.
    EXPECT_FLOAT_EQ(n[v * 3], 0.0f);
    EXPECT_FLOAT_EQ(n[v * 3 + 1], 0.0f);
    EXPECT_FLOAT_EQ(n[v * 3 + 2], 1.0f);
  }
  ASSERT_EQ(model.numDrawables(), 1);
  EXPECT_TRUE(model.drawBuffers(0)->VAO()->bo("va_Normal"));
}

TEST_F(ModelBuilderUpload, NothingWithoutContextOrFaces) {
  if (!_context) return;
  ModelBuilder empty;
  // A group alone is not enough: with no attributes or faces the upload leaves the model without
  // drawables.
  empty.createMaterialGroup("m", Material(0.5f), -1, 0);
  GPUModel model;
  empty.upload(&model, Object(), "va_Vertex", QString(), GL_STATIC_DRAW, GL_TRIANGLES);
  EXPECT_EQ(model.numDrawables(), 0);
  ModelBuilder b;
  Cube(b);
  // The cube is complete, but the named vertex attribute does not exist.
  b.upload(&model, Object(), "va_Missing", QString(), GL_STATIC_DRAW, GL_TRIANGLES);
  EXPECT_EQ(model.numDrawables(), 0);
  // The same cube with a correct name, now without a current context.
  GLTestContext::releaseCurrent();
  b.upload(&model, Object(), "va_Vertex", QString(), GL_STATIC_DRAW, GL_TRIANGLES);
  // Made current again before the checks, so a failing check cannot leave the fixture without its
  // context.
  _context->makeCurrent();
  EXPECT_EQ(model.numDrawables(), 0);
  // Neither of the two refused uploads has built anything: there are no triangles and no GPU
  // streams.
  EXPECT_TRUE(b.triangleIndices()->isEmpty());
  EXPECT_FALSE(b.vertexAttributes()["va_Vertex"].gpuValues);
}
