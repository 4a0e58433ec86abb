// DrawBuffers: the library's drawable, everything one draw needs besides
// the shader program.
//
// It holds a shared vertex array, an optional shared index buffer, the
// primitive type and counts, and optionally draw commands (indexed
// sub-draws in GL's DrawElementsIndirectCommand layout).  Every draw tells
// the shaders a draw ID (getDrawID() of "PyxUtilities.glslc"):
// - draw-ID drawing (the default): one plain GL call per instance or per
//   draw command, each after setting the unsigned uniform "u_DrawID" to the
//   draw-ID base plus the instance or command index;
// - base-instance drawing (useBaseInstanceDrawing, once
//   isBaseInstanceDrawingSupported said yes, and programs preprocessed after
//   setup()): one instanced call whose base instance is the draw-ID base;
//   draw commands are not drawn this way.
// Process-wide counters of draw calls, batches and indices feed frame
// statistics.  A failed check is reported and the draw or bind refused;
// setters store their value all the same.  Nothing throws.  All work runs on
// the thread of the current GL context.
#ifndef PYX_GL_DRAWBUFFERS_H
#define PYX_GL_DRAWBUFFERS_H

#include <stdint.h>

#include <QObject>
#include <QSharedPointer>
#include <QVector>

#include <pyx/gl/bindable.h>
#include <pyx/gl/bufferobject.h>
#include <pyx/gl/export.h>
#include <pyx/gl/uniformbufferobject.h>
#include <pyx/gl/vertexarrayobject.h>

namespace Velmont::Pyx {

class GLSLMacroProcessor;
class ShaderProgram;

// One indexed sub-draw, as GL's indirect draws lay it out (20 bytes).
struct DrawElementsIndirectCommand {
  uint32_t count;
  uint32_t instanceCount;
  uint32_t firstIndex;  // in indices, not bytes
  uint32_t baseVertex;
  uint32_t baseInstance;
};
static_assert(sizeof(DrawElementsIndirectCommand) == 20, "the GL layout has no padding");

class PYXGL_EXPORT DrawBuffers : public QObject, public Bindable {
  Q_OBJECT

 public:
  explicit DrawBuffers(QObject *parent = nullptr);
  ~DrawBuffers() override;

  // Meant for a drawable without a vertex array (another one is reported
  // and replaced).
  void setVAO(QSharedPointer<VertexArrayObject> vao);
  QSharedPointer<VertexArrayObject> VAO() const { return _vao; }
  void setIndexedDraw(QSharedPointer<BufferObject> indexBuffer, int indexCount,
                      unsigned int indexType);
  QSharedPointer<BufferObject> indexBO() const { return _boIndex; }
  int numIndexes() const { return _indexCount; }
  unsigned int indexType() const { return _indexType; }
  // GL_QUADS is reported and stored.
  void setPrimitiveType(unsigned int primitiveType);
  void setVertexCount(unsigned int vertexCount) { _vertexCount = int(vertexCount); }
  int numVerts() const { return _vertexCount; }
  void setIndexBufferOffset(uint64_t offset) { _indexBufferOffset = offset; }
  void setBaseVertex(int baseVertex) { _baseVertex = baseVertex; }
  void setInstanceCount(int instanceCount) { _instanceCount = instanceCount; }
  void setDrawIDBase(int drawIDBase) { _drawIDBase = drawIDBase; }
  // Copies the commands; the index type must be set first (setIndexedDraw).
  void setDrawElementsIndirectCommands(const DrawElementsIndirectCommand *commands, int count);
  int numDrawCommands() const { return _commandsCount; }
  // The commands as the uniform block "u_DrawElementsIndirectCommandsUniform"
  // (32 bytes each), built once from the commands of that moment; null
  // without a device context.
  QSharedPointer<UniformBufferObject> getDrawElementsIndirectCommandsUniformBufferObject();
  // Drops the vertex array and the index buffer.
  void clear();

  uint64_t memoryEstimateCPU() const;
  uint64_t memoryEstimateGPU() const;

  // Binds the vertex array, then the index buffer.
  bool bind() override;
  bool unbind() override;
  // Takes over from drawBuffersBound (the drawable bound now, or null) with
  // only the GL calls the change of vertex array and index buffer needs.
  bool rebind(DrawBuffers *drawBuffersBound);

  // Draws (the drawable must be bound).  ids, when given, selects draw
  // commands by index; an index outside the commands is reported and
  // skipped.  The program, when given, supplies the "u_DrawID" location.
  bool draw(ShaderProgram *program, const QVector<int> *ids);
  bool draw(ShaderProgram *program) { return draw(program, nullptr); }
  bool draw() { return draw(nullptr, nullptr); }
  // One instanced draw from the start of the index buffer, no draw IDs, no
  // counters.
  bool drawInstanced(int instanceCount);

  static bool isBaseInstanceDrawingSupported();
  // Turning it on needs isBaseInstanceDrawingSupported() to have said yes:
  // otherwise it is reported and stays off.
  static void useBaseInstanceDrawing(bool use);
  // Adds "DRAW_BUFFER_USE_BASE_INSTANCE" to the processor while
  // base-instance drawing is on.
  static void setup(GLSLMacroProcessor *processor);
  static uint64_t getAndResetTotalDrawCalls();
  static uint64_t getAndResetTotalDrawBatches();
  static uint64_t getAndResetTotalDrawIndices();
  static int NumAlive();

 private:
  bool checkDrawable() const;
  bool checkIndexed() const;
  bool drawBaseInstance();
  bool drawWithDrawID(ShaderProgram *program, const QVector<int> *ids);

  unsigned int _primitiveType = 0xFFFFFFFFu;
  unsigned int _indexType = 0;
  int _indexCount = 0;
  int _vertexCount = 0;
  uint64_t _indexBufferOffset = 0;
  int _baseVertex = 0;
  int _instanceCount = 1;
  int _drawIDBase = 0;
  QSharedPointer<VertexArrayObject> _vao;
  QSharedPointer<BufferObject> _boIndex;
  QSharedPointer<UniformBufferObject> _commandsUniformBuffer;
  QVector<DrawElementsIndirectCommand> _commands;
  int _commandsCount = 0;
  QVector<int> _commandCounts;
  QVector<uint64_t> _commandOffsets;
  QVector<int> _commandBaseVertices;
};

}  // namespace Velmont::Pyx

#endif
