// The model builder (see pyx/model/modelbuilder.h) and its upload into a
// GPUModel.
#include <pyx/model/modelbuilder.h>

#include <cstring>
#include <unordered_map>

#include <QVector3D>

#include <pyx/gl/bufferobject.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/opengldevicecontext.h>
#include <pyx/gl/vertexarrayobject.h>
#include <pyx/model/triangulate.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

// Collects faces, per-attribute index streams and material groups, then turns them into indexed
// triangles with one vertex numbering, as GL drawing needs. Callers fill the streams first;
// upload() then runs buildGPUFriendlyStreams(), triangulates each group that has faces, computes
// normals if asked, and creates the buffers and drawables. Corners are numbered through the faces
// in order, so the entry at corner c of every attribute's index stream describes the same corner.
// The gpuValues and gpuIndices of an attribute are derived from its values and indices, and all
// attributes share a single gpuIndices stream. Draw commands and group names are kept in parallel
// lists under the masked group flags.
const uint32_t ModelBuilder::kIndexType = 0x1405;
const int32_t ModelBuilder::kIndexStride = 4;

namespace {

constexpr uint32_t kFloat = 0x1406;
constexpr uint32_t kUnsignedShort = 0x1403;

// The stream must hold 32-bit elements and i must be below its size; neither is checked here.
uint32_t indexAt(ModelDataStream *s, uint64_t i) {
  return *static_cast<const uint32_t *>(s->data(i));
}

// Sums the corners of all faces: counts of 3, 4 and 3 give 10, the length each attribute's index
// stream has to reach.
uint64_t cornerTotal(ModelDataStream *counts) {
  uint64_t g = 0;
  for (uint64_t f = 0; f < counts->size(); f++) g += indexAt(counts, f);
  return g;
}

// Hands back the hash stored in the key, so the index streams are read again only when two keys
// have to be compared.
struct VertexKeyHash {
  size_t operator()(const ModelBuilder::VertexKey &k) const { return k.hash; }
};

}  // namespace

// Two corners are one vertex only if they agree in every index stream; the same position with
// another normal index is a different vertex. Both keys must refer to the same stream list, as
// only this key's list is walked.
bool ModelBuilder::VertexKey::operator==(const VertexKey &other) const {
  for (ModelDataStream *s : *streams)
    if (indexAt(s, corner) != indexAt(s, other.corner)) return false;
  return true;
}

// A null allocator is replaced by a ModelDataArrayAllocator in the initialiser list, because
// newStream() in the body already calls through it.
ModelBuilder::ModelBuilder(QSharedPointer<ModelDataStreamAllocator> allocator, uint64_t flagMask)
    : _allocator(allocator ? allocator
                           : QSharedPointer<ModelDataStreamAllocator>(new ModelDataArrayAllocator)),
      _flagMask(flagMask) {
  _verticesPerFace = newStream(kIndexType, 0);
  _triangleIndices = newStream(kIndexType, 0);
}

ModelBuilder::~ModelBuilder() = default;

// The shared pointer takes over the stream that alloc() hands to its caller.
QSharedPointer<ModelDataStream> ModelBuilder::newStream(uint32_t type, uint64_t count) {
  return QSharedPointer<ModelDataStream>(_allocator->alloc(type, count));
}

// Drops the collected input and everything derived from it, along with the request for normals.
// The allocator and the flag mask stay, so the builder can be filled again.
void ModelBuilder::clear() {
  _materialGroups.clear();
  _vertexAttributes.clear();
  _drawCommands.clear();
  _drawGroupNames.clear();
  _verticesPerFace = newStream(kIndexType, 0);
  _triangleIndices = newStream(kIndexType, 0);
  _normalsAttribute = QString();
}

void ModelBuilder::createMaterialGroup(const QString &name, const InstanceData &material,
                                       int32_t id, uint64_t flags) {
  // The group count is read before operator[] below inserts the new entry, so the first group
  // created with a negative id gets 0 and the second 1.
  if (id < 0) id = int32_t(_materialGroups.size());
  MaterialGroup &g = _materialGroups[name];
  g.material = material;
  g.id = id;
  g.flags = flags;
  // Creating a group under an existing name starts it again with no faces.
  g.faces = newStream(kIndexType, 0);
  // A null name marks a group that has no object yet; the first faces added supply it.
  g.objectName = QString();
}

