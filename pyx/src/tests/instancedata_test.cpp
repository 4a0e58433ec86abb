// Instance-data plans, records and collections: the worked layouts and the
// generated texts, the layout of random plans against what the GL driver
// reports for the linked block (and glslangValidator for the texts), record
// edits with their bounds, and collections uploaded and read back through
// a shader.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstring>

#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/instancedata.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/texturemanager.h>
#include <pyx/gl/uniformbufferobject.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;
using P = InstanceDataPlan;

namespace {

// Registering finalises the plan: offsets, texts and array size are settled from here on, so
// members and settings come first. The pointer is handed back so that a plan can be made and
// registered in one expression.
InstanceDataPlan *Register(InstanceDataPlan *plan) {
  InstanceDataRegistry::Instance().registerPlan(plan);
  return plan;
}

// The two system plans, registered once (the registry keeps a replaced
// plan alive for whoever still holds it).
InstanceDataPlan *MaterialPlan() {
  // Later calls return the same plan. Registering a new one under the name each time would replace
  // the plan that earlier records and collections were built from.
  static InstanceDataPlan *plan = nullptr;
  if (plan) return plan;
  auto *p = plan = new InstanceDataPlan("OBJMaterial");
  // The order of adding is not the order in memory: Ns and d are added first and end at 80 and 84,
  // behind the larger members.
  p->addMember(P::eFloat, "Ns");
  p->addMember(P::eFloat, "d");
  p->addMember(P::eVec3, "Kd");
  p->addMember(P::eVec3, "Ks");
  p->addMember(P::eVec3, "Ke");
  for (const char *m : {"map_Ns", "map_Kd", "map_Ks", "map_Ke"}) p->addMember(P::eTexture, m);
  return Register(p);
}

InstanceDataPlan *InfoPlan() {
  static InstanceDataPlan *plan = nullptr;
  if (plan) return plan;
  auto *p = plan = new InstanceDataPlan("InstanceInfo");
  p->addMember(P::eMat4, "ModelMatrix");
  p->addMember(P::eMat4, "ModelNormalMatrix");
  return Register(p);
}

using PlanTest = GLTest;

// The material record by hand: three vec3 in 16-byte slots reach 48, four 8-byte texture tokens
// reach 80, two floats reach 88, and two 4-byte dummies fill up to 96, because std140 rounds a
// struct in an array to a multiple of 16.
TEST_F(PlanTest, WorkedLayoutsAndTexts) {
  InstanceDataPlan *m = MaterialPlan();
  const std::pair<const char *, int> offsets[] = {{"Kd", 0},      {"Ks", 16},     {"Ke", 32},
                                                  {"map_Ns", 48}, {"map_Kd", 56}, {"map_Ks", 64},
                                                  {"map_Ke", 72}, {"Ns", 80},     {"d", 84}};
  for (const auto &[name, offset] : offsets) EXPECT_EQ(m->offset(name), offset) << name;
  EXPECT_EQ(m->totalDataSize(), 96u);
  EXPECT_EQ(m->textureTokenOffsets(), QList<int>({48, 56, 64, 72}));
  EXPECT_EQ(m->memberNames().size(), 9);
  // Padding is left out of memberNames but is a member to contains(), so code that walks the names
  // does not meet it.
  EXPECT_FALSE(m->memberNames().contains("_dummy88"));
  EXPECT_TRUE(m->contains("_dummy88"));
  EXPECT_TRUE(m->contains("_dummy92"));
  EXPECT_EQ(m->dataSize("Kd"), 16u);
  // An unknown name answers with size 0, type eTexture and offset 0. Kd also sits at offset 0, so
  // the offset alone does not tell whether a member exists; contains() or a size of 0 does.
  EXPECT_EQ(m->dataSize("Ka"), 0u);
  EXPECT_EQ(m->dataType("Ka"), P::eTexture);
  EXPECT_EQ(m->offset("Ka"), 0);
  EXPECT_TRUE(m->glslh().contains("#include \"TextureManager.glslh\"\n"));
  EXPECT_TRUE(m->glslc().contains("#include \"TextureManager.glslh\"\n"));
  EXPECT_TRUE(m->glslc().contains("  float _dummy88;\n  float _dummy92;\n"));
  EXPECT_TRUE(m->glslc().contains(
      "mediump vec3 getKd(uint Index) { return OBJMaterials[ Index].Kd.rgb; } // off 16 0 (0:0)\n"
      "mediump vec3 getKd(void)       { return getKd( uint(getDrawID())); }\n\n"));
  EXPECT_TRUE(m->glslh().contains("PyxTextureToken getMap_Kd( uint Index);\n"));
  EXPECT_TRUE(m->glslh().contains("mediump float getD(void);\n"));

  // On this GL the block may hold 65536 bytes or more: the default 150 stays.
  GLint blockBytes = 0;
  glGetIntegerv(GL_MAX_UNIFORM_BLOCK_SIZE, &blockBytes);
  InstanceDataPlan *i = InfoPlan();
  EXPECT_EQ(i->offset("ModelMatrix"), 0);
  EXPECT_EQ(i->offset("ModelNormalMatrix"), 64);
  EXPECT_EQ(i->totalDataSize(), 128u);
  EXPECT_TRUE(i->textureTokenOffsets().isEmpty());
  // A limit of 65536 allows 512 records of 128 bytes. GL guarantees no more than 16384, which
  // gives 128, fewer than the default 150; the std::min on the next line covers such drivers.
  EXPECT_EQ(i->arraySizeMax(), size_t(blockBytes) / 128);
  EXPECT_EQ(i->arraySize(), std::min<size_t>(150, size_t(blockBytes) / 128));
  const QString header =
      "#ifndef PYX_INSTANCEDATAPLAN_InstanceInfo_GLSLH\n"
      "#define PYX_INSTANCEDATAPLAN_InstanceInfo_GLSLH\n"
      "mediump mat4 getModelMatrix(void);\n"
      "mediump mat4 getModelMatrix( uint Index);\n"
      "mediump mat4 getModelNormalMatrix(void);\n"
      "mediump mat4 getModelNormalMatrix( uint Index);\n"
      "#define INSTANCEINFO_ARRAY_SIZE " + QString::number(i->arraySize()) + "\n"
      "#endif // PYX_INSTANCEDATAPLAN_InstanceInfo_GLSLH\n";
  EXPECT_EQ(i->glslh().toStdString(), header.toStdString());
  // The note after an accessor gives size, offset and, in brackets, the vec4 slot and component:
  // 64 / 16 = 4, so the second matrix is at (4:0). The form without an index passes getDrawID()
  // on.
  const QString code =
      "#version 150\n\n#include \"PyxUtilities.glslh\"\n\n\n"
      "struct InstanceInfo\n{\n  mediump mat4 ModelMatrix;\n  mediump mat4 ModelNormalMatrix;\n\n};\n\n"
      "layout (std140) uniform u_InstanceInfoUniform{\n  InstanceInfo InstanceInfos[" +
      QString::number(i->arraySize()) + "];\n};\n\n"
      "mediump mat4 getModelMatrix(uint Index) { return InstanceInfos[ Index].ModelMatrix; } // off 64 0 (0:0)\n"
      "mediump mat4 getModelMatrix(void)       { return getModelMatrix( uint(getDrawID())); }\n\n"
      "mediump mat4 getModelNormalMatrix(uint Index) { return InstanceInfos[ Index].ModelNormalMatrix; } "
      "// off 64 64 (4:0)\n"
      "mediump mat4 getModelNormalMatrix(void)       { return getModelNormalMatrix( uint(getDrawID())); }\n\n";
  EXPECT_EQ(i->glslc().toStdString(), code.toStdString());
}

TEST_F(PlanTest, OrderingPaddingLimitsAndMechanisms) {
  // Equal size and type keep their order; higher types first; a mat4 added
  // last lands at 0; 4 + 4 + 8 + 16 + 64 = 96: no padding.
  auto *p = new InstanceDataPlan("Order Plan");
  p->addMember(P::eUVec4, "u");
  p->addMember(P::eVec3, "c");
  p->addMember(P::eVec4, "v");
  p->addMember(P::eInt, "i1");
  p->addMember(P::eInt, "i2");
  p->addMember(P::eVec2, "t");
  p->addMember(P::eMat4, "m");
  {
    MessageCapture capture;
    EXPECT_EQ(p->arraySize(), 150u);
    EXPECT_TRUE(HasAssertion(capture, "true == _finalised",
                             "InstanceDataPlan::arraySize() can only be called after the plan has been finalised"));
  }
  Register(p);
  // Size decides first: the matrix, then the 16-byte slots, the vec2, the ints. Among the 16-byte
  // ones the order is vec4, vec3, uvec4, although the uvec4 was added first.
  const std::pair<const char *, int> offsets[] = {{"m", 0},   {"v", 64},  {"c", 80}, {"u", 96},
                                                  {"t", 112}, {"i1", 120}, {"i2", 124}};
  for (const auto &[name, offset] : offsets) EXPECT_EQ(p->offset(name), offset) << name;
  // 64 + 3 * 16 + 8 + 2 * 4 = 128, already a multiple of 16, so no dummy is needed.
  EXPECT_EQ(p->totalDataSize(), 128u);
  EXPECT_FALSE(p->glslc().contains("_dummy"));
  EXPECT_FALSE(p->glslh().contains("TextureManager.glslh"));
  EXPECT_FALSE(p->glslc().contains("TextureManager.glslh"));
  // A blank: '_' in the define only.
  EXPECT_TRUE(p->glslh().contains("#define ORDER_PLAN_ARRAY_SIZE 150\n"));
  EXPECT_TRUE(p->glslh().startsWith("#ifndef PYX_INSTANCEDATAPLAN_Order Plan_GLSLH\n"));
  EXPECT_TRUE(p->glslc().contains("uniform u_Order PlanUniform{"));
  {
    MessageCapture capture;
    p->setArraySize(3);
    p->setMechanism(P::eTextureBuffer);
    p->setUseVec4Storage(true);
    EXPECT_EQ(capture.messages().size(), 3u);
    EXPECT_EQ(p->arraySize(), 3u);  // stored; the text keeps 150
  }
  const QString text = p->glslc();
  Register(p);  // once finalised, a plan stays as it is
  EXPECT_EQ(p->glslc(), text);

  // A 96-byte record: the maximum follows the GL limit, the default stays.
  GLint blockBytes = 0;
  glGetIntegerv(GL_MAX_UNIFORM_BLOCK_SIZE, &blockBytes);
  InstanceDataPlan *big = new InstanceDataPlan("Big");
  big->addMember(P::eVec4, "a");
  big->addMember(P::eVec4, "b");
  big->addMember(P::eMat4, "c");
  big->setArraySize(100000);
  Register(big);
  // 16 + 16 + 64 = 96 bytes per record; with a 65536-byte block the 100000 asked for come down to
  // 682.
  EXPECT_EQ(big->arraySize(), size_t(blockBytes) / 96);

  // No members: guard, define and end; no struct, no block; limits kept.
  InstanceDataPlan *empty = Register(new InstanceDataPlan("Empty"));
  EXPECT_EQ(SplitLines(empty->glslh().toStdString()).size(), 4u);
  EXPECT_FALSE(empty->glslc().contains("struct"));
  EXPECT_FALSE(empty->glslc().contains("uniform"));
  EXPECT_EQ(empty->totalDataSize(), 0u);
  EXPECT_EQ(empty->arraySizeMax(), 150u);

  // Texture buffer: samplers and texel size, no struct or block, unclamped.
  auto *tb = new InstanceDataPlan("Tb");
  tb->addMember(P::eMat4, "M");
  tb->addMember(P::eVec3, "c");
  tb->addMember(P::eTexture, "tex");
  tb->setMechanism(P::eTextureBuffer);
  tb->setArraySize(100000);
  Register(tb);
  EXPECT_EQ(tb->arraySize(), 100000u);
  EXPECT_EQ(tb->samplerFName(), "u_fTbSampler");
  // The record is 64 + 16 + 8 bytes padded to 96, which is 6 texels of 16 bytes. The vec3 at
  // offset 64 starts at texel 4, the constant in the accessor below.
  EXPECT_TRUE(tb->glslc().contains("uniform  samplerBuffer u_fTbSampler;\nuniform isamplerBuffer u_iTbSampler;\n"
                                   "#define TABLE_ENTRY_PIXEL_SIZE_Tb uint(6)\n"));
  EXPECT_FALSE(tb->glslc().contains("struct"));
  EXPECT_TRUE(tb->glslc().contains(
      "mediump vec3 getC(uint Index) { return texelFetch( u_fTbSampler, int( (Index * "
      "TABLE_ENTRY_PIXEL_SIZE_Tb) + uint(4) )).rgb; }"));

  // Packed: the two floats share slot 0, declared once after their group.
  auto *pk = new InstanceDataPlan("Pk");
  pk->addMember(P::eFloat, "a");
  pk->addMember(P::eFloat, "b");
  pk->setUseVec4Storage(true);
  Register(pk);
  EXPECT_TRUE(pk->glslc().contains(" mediump vec4 _data0;\n  float _dummy8;\n  float _dummy12;\n"));
  // b lies at offset 4, the second component of slot 0, hence .y. The group takes 8 bytes and the
  // two dummies complete 16.
  EXPECT_TRUE(pk->glslc().contains("mediump float getB(uint Index) { return mediump float(Pks[ Index]._data0.y); }"));
}

// A fragment stage that reads every member of the plan through its indexed
// accessor, so that the block stays in the program.
QString Reader(const InstanceDataPlan *plan) {
  // The terms are appended to 0.0 in the shader, so a plan without members would still give a
  // valid expression. Each term reads record 1.
  QString sum;
  for (const QString &m : plan->memberNames()) {
    const QString call = QStringLiteral("get%1%2(1u)").arg(m.left(1).toUpper(), m.mid(1));
    switch (plan->dataType(m)) {
      case P::eMat4: sum += " + " + call + "[0][0]"; break;
      case P::eFloat: sum += " + " + call; break;
      case P::eVec2: case P::eVec3: case P::eVec4: sum += " + " + call + ".x"; break;
      case P::eInt: case P::eUInt: sum += " + float(" + call + ")"; break;
      // Texture tokens and integer vectors come here: their first component is taken and
      // converted, since the sum is a float.
      default: sum += " + float(" + call + ".x)"; break;
    }
  }
  return "#version 150\n#instancedata \"" + plan->name() + "\"\nout vec4 out_FragColor;\n"
         "void main() { out_FragColor = vec4(0.0" + sum + "); }\n";
}

const char *kVert =
    "#version 150\nin vec3 va_Vertex;\nvoid main() { gl_Position = vec4(va_Vertex, 1.0); }\n";

// Three fragment texts are linked together: the caller's main, the plan's accessor bodies and
// PyxUtilities.glslc, whose header the generated text includes. A failed link is recorded with the
// log and the generated text, but the program is still returned, since ASSERT cannot be used in a
// function with a result.
std::unique_ptr<ShaderProgram> Program(const InstanceDataPlan *plan, const QString &fragment) {
  auto program = std::make_unique<ShaderProgram>();
  program->addShader(GL_VERTEX_SHADER, kVert);
  program->addShader(GL_FRAGMENT_SHADER, fragment);
  program->addShader(GL_FRAGMENT_SHADER, plan->glslc());
  program->addShaderFromFile(GL_FRAGMENT_SHADER, "PyxUtilities.glslc");
  EXPECT_TRUE(program->link()) << program->log().toStdString() << plan->glslc().toStdString();
  return program;
}

// The driver's offsets of every member in records 0 and 1 and the block
// size must be the plan's offsets, stride and array size times stride.
void CheckAgainstDriver(const InstanceDataPlan *plan) {
  SCOPED_TRACE(plan->name().toStdString());
  MessageCapture capture;
  std::unique_ptr<ShaderProgram> program = Program(plan, Reader(plan));
  const GLuint id = program->shaderProgramID();
  for (const QString &m : plan->memberNames()) {
    // Two records are asked for because the distance between them is the array stride, which has
    // to equal totalDataSize.
    GLint offsets[2] = {-1, -1};
    for (int record = 0; record < 2; ++record) {
      const QByteArray name = QStringLiteral("%1s[%2].%3").arg(plan->name()).arg(record).arg(m).toUtf8();
      const char *names[1] = {name.constData()};
      GLuint index = GL_INVALID_INDEX;
      // A name GL does not know leaves GL_INVALID_INDEX; the ASSERT then leaves this function, not
      // the calling test.
      glGetUniformIndices(id, 1, names, &index);
      ASSERT_NE(index, GL_INVALID_INDEX) << name.constData();
      glGetActiveUniformsiv(id, 1, &index, GL_UNIFORM_OFFSET, &offsets[record]);
    }
    EXPECT_EQ(offsets[0], plan->offset(m)) << m.toStdString();
    EXPECT_EQ(offsets[1] - offsets[0], GLint(plan->totalDataSize())) << m.toStdString();
  }
  const GLuint block = glGetUniformBlockIndex(id, ("u_" + plan->name() + "Uniform").toUtf8().constData());
  ASSERT_NE(block, GL_INVALID_INDEX);
  GLint bytes = 0;
  glGetActiveUniformBlockiv(id, block, GL_UNIFORM_BLOCK_DATA_SIZE, &bytes);
  EXPECT_EQ(bytes, GLint(plan->arraySize() * plan->totalDataSize()));
  capture.messages();
  // Linking may have reported something already, so only what assertShaderProgram adds is counted.
  const size_t before = capture.messages().size();
  plan->assertShaderProgram(program.get());
  EXPECT_EQ(capture.messages().size(), before);
}

TEST_F(PlanTest, LayoutsAgreeWithTheDriver) {
  CheckAgainstDriver(MaterialPlan());
  CheckAgainstDriver(InfoPlan());
  // Every non-boolean type (booleans are one byte on the CPU side only).
  const P::DataType types[] = {P::eTexture, P::eInt,  P::eIVec2, P::eIVec3, P::eIVec4, P::eUInt, P::eUVec2,
                               P::eUVec3,   P::eUVec4, P::eFloat, P::eVec2,  P::eVec3,  P::eVec4, P::eMat4};
  // The fixed seed gives the same twenty plans on each run, so a failing one can be repeated by
  // its name.
  QRandomGenerator rng(108);
  for (int k = 0; k < 20; ++k) {
    auto *p = new InstanceDataPlan(QStringLiteral("Random%1").arg(k));
    const int n = 1 + int(rng.bounded(8));
    for (int m = 0; m < n; ++m) p->addMember(types[rng.bounded(int(std::size(types)))], QStringLiteral("m%1").arg(m));
    CheckAgainstDriver(Register(p));
  }
  // A block of the wrong size is reported, and the program stays usable.
  auto *shorter = new InstanceDataPlan("Shorter");
  shorter->addMember(P::eVec4, "a");
  Register(shorter);
  // Linked while shorter is the registered plan, so its block has 150 * 16 = 2400 bytes. The plan
  // registered next under the same name has a mat4, 150 * 64 = 9600, and the check compares the
  // two.
  auto program = Program(shorter, Reader(shorter));
  auto *other = new InstanceDataPlan("Shorter");
  other->addMember(P::eMat4, "a");
  Register(other);
  MessageCapture capture;
  other->assertShaderProgram(program.get());
  EXPECT_EQ(CountMessages(capture, "disagree on the size of the instance data buffer"), 1);
  delete shorter;
  EXPECT_TRUE(HasAssertion(capture, "int(_arraySize * _totalDataSize) == blockSize",
                           "CPP (150 * 64 = 9600) and GLSL (2400) disagree on the size of the instance data "
                           "buffer. Check alignment code"));
}

// Both system texts, preprocessed, compile under glslangValidator.
TEST_F(PlanTest, TextsPassGlslang) {
  QTemporaryDir dir;
  for (InstanceDataPlan *plan : {MaterialPlan(), InfoPlan()}) {
    // The plan's text holds functions but no main, so a small one is added to make a complete
    // fragment shader. The processor resolves the #include lines before the file is written.
    const QString text = GLSLMacroProcessor::process(
        plan->glslc() + "out vec4 o;\nvoid main() { o = vec4(0.0); }\n", nullptr);
    const QString path = dir.filePath(plan->name() + ".frag");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
    f.close();
    QProcess p;
    p.start("glslangValidator", {path});
    // False when the tool cannot be started as well as on a timeout, so a machine without
    // glslangValidator fails this test.
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().toStdString();
  }
}

TEST_F(PlanTest, RecordEditsStayInsideTheRecord) {
  // A record finds its plan by name when it is made, so the plan has to be in the registry first.
  MaterialPlan();
  InstanceData value("OBJMaterial");
  EXPECT_EQ(value.name(), "OBJMaterial");
  EXPECT_EQ(value.dataArray(), QByteArray(96, '\0'));
  const float kd[4] = {0.25f, 0.5f, 0.75f, 9.0f};
  // Writes 12 of the slot's 16 bytes. The 9.0 in kd[3] must stay out: the readback of the full
  // slot expects 0 there.
  value.set("Kd", kd, 12);
  float slot[4] = {1, 1, 1, 1};
  value.get("Kd", slot, 16);
  EXPECT_EQ(slot[2], 0.75f);
  EXPECT_EQ(slot[3], 0.0f);
  {
    MessageCapture capture;
    value.set("Ka", kd, 12);  // not in the plan: silently nothing
    EXPECT_TRUE(capture.messages().empty());
    const QByteArray before = value.dataArray();
    // 90 + 16 = 106 goes 10 bytes past the record, so 6 bytes are written, at 90 to 95. They fall
    // in the padding.
    value.set(90, kd, 16);  // cut at the record's end, reported
    EXPECT_TRUE(HasAssertion(capture, "size <= room", "offset + size <= record size (90 + 16, record of 96 bytes)"));
    EXPECT_EQ(value.dataArray().size(), 96);
    EXPECT_EQ(std::memcmp(value.dataArray().constData() + 90, kd, 6), 0);
    value.set(200, kd, 4);
    EXPECT_EQ(value.dataArray().mid(0, 90), before.mid(0, 90));
  }
  {
    MessageCapture capture;
    TextureManager &manager = TextureManager::Instance();
    Texture *red = manager.textureForColor(Qt::red);
    const TextureToken token = manager.tokenForTexture(red);
    // A token has 8 bytes and Ns has room for 4: only the first 4 are stored, and d, the neighbour
    // at 84, keeps its zeros.
    value.setTexture("Ns", red, &manager);  // 4 bytes into a float member
    EXPECT_TRUE(HasAssertion(capture, "InstanceDataPlan::eTexture == _plan->dataType(dataName)",
                             "InstanceData::setTexture( 'Ns') call on data type 13"));
    EXPECT_EQ(std::memcmp(value.dataArray().constData() + 80, &token.token, 4), 0);
    EXPECT_EQ(value.dataArray().mid(84, 4), QByteArray(4, '\0'));
    // Ka is not in the plan, and dataType answers eTexture for it, so no type assertion applies.
    // The token is noted all the same: red and green make two.
    value.setTexture("Ka", manager.textureForColor(Qt::green), &manager);
    EXPECT_EQ(value.getTextureTokens().size(), 2);
    // The wrong kind of setter is reported, yet the 8 bytes are written at offset 56.
    value.set("map_Kd", kd, 8);
    EXPECT_TRUE(HasAssertion(capture, "InstanceDataPlan::eTexture != _plan->dataType(dataName)",
                             "InstanceData::set( 'map_Kd') call on data type 0"));
    EXPECT_EQ(std::memcmp(value.dataArray().constData() + 56, kd, 8), 0);
  }
  value.clear();
  EXPECT_EQ(value.dataArray(), QByteArray(96, '\0'));
  EXPECT_TRUE(value.getTextureTokens().isEmpty());

  MessageCapture capture;
  InstanceData none;
  EXPECT_TRUE(none.name().isEmpty());
  none.set("Kd", kd, 12);
  EXPECT_EQ(CountMessages(capture, "There is no associated instanceData plan"), 1);
  InstanceData unregistered("NoSuchPlan");
  EXPECT_EQ(CountMessages(capture, "Specified instanceData plan does not exist : NoSuchPlan"), 1);
  unregistered.get("Kd", slot, 16);
  EXPECT_TRUE(unregistered.dataArray().isEmpty());
}

// What the collection's GPU buffer holds now.
QByteArray GpuBytes(InstanceDataCollection &c) {
  // Asked before getUniformBufferObject, because that call uploads pending changes. A dirty
  // collection therefore gives an empty array here, which differs from its data, and that is what
  // the EXPECT_NE after set() relies on.
  const bool dirty = c.isDirty();
  QSharedPointer<UniformBufferObject> ubo = c.getUniformBufferObject();
  if (dirty) return QByteArray();  // not read: that call has uploaded
  const GLuint name = ubo->bufferObject()->getBO();
  // The copy-read target serves for the readback so that the uniform buffer bindings are left
  // alone, and its previous binding is put back.
  GLint saved = 0;
  glGetIntegerv(GL_COPY_READ_BUFFER_BINDING, &saved);
  glBindBuffer(GL_COPY_READ_BUFFER, name);
  GLint64 bytes = 0;
  // The size comes from GL and not from the collection, so the comparison with dataArray() also
  // catches a buffer of another length.
  glGetBufferParameteri64v(GL_COPY_READ_BUFFER, GL_BUFFER_SIZE, &bytes);
  QByteArray data(int(bytes), '\0');
  glGetBufferSubData(GL_COPY_READ_BUFFER, 0, bytes, data.data());
  glBindBuffer(GL_COPY_READ_BUFFER, GLuint(saved));
  return data;
}

TEST_F(PlanTest, CollectionsUploadWholeAndStayInBounds) {
  InfoPlan();
  InstanceData record("InstanceInfo");
  InstanceDataCollection c("InstanceInfo", {record, record, record});
  EXPECT_EQ(c.size(), 3);
  EXPECT_EQ(c.dataArray().size(), 384);
  auto program = Program(c.plan(), Reader(c.plan()));
  // bind uploads the three records, 3 * 128 = 384 bytes; afterwards the collection is no longer
  // dirty.
  ASSERT_TRUE(c.bind(program.get(), nullptr));
  ASSERT_TRUE(c.unbind(program.get(), nullptr));
  EXPECT_FALSE(c.isDirty());
  EXPECT_EQ(GpuBytes(c), c.dataArray());
  float m[16] = {};
  for (int i = 0; i < 16; ++i) m[i] = float(i + 1);
  c.set(1, "ModelMatrix", m, 64);
  EXPECT_TRUE(c.isDirty());
  EXPECT_NE(GpuBytes(c), c.dataArray());
  ASSERT_TRUE(c.bind(program.get(), nullptr));
  ASSERT_TRUE(c.unbind(program.get(), nullptr));
  EXPECT_EQ(GpuBytes(c).size(), 384);
  EXPECT_EQ(GpuBytes(c), c.dataArray());
  float back[16] = {};
  c.get(1, "ModelMatrix", back);
  EXPECT_EQ(std::memcmp(back, m, 64), 0);
  {
    MessageCapture capture;
    const QByteArray before = c.dataArray();
    c.set(3, "ModelMatrix", m, 64);   // past the last record
    c.set(-1, "ModelMatrix", m, 64);
    // The member starts at 64 of a 128-byte record, so 64 of the 128 bytes are written. That also
    // keeps the read inside m, which holds 64 bytes. In the collection the write begins at 2 * 128
    // + 64 = 320, which is why the first 320 bytes are compared.
    c.set(2, "ModelNormalMatrix", m, 128);  // past the record's end: cut
    c.get(7, "ModelMatrix", back);
    EXPECT_EQ(c.dataArray().size(), 384);
    EXPECT_EQ(c.dataArray().left(320), before.left(320));
    // Three calls to set and one to get, one report each.
    EXPECT_EQ(CountMessages(capture, "offset + size <= record size"), 4);
  }

  // Too many records: reported, all kept.
  {
    MessageCapture capture;
    QList<InstanceData> many;
    for (size_t i = 0; i <= c.plan()->arraySize(); ++i) many.append(record);
    InstanceDataCollection big("InstanceInfo", many);
    EXPECT_EQ(big.size(), many.size());
    EXPECT_TRUE(HasAssertion(capture, "size_t(instanceDataDataList.size()) <= _plan->arraySize()",
                             QString::asprintf("List %d too big, max %d plan 'InstanceInfo'", int(many.size()),
                                               int(c.plan()->arraySize()))
                                 .toStdString()));
    InstanceDataCollection zeros(c.plan(), c.plan()->arraySize() + 1);
    EXPECT_TRUE(HasAssertion(capture, "numItems <= _plan->arraySize()", "List is too big for plan 'InstanceInfo'"));
  }

  // Without a plan nothing happens.
  MessageCapture capture;
  InstanceDataCollection none("NoSuchPlan", {record});
  EXPECT_EQ(none.size(), 0);
  none.set(0, "ModelMatrix", m, 64);
  EXPECT_FALSE(none.bind(program.get(), nullptr));
  EXPECT_FALSE(none.unbind(program.get(), nullptr));
  EXPECT_TRUE(none.getUniformBufferObject().isNull());
}

// Three material records read back through a shader that writes getKd(i),
// getNs(i), getD(i) and the two token words of map_Kd and map_Ks.
TEST_F(PlanTest, MaterialValuesThroughTheGPU) {
  InstanceDataPlan *plan = MaterialPlan();
  TextureManager &manager = TextureManager::Instance();
  Texture *textures[2] = {manager.textureForColor(Qt::red), manager.textureForColor(Qt::blue)};
  QList<InstanceData> records;
  std::vector<float> expected;
  // The values differ from record to record, and map_Kd goes red, blue, red while map_Ks is blue
  // in all three, so a wrong stride or a swapped member shows.
  for (int i = 0; i < 3; ++i) {
    InstanceData r("OBJMaterial");
    const float kd[3] = {0.1f * i, 0.2f + i, 0.3f - i}, ns = 10.0f + i, d = 0.5f / (i + 1);
    r.set("Kd", kd, 12);
    r.set("Ns", &ns, 4);
    r.set("d", &d, 4);
    r.setTexture("map_Kd", textures[i % 2], &manager);
    r.setTexture("map_Ks", textures[1], &manager);
    records.append(r);
    const TextureToken a = manager.tokenForTexture(textures[i % 2]), b = manager.tokenForTexture(textures[1]);
    // The manager's tokens are small numbers: exact as floats.
    expected.insert(expected.end(), {kd[0], kd[1], kd[2], ns});
    // The low 32 bits are the token's x in the shader and the high 32 bits its y.
    expected.insert(expected.end(), {d, float(quint32(a.token)), float(quint32(a.token >> 32)), float(quint32(b.token))});
  }
  InstanceDataCollection c("OBJMaterial", records);
  const char *fragment =
      "#version 150\n#instancedata \"OBJMaterial\"\nout vec4 out_FragColor;\n"
      "void main() {\n  uint i = uint(gl_FragCoord.x);\n"
      "  if (gl_FragCoord.y < 1.0) out_FragColor = vec4(getKd(i), getNs(i));\n"
      "  else out_FragColor = vec4(getD(i), float(getMap_Kd(i).x), float(getMap_Kd(i).y),"
      " float(getMap_Ks(i).x));\n}\n";
  auto program = Program(plan, fragment);
  // One column for each record and one row for each output of the shader; the float format stores
  // the values without clamping or rounding to 8 bits.
  OffscreenTarget target(3, 2, GL_RGBA32F);
  ASSERT_TRUE(program->bind());
  // The program is bound before the collection and released after it. Passing the manager here is
  // what fills the token cache checked below.
  ASSERT_TRUE(c.bind(program.get(), &manager));
  ASSERT_TRUE(DrawFullscreenQuad(program.get()));
  ASSERT_TRUE(c.unbind(program.get(), &manager));
  program->unbind();
  const std::vector<float> got = target.readFloats();
  // Rows from the bottom: row 0 holds Kd and Ns, row 1 d and the tokens.
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(got[4 * i + k], expected[8 * i + k]) << i << " " << k;
      // Row 1 starts after 3 * 4 = 12 floats, and its expected values are the second half of each
      // group of eight.
      EXPECT_EQ(got[12 + 4 * i + k], expected[8 * i + 4 + k]) << i << " " << k;
    }
  }
  // The cache: both colours' tokens and the zero of the two unset members.
  QSet<TextureToken> tokens = {manager.tokenForTexture(textures[0]), manager.tokenForTexture(textures[1]),
                               TextureToken(0)};
  EXPECT_EQ(c.textureTokens(), tokens);
  // New contents drop the cached tokens, and a bind without a manager does not fill them again.
  c.update(records.mid(0, 1));
  EXPECT_TRUE(c.textureTokens().isEmpty());
  ASSERT_TRUE(c.bind(program.get(), nullptr));  // no manager: cache untouched
  EXPECT_TRUE(c.textureTokens().isEmpty());
  ASSERT_TRUE(c.unbind(program.get(), nullptr));
}

