// Fitting of shadow projectors to what the camera sees.
//
// One instance serves one ShadowMapManager::processLights call: set up with
// the camera matrices, the scene box and then setupPost, it fits each
// directional light with one orthographic projector per cascade level.  The
// cascades split the scene's depth range along the view quadratically:
// level i of n covers (i/n)^2 .. ((i+1)/n)^2 of it.
#ifndef PYX_GL_SHADOWMAPMANAGERCULLING_H
#define PYX_GL_SHADOWMAPMANAGERCULLING_H

#include <QMatrix4x4>
#include <QPair>
#include <QVector3D>
#include <QVector>

#include <pyx/gl/bounds.h>
#include <pyx/gl/export.h>
#include <pyx/gl/shadowmapmanager.h>

namespace Velmont::Pyx {

class PYXGL_EXPORT ShadowMapManagerCulling {
 public:
  using Light = ShadowMapManager::Light;
  using RenderData = ShadowMapManager::RenderData;

  // The cascade set-up of one light.
  struct ProcessCSMData {
    bool enabled = false;
    int levels = 1;
    QVector3D start;
    QVector3D end;
    QVector3D range;
    QVector<QVector3D> points;
    Bounds sceneBox;
  };

  // false, changing nothing, when either matrix is null; else keeps the
  // world-space corners and planes of the camera frustum.
  bool setupCameras(const QMatrix4x4 *projection, const QMatrix4x4 *camera);
  // false when null; else keeps the corners of the (min, max) box.
  bool setupScene(const QPair<QVector3D, QVector3D> *bounds);
  // Derives the receiver and caster points from what was set up; false
  // when neither the camera nor the scene is known.
  bool setupPost();
  // Fits the light's cascade levels from layer info.index + info.count on,
  // while below layer 32, raising changed for a layer that changed.  false
  // when no scene box was given (the caller uses its fixed projector).
  bool processLightDirectional(RenderData &data, RenderData::ProjectorInfo &info, Light *light,
                               bool &changed);
  // The point-light fitting; false without a scene box.
  bool processLightPoint(RenderData &data, RenderData::ProjectorInfo &info, Light *light,
                         bool &changed);

  bool camerasSet = false;
  bool sceneSet = false;
  bool postSet = false;
  QVector<QVector3D> cameraFrustrumPoints;
  QVector<Plane> cameraFrustrumPlanes;
  QVector<QVector3D> sceneCorners;
  QVector<QVector3D> receiverPoints;
  QVector<QVector3D> casterPoints;

 private:
  QVector<QVector3D> getWorldFrustrumPoints(const QMatrix4x4 &projection,
                                            const QMatrix4x4 &camera);
  QVector<Plane> getWorldFrustrumPlanes(const QMatrix4x4 &projection, const QMatrix4x4 &camera);
  QVector<QVector3D> getFrustrumPoints(const QVector<Plane> &planes);
  const QVector<QVector3D> &getSceneCameraFrustrumPointsCSM(int level, ProcessCSMData &csm,
                                                            const QVector<Plane> &extraPlanes);
  void setupLightCSMData(Light *light, ProcessCSMData &csm);
};

}  // namespace Velmont::Pyx

#endif
