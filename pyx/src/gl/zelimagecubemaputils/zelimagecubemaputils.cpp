// Cube maps from 2D images and from other cube maps (see
// pyx/gl/zelimagecubemaputils.h).
#include <pyx/gl/zelimagecubemaputils.h>

#include <math.h>

#include <algorithm>
#include <memory>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QMatrix4x4>
#include <QObject>
#include <QSharedPointer>
#include <QStringList>
#include <QVariant>

#include <pyx/gl/bufferobject.h>
#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/framebufferobject.h>
#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/gl/texture.h>
#include <pyx/gl/vertexarrayobject.h>
#include <pyx/report.h>

namespace Velmont::Pyx::ZelImageCubemapUtils {

namespace {

// Builds cube maps on the GPU by drawing a full-viewport quad once per face into a framebuffer.
// The create functions pick and configure a renderer, renderToNewCubemap allocates the texture,
// and rendercubemap runs the loop over cubes and faces. The renderer supplies the program and,
// before each face, its uniforms; finishFace undoes the state that was set for the face. Renderer
// and loop share the fields _cubeCount, _batchSize, _firstCube and _batchCubes, and the cube count
// must be known before the shader is made because the convolutions compile a batch size into it.
// Each of these steps needs a current OpenGL context.
void debug(int line, const QString &text) {
  pyxReport(QtDebugMsg, __FILE__, line, text);
}

// The quad: a strip over the viewport, and per vertex (1, x, y) for the
// normal matrix to turn into the face's direction.
const float kVertices[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
// Same vertex order as kVertices: the second and third numbers of each triple repeat that corner's
// x and y.
const float kNormals[12] = {1, -1, -1, 1, 1, -1, 1, -1, 1, 1, 1, 1};

// Row-major: the face's matrix taking (1, x, y) to its direction.
const float kFaceMatrices[6][9] = {
    {1, 0, 0, 0, 0, -1, 0, -1, 0},    // +X: (1, -y, -x)
    {-1, 0, 0, 0, 0, -1, 0, 1, 0},    // -X: (-1, -y, x)
    {0, 1, 0, 1, 0, 0, 0, 0, 1},      // +Y: (x, 1, y)
    {0, 1, 0, -1, 0, 0, 0, 0, -1},    // -Y: (x, -1, -y)
    {0, 1, 0, 0, 0, -1, 1, 0, 0},     // +Z: (x, -y, 1)
    {0, -1, 0, 0, 0, -1, -1, 0, 0},   // -Z: (-x, -y, -1)
};

// One clear colour per face index, so a face that is cleared but not drawn can be told from the
// others.
const float kMarkers[6][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 0, 1}};

// A conversion's program: the quad's vertex stage, the renderer's fragment
// stage and the colour-space functions; failures are the program's own
// reports.
ShaderProgram *makeProgram(const char *fragmentFile, const char *secondFile,
                           GLSLMacroProcessor *macros) {
  auto *program = new ShaderProgram();
  program->setMacroProcessor(macros);
  program->setFragDataLocations(QStringList{QStringLiteral("o_ZelFragData")});
  program->addShaderFromFile(GL_VERTEX_SHADER, QStringLiteral("CubeRender.vert"));
  program->addShaderFromFile(GL_FRAGMENT_SHADER, QString::fromLatin1(fragmentFile));
  if (secondFile) program->addShaderFromFile(GL_FRAGMENT_SHADER, QString::fromLatin1(secondFile));
  if (program->compile()) program->link();
  // The program outlives the macro processor, which is a local of makeConvolution, so the pointer
  // is taken back before returning. The program is returned even if compiling or linking failed.
  program->setMacroProcessor(nullptr);
  return program;
}

// The batch of a convolution: 8, 4 or 2 cubes when they divide the count,
// else 1.
int batchSize(int cubes) {
  // The largest batch that divides the count is taken, so each pass is full: 12 cubes go in three
  // passes of 4, 6 in three of 2, and 7 one by one. Eight is also the size of the draw buffer list
  // in rendercubemap.
  if (cubes % 8 == 0) return 8;
  if (cubes % 4 == 0) return 4;
  if (cubes % 2 == 0) return 2;
  return 1;
}

// The convolutions' program, its batch size defined under name.
ShaderProgram *makeConvolution(ZelRenderCubemapBase *renderer, const char *define,
                               const char *fragmentFile) {
  const int batch = batchSize(renderer->_cubeCount);
  GLSLMacroProcessor macros;
  macros.addDefine(QString::fromLatin1(define), QString::number(batch));
  // The loop in rendercubemap advances by this value, so it must equal the number compiled into
  // the shader.
  renderer->_batchSize = batch;
  return makeProgram(fragmentFile, nullptr, &macros);
}

// The strength of cube k: k / (count - 1), 0 for a single cube.
float strength(const ZelRenderCubemapBase *renderer, int cube) {
  // Five cubes get 0, 0.25, 0.5, 0.75 and 1. The single cube is handled apart because the divisor
  // would be 0.
  return renderer->_cubeCount > 1 ? float(cube) / float(renderer->_cubeCount - 1) : 0.0f;
}

GLint levelParameter(Texture *texture, GLenum target, GLenum name) {
  // The query reads the texture bound to the target, so the texture is bound for the duration of
  // the call. Only level 0 is asked.
  AutoBinder bound(texture);
  GLint value = 0;
  glGetTexLevelParameteriv(target, 0, name, &value);
  return value;
}

}  // namespace

QString typeAsString(ZelImageCubemapSourceType type) {
  switch (type) {
    case SourceNone: return QObject::tr("None");
    case SourceCubemap: return QObject::tr("Cubemap");
    case SourceSphere: return QObject::tr("Sphere");
    case SourceLatLong: return QObject::tr("LatLong");
    case SourceLinear: return QObject::tr("Linear");
    case SourceCross: return QObject::tr("Cross");
  }
  return QObject::tr("Unknown");
}

// Compares with the translated names, so the text must come from typeAsString under the same
// language. The loop relies on the enum values running without gaps from SourceNone to
// SourceCross. Unknown text gives SourceNone.
ZelImageCubemapSourceType typeFromString(const QString &text) {
  for (int t = SourceNone; t <= SourceCross; t++)
    if (text == typeAsString(ZelImageCubemapSourceType(t))) return ZelImageCubemapSourceType(t);
  return SourceNone;
}

QList<ZelImageCubemapSourceType> supportedTypes() {
  static const QList<ZelImageCubemapSourceType> types{SourceNone, SourceLatLong, SourceCross};
  return types;
}

bool canFileSupport3DCubemap(const QString &path) {
  // Only the name is examined and the file is not opened. Case does not matter: "sky.DDS" passes.
  return QFileInfo(path).suffix().toLower() == QLatin1String("dds");
}

// --- Renderers ---------------------------------------------------------------

ZelRenderCubemapBase::ZelRenderCubemapBase() {
  // The quad's vertex array and buffers come from the current device context, so one must exist
  // before a renderer is constructed.
  QSharedPointer<OpenGLDeviceContext> device = OpenGLDeviceContext::current();
  _quad = new DrawBuffers(nullptr);
  QSharedPointer<VertexArrayObject> vao = device->newVAO();
  _quad->setVAO(vao);
  QSharedPointer<BufferObject> vertices = device->newBuffer();
  // The target is set before the upload, which binds the buffer.
  vertices->setTarget(GL_ARRAY_BUFFER);
  QSharedPointer<BufferObject> normals = device->newBuffer();
  normals->setTarget(GL_ARRAY_BUFFER);
  const bool uploaded =
      vao->upload(QStringLiteral("zel_Vertex"), vertices, kVertices, 8, 2, GL_STATIC_DRAW) &&
      vao->upload(QStringLiteral("zel_Normal"), normals, kNormals, 12, 3, GL_STATIC_DRAW);
  // A failed upload is only reported, and construction goes on. The names used above are what
  // enableShaderProgramArrays matches against the program's attributes.
  if (!uploaded) debug(__LINE__, QStringLiteral("Failed to upload buffers."));
  // Four corners in strip order form two triangles that cover the whole viewport.
  _quad->setPrimitiveType(GL_TRIANGLE_STRIP);
  _quad->setVertexCount(4);
}

ZelRenderCubemapBase::~ZelRenderCubemapBase() {
  // The renderer owns both the quad and the program that createShader stored.
  delete _quad;
  delete _program;
  glFlush();
}

// The base makes no program itself and succeeds only if one has been set.
bool ZelRenderCubemapBase::createShader() {
  return _program != nullptr;
}

bool ZelRenderCubemapBase::setFaceUniforms(int face) {
  if (!_program || face < 0 || face > 5) return false;
  const int location = _program->getUniformLocation(QStringLiteral("u_ZelNormalMatrix"));
  // GL_TRUE asks for transposition, because the tables are written row by row and OpenGL expects
  // columns. A program without this uniform is accepted, and the face still counts as ready.
  if (location >= 0) glUniformMatrix3fv(location, 1, GL_TRUE, kFaceMatrices[face]);
  return true;
}

// Binds the source first, so that the filter calls act on it and it is in place for the draw. It
// stays bound until finishFace.
bool ZelRenderCubemapBaseTexture::setFaceUniforms(int face) {
  if (_sourceTexture) {
    _sourceTexture->bind();
    glTexParameteri(_sourceTexture->target(), GL_TEXTURE_MIN_FILTER, GLint(_sourceMinFilter));
    glTexParameteri(_sourceTexture->target(), GL_TEXTURE_MAG_FILTER, GLint(_sourceMagFilter));
    if (_program) _program->setUniform(QStringLiteral("s_texture"), QVariant(_sourceTexture->unit()));
  }
  return ZelRenderCubemapBase::setFaceUniforms(face);
}

void ZelRenderCubemapBaseTexture::finishFace() {
  if (_sourceTexture) _sourceTexture->unbind();
}

// Needs no macro processor: the cross shader is not compiled for a batch.
bool ZelRenderCubemap_Cross::createShader() {
  _program = makeProgram("CubeRender_Cross.frag", "Func_ColorSpace.glslc", nullptr);
  return _program != nullptr;
}

bool ZelRenderCubemap_Cross::setFaceUniforms(int face) {
  if (!_program || face < 0 || face > 5) return false;
  // Cells (layout 0, layout 1) and the face terms a and b as coefficients
  // of (n.x, n.y, n.z).
  struct Cell {
    int cx[2], cy[2];
    float a[2][3], b[2][3];
  };
  // cx and cy give the column and row of the face's cell for each layout. In the wide layout -Z
  // sits at the right end of the middle row; in the tall one it is at the bottom of the middle
  // column, turned by half a turn, hence the opposite signs.
  static const Cell kCells[6] = {
      {{2, 2}, {1, 1}, {{0, 0, -1}, {0, 0, -1}}, {{0, -1, 0}, {0, -1, 0}}},  // +X
      {{0, 0}, {1, 1}, {{0, 0, 1}, {0, 0, 1}}, {{0, -1, 0}, {0, -1, 0}}},    // -X
      {{1, 1}, {0, 0}, {{1, 0, 0}, {1, 0, 0}}, {{0, 0, 1}, {0, 0, 1}}},      // +Y
      {{1, 1}, {2, 2}, {{1, 0, 0}, {1, 0, 0}}, {{0, 0, -1}, {0, 0, -1}}},    // -Y
      {{1, 1}, {1, 1}, {{1, 0, 0}, {1, 0, 0}}, {{0, -1, 0}, {0, -1, 0}}},    // +Z
      {{3, 1}, {1, 3}, {{-1, 0, 0}, {1, 0, 0}}, {{0, -1, 0}, {0, 1, 0}}},    // -Z
  };
  // Layout 1 is the tall cross of 3 columns by 4 rows; other values mean the wide one of 4 by 3.
  const int layout = _layout == 1 ? 1 : 0;
  const float columns = layout ? 3.0f : 4.0f, rows = layout ? 4.0f : 3.0f;
  const Cell &cell = kCells[face];
  // Column-major 4 columns of 2: u and v from (n, 1).
  float matrix[8];
  for (int i = 0; i < 3; i++) {
    // Each cell is 1 / columns wide, and the face terms run from -1 to 1, so half a cell is the
    // scale.
    matrix[2 * i] = cell.a[layout][i] / (2.0f * columns);
    matrix[2 * i + 1] = cell.b[layout][i] / (2.0f * rows);
  }
  // The last column holds the cell's centre. For +X in the wide layout that is u = 5/8 and v =
  // 3/6; the term -n.z then moves u between 4/8 and 6/8, exactly the third column.
  matrix[6] = (2.0f * float(cell.cx[layout]) + 1.0f) / (2.0f * columns);
  matrix[7] = (2.0f * float(cell.cy[layout]) + 1.0f) / (2.0f * rows);
  const int location = _program->getUniformLocation(QStringLiteral("u_ZelNormalToUvMatrix"));
  if (location >= 0) glUniformMatrix4x2fv(location, 1, GL_FALSE, matrix);
  return ZelRenderCubemapBaseTexture::setFaceUniforms(face);
}

bool ZelRenderCubemap_LatLongSphere::createShader() {
  _program = makeProgram("CubeRender_LatLongSphere.frag", "Func_ColorSpace.glslc", nullptr);
  return _program != nullptr;
}

bool ZelRenderCubemap_Sphere::createShader() {
  _program = makeProgram("CubeRender_Sphere.frag", "Func_ColorSpace.glslc", nullptr);
  return _program != nullptr;
}

ZelRenderCubemap_Blur::ZelRenderCubemap_Blur() {
  // The source is read through its mip levels, so it needs a complete mip chain for the sampling
  // to work.
  _sourceMinFilter = GL_LINEAR_MIPMAP_LINEAR;
  _sourceMagFilter = GL_LINEAR;
}

bool ZelRenderCubemap_Blur::createShader() {
  _program = makeConvolution(this, "ZEL_CUBERENDER_BLUR_BATCH_SIZE", "CubeRender_Blur.frag");
  return _program != nullptr;
}

bool ZelRenderCubemap_Blur::setFaceUniforms(int face) {
  // Each cube of the batch has its own strength, counted over the whole array: in a second batch
  // of 8 out of 16, j = 0 is cube 8 and gets 8/15.
  for (int j = 0; j < _batchCubes && _program; j++)
    _program->setUniform(QStringLiteral("s_blur[%1].value").arg(j), QVariant(strength(this, _firstCube + j)));
  // Lets filtering blend across cube edges, which would otherwise show as seams. finishFace turns
  // it off again.
  glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
  return ZelRenderCubemapBaseTexture::setFaceUniforms(face);
}

void ZelRenderCubemap_Blur::finishFace() {
  glDisable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
  ZelRenderCubemapBaseTexture::finishFace();
}

ZelRenderCubemap_NDotL::ZelRenderCubemap_NDotL() {
  _sourceMinFilter = GL_LINEAR_MIPMAP_LINEAR;
  _sourceMagFilter = GL_LINEAR;
}

bool ZelRenderCubemap_NDotL::createShader() {
  _program = makeConvolution(this, "ZEL_CUBERENDER_NDOT_BATCH_SIZE", "CubeRender_NDotL.frag");
  return _program != nullptr;
}

bool ZelRenderCubemap_NDotL::setFaceUniforms(int face) {
  for (int j = 0; j < _batchCubes && _program; j++) {
    // The root bends the even steps: with _levelPow 2, cube 1 of 5 has strength 0.25 and gets 0.5.
    // The ends 0 and 1 stay where they are for a positive power.
    const float s = powf(strength(this, _firstCube + j), 1.0f / _levelPow);
    _program->setUniform(QStringLiteral("s_blur[%1].value").arg(j), QVariant(s));
  }
  glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
  return ZelRenderCubemapBaseTexture::setFaceUniforms(face);
}

// Reverses what setFaceUniforms did: the seamless state first, then the source binding.
void ZelRenderCubemap_NDotL::finishFace() {
  glDisable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
  ZelRenderCubemapBaseTexture::finishFace();
}

// --- Rendering ---------------------------------------------------------------

bool rendercubemap(ZelRenderCubemapBase *renderer, int size, unsigned int internalFormat,
                   Texture *target) {
  (void)internalFormat;  // the target's storage is made already
  if (!renderer || !target) return false;
  QElapsedTimer timer;
  timer.start();
  // A plain cube map is one cube; only an array target changes this.
  renderer->_cubeCount = 1;
  if (target->target() == GL_TEXTURE_CUBE_MAP_ARRAY) {
    // The depth of a cube map array counts faces, six per cube, so a depth of 48 means 8 cubes.
    const GLint depth = levelParameter(target, GL_TEXTURE_CUBE_MAP_ARRAY, GL_TEXTURE_DEPTH);
    renderer->_cubeCount = depth / 6;
    debug(__LINE__, QString::asprintf("%p Layer %d %d", static_cast<void *>(renderer), depth,
                                      renderer->_cubeCount));
  }
  renderer->beforeCreateShader();
  // Runs after the cube count is set, since makeConvolution derives the batch size from it.
  const bool created = renderer->createShader();
  renderer->afterCreateShader();
  if (!created) {
    debug(__LINE__, QStringLiteral("[ !! ] Failed to create Shader"));
    return false;
  }
  ShaderProgram *program = renderer->_program;
  DrawBuffers *quad = renderer->_quad;
  {
    AutoBinder arrays(quad->VAO().data());
    // Attribute locations are known only from the program, so this must follow createShader.
    quad->VAO()->enableShaderProgramArrays(program);
  }
  auto framebuffer = std::make_unique<FramebufferObject>();
  framebuffer->bind();
  // With blending on, the drawn colour could mix with the marker colour that was cleared into the
  // face.
  glDisable(GL_BLEND);
  const bool bound = program->bind();
  // A default QMatrix4x4 is the identity: the quad's corners are already in clip space.
  program->setUniform(QStringLiteral("u_ZelModelViewProjectionMatrix"), QVariant(QMatrix4x4()));

  bool failed = false;
  const GLuint texture = target->textureID();
  // _firstCube is a field rather than a local because setFaceUniforms reads it to work out the
  // strengths.
  for (renderer->_firstCube = 0; renderer->_firstCube < renderer->_cubeCount && !failed;
       renderer->_firstCube += renderer->_batchSize) {
    // Limits the pass to the cubes that are left, so no layer beyond the array is attached.
    renderer->_batchCubes = std::min(renderer->_cubeCount - renderer->_firstCube, renderer->_batchSize);
    for (int f = 0; f < 6 && !failed; f++) {
      renderer->_face = f;
      if (target->target() == GL_TEXTURE_CUBE_MAP) {
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_CUBE_MAP_POSITIVE_X + f,
                               texture, 0);
      } else if (target->target() == GL_TEXTURE_CUBE_MAP_ARRAY) {
        // Attaches the same face of several cubes at once, one per colour output. The layer is
        // cube * 6 + face: cube 2, face 3 is layer 15.
        for (int j = 0; j < renderer->_batchCubes; j++)
          glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + j, texture, 0,
                                    (renderer->_firstCube + j) * 6 + f);
      } else {
        debug(__LINE__, QString::asprintf("[ !! ] Unhandled Texture Type 0x%X", target->target()));
        failed = true;
      }
      glViewport(0, 0, size, size);
      GLenum buffers[8];
      // Clamped to the size of the buffers array above.
      const int count = std::clamp(renderer->_batchCubes, 1, 8);
      for (int j = 0; j < count; j++) buffers[j] = GL_COLOR_ATTACHMENT0 + j;
      glDrawBuffers(count, buffers);
      glClearColor(kMarkers[f][0], kMarkers[f][1], kMarkers[f][2], 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      // Puts back OpenGL's initial clear colour, so the marker does not leak into later clears.
      glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
      if (!failed && renderer->setFaceUniforms(f)) {
        quad->bind();
        // Without a bound program the draw is skipped and the face keeps its marker colour; this
        // does not make the function return false.
        if (bound) quad->draw(program);
        quad->unbind();
        glFlush();
        glFinish();
      }
      // Called outside the condition, because setFaceUniforms may already have bound the source
      // texture when it returns false.
      renderer->finishFace();
    }
  }
  // Nothing stays attached to the framebuffer that is deleted.
  for (int j = 0; j < std::clamp(renderer->_batchSize, 1, 8); j++)
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + j, GL_TEXTURE_2D, 0, 0);
  glFlush();
  debug(__LINE__, QString::asprintf("rendercubemap() took %d ms", int(timer.elapsed())));
  if (bound) program->unbind();
  framebuffer->unbind();
  return !failed;
}

