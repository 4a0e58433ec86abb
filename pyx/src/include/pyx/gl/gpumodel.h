// GPUModel: the scene as the render passes see it.  An ordered list of
// drawables (DrawBuffers with an optional material and object
// InstanceDataCollection and a 64-bit flag word), a transform hierarchy
// whose world matrices are written into the object collections as
// "ModelMatrix" and "ModelNormalMatrix", per-command bounding boxes and
// cull marks, cameras, lights and name tables; then culling, the scene
// bounds and the draws.
//
// Ids: add() returns 0, 1, 2, ... in the order of adding; every operation
// taking an id resolves it through the order table, which
// sortDrawablesByFlags() rewrites.  Group lists hold storage positions.
// Ids, transform, box, camera and light indices are not range-checked
// unless said so.
//
// Ownership: with delete-on-clear (the default) the model owns the parts
// it was given and deletes them in clear(), set() and its destructor.
// Copies share the parts (raw pointers): of several copies at most one may
// have delete-on-clear set when they are cleared or destroyed; debug
// builds report a part deleted twice.
//
// Everything runs on the thread owning the GL context; nothing is locked.
#ifndef PYX_GL_GPUMODEL_H
#define PYX_GL_GPUMODEL_H

#include <QGenericMatrix>
#include <QHash>
#include <QList>
#include <QMatrix4x4>
#include <QString>
#include <QVector>

#include <cstdint>

#include <pyx/gl/export.h>

namespace Velmont::Pyx {

class DrawBuffers;
class InstanceDataCollection;
class ShaderProgram;
class TextureManager;
class VertexArrayObject;

// Face culling and command choice of a draw: 0 keeps the GL state, 1
// disables face culling, 2 culls with counter-clockwise front faces and
// draws the commands of non-mirrored transforms, 3 clockwise and mirrored.
enum WindingType : int {
  WindingKeepState = 0,
  WindingNoCulling = 1,
  WindingCounterClockwise = 2,
  WindingClockwise = 3
};

class PYXGL_EXPORT GPUModel {
 public:
  // Feature flags.
  static constexpr uint64_t FeatureFlagFilter = 1;
  static constexpr uint64_t FeatureCulling = 2;
  static constexpr uint64_t FeatureSceneBounds = 8;
  static constexpr uint64_t FeatureSimpleDraw = 16;
  // Drawable flag bits with a meaning; bits 55-57 count texture-coordinate
  // sets, 52-54 tangent sets.
  static constexpr uint64_t DrawableHidden = 0x8000000000000000ull;
  static constexpr uint64_t DrawableTransparent = 0x4000000000000000ull;
  static constexpr uint64_t DrawableDoubleSided = 0x1000000000000000ull;
  // Transform visibility; other values count as visible.
  static constexpr int TransformVisible = 1;
  static constexpr int TransformHidden = 2;
  static constexpr int TransformHiddenWithChildren = 3;
  static const int kInvalidTransformRef;
  static const int kInvalidBoundingBoxRef;
  static const int kInvalidCameraIndex;

  struct InstanceRef {
    int drawable;
    int instance;
  };
  struct BoundingBox {
    float lower[3];
    float upper[3];
  };
  // Placement (a transform index), film size and offsets and focal length
  // in metres; the last two floats are kept and never read.
  struct Camera {
    int transform;
    float filmWidth, filmHeight, filmOffsetX, filmOffsetY, focalLength;
    float reserved[2];
  };
  // Nine words the producer fills; only the type bits are read.
  struct PYXGL_EXPORT Light {
    uint64_t words[9];
    // The top three bits of the ninth word.
    int getLightType() const;
  };
  struct Drawable {
    DrawBuffers *buffers = nullptr;
    InstanceDataCollection *materialData = nullptr;
    InstanceDataCollection *objectData = nullptr;
    uint64_t flags = 0;
    int id = -1;
    QVector<int> commandTransforms;
    QVector<int> commandBoxes;
    QVector<bool> commandCulled;
    int culledCount = 0;
  };

  GPUModel();
  GPUModel(const GPUModel &other) = default;
  GPUModel &operator=(const GPUModel &other) = default;
  ~GPUModel();

  void setDeleteOnClear(bool on) { _deleteOnClear = on; }
  // Deletes the parts (with delete-on-clear) and empties drawables, groups,
  // names and transforms; keeps feature flags, cameras, lights and boxes.
  void clear();
  void setFeatureFlags(uint64_t flags) { _featureFlags = flags; }
  uint64_t getFeatureFlags() const { return _featureFlags; }
  bool hasFeatureFlags(uint64_t bits) const { return (_featureFlags & bits) == bits; }
  void setContainsReflectedTransparency(bool on) { _containsReflectedTransparency = on; }
  bool containsReflectedTransparency() const { return _containsReflectedTransparency; }

