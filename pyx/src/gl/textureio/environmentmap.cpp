// Prefiltered environment maps and the BRDF table (see
// pyx/gl/environmentmap.h).
#include <pyx/gl/environmentmap.h>

#include <algorithm>
#include <memory>

#include <QSharedPointer>
#include <QStringList>
#include <QVariant>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/vertexarrayobject.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

namespace {

// Renders lighting textures by drawing a full-screen quad into them through a framebuffer object.
// Both builders follow one path: compile and bind a program, allocate the target, attach a level,
// draw, then mark the texture read-only and pass its ownership to the caller. A bad size or a
// program that fails gives null. The viewport is put back on return, but other state ends at fixed
// values: blending off, depth test and depth writes on.
constexpr int kTile = 1024;

// The viewport when made, put back when dropped.
class SavedViewport {
 public:
  // Made before the first step that can fail, so each later return restores the viewport.
  SavedViewport() { glGetIntegerv(GL_VIEWPORT, _box); }
  ~SavedViewport() { glViewport(_box[0], _box[1], _box[2], _box[3]); }
  // A copy would restore the viewport a second time, at a moment of its own.
  SavedViewport(const SavedViewport &) = delete;
  SavedViewport &operator=(const SavedViewport &) = delete;

 private:
  GLint _box[4] = {0, 0, 0, 0};
};

// The program of a vertex stage and a fragment stage over the sampling
// library, PYX_BRDF set to the model; null with "<label> shader program
// failed to compile" (or "... to link").  The program is bound.
std::unique_ptr<ShaderProgram> makeProgram(const char *label, const char *vertexFile,
                                           const char *fragmentFile, ShadingModel model) {
  // Lives only in this function, so the program's pointer to it is cleared below, on failure as
  // well as success.
  GLSLMacroProcessor macros;
  macros.addDefine(QStringLiteral("PYX_BRDF"), QString::number(int(model)));
  auto program = std::make_unique<ShaderProgram>();
  program->setMacroProcessor(&macros);
  // Output locations take effect at link time, so they are set before linking.
  program->setFragDataLocations(QStringList{QStringLiteral("out_FragColor")});
  program->addShaderFromFile(GL_VERTEX_SHADER, QString::fromLatin1(vertexFile));
  program->addShaderFromFile(GL_FRAGMENT_SHADER, QStringLiteral("noise2D.glslc"));
  program->addShaderFromFile(GL_FRAGMENT_SHADER, QStringLiteral("ImportanceSample.glslc"));
  program->addShaderFromFile(GL_FRAGMENT_SHADER, QString::fromLatin1(fragmentFile));
  // Doubles as the flag and the verb of the message; linking is tried only after a successful
  // compile.
  const char *failure = nullptr;
  if (!program->compile())
    failure = "compile";
  else if (!program->link())
    failure = "link";
  program->setMacroProcessor(nullptr);
  if (failure) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__,
              QStringLiteral("%1 shader program failed to %2").arg(QLatin1String(label), QLatin1String(failure)));
    return nullptr;
  }
  // Left bound because the callers set uniforms and draw right away; they unbind it at the end.
  program->bind();
  return program;
}

// The device context's full-screen quad, its arrays pointed at program.
QSharedPointer<DrawBuffers> prepareQuad(ShaderProgram *program) {
  QSharedPointer<DrawBuffers> quad = OpenGLDeviceContext::current()->newFullscreenQuad();
  {
    // The array set-up is recorded in the vertex array object, so that object is bound while the
    // program's inputs are connected.
    AutoBinder arrays(quad->VAO().data());
    quad->VAO()->enableShaderProgramArrays(program);
  }
  // Stays bound for the draws; the callers unbind it.
  quad->bind();
  return quad;
}

// Reads from the active unit, so the texture must be bound by the caller. The result is 0 if GL
// refuses the query.
GLint levelParameter(Texture *texture, GLenum name) {
  GLint value = 0;
  glGetTexLevelParameteriv(texture->target(), 0, name, &value);
  return value;
}

