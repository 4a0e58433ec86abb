// ScalableAmbientObscuranceRenderPass: screen-space ambient obscurance by
// the Scalable Ambient Obscurance method (McGuire, Mara and Luebke, HPG
// 2012).  Each pixel's camera-space point and normal are rebuilt (from the
// depth buffer or a position texture; normals from a texture or from the
// positions' screen derivatives), a spiral of samples inside a disk of a
// world-space radius gathers the occlusion, and the output holds the
// visibility (1 = open) in an RGBA8 texture borrowed from the pool.  No
// depth mip chain and no blur are made here.
// Ports and protocol as pyx/renderpasses/renderpass.h says; sets no error
// code; misuse is reported as a failed check and the pass carries on.  GL
// thread only; nothing throws.
#ifndef PYX_RENDERPASSES_SAO_H
#define PYX_RENDERPASSES_SAO_H

#include <memory>

#include <QSharedPointer>

#include <pyx/renderpass.h>
#include <pyx/renderpasses/export.h>
#include <pyx/renderpasses/renderpass.h>

namespace Velmont::Pyx {

class ShaderProgram;

// Inputs: 0 "Pyx_QRect_Viewport", 1 "Pyx_QMatrix4x4_ProjectionMatrix",
// 2 "Pyx_QMatrix4x4_CameraMatrix", 3 "Pyx_float_NearPlane", 4
// "Pyx_float_FarPlane", 5 "Pyx_PyxTexture*_Depth" (needed to draw), 6
// "Pyx_float_SAORadius" (0.08), 7 "Pyx_float_SAOBias" (0.03), 8
// "Pyx_float_SAOIntensity" (1.0), 9 "Pyx_PyxTexture*_CameraSpacePosition",
// 10 "Pyx_PyxTexture*_Normal", 11 "Pyx_float_SaoNumSamples" (11; the
// whole part is used), 12 "Pyx_float_SaoNumLogMaxOffset" (3, as an int), 13
// "Pyx_float_SaoNumSpiralTurns" (3; the whole part), 14
// "Pyx_float_ResolutionDivider" (1; 0 reads as 1).  Output 0
// "Pyx_PyxTexture*_Frame": the visibility at the viewport size divided by
// the divider; without a depth texture it is neither drawn nor cleared.
// The programs are built on the first frame with the defines its inputs
// select (positions from depth without a position texture, normals from
// positions without a normal texture) and kept for the pass's life.
class PYXRENDERPASSES_EXPORT ScalableAmbientObscuranceRenderPass : public RenderPassHelper {
 public:
  enum NormalProcessing {
    // The normal texture holds world-space normals (brought into camera
    // space by the camera matrix).
    NormalTransposeInvert = 0,
    // The normal texture holds camera-space normals.
    NormalScreenSpace = 1,
  };

  ScalableAmbientObscuranceRenderPass();
  ~ScalableAmbientObscuranceRenderPass() override;
  ScalableAmbientObscuranceRenderPass(const ScalableAmbientObscuranceRenderPass &) = delete;
  ScalableAmbientObscuranceRenderPass &operator=(const ScalableAmbientObscuranceRenderPass &) =
      delete;

  void start(RenderCallbacks *cb) override;

  // Takes effect only before the first frame: once a program exists it is
  // reported (for each program) and the choice stays without effect.
  void setNormalProcessing(NormalProcessing processing);

  // The programs (null before the first frame).
  ShaderProgram *singleSampleProgram() const { return _shaderProgramSS.get(); }
  ShaderProgram *multisampleProgram() const { return _shaderProgramMS.get(); }

 private:
  std::unique_ptr<ShaderProgram> buildProgram(bool multisample, bool positions, bool normals) const;

  std::unique_ptr<FramebufferObject> _framebuffer;
  std::unique_ptr<ShaderProgram> _shaderProgramSS, _shaderProgramMS;
  QSharedPointer<DrawBuffers> _quad;
  int _width = 0, _height = 0;
  int _normalProcessing = NormalTransposeInvert;
};

}  // namespace Velmont::Pyx

#endif