Texture *renderToNewCubemap(ZelRenderCubemapBase *renderer, int size, unsigned int internalFormat,
                            unsigned int target) {
  if (!renderer) return nullptr;
  // Held by a unique pointer, so a failure further down deletes the texture.
  auto texture = std::make_unique<Texture>();
  texture->setTarget(target);
  {
    AutoBinder bound(texture.get());
    const GLenum format = formatFromInternalFormat(internalFormat);
    const GLenum type = typeFromInternalFormat(internalFormat);
    if (target == GL_TEXTURE_CUBE_MAP) {
      // Null data allocates the face without filling it; the rendering supplies the texels.
      for (int f = 0; f < 6; f++)
        glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, GLint(internalFormat), size, size, 0, format, type,
                     nullptr);
    } else if (target == GL_TEXTURE_CUBE_MAP_ARRAY) {
      // The depth is given in faces. rendercubemap reads it back and divides by 6, which is how
      // _arraySize reaches the loop.
      glTexImage3D(GL_TEXTURE_CUBE_MAP_ARRAY, 0, GLint(internalFormat), size, size, renderer->_arraySize * 6, 0,
                   format, type, nullptr);
    } else {
      // Only reported at this point. rendercubemap fails on the same target, so the caller
      // receives null.
      debug(__LINE__, QString::asprintf("[ !! ] Unhandled Texture Type 0x%X", target));
    }
    glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  }
  if (!rendercubemap(renderer, size, internalFormat, texture.get())) return nullptr;
  AutoBinder bound(texture.get());
  // Only level 0 was drawn, while the minifying filter chosen above reads the smaller levels, so
  // they are made from the finished faces.
  glGenerateMipmap(target);
  // Ownership passes to the caller.
  return texture.release();
}

