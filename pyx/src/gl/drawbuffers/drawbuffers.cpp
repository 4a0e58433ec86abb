// Drawables: draws with draw IDs, draw commands, binding hand-over and the
// draw counters (see pyx/gl/drawbuffers.h).
#include <pyx/gl/drawbuffers.h>

#include <stdint.h>

#include <pyx/gl/glslmacroprocessor.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/shaderprogram.h>
#include <pyx/report.h>

// Not in the core profile's header: refused as a primitive type.
#ifndef GL_QUADS
#define GL_QUADS 0x0007
#endif

namespace Velmont::Pyx {

namespace {

// Issues the GL draw calls for one vertex array with an optional index buffer, and counts them. A
// caller sets the vertex array, primitive type and counts, binds, and then calls draw, which
// checks that state and takes one of two paths chosen by a process-wide switch. One path is a
// single instanced call that carries the draw ID as its base instance; the other is a loop of
// plain calls that sets the u_DrawID uniform before each. rebind moves from one bound drawable to
// the next without a full unbind in between. The counters and the switch are globals shared by all
// instances.
int g_numAlive = 0;
uint64_t g_totalDrawCalls = 0;
uint64_t g_totalDrawBatches = 0;
uint64_t g_totalDrawIndices = 0;
bool g_useBaseInstance = false;
// Whether isBaseInstanceDrawingSupported has said yes: the switch turns on
// only then, so base-instance draws never call a missing entry point.
bool g_baseInstanceSupported = false;
PFNGLDRAWARRAYSINSTANCEDBASEINSTANCEPROC g_glDrawArraysInstancedBaseInstance = nullptr;
PFNGLDRAWELEMENTSINSTANCEDBASEVERTEXBASEINSTANCEPROC
    g_glDrawElementsInstancedBaseVertexBaseInstance = nullptr;

// GL takes an offset into the bound element buffer through a pointer parameter, so the number
// itself is cast: byte offset 24 is passed as the pointer value 24.
const void *byteOffset(uint64_t offset) {
  return reinterpret_cast<const void *>(uintptr_t(offset));
}

}  // namespace

DrawBuffers::DrawBuffers(QObject *parent) : QObject(parent) {
  g_numAlive++;
}

DrawBuffers::~DrawBuffers() {
  g_numAlive--;
}

int DrawBuffers::NumAlive() {
  return g_numAlive;
}

// A drawable takes its vertex array once; clear() empties the slot so that another can be set.
void DrawBuffers::setVAO(QSharedPointer<VertexArrayObject> vao) {
  PYX_ASSERT(true == this->_vao.isNull(), QStringLiteral("Vertex Array Object is already set"));
  _vao = std::move(vao);
}

// Call this before setDrawElementsIndirectCommands, which uses the index type to turn each
// firstIndex into a byte offset.
void DrawBuffers::setIndexedDraw(QSharedPointer<BufferObject> indexBuffer, int indexCount,
                                 unsigned int indexType) {
  _boIndex = std::move(indexBuffer);
  _indexCount = indexCount;
  _indexType = indexType;
}

void DrawBuffers::setPrimitiveType(unsigned int primitiveType) {
  PYX_ASSERT(GL_QUADS != primitiveType, QStringLiteral("GL_QUADS is not allowed"));
  _primitiveType = primitiveType;
}

// Splits the commands into parallel arrays that drawWithDrawID reads by command number, so nothing
// has to be converted while drawing.
void DrawBuffers::setDrawElementsIndirectCommands(const DrawElementsIndirectCommand *commands,
                                                  int count) {
  // A negative count becomes 0. With no commands, draw falls through to the single indexed or
  // array draw.
  const int n = qMax(count, 0);
  _commandsCount = n;
  _commands.resize(n);
  for (int i = 0; i < n; i++) _commands[i] = commands[i];
  // firstIndex counts indices while GL wants bytes, so it is scaled by the index size: with 4-byte
  // indices, firstIndex 6 becomes offset 24. A negative size is taken as 0, which gives every
  // command offset 0.
  const uint64_t indexSize = uint64_t(qMax(bytesFromInternalFormat(_indexType), 0));
  _commandCounts.resize(n);
  _commandOffsets.resize(n);
  _commandBaseVertices.resize(n);
  for (int i = 0; i < n; i++) {
    _commandCounts[i] = int(_commands[i].count);
    // Widened before the multiplication, so a large firstIndex does not wrap at 32 bits.
    _commandOffsets[i] = uint64_t(_commands[i].firstIndex) * indexSize;
    _commandBaseVertices[i] = int(_commands[i].baseVertex);
  }
}

// The result is null when there is no current device context. Nothing is kept in that case, so a
// later call tries again.
QSharedPointer<UniformBufferObject> DrawBuffers::getDrawElementsIndirectCommandsUniformBufferObject() {
  if (_commandsUniformBuffer) return _commandsUniformBuffer;
  QSharedPointer<OpenGLDeviceContext> device = OpenGLDeviceContext::current();
  if (!device) return {};
  QSharedPointer<BufferObject> buffer = device->newBuffer();
  buffer->setTarget(GL_UNIFORM_BUFFER);
  // std140 gives an array of the five-word structure a 32-byte stride.
  QVector<uint32_t> words(_commands.size() * 8, 0u);
  for (int i = 0; i < _commands.size(); i++) {
    const DrawElementsIndirectCommand &c = _commands[i];
    // Each command fills words 0 to 4 of its eight-word slot, and words 5 to 7 keep the zero they
    // were created with. Command 2 starts at word 16, which is byte 64.
    uint32_t *w = words.data() + 8 * i;
    w[0] = c.count;
    w[1] = c.instanceCount;
    w[2] = c.firstIndex;
    w[3] = c.baseVertex;
    w[4] = c.baseInstance;
  }
  {
    AutoBinder binder(buffer.data());
    buffer->uploadArbitraryData(words.constData(), _commands.size(), GL_STATIC_DRAW, 32);
  }
  _commandsUniformBuffer =
      device->newUniformBuffer(QStringLiteral("u_DrawElementsIndirectCommandsUniform"), buffer);
  return _commandsUniformBuffer;
}

// Lets go of the two shared references only. The counts, types and commands stay, and other
// holders keep the vertex array and buffer alive.
void DrawBuffers::clear() {
  _vao.clear();
  _boIndex.clear();
}

uint64_t DrawBuffers::memoryEstimateCPU() const {
  // A command counts as 20 bytes for its five words, 8 for its offset and 4 for its count, so ten
  // commands add 320 bytes.
  return sizeof(DrawBuffers) + (_vao ? _vao->memoryEstimateCPU() : 0) +
         (_boIndex ? _boIndex->memoryEstimateCPU() : 0) + 20 * uint64_t(_commands.size()) +
         8 * uint64_t(_commandOffsets.size()) + 4 * uint64_t(_commandCounts.size());
}

uint64_t DrawBuffers::memoryEstimateGPU() const {
  return (_vao ? _vao->memoryEstimateGPU() : 0) + (_boIndex ? _boIndex->memoryEstimateGPU() : 0);
}

// All or nothing: if the index buffer fails to bind, the vertex array bound just before is unbound
// again, so a false result leaves no half-bound drawable.
bool DrawBuffers::bind() {
  if (!PYX_ASSERT(!this->_vao.isNull(), QStringLiteral("Vertex Array Object is NULL on bind")))
    return false;
  // The vertex array goes first because GL stores the element-array binding in whichever vertex
  // array is bound at the time.
  if (!_vao->bind()) return false;
  if (_boIndex && !_boIndex->bind()) {
    _vao->unbind();
    return false;
  }
  return true;
}

bool DrawBuffers::unbind() {
  // Without a vertex array there is nothing to unbind (and nothing to
  // dereference).
  if (!PYX_ASSERT(!this->_vao.isNull(), QStringLiteral("Vertex Array Object is NULL on unbind")))
    return false;
  // The reverse order of bind: the index buffer is let go while the vertex array that holds its
  // binding is still bound.
  if (_boIndex) _boIndex->unbind();
  _vao->unbind();
  return true;
}

// Takes over from a drawable that is still bound. The same drawable needs no work and a null one
// means a full bind. Otherwise the vertex array and the index buffer are handed over in turn, and
// a failure in the index step unbinds the vertex array again.
bool DrawBuffers::rebind(DrawBuffers *drawBuffersBound) {
  if (!PYX_ASSERT(!this->_vao.isNull(), QStringLiteral("Vertex Array Object is NULL on rebind")))
    return false;
  if (drawBuffersBound == this) return true;
  if (!drawBuffersBound) return bind();
  if (!PYX_ASSERT(!drawBuffersBound->_vao.isNull(),
                  QStringLiteral("Vertex Array Object is NULL on rebind")))
    return false;
  bool rebound = false;
  if (!_vao->rebind(drawBuffersBound->_vao.data(), rebound)) return false;
  if (_boIndex) {
    // The element-array binding belongs to the vertex array: a changed
    // vertex array makes the buffer bind again.
    if (_boIndex->rebind(drawBuffersBound->_boIndex.data(), rebound)) return true;
    _vao->unbind();
    return false;
  }
  // This drawable has no index buffer but the previous one had, so that buffer must be unbound
  // rather than handed over.
  if (drawBuffersBound->_boIndex) {
    if (drawBuffersBound->_boIndex->unbind()) return true;
    _vao->unbind();
    return false;
  }
  return true;
}

// Preconditions shared by draw and drawInstanced; bind or rebind must have succeeded first.
bool DrawBuffers::checkDrawable() const {
  if (!PYX_ASSERT(!this->_vao.isNull(), QStringLiteral("Vertex Array Object is NULL on draw")))
    return false;
  if (!PYX_ASSERT(true == this->_vao->isBound(),
                  QStringLiteral("Vertex Array Object is not bound on draw")))
    return false;
  // GLenum(-1) marks an unset type, because 0 is a valid primitive type, GL_POINTS.
  if (!PYX_ASSERT(GLenum(-1) != this->_primitiveType,
                  QStringLiteral("Primitive type is not setup on draw")))
    return false;
  return true;
}

// Here 0 does mean unset, so an indexed drawable without indices is refused instead of being drawn
// empty.
bool DrawBuffers::checkIndexed() const {
  if (!PYX_ASSERT(0 != this->_indexType, QStringLiteral("Index type is not setup on draw")))
    return false;
  if (!PYX_ASSERT(0 != this->_indexCount, QStringLiteral("Index count is not setup on draw")))
    return false;
  return true;
}

// ids selects commands and matters only on the uniform path with commands set. The base-instance
// path uses neither argument.
bool DrawBuffers::draw(ShaderProgram *program, const QVector<int> *ids) {
  if (!checkDrawable()) return false;
  return g_useBaseInstance ? drawBaseInstance() : drawWithDrawID(program, ids);
}

// Draws all instances in one GL call with _drawIDBase as the base instance. gl_InstanceID still
// counts from 0, so with a base of 10 and 3 instances a shader gets IDs 10, 11 and 12 by adding
// the two. A drawable with commands is refused.
bool DrawBuffers::drawBaseInstance() {
  if (_commandsCount != 0) {
    qDebug("##### COMMAND COUNT");
    return false;
  }
  if (_boIndex) {
    if (!checkIndexed()) return false;
    g_glDrawElementsInstancedBaseVertexBaseInstance(_primitiveType, _indexCount, _indexType,
                                                    byteOffset(_indexBufferOffset), _instanceCount,
                                                    _baseVertex, GLuint(_drawIDBase));
    // Counted as one call and one batch whatever the instance count, whereas the instance loops in
    // drawWithDrawID count each instance.
    g_totalDrawCalls++;
    g_totalDrawBatches++;
    g_totalDrawIndices += uint64_t(_indexCount);
    return true;
  }
  if (!PYX_ASSERT(0 != this->_vertexCount, QStringLiteral("Vertex count is not setup on draw")))
    return false;
  g_glDrawArraysInstancedBaseInstance(_primitiveType, _baseVertex, _vertexCount, _instanceCount,
                                      GLuint(_drawIDBase));
  g_totalDrawCalls++;
  g_totalDrawBatches++;
  return true;
}

// The draw ID reaches the shader through a uniform, which cannot change within a GL call, so each
// command or instance becomes a call of its own. IDs start at _drawIDBase: a base of 5 and 3
// instances give 5, 6 and 7.
bool DrawBuffers::drawWithDrawID(ShaderProgram *program, const QVector<int> *ids) {
  int location = -1;
  if (program) {
    location = program->getUniformLocationNameID();
  } else {
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    // With no program in use there is no location to ask for (GL would
    // answer with an error).
    if (current != 0) location = glGetUniformLocation(GLuint(current), "u_DrawID");
  }
  auto setDrawID = [&](int id) {
    // A negative location means there is no such uniform to set; the draw goes ahead without an
    // ID.
    if (location < 0) return;
    if (program)
      program->setUniform(location, unsigned(id));
    else
      glUniform1ui(location, GLuint(id));
  };

  if (_commandsCount != 0) {
    // With ids, only the listed commands are drawn, in list order, and a repeated id draws again.
    // For ids {2, 0} and a base of 10, command 2 is drawn with ID 12 and then command 0 with ID
    // 10.
    const int n = ids ? ids->size() : _commandsCount;
    for (int k = 0; k < n; k++) {
      const int c = ids ? ids->at(k) : k;
      // An id past the commands would index past the per-command arrays.
      if (!PYX_ASSERT(c >= 0 && c < this->_commandsCount,
                      QString::asprintf("Draw command %d out of range", c)))
        continue;
      setDrawID(c + _drawIDBase);
      glDrawElementsBaseVertex(_primitiveType, _commandCounts[c], _indexType,
                               byteOffset(_commandOffsets[c]), _commandBaseVertices[c]);
      // Clamped first, because a negative count cast to uint64_t would add a huge number to the
      // total.
      g_totalDrawIndices += uint64_t(qMax(_commandCounts[c], 0));
    }
    g_totalDrawCalls += uint64_t(_commandsCount);
    g_totalDrawBatches += uint64_t(_commandsCount);
    return true;
  }

  if (_boIndex) {
    if (!checkIndexed()) return false;
    // An instance count of 0 draws nothing and still returns true.
    for (int i = 0; i < _instanceCount; i++) {
      setDrawID(i + _drawIDBase);
      if (_baseVertex != 0)
        glDrawElementsBaseVertex(_primitiveType, _indexCount, _indexType,
                                 byteOffset(_indexBufferOffset), _baseVertex);
      else
        glDrawElements(_primitiveType, _indexCount, _indexType, byteOffset(_indexBufferOffset));
      g_totalDrawCalls++;
      g_totalDrawBatches++;
      g_totalDrawIndices += uint64_t(qMax(_indexCount, 0));
    }
    return true;
  }

  if (!PYX_ASSERT(0 != this->_vertexCount, QStringLiteral("Vertex count is not setup on draw")))
    return false;
  for (int i = 0; i < _instanceCount; i++) {
    setDrawID(i + _drawIDBase);
    glDrawArrays(_primitiveType, 0, _vertexCount);
    g_totalDrawCalls++;
    g_totalDrawBatches++;
  }
  return true;
}

// Takes the instance count from the argument instead of _instanceCount, sets no draw ID and leaves
// the three counters alone.
bool DrawBuffers::drawInstanced(int instanceCount) {
  if (!checkDrawable()) return false;
  if (_boIndex) {
    if (!checkIndexed()) return false;
    glDrawElementsInstanced(_primitiveType, _indexCount, _indexType, nullptr, instanceCount);
    return true;
  }
  if (!PYX_ASSERT(0 != this->_vertexCount, QStringLiteral("Vertex count is not setup on draw")))
    return false;
  glDrawArraysInstanced(_primitiveType, 0, _vertexCount, instanceCount);
  return true;
}

// Has to return true once before useBaseInstanceDrawing(true) is accepted. Entry points that were
// found are kept, so a repeated call looks up only those still null.
bool DrawBuffers::isBaseInstanceDrawingSupported() {
  if (!g_glDrawArraysInstancedBaseInstance)
    g_glDrawArraysInstancedBaseInstance = reinterpret_cast<PFNGLDRAWARRAYSINSTANCEDBASEINSTANCEPROC>(
        getGLProcAddress("glDrawArraysInstancedBaseInstance", true));
  if (!g_glDrawElementsInstancedBaseVertexBaseInstance)
    g_glDrawElementsInstancedBaseVertexBaseInstance =
        reinterpret_cast<PFNGLDRAWELEMENTSINSTANCEDBASEVERTEXBASEINSTANCEPROC>(
            getGLProcAddress("glDrawElementsInstancedBaseVertexBaseInstance", true));
  if (!g_glDrawArraysInstancedBaseInstance || !g_glDrawElementsInstancedBaseVertexBaseInstance)
    return false;
  // The entry points alone are not enough: this extension gives shaders gl_BaseInstanceARB,
  // through which they can read the draw ID passed as the base instance.
  const bool supported = hasGLExtension("GL_ARB_shader_draw_parameters");
  if (supported) g_baseInstanceSupported = true;
  return supported;
}

void DrawBuffers::useBaseInstanceDrawing(bool use) {
  if (use && !g_baseInstanceSupported) {
    pyxReport(QtWarningMsg, __FILE__, __LINE__,
              QStringLiteral("Base instance drawing is not supported"));
    // A refused request also turns the switch off, so draw uses the uniform path afterwards.
    g_useBaseInstance = false;
    return;
  }
  g_useBaseInstance = use;
}

// Shaders have to match the path draw takes, so the define follows the switch as it stands at this
// call. Set the switch first; a later change does not reach a processor already set up.
void DrawBuffers::setup(GLSLMacroProcessor *processor) {
  if (processor && g_useBaseInstance)
    processor->addDefine(QStringLiteral("DRAW_BUFFER_USE_BASE_INSTANCE"), QStringLiteral("1"));
}

// Reading resets the count, so each call returns the draws since the previous one, and two readers
// would split the total between them.
uint64_t DrawBuffers::getAndResetTotalDrawCalls() {
  const uint64_t n = g_totalDrawCalls;
  g_totalDrawCalls = 0;
  return n;
}

uint64_t DrawBuffers::getAndResetTotalDrawBatches() {
  const uint64_t n = g_totalDrawBatches;
  g_totalDrawBatches = 0;
  return n;
}

uint64_t DrawBuffers::getAndResetTotalDrawIndices() {
  const uint64_t n = g_totalDrawIndices;
  g_totalDrawIndices = 0;
  return n;
}

}  // namespace Velmont::Pyx