// The texture-buffer mechanism: records read through the two buffer
// samplers (a matrix from four texels, a vector from one).
TEST_F(PlanTest, TextureBufferRecordsThroughTheGPU) {
  auto *plan = new InstanceDataPlan("TbValues");
  plan->addMember(P::eMat4, "M");
  plan->addMember(P::eVec4, "v");
  // Set before registration, since a finalised plan reports the change and keeps its texts.
  plan->setMechanism(P::eTextureBuffer);
  Register(plan);
  // 64 + 16 = 80 bytes, five texels with no padding; M takes texels 0 to 3 and v texel 4.
  EXPECT_EQ(plan->totalDataSize(), 80u);
  InstanceDataCollection c(plan, 3);
  for (int i = 0; i < 3; ++i) {
    float m[16], v[4] = {1.5f * i, -2.0f, 0.25f + i, 7.0f};
    // Each element has its own value, 100 times the record plus its index, so a texel fetched from
    // the wrong place cannot pass for the right one.
    for (int k = 0; k < 16; ++k) m[k] = float(100 * i + k);
    c.set(i, "M", m, 64);
    c.set(i, "v", v, 16);
  }
  // Row 0 shows v. Row 1 shows the last column of M with element 1 added to its x, so both the
  // first and the last of the matrix's texels are checked by one output.
  const char *fragment =
      "#version 150\n#instancedata \"TbValues\"\nout vec4 out_FragColor;\n"
      "void main() {\n  uint i = uint(gl_FragCoord.x);\n"
      "  if (gl_FragCoord.y < 1.0) out_FragColor = getV(i);\n"
      "  else out_FragColor = getM(i)[3] + vec4(getM(i)[0].y, 0.0, 0.0, 0.0);\n}\n";
  auto program = Program(plan, fragment);
  OffscreenTarget target(3, 2, GL_RGBA32F);
  ASSERT_TRUE(program->bind());
  ASSERT_TRUE(c.bind(program.get(), nullptr));
  ASSERT_TRUE(DrawFullscreenQuad(program.get()));
  ASSERT_TRUE(c.unbind(program.get(), nullptr));
  program->unbind();
  const std::vector<float> got = target.readFloats();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[4 * i + 0], 1.5f * i);
    EXPECT_EQ(got[4 * i + 2], 0.25f + i);
    // Column 3 of M is elements 12..15; its x gains element 1.
    EXPECT_EQ(got[12 + 4 * i + 0], float(100 * i + 12) + float(100 * i + 1));
    // For record 2 this is 215, and the x above is 212 + 201 = 413.
    EXPECT_EQ(got[12 + 4 * i + 3], float(100 * i + 15));
  }
}

}  // namespace
