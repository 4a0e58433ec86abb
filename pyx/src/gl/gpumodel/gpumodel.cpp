// GPUModel: drawables, transforms, cameras, lights and names (see
// pyx/gl/gpumodel.h); culling and drawing are in gpumodeldraw.cpp.
#include <pyx/gl/gpumodel.h>

#include <QSet>

#include <algorithm>
#include <cmath>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/instancedata.h>
#include <pyx/report.h>

namespace Velmont::Pyx {

// Keeps a model's drawables, transform tree, boxes, cameras and lights in flat arrays that refer
// to one another by index. A drawable's id is fixed when it is added; _order maps it to its
// current position, which sorting changes, so access by id goes through _order. Edits mostly just
// set marks such as _unsorted and _transformsDirty, and sortDrawablesByFlags() and
// updateTransforms() do the postponed work. useTransform() ties a draw command to a transform,
// whose matrices updateTransforms() writes into the object data. Parts are raw pointers, which
// clear() and set() delete when _deleteOnClear is set.
const int GPUModel::kInvalidTransformRef = -1;
// The same -1 is what Resize() writes for a command without a box or transform, and what
// findTransform() and getCameraIndex() return for an unknown name.
const int GPUModel::kInvalidBoundingBoxRef = -1;
const int GPUModel::kInvalidCameraIndex = -1;

namespace {

#ifndef NDEBUG
// Parts deleted by some model, so that a copy deleting one again is
// reported.  An address handed to a model again leaves the set.
QSet<const void *> &DeletedParts() {
  // One set for the whole process, not per model, since the copies that share parts are separate
  // models.
  static QSet<const void *> parts;
  return parts;
}
#endif

void ForgetDeleted(const void *part) {
#ifndef NDEBUG
  // A new part may be allocated at the address of a deleted one; without this, its own later
  // deletion would be taken for a second one.
  if (part) DeletedParts().remove(part);
#else
  (void)part;
#endif
}

// Whether test holds for t or a transform above it; a walk longer than the
// number of transforms is a cycle, reported, and answers false.
template <class Test>
bool AnyUp(const QVector<int> &parents, int t, Test test) {
  // The walk tests t itself before going up, and a negative t answers false at once.
  for (int steps = 0; t >= 0; ++steps) {
    if (!PYX_ASSERT(steps <= parents.size(), QStringLiteral("transform parents form a cycle"))) return false;
    if (test(t)) return true;
    t = parents[t];
  }
  return false;
}

// Fits the per-command arrays to n draw commands. Commands below the old count keep their
// transform, box and culled state, which lets set() exchange buffers without losing the links.
void Resize(GPUModel::Drawable &d, int n) {
  const int old = d.commandTransforms.size();
  d.commandTransforms.resize(n);
  d.commandBoxes.resize(n);
  d.commandCulled.resize(n);
  for (int c = old; c < n; ++c) {
    d.commandTransforms[c] = -1;
    d.commandBoxes[c] = -1;
    d.commandCulled[c] = false;
  }
  // Growing adds only unculled commands, so the count changes just when entries are cut off.
  if (n < old) d.culledCount = int(std::count(d.commandCulled.begin(), d.commandCulled.end(), true));
}

}  // namespace

int GPUModel::Light::getLightType() const {
  // The type sits in the bits from 61 up of the ninth word, sharing that word with whatever lies
  // below.
  return int(words[8] >> 61);
}

GPUModel::GPUModel() = default;

GPUModel::~GPUModel() {
  clear();
}

// The flag tells which class the untyped pointer really has; a wrong flag would run the wrong
// destructor. A null part is ignored.
void GPUModel::deletePart(const void *part, bool buffers) {
  if (!part) return;
#ifndef NDEBUG
  // In builds with this check, a part found in the set is reported and left alone, so the second
  // delete does not happen.
  if (!PYX_ASSERT(!DeletedParts().contains(part),
                  QStringLiteral("a model part is deleted twice: of several copies sharing parts "
                                 "only one may delete them")))
    return;
  DeletedParts().insert(part);
#endif
  if (buffers)
    delete static_cast<DrawBuffers *>(const_cast<void *>(part));
  else
    delete static_cast<InstanceDataCollection *>(const_cast<void *>(part));
}

void GPUModel::clear() {
  if (_deleteOnClear) {
    // Parts go before the arrays are emptied, as the drawables hold the pointers needed here.
    for (const Drawable &d : std::as_const(_drawables)) {
      deletePart(d.buffers, true);
      deletePart(d.materialData, false);
      // One collection may serve as both material and object data; it has then been deleted by the
      // line above.
      if (d.objectData != d.materialData) deletePart(d.objectData, false);
    }
  }
  // Groups, _order and the name tables hold positions or ids of drawables, so they have to be
  // emptied together with _drawables.
  _groups.clear();
  _drawables.clear();
  _order.clear();
  _materialNames.clear();
  _objectNames.clear();
  _unsorted = false;
  _localTransforms.clear();
  _worldTransforms.clear();
  _normalTransforms.clear();
  _parents.clear();
  _mirrored.clear();
  _dirty.clear();
  _visibility.clear();
  _transformsDirty = false;
  _transformNames.clear();
  _transformUsers.clear();
  _boundsDirty = true;
}

// --- drawables ---------------------------------------------------------------

int GPUModel::add(DrawBuffers *buffers, int group, InstanceDataCollection *material,
                  InstanceDataCollection *object, const uint64_t &flags) {
  // Read before the append, as the new drawable becomes the last one.
  const uint64_t lastFlags = _drawables.isEmpty() ? 0 : _drawables.last().flags;
  const int id = _order.size();
  const int position = _drawables.size();
  Drawable d;
  d.buffers = buffers;
  d.materialData = material;
  d.objectData = object;
  d.flags = flags;
  d.id = id;
  // Null buffers are accepted and give a drawable with no commands.
  Resize(d, buffers ? buffers->numDrawCommands() : 0);
  ForgetDeleted(buffers);
  ForgetDeleted(material);
  ForgetDeleted(object);
  _drawables.append(d);
  _order.append(position);
  _groups[group].append(position);
  _boundsDirty = true;
  // Appending in rising flag order keeps the list sorted: flags 5 after 3 change nothing, while 2
  // after 5 calls for a sort.
  if (flags < lastFlags) _unsorted = true;
  return id;
}

// Files the drawable under group 0 whatever group is passed, and leaves its per-command arrays
// empty, so useTransform() and useBoundingBox() have no slot to write for it.
int GPUModel::addSimple(DrawBuffers *buffers, int, InstanceDataCollection *material,
                        InstanceDataCollection *object, const uint64_t &flags) {
  const int id = _order.size();
  const int position = _drawables.size();
  Drawable d;
  d.buffers = buffers;
  d.materialData = material;
  d.objectData = object;
  d.flags = flags;
  d.id = id;
  ForgetDeleted(buffers);
  ForgetDeleted(material);
  ForgetDeleted(object);
  _drawables.append(d);
  _order.append(position);
  _groups[0].append(position);
  return id;
}

void GPUModel::set(int id, DrawBuffers *buffers, InstanceDataCollection *material,
                   InstanceDataCollection *object, uint64_t flags, uint64_t mask) {
  // The id must come from add() or addSimple(); it is not range-checked. The reference stays good
  // here because nothing below adds or moves drawables.
  Drawable &d = _drawables[_order[id]];
  if (_deleteOnClear) {
    // A part passed again stays: deleting it would leave the model holding
    // a dangling pointer.
    if (d.buffers != buffers) deletePart(d.buffers, true);
    if (d.materialData != material && d.materialData != object) deletePart(d.materialData, false);
    // The old object data is deleted only if neither new role uses it and it was not also the old
    // material, which the line before has dealt with. Swapping material and object therefore
    // deletes nothing.
    if (d.objectData != material && d.objectData != object && d.objectData != d.materialData)
      deletePart(d.objectData, false);
  }
  ForgetDeleted(buffers);
  ForgetDeleted(material);
  ForgetDeleted(object);
  // Bits inside the mask come from flags, the rest stay. With old flags 1100, new flags 0011 and
  // mask 0110 (binary), the result is 1000 | 0010 = 1010.
  const uint64_t merged = (d.flags & ~mask) | (flags & mask);
  const bool changed = merged != d.flags;
  d.buffers = buffers;
  d.materialData = material;
  d.objectData = object;
  d.flags = merged;
  Resize(d, buffers ? buffers->numDrawCommands() : 0);
  _boundsDirty = true;
  // Exchanging only the parts leaves the sort order valid, since just the flags decide it.
  if (changed) _unsorted = true;
}

DrawBuffers *GPUModel::drawBuffers(int id) {
  return _drawables[_order[id]].buffers;
}

const DrawBuffers *GPUModel::drawBuffers(int id) const {
  return _drawables[_order[id]].buffers;
}

InstanceDataCollection *GPUModel::materialData(int id) {
  return _drawables[_order[id]].materialData;
}

const InstanceDataCollection *GPUModel::materialData(int id) const {
  return _drawables[_order[id]].materialData;
}

InstanceDataCollection *GPUModel::objectData(int id) {
  return _drawables[_order[id]].objectData;
}

const InstanceDataCollection *GPUModel::objectData(int id) const {
  return _drawables[_order[id]].objectData;
}

// The reference points into _drawables, so adding or sorting drawables can leave it dangling or
// referring to another drawable.
const GPUModel::Drawable &GPUModel::drawable(int id) const {
  return _drawables[_order[id]];
}

uint64_t GPUModel::getFlags(int id) const {
  return _drawables[_order[id]].flags;
}

// Takes a position, not an id; the callers here translate through _order first. The flag setters
// share this function so that each real change marks the list unsorted.
void GPUModel::setFlagsAt(int position, uint64_t flags) {
  Drawable &d = _drawables[position];
  // Writing equal flags must not cause a needless sort.
  if (d.flags == flags) return;
  d.flags = flags;
  _unsorted = true;
}

void GPUModel::setFlags(int id, uint64_t flags, uint64_t mask) {
  const int p = _order[id];
  setFlagsAt(p, (_drawables[p].flags & ~mask) | (flags & mask));
}

// The range is half open: first 2 and last 5 change ids 2, 3 and 4, and first equal to last
// changes nothing.
void GPUModel::setFlags(int first, int last, uint64_t flags, uint64_t mask) {
  for (int id = first; id < last; ++id) setFlags(id, flags, mask);
}

void GPUModel::addFlags(int id, uint64_t bits) {
  const int p = _order[id];
  setFlagsAt(p, _drawables[p].flags | bits);
}

void GPUModel::addFlags(int first, int last, uint64_t bits) {
  for (int id = first; id < last; ++id) addFlags(id, bits);
}

void GPUModel::removeFlags(int id, uint64_t bits) {
  const int p = _order[id];
  setFlagsAt(p, _drawables[p].flags & ~bits);
}

void GPUModel::removeFlags(int first, int last, uint64_t bits) {
  for (int id = first; id < last; ++id) removeFlags(id, bits);
}

void GPUModel::sortDrawablesByFlags() {
  if (!_unsorted) return;
  // The stable sort keeps drawables that compare equal in their present relative order, so
  // repeated sorts do not shuffle them.
  std::stable_sort(_drawables.begin(), _drawables.end(), flagsLessThan);
  // Ids stay valid because the map is rebuilt from the id each drawable carries. If ids 0, 1, 2
  // have flags 5, 3, 4, the new order is 1, 2, 0, and _order becomes 2, 0, 1.
  for (int p = 0; p < _drawables.size(); ++p) _order[_drawables[p].id] = p;
  _unsorted = false;
}

unsigned GPUModel::maxUVSets() const {
  unsigned most = 0;
  // Bits 55 to 57 of the flags hold a count from 0 to 7; the result is the largest one, or 0 for
  // an empty model.
  for (const Drawable &d : _drawables) most = std::max(most, unsigned((d.flags >> 55) & 7));
  return most;
}

unsigned GPUModel::maxTangentSets() const {
  unsigned most = 0;
  // The same for the three bits just below, 52 to 54.
  for (const Drawable &d : _drawables) most = std::max(most, unsigned((d.flags >> 52) & 7));
  return most;
}

int GPUModel::getTotalVerts() const {
  int total = 0;
  for (const Drawable &d : _drawables)
    if (d.buffers) total += d.buffers->numVerts();
  return total;
}

uint64_t GPUModel::memoryEstimateGPU() const {
  uint64_t total = 0;
  // Sums per drawable: a part that several drawables share is counted once for each of them.
  for (const Drawable &d : _drawables) {
    if (d.buffers) total += d.buffers->memoryEstimateGPU();
    if (d.materialData) total += d.materialData->memoryEstimateGPU();
    if (d.objectData) total += d.objectData->memoryEstimateGPU();
  }
  return total;
}

uint64_t GPUModel::memoryEstimateCPU() const {
  uint64_t total = sizeof(GPUModel);
  for (const Drawable &d : _drawables) {
    total += sizeof(Drawable);
    if (d.buffers) total += d.buffers->memoryEstimateCPU();
    if (d.materialData) total += d.materialData->memoryEstimateCPU();
    if (d.objectData) total += d.objectData->memoryEstimateCPU();
  }
  total += 4 * uint64_t(_order.size());
  // Names are counted by characters and their entries by a fixed size, so the result is an
  // estimate and not the exact heap use.
  for (const auto *names : {&_materialNames, &_objectNames})
    for (auto it = names->begin(); it != names->end(); ++it)
      total += uint64_t(it.key().size()) + 8 * uint64_t(it.value().size());
  total += uint64_t(_localTransforms.size() + _worldTransforms.size()) * 16 * sizeof(double);
  total += uint64_t(_normalTransforms.size()) * 9 * sizeof(double);
  total += 4 * uint64_t(_parents.size()) + uint64_t(_dirty.size());
  for (auto it = _transformNames.begin(); it != _transformNames.end(); ++it)
    total += uint64_t(it.key().size()) + 12;
  for (const auto &users : _transformUsers) total += 8 + 8 * uint64_t(users.size());
  return total;
}

// --- names -------------------------------------------------------------------

void GPUModel::addMaterialName(int id, int instance, const QString &name) {
  // A name collects every instance added under it, across drawables, so one property call can
  // reach them all. The stored id survives sorting.
  _materialNames[name].append({id, instance});
}

void GPUModel::addObjectName(int id, int instance, const QString &name) {
  _objectNames[name].append({id, instance});
}

QList<GPUModel::InstanceRef> GPUModel::materialInstances(const QString &name) const {
  return _materialNames.value(name);
}

QList<GPUModel::InstanceRef> GPUModel::objectInstances(const QString &name) const {
  return _objectNames.value(name);
}

QList<QString> GPUModel::materialNames() const {
  return _materialNames.keys();
}

QList<QString> GPUModel::objectNames() const {
  return _objectNames.keys();
}

void GPUModel::setMaterialProperty(const QString &material, const QString &property, const void *data,
                                   uint64_t size) {
  // value() gives an empty list for an unknown name without adding it to the table, so the call
  // then does nothing. Drawables without material data are skipped.
  for (const InstanceRef &ref : _materialNames.value(material)) {
    InstanceDataCollection *c = _drawables[_order[ref.drawable]].materialData;
    if (c) c->set(ref.instance, property, data, size);
  }
}

void GPUModel::setObjectProperty(const QString &object, const QString &property, const void *data,
                                 uint64_t size) {
  for (const InstanceRef &ref : _objectNames.value(object)) {
    InstanceDataCollection *c = _drawables[_order[ref.drawable]].objectData;
    if (c) c->set(ref.instance, property, data, size);
  }
}

// --- transforms ----------------------------------------------------------------

int GPUModel::addTransform(int parent, const QMatrix4x4 &local) {
  // Each per-transform array grows by one here; they share the index t, so a new array must be
  // appended in the same place and emptied in clear().
  const int t = _localTransforms.size();
  _localTransforms.append(local);
  _worldTransforms.append(QMatrix4x4());
  _normalTransforms.append(QMatrix3x3());
  _parents.append(parent);
  _mirrored.append(false);
  // The world matrix above is an identity placeholder until updateTransforms() computes the real
  // one.
  _dirty.append(true);
  _visibility.append(TransformVisible);
  _transformUsers.append(QVector<QPair<int, int>>());
  _transformsDirty = true;
  return t;
}

void GPUModel::setTransformName(int t, const QString &name) {
  // Giving a name already in use moves it to t; the earlier transform then can no longer be found
  // by it.
  _transformNames[name] = t;
}

int GPUModel::findTransform(const QString &name) const {
  return _transformNames.value(name, -1);
}

QList<QString> GPUModel::transformNames() const {
  return _transformNames.keys();
}

void GPUModel::setLocalTransform(int t, const QMatrix4x4 &m) {
  const float *a = m.constData(), *b = _localTransforms[t].constData();
  // An unchanged matrix leaves the marks alone, which spares recomputing this transform and those
  // below it.
  if (std::equal(a, a + 16, b)) return;
  _localTransforms[t] = m;
  _dirty[t] = true;
  _transformsDirty = true;
}

void GPUModel::setWorldTransform(int t, const QMatrix4x4 &m) {
  const int parent = checkedParent(t);
  if (parent < 0) {
    setLocalTransform(t, m);
    return;
  }
  // Solves world = parent world * local for the local matrix. The parent's stored world matrix is
  // used, so it should be up to date before this call.
  setLocalTransform(t, _worldTransforms[parent].inverted() * m);
}

void GPUModel::useTransform(int id, int command, int t) {
  // The link is kept on both sides: the transform knows which commands to write to, and the
  // command knows its transform. Matrices arrive when t is next recomputed, so link before the
  // updateTransforms() that should deliver them.
  _transformUsers[t].append({id, command});
  _drawables[_order[id]].commandTransforms[command] = t;
}

// Gives t's parent, or -1 if t is out of range, is a root, or has a cycle above it. Treating the
// last case as a root gives the recursion in updateTransform() an end.
int GPUModel::checkedParent(int t) const {
  if (t < 0 || t >= _parents.size()) return -1;
  const int parent = _parents[t];
  if (parent < 0) return -1;
  // Every chain of parents ends at a root within the number of transforms.
  int at = parent;
  for (int steps = 0; at >= 0 && at < _parents.size(); ++steps) {
    // A chain without a cycle visits each transform at most once, so taking as many steps as there
    // are transforms proves a repeat.
    if (steps >= _parents.size()) {
      PYX_ASSERT(steps < _parents.size(), QStringLiteral("transform parents form a cycle"));
      return -1;
    }
    at = _parents[at];
  }
  return parent;
}

bool GPUModel::isParentHidden(int t) const {
  // The walk begins at t itself, so callers asking about what lies above a transform pass its
  // parent.
  return AnyUp(_parents, t, [&](int at) { return _visibility[at] == TransformHiddenWithChildren; });
}

bool GPUModel::isCommandHidden(int t) const {
  const int v = _visibility[t];
  // TransformHidden hides only the transform that carries it, while TransformHiddenWithChildren
  // also hides everything below. A child of a merely hidden parent therefore stays visible.
  if (v == TransformHidden || v == TransformHiddenWithChildren) return true;
  const int p = checkedParent(t);
  return p >= 0 && (_visibility[p] == TransformHiddenWithChildren || isParentHidden(checkedParent(p)));
}

bool GPUModel::isVisible(int t) const {
  return !isCommandHidden(t);
}

bool GPUModel::isDescendant(int ancestor, int t) const {
  // A transform counts as its own descendant, as the walk tests t first.
  return AnyUp(_parents, t, [&](int at) { return at == ancestor; });
}

bool GPUModel::isTransformDirty(int t) const {
  return AnyUp(_parents, t, [&](int at) { return bool(_dirty[at]); });
}

bool GPUModel::updateTransforms() {
  if (!_transformsDirty) return false;
  const int n = _localTransforms.size();
  // Marks are spread downwards before anything is computed. Updating clears them, so in a single
  // loop a child visited after its parent would find no mark above it and keep an old world
  // matrix.
  for (int t = 0; t < n; ++t)
    if (!_dirty[t] && isTransformDirty(checkedParent(t))) _dirty[t] = true;
  // Array order does not matter here, because updateTransform() brings the parent up to date
  // first.
  for (int t = 0; t < n; ++t)
    if (_dirty[t]) updateTransform(t);
  _transformsDirty = false;
  return true;
}

QMatrix4x4 GPUModel::updateTransform(int t) {
  // The parent of a root is -1, and its identity matrix ends the recursion.
  if (t < 0) return QMatrix4x4();
  if (!_dirty[t]) return _worldTransforms[t];
  // Clear the mark first: a cycle then ends at a transform on it (the
  // cycle was reported by checkedParent, which also made t a root).
  _dirty[t] = false;
  // The parent's matrix stands on the left: a point passes through the local transform first and
  // then through those above.
  const QMatrix4x4 world = updateTransform(checkedParent(t)) * _localTransforms[t];
  _worldTransforms[t] = world;
  _normalTransforms[t] = world.normalMatrix();
  double r[3][3];
  for (int i = 0; i < 3; ++i) {
    double len = 0.0;
    for (int j = 0; j < 3; ++j) {
      r[i][j] = double(world(i, j));
      len += r[i][j] * r[i][j];
    }
    len = std::sqrt(len);
    // A row scaled to zero length is left as it is to avoid dividing by zero; the product below is
    // then 0 and the transform does not count as mirrored.
    if (len > 0.0)
      for (int j = 0; j < 3; ++j) r[i][j] /= len;
  }
  // The cross product of the first two rows, dotted with the third. Its sign tells whether the
  // axes changed handedness: scaling by (-1, 1, 1) gives -1 and counts as mirrored, scaling two
  // axes by -1 gives +1 and does not.
  const double triple = (r[0][1] * r[1][2] - r[0][2] * r[1][1]) * r[2][0] +
                        (r[0][2] * r[1][0] - r[0][0] * r[1][2]) * r[2][1] +
                        (r[0][0] * r[1][1] - r[0][1] * r[1][0]) * r[2][2];
  _mirrored[t] = triple < 0.0;

  float model[16], normal[16];
  std::copy(world.constData(), world.constData() + 16, model);
  // The 3x3 normal matrix is set into a 4x4 identity, so that both matrices are handed on as 16
  // floats, or 64 bytes.
  QMatrix4x4 n4;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) n4(i, j) = _normalTransforms[t](i, j);
  std::copy(n4.constData(), n4.constData() + 16, normal);
  const QString modelName = QStringLiteral("ModelMatrix"), normalName = QStringLiteral("ModelNormalMatrix");
  for (const auto &[id, command] : std::as_const(_transformUsers[t])) {
    InstanceDataCollection *object = _drawables[_order[id]].objectData;
    // A user without object data has nowhere to receive its matrices.
    if (!object) continue;
    // The command number doubles as the instance number, so the object data needs one instance per
    // draw command that has a transform.
    object->set(command, modelName, model, 64);
    // The normal matrix is written only where the collection's plan has a place for it.
    if (object->plan() && object->plan()->contains(normalName)) object->set(command, normalName, normal, 64);
  }
  return world;
}