bool ModelBuilder::hasMaterialGroup(const QString &name) const {
  return _materialGroups.contains(name);
}

int32_t ModelBuilder::materialGroupId(const QString &name) const {
  auto it = _materialGroups.constFind(name);
  return it == _materialGroups.constEnd() ? -1 : it->id;
}

uint64_t ModelBuilder::materialGroupFlags(const QString &name) const {
  auto it = _materialGroups.constFind(name);
  return it == _materialGroups.constEnd() ? 0 : it->flags;
}

// The entries of faces are face numbers, that is, positions in the list filled by
// addVertexCountsToFaces(). Returns false, adding nothing, when the group does not exist.
bool ModelBuilder::addFacesToMaterialGroup(const QString &name, uint64_t count,
                                           const uint32_t *faces, const QString &objectName) {
  auto it = _materialGroups.find(name);
  if (it == _materialGroups.end()) return false;
  if (it->objectName.isNull()) it->objectName = objectName;
  // A second object name only draws the warning: its faces still join the group, which keeps the
  // first name.
  if (it->objectName != objectName)
    qWarning("adding object '%s'' to material group for object '%s'",
             qPrintable(objectName), qPrintable(name));
  it->faces->append(count, faces);
  return true;
}

void ModelBuilder::addVertexCountsToFaces(uint64_t count, const uint32_t *counts) {
  _verticesPerFace->append(count, counts);
}

// The two counts are initial lengths and not reservations, so values and indices added later go
// behind that many elements. Reusing a name replaces the attribute, and its empty gpu streams make
// the next build run again.
void ModelBuilder::createVertexAttribute(const QString &name, int32_t components, uint32_t type,
                                         uint64_t valueCount, uint64_t indexCount) {
  VertexAttribute a;
  a.values = newStream(type, valueCount);
  a.indices = newStream(kIndexType, indexCount);
  a.components = components;
  _vertexAttributes[name] = a;
}

bool ModelBuilder::hasVertexAttribute(const QString &name) const {
  return _vertexAttributes.contains(name);
}

// Here count is in elements, so two three-component values need 6. An unknown attribute or a type
// other than the one it was created with leaves everything unchanged, without a message.
void ModelBuilder::addValuesToVertexAttribute(const QString &name, uint64_t count,
                                              const void *data, uint32_t type) {
  auto it = _vertexAttributes.find(name);
  if (it == _vertexAttributes.end() || !it->values || it->values->type() != type) return;
  it->values->append(count, data);
}

void ModelBuilder::addIndicesToVertexAttribute(const QString &name, uint64_t count,
                                               const uint32_t *indices) {
  auto it = _vertexAttributes.find(name);
  if (it == _vertexAttributes.end()) return;
  it->indices->append(count, indices);
}

// Only records the name; upload() does the work, since normals need the merged vertices and the
// triangles. A null name means that none are generated.
void ModelBuilder::generateNormals(const QString &name) { _normalsAttribute = name; }

void ModelBuilder::removeUnusedVertices() {}
void ModelBuilder::removeDuplicateVertices() {}

bool ModelBuilder::isValid() const {
  if (_materialGroups.isEmpty() || _verticesPerFace->isEmpty() || _vertexAttributes.isEmpty())
    return false;
  // An attribute without a value stream passes, which is the state of an entry that upload()
  // inserts for generated normals. One that has a value stream needs both values and indices.
  for (const VertexAttribute &a : _vertexAttributes)
    if (a.values && (a.values->isEmpty() || !a.indices || a.indices->isEmpty())) return false;
  return true;
}

