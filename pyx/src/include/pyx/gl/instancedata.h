// Per-instance data of the GPU scene: layouts ("plans") shared by the CPU
// side and the shaders, single records (InstanceData), arrays of records
// with their GPU buffer (InstanceDataCollection) and the process-wide
// registry of plans.
//
// A plan lays its members out largest first, so that every member sits on a
// multiple of its own size and the record matches one std140 array element;
// the record is padded to a multiple of 16 bytes.  Finalising (done by
// InstanceDataRegistry::registerPlan, once) fixes the layout and writes two
// GLSL texts: the header text (glslh), which replaces an
// '#instancedata "plan"' line, with one accessor pair per member
// (get<Member>(uint index) and get<Member>(void), the latter for the current
// draw's id), and the code text (glslc), a complete unit holding the block
// "u_<plan>Uniform" with the array "<plan>s" and the accessor bodies.
//
// Boolean members keep one byte per value on the CPU side while GLSL reads
// 32-bit components, so plans with boolean members do not match their
// std140 block; the plans of the system have none.
//
// Everything runs on the thread owning the GL context; nothing is locked.
// Misuse is reported as a failed check ("[ !! ] Assertion ...") and the
// operation carries on; nothing throws.
#ifndef PYX_GL_INSTANCEDATA_H
#define PYX_GL_INSTANCEDATA_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include <cstddef>

#include <pyx/gl/bindable.h>
#include <pyx/gl/export.h>
#include <pyx/gl/texturemanager.h>

namespace Velmont::Pyx {

class ShaderProgram;
class Texture;
class UniformBufferObject;

class PYXGL_EXPORT InstanceDataPlan {
 public:
  enum DataType {
    eTexture = 0,
    eBool,
    eBVec2,
    eBVec3,
    eBVec4,
    eInt,
    eIVec2,
    eIVec3,
    eIVec4,
    eUInt,
    eUVec2,
    eUVec3,
    eUVec4,
    eFloat,
    eVec2,
    eVec3,
    eVec4,
    eMat4
  };
  enum MechanismType { eUniformBuffer = 0, eTextureBuffer = 1 };

  // An empty plan: array size 150, uniform-buffer records, no packing.
  explicit InstanceDataPlan(const QString &name);
  virtual ~InstanceDataPlan();
  InstanceDataPlan(const InstanceDataPlan &) = default;
  InstanceDataPlan &operator=(const InstanceDataPlan &) = default;

  // Adds a member.  Names are not checked: a name added twice is laid out
  // twice.  A type outside the enumeration gets no size and no layout.
  void addMember(DataType type, const QString &name);
  // Before registration only (reported afterwards, stored anyway).
  void setArraySize(size_t n);
  void setMechanism(MechanismType m);
  // Packs members smaller than 16 bytes into vec4 slots.
  void setUseVec4Storage(bool on);

  QString name() const;
  // The header and code texts; empty until the plan is registered.
  QString glslh() const;
  QString glslc() const;
  // The number of records the GLSL declares (reported before registration).
  size_t arraySize() const;
  // The most records the GL implementation allows for this record size.
  size_t arraySizeMax() const;
  MechanismType mechanism() const;
  // The two buffer samplers of the texture-buffer mechanism.
  QString samplerIName() const;
  QString samplerFName() const;
  // Byte offsets of the texture members, in layout order.
  const QList<int> &textureTokenOffsets() const;
  // Record size in bytes (the per-instance stride), a multiple of 16.
  size_t totalDataSize() const;
  // Members, and after registration also the padding members.
  bool contains(const QString &name) const;
  // 0 for an unknown name.
  size_t dataSize(const QString &name) const;
  // eTexture for an unknown name.
  DataType dataType(const QString &name) const;
  // 0 for an unknown name or before registration.
  int offset(const QString &name) const;
  // The laid-out members (no padding), in no particular order.
  QList<QString> memberNames() const;
  // Reports when the program's block "u_<plan>Uniform" is not arraySize
  // records of totalDataSize bytes.  A program without the block passes.
  void assertShaderProgram(const ShaderProgram *program) const;

 protected:
  friend class InstanceDataRegistry;
  // Lays the members out and writes both texts; a finalised plan is left
  // as it is.
  void finalise();

  bool _finalised = false;
  QString _name;
  QHash<quint64, QHash<int, QStringList>> _membersBySize;
  QHash<QString, quint64> _dataSizes;
  QString _glslh;
  QString _glslc;
  QHash<QString, int> _offsets;
  QHash<QString, DataType> _dataTypes;
  QList<int> _textureTokenOffsets;
  quint64 _totalDataSize = 0;
  quint64 _arraySize = 150;
  quint64 _arraySizeMax = 150;
  MechanismType _mechanism = eUniformBuffer;
  bool _useVec4Storage = false;
  QString _samplerIName;
  QString _samplerFName;
};

class PYXGL_EXPORT InstanceDataRegistry {
 public:
  // The process-wide registry, made empty on first use (on the GL thread)
  // and destroyed at exit with every plan it holds.
  static InstanceDataRegistry &Instance();

  // Finalises the plan and files it under its name, replacing an earlier
  // entry of that name (that plan is not deleted: a caller may still hold
  // it); the registry takes the plan over.  Null is ignored.
  void registerPlan(InstanceDataPlan *plan);
  // The plan registered under name, or null, reported as a warning; the
  // name then stays in the registry without a plan.
  InstanceDataPlan *getPlan(const QString &name);