  // --- drawables ---
  // Appends a drawable filed under group, one transform, box and cull mark
  // per draw command of the buffers; returns its id.
  int add(DrawBuffers *buffers, int group, InstanceDataCollection *material,
          InstanceDataCollection *object, const uint64_t &flags);
  // Appends a drawable without per-command tables, in group 0, for the
  // simple draw only.
  int addSimple(DrawBuffers *buffers, int group, InstanceDataCollection *material,
                InstanceDataCollection *object, const uint64_t &flags);
  // Replaces the parts of drawable id (deleting, with delete-on-clear, the
  // old ones not passed again) and merges flags under mask.
  void set(int id, DrawBuffers *buffers, InstanceDataCollection *material,
           InstanceDataCollection *object, uint64_t flags, uint64_t mask);
  int numDrawables() const { return _drawables.size(); }
  bool isDrawablesEmpty() const { return _drawables.isEmpty(); }
  DrawBuffers *drawBuffers(int id);
  const DrawBuffers *drawBuffers(int id) const;
  InstanceDataCollection *materialData(int id);
  const InstanceDataCollection *materialData(int id) const;
  InstanceDataCollection *objectData(int id);
  const InstanceDataCollection *objectData(int id) const;
  uint64_t getFlags(int id) const;
  void setFlags(int id, uint64_t flags, uint64_t mask);
  void setFlags(int first, int last, uint64_t flags, uint64_t mask);
  void addFlags(int id, uint64_t bits);
  void addFlags(int first, int last, uint64_t bits);
  void removeFlags(int id, uint64_t bits);
  void removeFlags(int first, int last, uint64_t bits);
  // Stable sort by ascending flags when the model may be out of order.
  void sortDrawablesByFlags();
  bool isUnsorted() const { return _unsorted; }
  unsigned maxUVSets() const;
  unsigned maxTangentSets() const;
  int getTotalVerts() const;
  uint64_t memoryEstimateGPU() const;
  uint64_t memoryEstimateCPU() const;
  // The drawable record of id (its tables and culled count).
  const Drawable &drawable(int id) const;

  // --- names ---
  void addMaterialName(int id, int instance, const QString &name);
  void addObjectName(int id, int instance, const QString &name);
  QList<InstanceRef> materialInstances(const QString &name) const;
  QList<InstanceRef> objectInstances(const QString &name) const;
  QList<QString> materialNames() const;
  QList<QString> objectNames() const;
  // Sets property of every (drawable, instance) under the name.
  void setMaterialProperty(const QString &material, const QString &property, const void *data,
                           uint64_t size);
  void setObjectProperty(const QString &object, const QString &property, const void *data,
                         uint64_t size);

  // --- transforms ---
  int addTransform(int parent, const QMatrix4x4 &local);
  void setTransformName(int t, const QString &name);
  int findTransform(const QString &name) const;
  QList<QString> transformNames() const;
  void setTransformParent(int t, int parent) { _parents[t] = parent; }
  int transformParent(int t) const { return _parents[t]; }
  void setLocalTransform(int t, const QMatrix4x4 &m);
  // Stores the local matrix that makes m the world matrix under the
  // parent's world matrix as last computed.
  void setWorldTransform(int t, const QMatrix4x4 &m);
  QMatrix4x4 localTransform(int t) const { return _localTransforms[t]; }
  QMatrix4x4 worldTransform(int t) const { return _worldTransforms[t]; }
  QMatrix3x3 normalTransform(int t) const { return _normalTransforms[t]; }
  bool isMirrored(int t) const { return _mirrored[t]; }
  void useTransform(int id, int command, int t);
  void setVisibility(int t, int value) { _visibility[t] = value; }
  int visibility(int t) const { return _visibility[t]; }
  bool isVisible(int t) const;
  bool isParentHidden(int t) const;
  bool isDescendant(int ancestor, int t) const;
  bool isValidTransform(int t) const { return 0 <= t && t < _localTransforms.size(); }
  bool isTransformDirty(int t) const;
  // Recomputes the dirty world matrices, parents first, and writes them
  // into the users' object data; false when nothing was dirty.
  bool updateTransforms();

  // --- bounding boxes ---
  void loadBoundingBoxes(const BoundingBox *boxes, int count);
  void useBoundingBox(int id, int command, int box);
  BoundingBox getBoundingBox(int b) const { return _boxes[b]; }
  bool isValidBoundingBox(int b) const { return 0 <= b && b < _boxes.size(); }

  // --- cameras and lights ---
  int addCamera(const Camera &camera, const QString &name);
  bool setCamera(int i, const Camera &camera);
  Camera getCamera(int i) const { return _cameras[i]; }
  int getCameraCount() const { return _cameras.size(); }
  QList<QString> getCameraNames() const { return _cameraNames; }
  int getCameraIndex(const QString &name) const;
  QMatrix4x4 getCameraWorldSpaceMatrix(int i) const;
  // The frustum filling the camera's film gate at the aspect (near 0.1,
  // far 200); a negative index is a 36 x 24 mm film at 50 mm.
  QMatrix4x4 getCameraProjectionMatrix(int i, float aspect) const;
  int addLight(const Light &light, const QString &name);
  void getLight(int i, Light &out) const { out = _lights[i]; }
  int lightCount() const { return _lights.size(); }