void ModelBuilder::buildGPUFriendlyStreams(bool weld) {
  // One attribute lacking either gpu stream causes all of them to be rebuilt, because they have to
  // agree on one vertex numbering.
  bool built = true;
  for (const VertexAttribute &a : _vertexAttributes)
    if (!a.gpuValues || !a.gpuIndices) built = false;
  if (built) return;

  const uint64_t g = cornerTotal(_verticesPerFace.data());
  QVector<ModelDataStream *> streams;
  for (const VertexAttribute &a : _vertexAttributes) streams.append(a.indices.data());

  QSharedPointer<ModelDataStream> cornerToVertex = newStream(kIndexType, g);
  QVector<uint32_t> firstCorners;
  // Welding joins corners whose index tuples match and numbers vertices in order of first
  // appearance. With one attribute indexed 0 1 2 2 1 3, firstCorners becomes 0 1 2 5 and
  // cornerToVertex 0 1 2 2 1 3.
  if (weld) {
    firstCorners.reserve(int(g / 2));
    std::unordered_map<VertexKey, uint32_t, VertexKeyHash> keys;
    for (uint64_t c = 0; c < g; c++) {
      uint32_t h = 0;
      for (ModelDataStream *s : streams)
        h ^= indexAt(s, c) + 0x9E3779B9u + (h << 6) + (h >> 2);
      // The key stores the address of the local stream list, so it must not outlive this call; the
      // map holding the keys ends sooner.
      const VertexKey key{&streams, uint32_t(c), h};
      auto found = keys.find(key);
      uint32_t v;
      if (found != keys.end()) {
        v = found->second;
      } else {
        v = uint32_t(firstCorners.size());
        keys.emplace(key, v);
        firstCorners.append(uint32_t(c));
      }
      cornerToVertex->setData(c, 1, &v);
    }
  } else {
    // Without welding each corner starts as a vertex of its own, and optimizeGPUStreams() does the
    // merging by value.
    firstCorners.resize(int(g));
    for (uint64_t c = 0; c < g; c++) {
      const uint32_t v = uint32_t(c);
      firstCorners[int(c)] = v;
      cornerToVertex->setData(c, 1, &v);
    }
  }
  const uint64_t V = uint64_t(firstCorners.size());
  for (VertexAttribute &a : _vertexAttributes) {
    // Every attribute gets the same stream object, so renumbering it once later renumbers them
    // all.
    a.gpuIndices = cornerToVertex;
    if (!a.values) continue;
    const uint64_t k = uint64_t(a.components);
    a.gpuValues = newStream(a.values->type(), V * k);
    for (uint64_t v = 0; v < V; v++) {
      // A vertex takes its value from the first corner that produced it. Value number 5 of a
      // three-component attribute is read from elements 15 to 17.
      const uint32_t value = indexAt(a.indices.data(), firstCorners[int(v)]);
      a.gpuValues->setData(v * k, k, a.values->data(uint64_t(value) * k));
    }
  }
  optimizeGPUStreams();
}

// Merges vertices whose values are equal byte for byte across all attributes, which also catches
// equal values stored under different indices. Since bytes are compared, 0.0 and -0.0 stay apart.
void ModelBuilder::optimizeGPUStreams() {
  uint64_t vertexBytes = 0;
  uint64_t vertexCount = 0;
  QSharedPointer<ModelDataStream> oldIndices;
  for (const VertexAttribute &a : _vertexAttributes) {
    if (!a.gpuValues) continue;
    vertexBytes += uint64_t(ModelDataStream::typeSize(a.gpuValues->type())) * a.components;
    // Each attribute with gpuValues has the same number of vertices, so it does not matter which
    // one sets the count last.
    vertexCount = a.gpuValues->size() / uint64_t(a.components);
    oldIndices = a.gpuIndices;
  }
  if (!oldIndices) return;

  QHash<QByteArray, uint32_t> map;
  QVector<uint32_t> oldToNew(static_cast<int>(vertexCount));
  QVector<uint32_t> newToOld(static_cast<int>(vertexCount));
  QByteArray key;
  key.reserve(int(vertexBytes));
  for (uint64_t v = 0; v < vertexCount; v++) {
    key.clear();
    // The attributes are joined in the same iteration order for every vertex, so equal keys mean
    // equal values attribute by attribute.
    for (VertexAttribute &a : _vertexAttributes) {
      if (!a.gpuValues) continue;
      const uint64_t bytes = uint64_t(ModelDataStream::typeSize(a.gpuValues->type())) * a.components;
      key.append(static_cast<const char *>(a.gpuValues->data(v * uint64_t(a.components))),
                 int(bytes));
    }
    auto it = map.constFind(key);
    uint32_t w;
    if (it == map.constEnd()) {
      w = uint32_t(map.size());
      map.insert(key, w);
    } else {
      w = it.value();
    }
    oldToNew[int(v)] = w;
    // A later duplicate overwrites the entry, which is harmless because its bytes are the same.
    // Vertices A B A C give oldToNew 0 1 0 2 and newToOld 2 1 3, with the last slot unused.
    newToOld[int(w)] = uint32_t(v);
  }
  const uint64_t newVertexCount = uint64_t(map.size());
  PYX_ASSERT(newVertexCount <= vertexCount,
             QStringLiteral("%1 <= %2").arg(newVertexCount).arg(vertexCount));
  PYX_ASSERT(oldIndices->type() == GL_UNSIGNED_INT,
             QStringLiteral("Index not uint32 0x%1")
                 .arg(QString::number(oldIndices->type(), 16).toUpper()));
  // Rewrites the shared index stream in place, once for all attributes; doing it per attribute
  // would map the numbers twice.
  for (uint64_t i = 0; i < oldIndices->size(); i++) {
    const uint32_t v = indexAt(oldIndices.data(), i);
    if (v < vertexCount) oldIndices->setData(i, 1, &oldToNew[int(v)]);
  }
  for (VertexAttribute &a : _vertexAttributes) {
    a.gpuIndices = oldIndices;
    if (!a.gpuValues) continue;
    const uint64_t k = uint64_t(a.components);
    QSharedPointer<ModelDataStream> merged = newStream(a.gpuValues->type(), newVertexCount * k);
    for (uint64_t w = 0; w < newVertexCount; w++)
      merged->setData(w * k, k, a.gpuValues->data(uint64_t(newToOld[int(w)]) * k));
    a.gpuValues = merged;
  }
  // An empty model has no share of merged vertices.
  const int percent = vertexCount ? int(newVertexCount * 100 / vertexCount) : 0;
  qDebug("%p Vertices Map %8d -> %8d d %8d (%3d %%) %d", static_cast<void *>(this),
         int(vertexCount), int(newVertexCount), int(vertexCount - newVertexCount), percent,
         int(ModelDataStream::typeSize(oldIndices->type())));
}