// Level 0 of source blitted over level 0 of destination: nearest at equal
// sizes, else linear.
void blitLevel0(Texture *source, Texture *destination, int width, int height) {
  GLint sourceWidth = 0, sourceHeight = 0;
  {
    AutoBinder bound(source);
    sourceWidth = levelParameter(source, GL_TEXTURE_WIDTH);
    sourceHeight = levelParameter(source, GL_TEXTURE_HEIGHT);
  }
  // A blit reads from one framebuffer and writes to another, hence two temporary ones.
  GLuint framebuffers[2] = {0, 0};
  glGenFramebuffers(2, framebuffers);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers[0]);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffers[1]);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, source->textureID(), 0);
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, destination->textureID(), 0);
  const bool same = sourceWidth == width && sourceHeight == height;
  glBlitFramebuffer(0, 0, sourceWidth, sourceHeight, 0, 0, width, height, GL_COLOR_BUFFER_BIT,
                    same ? GL_NEAREST : GL_LINEAR);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  // Leaves the default framebuffer bound, not the one bound before, so a caller must bind its own
  // afterwards.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glDeleteFramebuffers(2, framebuffers);
}

}  // namespace

// Stops as soon as the shorter side is 1: 1024 by 512 gives 10 levels, the last being 2 by 1,
// where a full GL chain would have 11. A side of 1 or less gives 1.
int MaxLODLevel(int width, int height) {
  int levels = 1;
  while (width > 1 && height > 1) {
    width >>= 1;
    height >>= 1;
    levels++;
  }
  return levels;
}

Texture *CreatePrefilteredLatLongEnvMap(Texture *source, int width, int height,
                                        unsigned int numSamples, ShadingModel model) {
  if (!PYX_ASSERT(source && width > 0 && height > 0,
                  QStringLiteral("a prefiltered map needs a source and a size")))
    return nullptr;
  SavedViewport viewport;
  std::unique_ptr<ShaderProgram> program = makeProgram(
      "prefilteredEnvMap", "prefilteredEnvMapVS.glslc", "prefilteredEnvMapFS.glslc", model);
  if (!program) return nullptr;
  const int levels = MaxLODLevel(width, height);
  // Models up to SHADING_PHYSICALLY_BASED keep the source as their sharp level 0, so it is blitted
  // and the loop below starts at 1. Other models have level 0 filtered too.
  const bool specular = int(model) <= int(SHADING_PHYSICALLY_BASED);

  auto destination = std::make_unique<Texture>();
  destination->setTarget(GL_TEXTURE_2D);
  {
    AutoBinder bound(destination.get());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, width, height, 0, GL_RGBA, GL_FLOAT, nullptr);
    // Run here for its allocation: it creates the smaller levels so that each can be attached
    // below, where their contents are replaced.
    glGenerateMipmap(GL_TEXTURE_2D);
  }
  if (specular) blitLevel0(source, destination.get(), width, height);

  auto framebuffer = std::make_unique<FramebufferObject>();
  // Has to follow the blit, which leaves framebuffer 0 bound.
  framebuffer->bind();
  QSharedPointer<DrawBuffers> quad = prepareQuad(program.get());
  // Keeps a texture unit for the whole loop; unit is valid only after this, and the matching
  // unbind comes after the last draw.
  source->bind();
  program->setUniform(QStringLiteral("u_SamplerEnvMap"), QVariant(source->unit()));
  program->setUniform(QStringLiteral("u_NumSamples"), QVariant(numSamples));
  program->setUniform(QStringLiteral("u_RoughnessScale"), QVariant(float(levels)));
  // Looked up once for the loop; a negative location means the linked program does not use the
  // uniform, and setting it is skipped.
  const int roughness = program->getUniformLocation(QStringLiteral("u_Roughness"));

  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_SCISSOR_TEST);
  glDepthMask(GL_FALSE);
  glClearColor(1.0f, 1.0f, 0.0f, 1.0f);
  // Roughness rises evenly with the level: with 10 levels, k = 3 gives 1/3 and k = 9 gives 1.
  for (int k = specular ? 1 : 0; k < levels; k++) {
    const int levelWidth = std::max(width >> k, 1), levelHeight = std::max(height >> k, 1);
    glViewport(0, 0, levelWidth, levelHeight);
    framebuffer->attach(destination.get(), GL_COLOR_ATTACHMENT0, k);
    framebuffer->setDrawBuffers();
    glClear(GL_COLOR_BUFFER_BIT);
    // A map of one level has no roughness range: its level is the sharp one.
    if (roughness >= 0)
      program->setUniform(roughness, QVariant(levels > 1 ? float(k) / float(levels - 1) : 0.0f));
    // The quad covers the whole level each time and the scissor box limits the shading to one
    // tile, so with the flush no single draw grows too long. A level 1500 wide is split at 1024
    // into tiles of 1024 and 476.
    for (int x = 0; x < levelWidth; x += kTile) {
      for (int y = 0; y < levelHeight; y += kTile) {
        glScissor(x, y, std::min(x + kTile, levelWidth) - x, std::min(y + kTile, levelHeight) - y);
        quad->draw(program.get());
        glFlush();
      }
    }
    // Frees the attachment point for the next level.
    framebuffer->detach(GL_COLOR_ATTACHMENT0);
  }
  glDepthMask(GL_TRUE);
  glEnable(GL_DEPTH_TEST);
  glDisable(GL_SCISSOR_TEST);

  {
    AutoBinder bound(destination.get());
    // The nearest filters served only while rendering; users of the map blend between levels, and
    // so between roughness values.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Longitude runs round and joins at the left and right edges, while the poles at top and
    // bottom must not blend into each other.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, 0.0f);
    // Keeps sampling off levels that glGenerateMipmap made but the loop did not render, such as
    // the eleventh of a 1024 by 512 map.
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_LOD, float(levels - 1));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, levels - 1);
    // Comes last because a read-only texture fails the checks in setTarget and the create
    // functions.
    destination->setReadOnly();
  }
  source->unbind();
  quad->unbind();
  framebuffer->unbind();
  program->unbind();
  // Until this point the smart pointer owns the texture; from here the caller must delete it.
  return destination.release();
}

