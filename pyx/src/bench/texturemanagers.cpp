// A frame's texture binding through the sampler-slot texture manager on
// llvmpipe, beside binding the same textures by hand.  A frame of N tokens
// is N / 16 draws of 16 textures each (the manager's 16 slots); per draw
// the manager takes bind(set), bind(program), unbind(program) and
// unbind(set), while the hand-written form makes each texture's unit active,
// binds it, sets the sampler array with glUniform1iv and binds 0 on every
// unit after.  No draw call is made: the figures are the binding alone.
#include <vector>

#include <QSet>

#include <benchmark/benchmark.h>

#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/samplertexturemanager.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>

#include "glbench.h"

using namespace Velmont::Pyx;

namespace {

constexpr int kSlots = 16;

const char *kVert =
    "#version 150\nin vec3 va_Vertex;\nvoid main() { gl_Position = vec4(va_Vertex, 1.0); }\n";
const char *kFrag = R"(#version 150
#include "TextureManager.glslh"
uniform uvec2 u_Token;
out vec4 out_FragColor;
void main() { out_FragColor = managedTexture(u_Token, vec2(0.5)); }
)";

// The manager with 256 colour tokens (their textures made), a program
// linked with its stage file, and the tokens in sets of 16.
struct Scene {
  SamplerTextureManager *manager = new SamplerTextureManager;  // kept to the end
  GLSLMacroProcessor processor;
  ShaderProgram program;
  std::vector<TextureToken> tokens;
  std::vector<GLuint> names;
  bool ok = false;
  Scene() {
    manager->setMaxSlots(kSlots);
    manager->setup(&processor);
    program.setMacroProcessor(&processor);
    program.addShader(GL_VERTEX_SHADER, kVert);
    program.addShader(GL_FRAGMENT_SHADER, kFrag);
    program.addShaderFromFile(GL_FRAGMENT_SHADER, manager->getShaderFile());
    if (!program.link()) return;
    for (int i = 0; i < 256; i++) {
      const TextureToken t = manager->tokenForColor(QColor(i, 255 - i, i / 2));
      Texture *texture = manager->textureForToken(t);
      if (!texture) return;
      tokens.push_back(t);
      names.push_back(texture->textureID());
    }
    // One warm frame makes the map texture and the placeholder.
    manager->bind(QSet<TextureToken>{tokens[0]});
    program.bind();
    manager->bind(&program);
    manager->unbind(&program);
    program.unbind();
    manager->unbind(QSet<TextureToken>{tokens[0]});
    ok = !hasGLError(__FILE__, __LINE__);
  }
};

Scene *TheScene() {
  static Scene *scene = MakeContext() ? new Scene : nullptr;
  return scene && scene->ok ? scene : nullptr;
}

void BM_SamplerManagerFrame(benchmark::State &state) {
  Scene *scene = TheScene();
  if (!scene) return state.SkipWithError("no GL context or no program");
  const int count = int(state.range(0));
  std::vector<QSet<TextureToken>> sets(size_t(count / kSlots));
  for (int i = 0; i < count; i++) sets[size_t(i / kSlots)].insert(scene->tokens[size_t(i)]);
  for (auto _ : state) {
    for (const QSet<TextureToken> &set : sets) {
      scene->manager->bind(set);
      scene->program.bind();
      scene->manager->bind(&scene->program);
      scene->manager->unbind(&scene->program);
      scene->program.unbind();
      scene->manager->unbind(set);
    }
  }
  glFinish();
  state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
BENCHMARK(BM_SamplerManagerFrame)->Arg(16)->Arg(64)->Arg(256);

void BM_BindTexturesByHandFrame(benchmark::State &state) {
  Scene *scene = TheScene();
  if (!scene) return state.SkipWithError("no GL context or no program");
  const int count = int(state.range(0));
  const GLuint id = scene->program.shaderProgramID();
  const GLint slotsAt = glGetUniformLocation(id, "u_ManagedTextureSlots[0]");
  GLint units[kSlots];
  for (int i = 0; i < kSlots; i++) units[i] = i;
  for (auto _ : state) {
    for (int first = 0; first < count; first += kSlots) {
      for (int i = 0; i < kSlots; i++) {
        glActiveTexture(GL_TEXTURE0 + GLenum(i));
        glBindTexture(GL_TEXTURE_2D, scene->names[size_t(first + i)]);
      }
      glUseProgram(id);
      glUniform1iv(slotsAt, kSlots, units);
      glUseProgram(0);
      for (int i = 0; i < kSlots; i++) {
        glActiveTexture(GL_TEXTURE0 + GLenum(i));
        glBindTexture(GL_TEXTURE_2D, 0);
      }
    }
  }
  glFinish();
  state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
BENCHMARK(BM_BindTexturesByHandFrame)->Arg(16)->Arg(64)->Arg(256);

}  // namespace