void ModelBuilder::prepareMaterialGroupForUpload(const QString &groupName,
                                                 const MaterialGroup &group,
                                                 QSharedPointer<ModelDataStream> positions,
                                                 QSharedPointer<ModelDataStream> cornerVertices,
                                                 const QVector<uint64_t> &faceStarts) {
  PYX_ASSERT(GL_UNSIGNED_INT == _verticesPerFace->type(),
             QStringLiteral("Wrong Face type 0x%1, needs to be 0x%2")
                 .arg(QString::number(_verticesPerFace->type(), 16).toUpper(),
                      QString::number(0x1405, 16).toUpper()));
  QVector<uint32_t> triangles;
  // Positions are read as tightly packed triples of floats, the layout that Triangulate3D()
  // expects.
  const float *points = static_cast<const float *>(positions->data(0));
  for (uint64_t i = 0; i < group.faces->size(); i++) {
    const uint32_t f = indexAt(group.faces.data(), i);
    if (f >= uint32_t(faceStarts.size())) continue;  // a face number past the face counts
    const int n = int(indexAt(_verticesPerFace.data(), f));
    // The address is formed only for a face with corners: an empty last face starts at the
    // stream's size, which is no valid index for data().
    const int32_t *corners =
        n > 0 ? static_cast<const int32_t *>(cornerVertices->data(faceStarts[int(f)])) : nullptr;
    Triangulate3D(n, corners, points, triangles);
  }
  if (_triangleIndices->isEmpty()) _triangleIndices = newStream(kIndexType, 0);
  DrawElementsIndirectCommand command;
  command.count = uint32_t(triangles.size());
  command.instanceCount = 1;
  // Read before this group's triangles are appended, so it is where they will start. Groups of 2
  // and 4 triangles get firstIndex 0 with count 6, then firstIndex 6 with count 12.
  command.firstIndex = uint32_t(_triangleIndices->size());
  command.baseVertex = 0;
  command.baseInstance = 0;
  // Groups that differ only in bits outside the mask share a drawable: with a mask of 1, flags 3
  // and 5 both go under key 1.
  const uint64_t key = group.flags & _flagMask;
  _drawCommands[key].append(command);
  // Appended in step with the command, so entry i of both lists belongs to the same group;
  // upload() relies on this to match records and names to commands.
  _drawGroupNames[key].append(groupName);
  _triangleIndices->append(uint64_t(triangles.size()), triangles.constData());
}

