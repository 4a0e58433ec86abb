// The shadow-map passes: the shadow maps of a scene's lights as one array
// of variance moments.  ShadowMapRenderPass2 is described first;
// ShadowMapRenderPass, the simpler form, below it.
//
// ShadowMapRenderPass2:
//
// Each frame that is dirty ("Pyx_bool_Dirty", true when empty) the pass lets
// ShadowMapManager::processLights fit one projection per layer into its own
// RenderData, renders the scene's depth from every layer into a
// GL_DEPTH_COMPONENT32F array, and turns depth into the moments (d, d^2),
// d = z/w + 0.0005, in a GL_RG32F array in one point draw per layer (1e9
// where no caster was drawn, also outside the array's border), optionally
// filling one-texel gaps.  A frame that is not dirty, and whose fitting
// changed nothing, republishes the same array.  The output is the
// RenderData (a QObject pointer), valid while the pass lives.
//
// Layers are drawn in one of three ways, chosen at construction from the
// driver: eight layers per draw through a geometry shader when the vendor
// string holds "AMD" or "ATI" in any case, else one layer per draw chosen
// in the vertex stage through GL_ARB_shader_viewport_layer_array, else one
// layer at a time attached alone.  Every way draws the same maps.
//
// Drawables hidden or transparent cast no shadow; double-sided ones are
// drawn without face culling.  GL thread only; nothing throws; no error
// code is set.
#ifndef PYX_RENDERPASSES_SHADOWMAP_H
#define PYX_RENDERPASSES_SHADOWMAP_H

#include <map>
#include <memory>

#include <QByteArray>
#include <QSharedPointer>
#include <QString>

#include <pyx/gl/shadowmapmanager.h>
#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

class GLSLMacroProcessor;
class ShaderProgram;

// How the layers of the shadow-map array are drawn.
struct ShadowLayerStrategy {
  int batchSize = 1;       // layers per draw (8 through the geometry stage)
  bool layered = false;    // all layers attached at once
  bool extension = false;  // the layer chosen in the vertex stage
};

// The strategy for a vendor string (null reads as empty) and the answer to
// GL_ARB_shader_viewport_layer_array.
PYXRENDERPASSES_EXPORT ShadowLayerStrategy chooseShadowLayerStrategy(const char *vendor,
                                                                     bool viewportLayerArray);

// For tests only: the vendor string and the extension answer the pass's
// constructor sees instead of the driver's (vendor null and extension -1:
// the driver's, as in production).
PYXRENDERPASSES_EXPORT void setShadowMapDriverOverride(const char *vendor, int viewportLayerArray);

// ShadowMapRenderPass: the same maps drawn every frame, one draw per layer
// straight into the moment array (d = z/w + 0.0005 where it lies in
// [0.0005, 1]; 1e9 where no caster was drawn), then filtered by
// "Pyx_int_FilterType": 0 none, 2 an edge-aware separable Gaussian that
// fills one-texel gaps by extrapolation and leaves empty texels out, 3 a
// 3 x 3 gap fill, any other value a separable 7-tap Gaussian of sigma 4.5.
//
// Inputs: 0 "Pyx_PyxGPUModel*_Geometry", 1 "Pyx_QList_InstanceData", 2
// "Pyx_QList_PyxShadowMapManagerLight*_Lights", 3
// "Pyx_QMatrix4x4_ProjectionMatrix", 4 "Pyx_QMatrix4x4_CameraMatrix", 5
// "Pyx_QVector3D_SceneBoundsMin", 6 "Pyx_QVector3D_SceneBoundsMax", 7
// "Pyx_int_FilterType" (1), 8 "Pyx_QSize_MapSize" (512 x 512).  Output 0
// "Pyx_QVariant_ShadowMapData", the pass's RenderData.
class PYXRENDERPASSES_EXPORT ShadowMapRenderPass : public RenderPassHelper {
 public:
  enum FilterType : int { FilterNone = 0, FilterGaussian = 1, FilterEdgeAware = 2, FilterGapFill = 3 };

  ShadowMapRenderPass();
  ~ShadowMapRenderPass() override;
  ShadowMapRenderPass(const ShadowMapRenderPass &) = delete;
  ShadowMapRenderPass &operator=(const ShadowMapRenderPass &) = delete;

  void start(RenderCallbacks *cb) override;
  // Drops the framebuffer and the quad; textures and programs stay.
  void teardownContextData(RenderCallbacks *cb) override;
  // The plan of the "#instancedata" line of the program built next ("TaviInstance"
  // at first).  A name the registry does not hold gives way to the plan of
  // the model's object data; with neither, an error is logged and no
  // shadows are drawn.
  virtual void setInstanceDataPlanName(const QString &name);