  // --- culling and bounds ---
  // Clears every cull mark (only with FeatureCulling).
  void resetCulling();
  // Culls by transform visibility and hidden drawables; the newly culled.
  int visibilityCull();
  // Culls the boxed commands wholly outside the view frustum.
  int frustumCull(const QMatrix4x4 &viewProjection);
  // The union of the boxes of commands not culled (cached); +-1e20 when
  // there are none.
  BoundingBox sceneBounds();
  bool isDrawEmpty(uint64_t flags, uint64_t mask) const;

  // --- drawing ---
  // Draw the drawables selected by (flags, mask): (drawable flags & mask)
  // == (flags & mask).  True when every issued draw succeeded.
  bool draw(ShaderProgram *program, TextureManager *textures, const uint64_t &flags,
            const uint64_t &mask);
  bool draw(ShaderProgram *program, TextureManager *textures, const uint64_t &flags,
            const uint64_t &mask, const WindingType &winding, bool writeStencil);
  bool draw(ShaderProgram *program, TextureManager *textures, const uint64_t &flags,
            const uint64_t &mask, const WindingType &winding, const QMatrix4x4 *camera,
            bool writeStencil);
  bool draw(ShaderProgram *program, const uint64_t &flags, const uint64_t &mask,
            const WindingType &winding, bool writeStencil);
  bool drawExclude(ShaderProgram *program, TextureManager *textures, const uint64_t &flags,
                   const uint64_t &mask, const WindingType &winding, const QMatrix4x4 *camera,
                   const QList<int> &excluded);
  bool drawExclude(ShaderProgram *program, const uint64_t &flags, const uint64_t &mask,
                   const WindingType &winding, const QList<int> &excluded);
  bool drawMaterials(ShaderProgram *program, TextureManager *textures, const uint64_t &flags,
                     const uint64_t &mask, const WindingType &winding, const QMatrix4x4 *camera,
                     const QList<int> &groups);
  // Every drawable of every group (filtered by flags only with
  // FeatureFlagFilter), all commands, no culling or winding.
  bool drawSimple(ShaderProgram *program, TextureManager *textures, const uint64_t &flags,
                  const uint64_t &mask);

 private:
  struct DrawState {
    InstanceDataCollection *object = nullptr;
    TextureManager *textures = nullptr;
    VertexArrayObject *vao = nullptr;
    DrawBuffers *buffers = nullptr;
  };
  static bool flagsLessThan(const Drawable &a, const Drawable &b) { return a.flags < b.flags; }
  bool draw(ShaderProgram *program, TextureManager *textures, const uint64_t &flags,
            const uint64_t &mask, const WindingType &winding, const QMatrix4x4 *camera,
            const QList<int> &excluded, const QList<int> &groups, bool writeStencil);
  bool drawMesh(int position, QVector<int> &commands, DrawState &state, ShaderProgram *program,
                TextureManager *textures, const uint64_t &flags, const WindingType &winding,
                const QMatrix4x4 *camera);
  bool drawMesh(int position, const QVector<int> *commands, DrawState &state,
                ShaderProgram *program, TextureManager *textures);
  QMatrix4x4 updateTransform(int t);
  // The parent of t, or -1 when following parents from t would not reach a
  // root within the number of transforms (a cycle, reported).
  int checkedParent(int t) const;
  // Visibility 2 or 3 on t, 3 on its parent or above.
  bool isCommandHidden(int t) const;
  void deletePart(const void *part, bool buffers);
  void setFlagsAt(int position, uint64_t flags);

  uint64_t _featureFlags = 15;
  QList<Drawable> _drawables;
  QList<int> _order;
  QHash<int, QList<int>> _groups;
  QHash<QString, QList<InstanceRef>> _materialNames;
  QHash<QString, QList<InstanceRef>> _objectNames;
  bool _deleteOnClear = true;
  bool _unsorted = false;
  QVector<QMatrix4x4> _localTransforms;
  QVector<QMatrix4x4> _worldTransforms;
  QVector<QMatrix3x3> _normalTransforms;
  QVector<int> _parents;
  QVector<bool> _mirrored;
  QVector<bool> _dirty;
  QVector<int> _visibility;
  bool _transformsDirty = false;
  QHash<QString, int> _transformNames;
  QVector<QVector<QPair<int, int>>> _transformUsers;
  QVector<Camera> _cameras;
  QList<QString> _cameraNames;
  QVector<Light> _lights;
  QList<QString> _lightNames;
  QVector<BoundingBox> _boxes;
  BoundingBox _sceneBounds = {};
  bool _boundsDirty = true;
  bool _containsReflectedTransparency = false;
};

}  // namespace Velmont::Pyx

#endif