// numLODLevels goes to the shader and does not affect the table's storage, which has a single
// level.
Texture *CreatePreintegratedBRDFTable(int width, int height, unsigned int numLODLevels,
                                      ShadingModel model) {
  if (!PYX_ASSERT(width > 0 && height > 0, QStringLiteral("a BRDF table needs a size")))
    return nullptr;
  SavedViewport viewport;
  std::unique_ptr<ShaderProgram> program =
      makeProgram("preintegratedBRDFTable", "preintegratedBRDFTableVS.glslc",
                  "preintegratedBRDFTableFS.glslc", model);
  if (!program) return nullptr;

  auto table = std::make_unique<Texture>();
  table->setTarget(GL_TEXTURE_2D);
  {
    AutoBinder bound(table.get());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // With one level only, this keeps the texture complete under any filter.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB16F, width, height, 0, GL_RGB, GL_FLOAT, nullptr);
  }

  auto framebuffer = std::make_unique<FramebufferObject>();
  framebuffer->bind();
  QSharedPointer<DrawBuffers> quad = prepareQuad(program.get());
  // A fixed number of samples per texel, unlike the environment map, where the caller chooses it.
  program->setUniform(QStringLiteral("u_NumSamples"), QVariant(1024u));
  program->setUniform(QStringLiteral("u_NumLODLevels"), QVariant(numLODLevels));

  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDepthMask(GL_FALSE);
  glViewport(0, 0, width, height);
  framebuffer->attach(table.get(), GL_COLOR_ATTACHMENT0, 0);
  framebuffer->setDrawBuffers();
  // The whole table is drawn at once, without the tiling used for the environment map.
  quad->draw(program.get());
  glFlush();
  framebuffer->detach(GL_COLOR_ATTACHMENT0);
  glDepthMask(GL_TRUE);
  glEnable(GL_DEPTH_TEST);
  {
    AutoBinder bound(table.get());
    // Clamping keeps linear filtering at one end of the table from mixing in values from the
    // opposite end.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    table->setReadOnly();
  }
  quad->unbind();
  framebuffer->unbind();
  program->unbind();
  return table.release();
}

}  // namespace Velmont::Pyx
