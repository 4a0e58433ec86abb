// GPU model draws on a real context: three quads, one under a mirrored
// transform, write their draw ids into an integer target; the windings pick
// commands and set face culling, hidden transforms stay hidden under every
// winding, the stencil takes the group's value, and the distance sort draws
// the nearest box first.
#include <QSharedPointer>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/instancedata.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>

#include "gltest.h"
#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

constexpr int kWidth = 30, kHeight = 8;

const char *kVert = R"(#version 150
#include "PyxUtilities.glslh"
#instancedata "InstanceInfo"
in vec3 va_Vertex;
flat out uint vo_ID;
void main() {
  vo_ID = getDrawID();
  gl_Position = getModelMatrix() * vec4(va_Vertex, 1.0);
}
)";
const char *kFrag = R"(#version 150
flat in uint vo_ID;
out uvec4 out_ID;
void main() { out_ID = uvec4(vo_ID + 1u, 0u, 0u, 1u); }
)";

std::vector<std::string> g_draws;
void APIENTRY recDrawElementsBaseVertex(GLenum mode, GLsizei count, GLenum type, const void *indices,
                                        GLint baseVertex) {
  g_draws.push_back(std::to_string(reinterpret_cast<uintptr_t>(indices) / 24));
  PointerSwap<&glDrawElementsBaseVertex>::original()(mode, count, type, indices, baseVertex);
}

class ModelDraw : public GLTest {
 protected:
  void SetUp() override {
    GLTest::SetUp();
    if (!_context) return;
    InstanceInfoPlan();
    _program = std::make_unique<ShaderProgram>();
    _program->setFragDataLocations({"out_ID"});
    _program->addShader(GL_VERTEX_SHADER, kVert);
    _program->addShader(GL_VERTEX_SHADER, InstanceInfoPlan()->glslc());
    _program->addShaderFromFile(GL_VERTEX_SHADER, "PyxUtilities.vert");
    _program->addShaderFromFile(GL_VERTEX_SHADER, "PyxUtilities.glslc");
    _program->addShader(GL_FRAGMENT_SHADER, kFrag);
    ASSERT_TRUE(_program->link()) << _program->log().toStdString();

    // Three counter-clockwise quads, one per strip of the target.
    std::vector<float> vertices;
    for (int s = 0; s < 3; s++) {
      const float x0 = -1.0f + s * (2.0f / 3), x1 = x0 + 2.0f / 3;
      for (float v : {x0, -1.0f, 0.0f, x1, -1.0f, 0.0f, x1, 1.0f, 0.0f, x0, 1.0f, 0.0f}) vertices.push_back(v);
      _boxes.append(GPUModel::BoundingBox{{x0, -1, -0.01f}, {x1, 1, 0.01f}});
    }
    QSharedPointer<OpenGLDeviceContext> device = OpenGLDeviceContext::current();
    QSharedPointer<BufferObject> vbo = device->newBuffer();
    vbo->setTarget(GL_ARRAY_BUFFER);
    {
      AutoBinder bound(vbo.data());
      vbo->upload(vertices.data(), int(vertices.size()), GL_STATIC_DRAW);
    }
    QSharedPointer<VertexArrayObject> vao = device->newVAO();
    vao->upload("va_Vertex", vbo, 3, GL_FLOAT);
    const unsigned indices[18] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7, 8, 9, 10, 8, 10, 11};
    QSharedPointer<BufferObject> index = device->newBuffer();
    index->setTarget(GL_ELEMENT_ARRAY_BUFFER);
    {
      AutoBinder bound(index.data());
      index->uploadGLuintData(indices, 18, GL_STATIC_DRAW);
    }
    auto *buffers = new DrawBuffers();
    buffers->setVAO(vao);
    buffers->setIndexedDraw(index, 18, GL_UNSIGNED_INT);
    buffers->setPrimitiveType(GL_TRIANGLES);
    const DrawElementsIndirectCommand commands[3] = {{6, 1, 0, 0, 0}, {6, 1, 6, 0, 0}, {6, 1, 12, 0, 0}};
    buffers->setDrawElementsIndirectCommands(commands, 3);