// Converts a 2D image to a cube map that the caller owns. The result is null for a missing source,
// a type without a renderer, an image with unusable dimensions or a failed rendering.
Texture *createGLCubemapFromTexture(Texture *source, ZelImageCubemapSourceType type, unsigned int target,
                                    ZelImageCubemapColorSpace colorSpace) {
  if (!source) return nullptr;
  std::unique_ptr<ZelRenderCubemapBaseTexture> renderer;
  switch (type) {
    case SourceSphere: renderer = std::make_unique<ZelRenderCubemap_Sphere>(); break;
    case SourceLatLong: renderer = std::make_unique<ZelRenderCubemap_LatLongSphere>(); break;
    case SourceCross: renderer = std::make_unique<ZelRenderCubemap_Cross>(); break;
    default: return nullptr;
  }
  renderer->_sourceTexture = source;
  renderer->_colorSpace = colorSpace;
  renderer->_sourceMinFilter = GL_NEAREST;
  renderer->_sourceMagFilter = GL_NEAREST;
  // The cube map takes over the internal format of the source, so a float image stays float.
  const GLint format = levelParameter(source, GL_TEXTURE_2D, GL_TEXTURE_INTERNAL_FORMAT);
  const GLint w = levelParameter(source, GL_TEXTURE_2D, GL_TEXTURE_WIDTH);
  const GLint h = levelParameter(source, GL_TEXTURE_2D, GL_TEXTURE_HEIGHT);
  int size = 512;
  if (type == SourceLatLong) {
    // Four faces go round the horizon, so a width of 1024 gives faces of 256. Widths from 2048 on
    // reach the limit of 512.
    size = std::min(w / 4, 512);
  } else if (type == SourceCross) {
    // The longer side decides the layout, so a square image has none.
    if (std::min(w, h) < 1 || w == h) {
      debug(__LINE__,
            QString::asprintf("[ !! ] Texture(%d,%d) not a 4:3 or 3:4 image. Cannot load cubemap.", w, h));
      return nullptr;
    }
    static_cast<ZelRenderCubemap_Cross *>(renderer.get())->_layout = w < h ? 1 : 0;
    // The longer side spans four cells: 1024 by 768 gives faces of 256.
    size = std::min(std::max(w, h) / 4, 512);
  }
  // Faces of no texel would be a texture without storage.
  if (size < 1) {
    debug(__LINE__, QString::asprintf("[ !! ] Texture(%d,%d) too small for a cubemap.", w, h));
    return nullptr;
  }
  return renderToNewCubemap(renderer.get(), size, unsigned(format), target);
}