  ShadowMapManager::RenderData &renderData() { return *_data; }
  Texture *momentArray() const { return _momentArray.get(); }
  Texture *blurArray() const { return _blurArray.get(); }
  ShaderProgram *depthProgram() const { return _program.get(); }
  // The filter program of a type (null before its first use).
  ShaderProgram *blurProgram(int filterType) const;

 private:
  Texture *_gaussBlurShadowMapArray(int width, int height, int filterType, int iterations);
  bool buildProgram(const GPUModel *model);
  void drawLayers(GPUModel *model, const QVariantList &collections);
  void clearLayers();

  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<Texture> _depthTexture;
  std::unique_ptr<Texture> _momentArray;
  std::unique_ptr<ShaderProgram> _program;
  int _layerCount = -1;
  int _width = -1;
  int _height = -1;
  std::unique_ptr<Texture> _blurArray;
  std::map<int, std::unique_ptr<ShaderProgram>> _blurPrograms;
  QSharedPointer<DrawBuffers> _quad;
  QString _planName = QStringLiteral("TaviInstance");
  const GPUModel *_planlessModel = nullptr;  // reported as giving no plan
  std::unique_ptr<ShadowMapManager::RenderData> _data;
  std::unique_ptr<GLSLMacroProcessor> _macros;
};

// Inputs: 0 "Pyx_PyxGPUModel*_Geometry", 1 "Pyx_QList_InstanceData" (a
// QVariantList of InstanceDataCollection QObject pointers), 2
// "Pyx_QList_PyxShadowMapManagerLight*_Lights", 3 "Pyx_bool_Dirty", 4
// "Pyx_QMatrix4x4_ProjectionMatrix", 5 "Pyx_QMatrix4x4_CameraMatrix", 6
// "Pyx_QVector3D_SceneBoundsMin", 7 "Pyx_QVector3D_SceneBoundsMax", 8
// "Pyx_int_FilterType" (3; 0 the plain moments, any other value fills
// gaps), 9 "Pyx_QSize_MapSize" (512 x 512).  Output 0
// "Pyx_QVariant_ShadowMapData".
class PYXRENDERPASSES_EXPORT ShadowMapRenderPass2 : public RenderPassHelper {
 public:
  enum FilterType : int { FilterNone = 0, FilterGaussian = 1, FilterEdgeAware = 2, FilterGapFill = 3 };

  ShadowMapRenderPass2();
  ~ShadowMapRenderPass2() override;
  ShadowMapRenderPass2(const ShadowMapRenderPass2 &) = delete;
  ShadowMapRenderPass2 &operator=(const ShadowMapRenderPass2 &) = delete;

  void start(RenderCallbacks *cb) override;
  // Drops the framebuffers and the point drawable; the next start makes
  // them again.  Textures and programs stay.
  void teardownContextData(RenderCallbacks *cb) override;
  // The plan of the "#instancedata" line of the program built next ("TaviInstance"
  // at first).  A name the registry does not hold gives way to the plan of
  // the model's object data; with neither, an error is logged and no
  // shadows are drawn.
  virtual void setInstanceDataPlanName(const QString &name);

  const ShadowLayerStrategy &strategy() const { return _strategy; }
  ShadowMapManager::RenderData &renderData() { return *_data; }
  Texture *momentArray() const { return _momentArray.get(); }
  ShaderProgram *shadowProgram() const { return _program.get(); }
  ShaderProgram *filterProgram(int filterType) const;
  // Frames that drew the maps.
  int redraws() const { return _redraws; }

 private:
  void _blurShadowMapArray(int width, int height, int filterType);
  bool buildProgram(const GPUModel *model);
  void clearMoments();
  void drawLayers(GPUModel *model, const QVariantList &collections);

  std::unique_ptr<FramebufferObject> _drawFramebuffer;
  std::unique_ptr<FramebufferObject> _momentFramebuffer;
  std::unique_ptr<Texture> _depthArray;
  std::unique_ptr<Texture> _momentArray;
  std::unique_ptr<ShaderProgram> _program;
  ShadowLayerStrategy _strategy;
  int _layerCount = -1;
  int _width = -1;
  int _height = -1;
  std::map<int, std::unique_ptr<ShaderProgram>> _filterPrograms;
  std::unique_ptr<DrawBuffers> _points;
  QString _planName = QStringLiteral("TaviInstance");
  const GPUModel *_planlessModel = nullptr;  // reported as giving no plan
  std::unique_ptr<ShadowMapManager::RenderData> _data;
  std::unique_ptr<GLSLMacroProcessor> _macros;
  int _redraws = 0;
};

}  // namespace Velmont::Pyx

#endif