    _model = std::make_unique<GPUModel>();
    _model->loadBoundingBoxes(_boxes.data(), 3);
    const int id = _model->add(buffers, 4, nullptr, new InstanceDataCollection(InstanceInfoPlan(), 3), 0);
    QMatrix4x4 mirror;
    mirror.scale(-1, 1, 1);  // quad 1 is symmetric about x = 0: it stays in its strip, turned over
    _t[0] = _model->addTransform(-1, QMatrix4x4());
    _t[1] = _model->addTransform(-1, mirror);
    _t[2] = _model->addTransform(-1, QMatrix4x4());
    for (int c = 0; c < 3; ++c) {
      _model->useTransform(id, c, _t[c]);
      _model->useBoundingBox(id, c, c);
    }
    _model->updateTransforms();
  }
  void TearDown() override {
    _model.reset();
    _program.reset();
    GLTest::TearDown();
  }

  // The strip values (draw id + 1, 0 for none) after one draw.
  std::vector<unsigned> Draw(WindingType winding, uint64_t flags = 0, const QMatrix4x4 *camera = nullptr) {
    OffscreenTarget target(kWidth, kHeight, GL_R32UI);
    EXPECT_TRUE(_program->bind());
    EXPECT_TRUE(_model->draw(_program.get(), nullptr, flags, 0, winding, camera, false));
    _program->unbind();
    const std::vector<unsigned> rgba = target.readUints();
    std::vector<unsigned> strips;
    for (int s = 0; s < 3; ++s) {
      const unsigned v = rgba[4 * (kWidth * (kHeight / 2) + 10 * s + 5)];
      for (int x = 10 * s; x < 10 * s + 10; ++x)
        EXPECT_EQ(rgba[4 * (kWidth * (kHeight / 2) + x)], v) << "strip " << s << " is not uniform";
      strips.push_back(v);
    }
    return strips;
  }

  std::unique_ptr<ShaderProgram> _program;
  std::unique_ptr<GPUModel> _model;
  QVector<GPUModel::BoundingBox> _boxes;
  int _t[3];
};

TEST_F(ModelDraw, WindingsPickCommandsAndSetFaceCulling) {
  EXPECT_EQ(Draw(WindingKeepState), std::vector<unsigned>({1, 2, 3}));
  EXPECT_EQ(Draw(WindingCounterClockwise), std::vector<unsigned>({1, 0, 3}));
  GLint front = 0;
  glGetIntegerv(GL_FRONT_FACE, &front);
  EXPECT_EQ(front, GL_CCW);
  EXPECT_EQ(Draw(WindingClockwise), std::vector<unsigned>({0, 2, 0}));
  glGetIntegerv(GL_FRONT_FACE, &front);
  EXPECT_EQ(front, GL_CW);
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  // Winding 0 keeps the culling state: clockwise fronts cull the plain quads.
  EXPECT_EQ(Draw(WindingKeepState), std::vector<unsigned>({0, 2, 0}));
  EXPECT_EQ(Draw(WindingNoCulling), std::vector<unsigned>({1, 2, 3}));
  EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
  EXPECT_EQ(Draw(WindingType(7)), std::vector<unsigned>({0, 0, 0}));

  // Hidden transforms stay hidden under every winding.
  _model->setVisibility(_t[1], GPUModel::TransformHidden);
  _model->setVisibility(_t[2], GPUModel::TransformHidden);
  for (WindingType w : {WindingKeepState, WindingNoCulling, WindingCounterClockwise, WindingClockwise}) {
    glDisable(GL_CULL_FACE);
    const std::vector<unsigned> got = Draw(w);
    EXPECT_EQ(got[1], 0u) << "winding " << int(w);
    EXPECT_EQ(got[2], 0u) << "winding " << int(w);
  }
  // The simple draw ignores visibility, windings and cull marks.
  glDisable(GL_CULL_FACE);
  _model->frustumCull(QMatrix4x4(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1));
  EXPECT_EQ(Draw(WindingNoCulling), std::vector<unsigned>({0, 0, 0}));
  _model->setFeatureFlags(_model->getFeatureFlags() | GPUModel::FeatureSimpleDraw);
  glEnable(GL_CULL_FACE);
  glFrontFace(GL_CCW);
  EXPECT_EQ(Draw(WindingNoCulling), std::vector<unsigned>({1, 0, 3}));  // GL culls the turned quad
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  glDisable(GL_CULL_FACE);
}