namespace {

// Shared end of both convolutions. A null source skips the rendering and is reported with the same
// message as a failed one.
Texture *convolve(ZelRenderCubemapBaseTexture *renderer, Texture *source, unsigned int target, int size,
                  int arraySize, const char *failure) {
  renderer->_sourceTexture = source;
  // Must be set before renderToNewCubemap, which sizes an array target from it. A plain cube map
  // target does not use it.
  renderer->_arraySize = arraySize;
  Texture *result = source ? renderToNewCubemap(renderer, size, GL_RGBA32F, target) : nullptr;
  if (!result) debug(__LINE__, QString::fromLatin1(failure));
  return result;
}

}  // namespace

Texture *createGLCubemapBlurFromGLCubemap(Texture *source, unsigned int target, int size, int arraySize) {
  Texture *result = nullptr;
  {
    // The inner block ends the renderer's life, and with it the quad and the program, before the
    // final flush. The result does not depend on the renderer.
    ZelRenderCubemap_Blur renderer;
    result = convolve(&renderer, source, target, size, arraySize,
                      "[ !! ] Unable to create cubemap blur from cubemap.");
  }
  glFlush();
  return result;
}

Texture *createGLCubemapNDotLFromGLCubemap(Texture *source, unsigned int target, int size, int arraySize,
                                           float levelPow) {
  Texture *result = nullptr;
  {
    ZelRenderCubemap_NDotL renderer;
    // Set before convolve, because setFaceUniforms reads it during the rendering.
    renderer._levelPow = levelPow;
    result = convolve(&renderer, source, target, size, arraySize,
                      "[ !! ] Unable to create cubemap NDotL from cubemap.");
  }
  glFlush();
  return result;
}

}  // namespace Velmont::Pyx::ZelImageCubemapUtils