 private:
  InstanceDataRegistry() = default;
  ~InstanceDataRegistry();
  QHash<QString, InstanceDataPlan *> _plans;
};

// One record of a plan and the texture tokens written into it.  A value:
// copies share the bytes until one side writes.  Made for a plan name that
// is not registered, it holds no plan and every operation does nothing.
// Copies reach only inside the record: a size larger than the member, or
// an offset form past the record's end, is cut to what fits and reported
// ("offset + size <= record size").
class PYXGL_EXPORT InstanceData {
 public:
  InstanceData();
  explicit InstanceData(const QString &planName);

  // The plan's name; empty without a plan.
  QString name() const;
  InstanceDataPlan *plan() const { return _plan; }
  // Copies size bytes from src into the member; a member the plan lacks is
  // left alone silently; a texture member is reported and written anyway.
  void set(const QString &member, const void *src, size_t size);
  // Copies size bytes from src to that byte offset of the record.
  void set(int offset, const void *src, size_t size);
  // Copies the member's bytes (at most size) to dst; nothing for a member
  // the plan lacks.
  void get(const QString &member, void *dst, size_t size) const;
  // Writes the manager's token of the texture into the member (at most the
  // member's size) and adds it to the token set; a non-texture member is
  // reported and written anyway.
  void setTexture(const QString &member, Texture *texture, TextureManager *manager);
  void setTexture(int offset, Texture *texture, TextureManager *manager);
  void setTexture(const QString &member, Texture *texture);
  void setTexture(int offset, Texture *texture);
  // The token of the image file (colour range 0..1, not sRGB).
  void setTexture(const QString &member, const QString &imagePath);
  // Zero record, no tokens.
  void clear();
  void clearTextures();
  QSet<TextureToken> &getTextureTokens() { return _textureTokens; }
  const QByteArray &dataArray() const { return _data; }
  size_t memoryEstimateCPU() const;

 private:
  void writeToken(int offset, size_t memberSize, const TextureToken &token);
  void setMemberToken(const QString &member, const TextureToken &token);
  InstanceDataPlan *_plan = nullptr;
  QByteArray _data;
  QSet<TextureToken> _textureTokens;
};

// The records of many instances of one plan in one byte array, with the GPU
// buffer behind the plan's block (or its two buffer textures).  The buffer
// is made in the GL context current at the first getUniformBufferObject,
// bind or unbind, and every change is uploaded whole at the next of these
// calls.  Record access is bounded by the array (reported otherwise).
// Without a plan every operation does nothing and answers 0, null or false.
class PYXGL_EXPORT InstanceDataCollection : public QObject, public Bindable {
  Q_OBJECT

 public:
  // The records of the list's values, in order; more than the plan's array
  // size is reported and kept.
  InstanceDataCollection(const QString &planName, const QList<InstanceData> &list);
  // A copy of the bytes as records.
  InstanceDataCollection(InstanceDataPlan *plan, const char *bytes, size_t numBytes);
  // numItems zero-filled records.
  InstanceDataCollection(InstanceDataPlan *plan, size_t numItems);
  ~InstanceDataCollection() override;

  // Number of records.
  int size() const;
  InstanceDataPlan *plan() const { return _plan; }
  const QByteArray &dataArray() const { return _data; }
  // Copies the member of record index to dst (dataSize bytes).
  void get(int index, const QString &member, void *dst) const;
  // Copies size bytes into the member of record index; marks dirty.
  void set(int index, const QString &member, const void *src, size_t size);
  // Replace the records (empties the token cache; marks dirty).
  void update(const QList<InstanceData> &list);
  void update(const char *bytes, size_t numBytes);
  void clearDirtyStatus() { _dirty = false; }
  bool isDirty() const { return _dirty; }
  void setBOUsageFlags(int usage) { _boUsageFlags = usage; }
  void useStorageBuffer(int flags) { _storageBufferFlags = flags; }
  // The GPU buffer, made and uploaded as needed; null without a current
  // context (the records then stay dirty) or without a plan.
  QSharedPointer<UniformBufferObject> getUniformBufferObject();
  // Makes the records, and with a manager the textures their tokens name,
  // available to the program; false without a buffer.
  bool bind(ShaderProgram *program, TextureManager *manager);
  bool unbind(ShaderProgram *program, TextureManager *manager);
  bool bind(TextureManager *manager);
  bool unbind(TextureManager *manager);
  // The current program and TextureManager::Instance().
  bool bind() override;
  bool unbind() override;
  // The tokens found in the texture members (filled at a bind with a
  // manager, emptied by update).
  const QSet<TextureToken> &textureTokens() const { return _textureTokens; }
  size_t memoryEstimateCPU() const;
  size_t memoryEstimateGPU() const;

 private:
  char *member(int index, const QString &member, size_t *size);
  bool _dirty = true;
  InstanceDataPlan *_plan = nullptr;
  QByteArray _data;
  QSet<TextureToken> _textureTokens;
  QSharedPointer<UniformBufferObject> _uniformBuffer;
  QSharedPointer<Texture> _intTexture;
  QSharedPointer<Texture> _floatTexture;
  int _boUsageFlags;
  int _storageBufferFlags = 0;
};

}  // namespace Velmont::Pyx

#endif