// Each triangle adds the unit-edge cross product (i0 to i1) x (i0 to i2),
// the normal of its counter-clockwise side, to its three corners.
void ModelBuilder::computeNormals(VertexAttribute &normals, const VertexAttribute &positions) {
  const uint64_t V = normals.gpuValues->size() / 3;
  // The sums below need a start at zero, and a new stream's content is undefined.
  for (uint64_t v = 0; v < V; v++) {
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    normals.gpuValues->setData(v * 3, 3, zero);
  }
  if (V == 0) return;
  const float *p = static_cast<const float *>(positions.gpuValues->data(0));
  float *n = static_cast<float *>(normals.gpuValues->data(0));
  auto at = [p](uint32_t i) { return QVector3D(p[i * 3], p[i * 3 + 1], p[i * 3 + 2]); };
  const uint64_t count = _triangleIndices->size() / 3 * 3;
  for (uint64_t t = 0; t < count; t += 3) {
    const uint32_t i0 = indexAt(_triangleIndices.data(), t);
    const uint32_t i1 = indexAt(_triangleIndices.data(), t + 1);
    const uint32_t i2 = indexAt(_triangleIndices.data(), t + 2);
    // Skips a triangle that names a vertex without a normal slot, before its positions are read.
    if (i0 >= V || i1 >= V || i2 >= V) continue;
    // With edges of unit length, a triangle's weight is the sine of its angle at i0 and does not
    // depend on its size: a right angle there adds a vector of length 1, an angle of 30 degrees
    // one of length 0.5.
    const QVector3D a = (at(i1) - at(i0)).normalized();
    const QVector3D b = (at(i2) - at(i0)).normalized();
    const QVector3D c = QVector3D::crossProduct(a, b);
    for (uint32_t i : {i0, i1, i2}) {
      n[i * 3] += c.x();
      n[i * 3 + 1] += c.y();
      n[i * 3 + 2] += c.z();
    }
  }
  for (uint64_t v = 0; v < V; v++) {
    // A vertex that no triangle uses has a zero sum, which normalized() returns as a zero vector,
    // so its normal stays (0, 0, 0).
    const QVector3D u = QVector3D(n[v * 3], n[v * 3 + 1], n[v * 3 + 2]).normalized();
    n[v * 3] = u.x();
    n[v * 3 + 1] = u.y();
    n[v * 3 + 2] = u.z();
  }
}