// --- boxes, cameras, lights ----------------------------------------------------

void GPUModel::loadBoundingBoxes(const BoundingBox *boxes, int count) {
  _boxes.clear();
  // Loading replaces the whole table, and a null pointer or a count of 0 or less leaves it empty.
  // Box numbers held by commands are not changed and refer to the new table.
  if (count > 0 && boxes) _boxes = QVector<BoundingBox>(boxes, boxes + count);
}

void GPUModel::useBoundingBox(int id, int command, int box) {
  // The number is stored without a check against the loaded boxes; command must lie within the
  // drawable's command count.
  _drawables[_order[id]].commandBoxes[command] = box;
}

int GPUModel::addCamera(const Camera &camera, const QString &name) {
  _cameras.append(camera);
  // Cameras and names are parallel lists, so the returned index fits both.
  _cameraNames.append(name);
  return _cameras.size() - 1;
}

bool GPUModel::setCamera(int i, const Camera &camera) {
  // A bad index is refused, not appended. The camera's name stays as it was.
  if (i < 0 || i >= _cameras.size()) return false;
  _cameras[i] = camera;
  return true;
}

int GPUModel::getCameraIndex(const QString &name) const {
  // The first camera with the name wins when it was used more than once.
  return _cameraNames.indexOf(name);
}

