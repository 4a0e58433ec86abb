// ModelBuilder: collects a polygon model in the shape model files store it
// (per attribute a list of values and one value number per face corner, a
// corner count per face, faces assigned to named material groups) and
// uploads it in the shape a GPU draws it: one vertex per distinct
// combination of values, one shared index list of triangles, one indirect
// draw command per material group and one drawable per masked flags value,
// handed to a GPUModel.
//
// Invariant the build relies on: for every attribute with values, indices
// holds exactly one entry per corner (the sum of the face corner counts),
// each below the attribute's value count.  It is not checked; the OBJ reader
// keeps it for any input.
//
// Nothing throws; failed checks are reported ("[ !! ] Assertion ...") and
// the step carries on.  The GL work of upload() needs a current context;
// the drawables, buffers and collections it makes belong to the model.
#ifndef PYX_MODEL_MODELBUILDER_H
#define PYX_MODEL_MODELBUILDER_H

#include <cstdint>

#include <QHash>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/instancedata.h>
#include <pyx/model/export.h>
#include <pyx/model/modeldatastream.h>

namespace Velmont::Pyx {

class GPUModel;

class PYXMODEL_EXPORT ModelBuilder {
 public:
  // GL_UNSIGNED_INT and its bytes: the type of every index stream.
  static const uint32_t kIndexType;
  static const int32_t kIndexStride;

  struct MaterialGroup {
    InstanceData material;
    int32_t id = 0;
    QSharedPointer<ModelDataStream> faces;
    uint64_t flags = 0;
    QString objectName;
  };

  struct VertexAttribute {
    QSharedPointer<ModelDataStream> values;
    QSharedPointer<ModelDataStream> indices;
    QSharedPointer<ModelDataStream> gpuValues;
    QSharedPointer<ModelDataStream> gpuIndices;
    int32_t components = 1;
  };

  // A corner identified by its value numbers in every attribute.
  struct VertexKey {
    const QVector<ModelDataStream *> *streams;
    uint32_t corner;
    uint32_t hash;
    bool operator==(const VertexKey &other) const;
  };

  // A null allocator means a ModelDataArrayAllocator.  flagMask selects the
  // bits of a group's flags that separate drawables.
  explicit ModelBuilder(QSharedPointer<ModelDataStreamAllocator> allocator = {},
                        uint64_t flagMask = 0);
  ~ModelBuilder();
  ModelBuilder(const ModelBuilder &) = delete;
  ModelBuilder &operator=(const ModelBuilder &) = delete;

  // Drops groups, attributes, triangles and commands; keeps the allocator
  // and the mask.
  void clear();

  // Makes (or overwrites, emptying its faces) the group; a negative id
  // becomes the number of groups held before the call.
  void createMaterialGroup(const QString &name, const InstanceData &material, int32_t id,
                           uint64_t flags);
  bool hasMaterialGroup(const QString &name) const;
  // -1 for no such group.
  int32_t materialGroupId(const QString &name) const;
  // 0 for no such group.
  uint64_t materialGroupFlags(const QString &name) const;
  // Appends face numbers to the group; false, changing nothing, for no such
  // group.  Faces of another object than the group's first are warned about
  // and appended all the same.
  bool addFacesToMaterialGroup(const QString &name, uint64_t count, const uint32_t *faces,
                               const QString &objectName);
  void addVertexCountsToFaces(uint64_t count, const uint32_t *counts);

  // Makes (or replaces) the attribute with valueCount elements of type and
  // indexCount indices, both of undefined content.
  void createVertexAttribute(const QString &name, int32_t components, uint32_t type,
                             uint64_t valueCount, uint64_t indexCount);
  bool hasVertexAttribute(const QString &name) const;
  // Appends count elements when the attribute exists and type is its
  // values' type; otherwise nothing.
  void addValuesToVertexAttribute(const QString &name, uint64_t count, const void *data,
                                  uint32_t type);
  void addIndicesToVertexAttribute(const QString &name, uint64_t count, const uint32_t *indices);
  // Normals are generated into this attribute at upload.
  void generateNormals(const QString &name);
  // Do nothing (the upload merges vertices itself).
  void removeUnusedVertices();
  void removeDuplicateVertices();

  // False without groups, face counts or attributes, or when an attribute
  // with values has no values or no indices.
  bool isValid() const;

  // Builds the GPU streams (once), then adds one drawable per masked flags
  // value to model: each group becomes one indexed command, with objectData
  // copied per group (and, when idMemberName is not null, the group's id
  // written into that member instead of a material collection).  Does
  // nothing when the builder is not valid, has no positionName attribute or
  // no device context is current.
  void upload(GPUModel *model, const InstanceData &objectData, const QString &positionName,
              const QString &idMemberName, uint32_t usage, uint32_t primitiveType);

  // Read access for hosts and tests.
  const QHash<QString, MaterialGroup> &materialGroups() const { return _materialGroups; }
  const QHash<QString, VertexAttribute> &vertexAttributes() const { return _vertexAttributes; }
  QSharedPointer<ModelDataStream> verticesPerFace() const { return _verticesPerFace; }
  QSharedPointer<ModelDataStream> triangleIndices() const { return _triangleIndices; }
  const QHash<uint64_t, QVector<DrawElementsIndirectCommand>> &drawCommands() const {
    return _drawCommands;
  }
  const QHash<uint64_t, QList<QString>> &drawGroupNames() const { return _drawGroupNames; }
  QString normalsAttribute() const { return _normalsAttribute; }

 private:
  friend struct ModelBuilderProbe;  // the tests' access to the build steps
  QSharedPointer<ModelDataStream> newStream(uint32_t type, uint64_t count);
  void buildGPUFriendlyStreams(bool weld);
  void optimizeGPUStreams();
  void prepareMaterialGroupForUpload(const QString &groupName, const MaterialGroup &group,
                                     QSharedPointer<ModelDataStream> positions,
                                     QSharedPointer<ModelDataStream> cornerVertices,
                                     const QVector<uint64_t> &faceStarts);
  void computeNormals(VertexAttribute &normals, const VertexAttribute &positions);

  QSharedPointer<ModelDataStreamAllocator> _allocator;
  QHash<QString, MaterialGroup> _materialGroups;
  QSharedPointer<ModelDataStream> _verticesPerFace;
  QHash<QString, VertexAttribute> _vertexAttributes;
  QString _normalsAttribute;
  QSharedPointer<ModelDataStream> _triangleIndices;
  QHash<uint64_t, QVector<DrawElementsIndirectCommand>> _drawCommands;
  QHash<uint64_t, QList<QString>> _drawGroupNames;
  uint64_t _flagMask;
};

}  // namespace Velmont::Pyx

#endif