void ModelBuilder::upload(GPUModel *model, const InstanceData &objectData,
                          const QString &positionName, const QString &idMemberName,
                          uint32_t usage, uint32_t primitiveType) {
  // Returns without a message when the model is null, the input is incomplete, the position
  // attribute is unknown or no GL context is current.
  if (!model || !isValid() || !_vertexAttributes.contains(positionName)) return;
  QSharedPointer<OpenGLDeviceContext> context = OpenGLDeviceContext::current();
  if (!context || !GLContextTracker::currentContext()) return;

  // Triangles left by an earlier upload are used again together with their draw commands, so the
  // builder can feed several models without repeating this step.
  if (_triangleIndices->isEmpty()) {
    buildGPUFriendlyStreams(false);
    // Running sum of the corner counts: faces of 3, 4 and 3 corners start at corners 0, 3 and 7.
    QVector<uint64_t> faceStarts(int(_verticesPerFace->size()));
    uint64_t start = 0;
    for (uint64_t f = 0; f < _verticesPerFace->size(); f++) {
      faceStarts[int(f)] = start;
      start += indexAt(_verticesPerFace.data(), f);
    }
    const VertexAttribute positions = _vertexAttributes.value(positionName);
    for (auto it = _materialGroups.constBegin(); it != _materialGroups.constEnd(); ++it)
      if (!it->faces->isEmpty())
        prepareMaterialGroupForUpload(it.key(), it.value(), positions.gpuValues,
                                      positions.gpuIndices, faceStarts);
    if (!_normalsAttribute.isNull()) {
      // This access may insert the attribute, so it comes before the reference to the positions is
      // taken; that name is known to exist and inserts nothing.
      VertexAttribute &normals = _vertexAttributes[_normalsAttribute];
      const VertexAttribute &pos = _vertexAttributes[positionName];
      const uint64_t V = pos.gpuValues->size() / uint64_t(pos.components);
      // One normal per merged vertex, so faces meeting at a vertex are smoothed together. Where
      // another attribute keeps vertices apart, as at a texture seam, each side gets its own
      // normal.
      normals.gpuValues = newStream(kFloat, V * 3);
      normals.gpuIndices = pos.gpuIndices;
      normals.components = 3;
      computeNormals(normals, pos);
    }
  }

  const VertexAttribute &pos = _vertexAttributes[positionName];
  const uint64_t V = pos.gpuValues ? pos.gpuValues->size() / uint64_t(pos.components) : 0;
  const uint64_t N = _triangleIndices->size();
  QSharedPointer<BufferObject> indexBuffer = context->newBuffer();
  indexBuffer->setTarget(GL_ELEMENT_ARRAY_BUFFER);
  indexBuffer->bind();
  uint32_t indexType;
  // Below this limit the highest vertex number is 65533, so 16-bit indices suffice and 0xFFFF
  // never occurs among them.
  if (V >= 65535) {
    indexBuffer->uploadGLuintData(
        N ? static_cast<const unsigned int *>(_triangleIndices->data(0)) : nullptr, int(N), usage);
    indexType = GL_UNSIGNED_INT;
  } else {
    QSharedPointer<ModelDataStream> shorts = newStream(kUnsignedShort, N);
    for (uint64_t i = 0; i < N; i++) {
      const uint16_t s = uint16_t(indexAt(_triangleIndices.data(), i));
      shorts->setData(i, 1, &s);
    }
    indexBuffer->uploadGLushortData(
        N ? static_cast<const unsigned short *>(shorts->data(0)) : nullptr, int(N), usage);
    indexType = GL_UNSIGNED_SHORT;
  }
  indexBuffer->unbind();

  QHash<QString, QSharedPointer<BufferObject>> buffers;
  for (auto it = _vertexAttributes.constBegin(); it != _vertexAttributes.constEnd(); ++it) {
    const VertexAttribute &a = it.value();
    if (!a.gpuValues) continue;
    QSharedPointer<BufferObject> bo = context->newBuffer();
    bo->setTarget(GL_ARRAY_BUFFER);
    bo->bind();
    bo->uploadArbitraryData(a.gpuValues->isEmpty() ? nullptr : a.gpuValues->data(0),
                            int(a.gpuValues->size()), usage,
                            ModelDataStream::typeSize(a.gpuValues->type()));
    bo->unbind();
    buffers.insert(it.key(), bo);
  }

  // Makes one drawable with its own vertex array object per flag key; the index buffer and the
  // attribute buffers are shared by all of them.
  for (auto it = _drawCommands.constBegin(); it != _drawCommands.constEnd(); ++it) {
    const uint64_t flags = it.key();
    const QVector<DrawElementsIndirectCommand> &commands = it.value();
    DrawBuffers *drawable = new DrawBuffers(nullptr);
    QSharedPointer<VertexArrayObject> vao = context->newVAO();
    drawable->setVAO(vao);
    // N covers the triangles of all groups; firstIndex and count in each command pick out the part
    // to draw.
    drawable->setIndexedDraw(indexBuffer, int(N), indexType);
    drawable->setVertexCount(unsigned(V));
    drawable->setPrimitiveType(primitiveType);
    drawable->setDrawElementsIndirectCommands(commands.constData(), commands.size());
    for (auto b = buffers.constBegin(); b != buffers.constEnd(); ++b) {
      const VertexAttribute &a = _vertexAttributes[b.key()];
      vao->registerBO(b.key(), b.value(), a.components, a.gpuValues->type());
    }
    QList<InstanceData> materials, objects;
    const QList<QString> names = _drawGroupNames.value(flags);
    for (const QString &name : names) {
      const MaterialGroup &group = _materialGroups[name];
      objects.append(objectData);
      // Without an id member each command gets its group's material record. With one, the group id
      // is written into the object record instead and no material collection is passed.
      if (idMemberName.isNull()) {
        materials.append(group.material);
      } else {
        const int32_t id = group.id;
        objects.last().set(idMemberName, &id, 4);
      }
    }
    InstanceDataCollection *materialData =
        materials.isEmpty() ? nullptr
                            : new InstanceDataCollection(materials.first().name(), materials);
    InstanceDataCollection *objectDataCollection =
        objects.isEmpty() ? nullptr : new InstanceDataCollection(objectData.name(), objects);
    const int id = model->add(drawable, 1, materialData, objectDataCollection, flags);
    // The names follow the command order, so i is also the number of the command within the
    // drawable.
    for (int i = 0; i < names.size(); i++) {
      model->addMaterialName(id, i, names[i]);
      model->addObjectName(id, i, _materialGroups[names[i]].objectName);
    }
  }
}

}  // namespace Velmont::Pyx