QMatrix4x4 GPUModel::getCameraWorldSpaceMatrix(int i) const {
  // Returns the inverse of the camera transform's world matrix, which takes world coordinates to
  // camera coordinates. The stored matrix is read, so run updateTransforms() after moving the
  // camera.
  return _worldTransforms[_cameras[i].transform].inverted();
}

QMatrix4x4 GPUModel::getCameraProjectionMatrix(int i, float aspect) const {
  // A negative index selects these default values; an index of 0 or more must exist.
  Camera c = {-1, 0.036f, 0.024f, 0.0f, 0.0f, 0.05f, {0.0f, 0.0f}};
  if (i >= 0) c = _cameras[i];
  // Scales film measurements from the focal length to the near plane at 0.1; a focal length of
  // 0.05 gives a factor of 2.
  const float s = 0.1f / c.focalLength;
  const float r = c.filmWidth / c.filmHeight;
  // The larger ratio decides which film side limits the view, so that the picture stays within the
  // film. For film 0.036 by 0.024 at factor 2, aspect 2 gives h = 0.036 and v = 0.018, the full
  // width; aspect 1 gives h = v = 0.024, the full height.
  const float d = r > aspect ? r : aspect;
  const float h = c.filmWidth * 0.5f * s * aspect / d;
  const float v = h / aspect;
  QMatrix4x4 m;
  // The film offsets shift both opposite edges alike, which makes the frustum off-centre without
  // changing its size.
  m.frustum(s * c.filmOffsetX - h, s * c.filmOffsetX + h, s * c.filmOffsetY - v, s * c.filmOffsetY + v,
            0.1f, 200.0f);
  return m;
}

int GPUModel::addLight(const Light &light, const QString &name) {
  // As with cameras, the light and its name share one index, which is returned.
  _lights.append(light);
  _lightNames.append(name);
  return _lights.size() - 1;
}

}  // namespace Velmont::Pyx