TEST_F(ModelDraw, StencilTakesTheGroupValue) {
  OffscreenTarget target(kWidth, kHeight, GL_R32UI);
  GLuint stencil = 0;
  glGenRenderbuffers(1, &stencil);
  glBindRenderbuffer(GL_RENDERBUFFER, stencil);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, kWidth, kHeight);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, stencil);
  ASSERT_TRUE(target.complete());
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
  _model->setVisibility(_t[1], GPUModel::TransformHidden);
  ASSERT_TRUE(_program->bind());
  ASSERT_TRUE(_model->draw(_program.get(), nullptr, 0, 0, WindingNoCulling, true));
  _program->unbind();
  EXPECT_FALSE(glIsEnabled(GL_STENCIL_TEST));
  std::vector<unsigned char> s(kWidth * kHeight);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, kWidth, kHeight, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, s.data());
  EXPECT_EQ(s[kWidth * 4 + 5], 5);
  EXPECT_EQ(s[kWidth * 4 + 15], 0);  // the hidden quad
  EXPECT_EQ(s[kWidth * 4 + 25], 5);
  // A stencil test enabled before stays enabled.
  glEnable(GL_STENCIL_TEST);
  ASSERT_TRUE(_program->bind());
  ASSERT_TRUE(_model->draw(_program.get(), nullptr, 0, 0, WindingNoCulling, true));
  _program->unbind();
  EXPECT_TRUE(glIsEnabled(GL_STENCIL_TEST));
  glDisable(GL_STENCIL_TEST);
  glDeleteRenderbuffers(1, &stencil);
}

TEST_F(ModelDraw, DistanceSortDrawsNearestFirst) {
  // The reference point is the negated translation of the camera matrix's
  // inverse: (2, 0, 0) here.  Quad 2 is 1 away, quad 1 (seen through the
  // mirror) 5/3 and quad 0 7/3.
  QMatrix4x4 camera;
  camera.translate(2, 0, 0);
  g_draws.clear();
  {
    PointerSwap<&glDrawElementsBaseVertex> swap(&recDrawElementsBaseVertex);
    EXPECT_EQ(Draw(WindingNoCulling, GPUModel::DrawableTransparent, &camera), std::vector<unsigned>({1, 2, 3}));
  }
  EXPECT_EQ(g_draws, std::vector<std::string>({"2", "1", "0"}));
  // Without the transparent bit, or without a camera: command order.
  g_draws.clear();
  {
    PointerSwap<&glDrawElementsBaseVertex> swap(&recDrawElementsBaseVertex);
    Draw(WindingNoCulling, 0, &camera);
    Draw(WindingNoCulling, GPUModel::DrawableTransparent, nullptr);
  }
  EXPECT_EQ(g_draws, std::vector<std::string>({"0", "1", "2", "0", "1", "2"}));
  // A command without a box comes last.
  _model->useBoundingBox(0, 2, -1);
  g_draws.clear();
  {
    PointerSwap<&glDrawElementsBaseVertex> swap(&recDrawElementsBaseVertex);
    Draw(WindingNoCulling, GPUModel::DrawableTransparent, &camera);
  }
  EXPECT_EQ(g_draws, std::vector<std::string>({"1", "0", "2"}));
}

TEST_F(ModelDraw, GroupsExcludedAndListed) {
  // A copy sharing the parts, with a second drawable over the same buffers
  // in group 2 whose commands 0 and 1 have no transform (culled by the
  // visibility cull): group 2 draws command 2 only, group 4 all three.
  GPUModel shared(*_model);
  shared.setDeleteOnClear(false);
  const int id = shared.add(shared.drawBuffers(0), 2, nullptr, shared.objectData(0), 0);
  shared.useTransform(id, 2, _t[2]);
  EXPECT_EQ(shared.visibilityCull(), 2);
  auto order = [&](auto draw) {
    g_draws.clear();
    PointerSwap<&glDrawElementsBaseVertex> swap(&recDrawElementsBaseVertex);
    OffscreenTarget target(kWidth, kHeight, GL_R32UI);
    EXPECT_TRUE(_program->bind());
    EXPECT_TRUE(draw());
    _program->unbind();
    return g_draws;
  };
  using L = std::vector<std::string>;
  const WindingType w = WindingNoCulling;
  EXPECT_EQ(order([&] { return shared.drawMaterials(_program.get(), nullptr, 0, 0, w, nullptr, {2, 4}); }),
            L({"2", "0", "1", "2"}));
  EXPECT_EQ(order([&] { return shared.drawMaterials(_program.get(), nullptr, 0, 0, w, nullptr, {4, 2}); }),
            L({"0", "1", "2", "2"}));
  EXPECT_EQ(order([&] { return shared.drawExclude(_program.get(), nullptr, 0, 0, w, nullptr, {4}); }), L({"2"}));
  EXPECT_EQ(order([&] { return shared.drawExclude(_program.get(), nullptr, 0, 0, w, nullptr, {2, 4}); }), L());
  // Selection by flags under a mask.
  shared.setFlags(id, 0x10, 0x10);
  EXPECT_EQ(order([&] { return shared.draw(_program.get(), nullptr, 0x10, 0x10); }), L({"2"}));
  EXPECT_FALSE(shared.isDrawEmpty(0x10, 0x10));
  EXPECT_TRUE(shared.isDrawEmpty(0x20, 0x20));
}

}  // namespace
