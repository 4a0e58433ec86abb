// What every render pass of the library shares: the port names, the three
// pointer meta-types that let a QVariant carry a texture, a drawable or a
// GPU model, the readers of port values, the full-screen vertex stage and
// the borrowed-texture protocol.
//
// A port name is "Pyx_", a type word saying what the port's QVariant holds,
// "_" and the port's role.  Names are whole, case-sensitive strings; the
// type word is part of the name.  A texture or drawable port holds its
// pointer in one of two encodings: under the registered meta-type
// ("Velmont::Pyx::Texture*", "Velmont::Pyx::DrawBuffers*") or as a QObject
// pointer.  The meta-types are registered when the library loads.  A pass
// never owns a pointer it receives through a port.
//
// Borrowed outputs follow the temporary-texture protocol: tempTexture lends
// a texture with one reference (the producer's); after drawing the producer
// publishes it, adds one reference per consumer, detaches it and drops its
// own; each consumer drops one when it has read the texture; at zero the
// pool takes it back.  Everything here runs on the GL thread; nothing is
// locked and nothing throws.
#ifndef PYX_RENDERPASSES_RENDERPASS_H
#define PYX_RENDERPASSES_RENDERPASS_H

#include <QMatrix4x4>
#include <QMetaType>
#include <QRect>
#include <QSize>
#include <QVariant>

#include <memory>
#include <vector>

#include <pyx/renderpasses/export.h>

namespace Velmont::Pyx {
class DrawBuffers;
class FramebufferObject;
class ShaderProgram;
class GPUModel;
class Texture;
}  // namespace Velmont::Pyx

// The GPU model is known to the passes by pointer only.
Q_DECLARE_OPAQUE_POINTER(Velmont::Pyx::GPUModel *)
Q_DECLARE_METATYPE(Velmont::Pyx::GPUModel *)

namespace Velmont::Pyx {

// The port names of the library.
namespace Ports {
inline constexpr char kViewport[] = "Pyx_QRect_Viewport";
inline constexpr char kViewportOut[] = "Pyx_QRect_ViewportOut";
inline constexpr char kProjectionMatrix[] = "Pyx_QMatrix4x4_ProjectionMatrix";
inline constexpr char kCameraMatrix[] = "Pyx_QMatrix4x4_CameraMatrix";
inline constexpr char kGPUModelGeometry[] = "Pyx_PyxGPUModel*_Geometry";
inline constexpr char kDrawBuffersGeometry[] = "Pyx_PyxDrawBuffers*_Geometry";
inline constexpr char kFramebufferOut[] = "Pyx_PyxFramebuffer*_FramebufferOut";
inline constexpr char kTextureInput[] = "Pyx_PyxTexture*_Input";
inline constexpr char kTextureOutput[] = "Pyx_PyxTexture*_Output";
inline constexpr char kTextureFrame[] = "Pyx_PyxTexture*_Frame";
inline constexpr char kTextureFrameA[] = "Pyx_PyxTexture*_FrameA";
inline constexpr char kTextureFrameB[] = "Pyx_PyxTexture*_FrameB";
inline constexpr char kTexture[] = "Pyx_PyxTexture*_Texture";
inline constexpr char kTextureOut[] = "Pyx_PyxTexture*_TextureOut";
inline constexpr char kTextureDepth[] = "Pyx_PyxTexture*_Depth";
inline constexpr char kTextureNormal[] = "Pyx_PyxTexture*_Normal";
inline constexpr char kTextureTexCoord[] = "Pyx_PyxTexture*_TexCoord";
inline constexpr char kTextureId[] = "Pyx_PyxTexture*_Id";
inline constexpr char kTextureDiffuse[] = "Pyx_PyxTexture*_Diffuse";
inline constexpr char kTextureSpecular[] = "Pyx_PyxTexture*_Specular";
inline constexpr char kTextureStencil[] = "Pyx_PyxTexture*_Stencil";
inline constexpr char kTexturePredicate[] = "Pyx_PyxTexture*_Predicate";
inline constexpr char kTextureBackground[] = "Pyx_PyxTexture*_Background";
inline constexpr char kTextureCubemap[] = "Pyx_PyxTexture*_Cubemap";
inline constexpr char kTextureLatLongMap[] = "Pyx_PyxTexture*_LatLongMap";
inline constexpr char kTextureCameraSpacePosition[] = "Pyx_PyxTexture*_CameraSpacePosition";
inline constexpr char kTextureNormalFrame[] = "Pyx_PyxTexture*_NormalFrame";
inline constexpr char kTextureBlurFrame[] = "Pyx_PyxTexture*_BlurFrame";
inline constexpr char kTextureHeadPointers[] = "Pyx_PyxTexture*_HeadPointers";
inline constexpr char kTextureNodeBuffer[] = "Pyx_PyxTexture*_NodeBuffer";
inline constexpr char kColorTop[] = "Pyx_QColor_ColorTop";
inline constexpr char kColorBottom[] = "Pyx_QColor_ColorBottom";
inline constexpr char kWireColor[] = "Pyx_QColor_WireColor";
inline constexpr char kMapSize[] = "Pyx_QSize_MapSize";
inline constexpr char kTexturePath[] = "Pyx_QString_TexturePath";
inline constexpr char kCubemapPathPosX[] = "Pyx_QString_CubemapPathPosX";
inline constexpr char kCubemapPathNegX[] = "Pyx_QString_CubemapPathNegX";
inline constexpr char kCubemapPathPosY[] = "Pyx_QString_CubemapPathPosY";
inline constexpr char kCubemapPathNegY[] = "Pyx_QString_CubemapPathNegY";
inline constexpr char kCubemapPathPosZ[] = "Pyx_QString_CubemapPathPosZ";
inline constexpr char kCubemapPathNegZ[] = "Pyx_QString_CubemapPathNegZ";
inline constexpr char kRects[] = "Pyx_QVariant_Rects";
inline constexpr char kShadowMapData[] = "Pyx_QVariant_ShadowMapData";
inline constexpr char kFocus[] = "Pyx_QVector2D_Focus";
inline constexpr char kSceneBoundsMin[] = "Pyx_QVector3D_SceneBoundsMin";
inline constexpr char kSceneBoundsMax[] = "Pyx_QVector3D_SceneBoundsMax";
inline constexpr char kInstanceData[] = "Pyx_QList_InstanceData";
inline constexpr char kLights[] = "Pyx_QList_PyxShadowMapManagerLight*_Lights";
inline constexpr char kEnableSuperSampling[] = "Pyx_Bool_EnableSuperSampling";
inline constexpr char kLinearFilter[] = "Pyx_Bool_LinearFilter";
inline constexpr char kViewportScaleEnable[] = "Pyx_Bool_ViewportScale_Enable";
inline constexpr char kDirty[] = "Pyx_bool_Dirty";
inline constexpr char kAutoFocus[] = "Pyx_bool_AutoFocus";
inline constexpr char kSupportTransparency[] = "Pyx_bool_SupportTransparency";
inline constexpr char kViewportScale[] = "Pyx_Float_ViewportScale";
inline constexpr char kFloatBlurRadius[] = "Pyx_float_BlurRadius";
inline constexpr char kFloatResolutionDivider[] = "Pyx_float_ResolutionDivider";
inline constexpr char kFloatNearPlane[] = "Pyx_float_NearPlane";
inline constexpr char kFloatFarPlane[] = "Pyx_float_FarPlane";
inline constexpr char kFloatSAORadius[] = "Pyx_float_SAORadius";
inline constexpr char kFloatSAOBias[] = "Pyx_float_SAOBias";
inline constexpr char kFloatSAOIntensity[] = "Pyx_float_SAOIntensity";
inline constexpr char kFloatSaoNumSamples[] = "Pyx_float_SaoNumSamples";
inline constexpr char kFloatSaoNumLogMaxOffset[] = "Pyx_float_SaoNumLogMaxOffset";
inline constexpr char kFloatSaoNumSpiralTurns[] = "Pyx_float_SaoNumSpiralTurns";
inline constexpr char kFloatFadeRatio[] = "Pyx_float_FadeRatio";
inline constexpr char kFloatFadeRatio2[] = "Pyx_float_FadeRatio2";
inline constexpr char kFloatFadeRatioFloor[] = "Pyx_float_FadeRatioFloor";
inline constexpr char kFloatFocalDepth[] = "Pyx_float_FocalDepth";
inline constexpr char kFloatFocalLength[] = "Pyx_float_FocalLength";
inline constexpr char kFloatFStop[] = "Pyx_float_FStop";
inline constexpr char kFloatGlowThreshold[] = "Pyx_float_GlowThreshold";
inline constexpr char kFloatGlowAmount[] = "Pyx_float_GlowAmount";
inline constexpr char kFloatSubPixelQuality[] = "Pyx_float_SubPixelQuality";
inline constexpr char kFloatRcpFrameQuality[] = "Pyx_float_RcpFrameQuality";
inline constexpr char kFloatEdgeThresholdQuality[] = "Pyx_float_EdgeThresholdQuality";
inline constexpr char kFloatEdgeThresholdMinQuality[] = "Pyx_float_EdgeThresholdMinQuality";
inline constexpr char kFloatAverageLuminance[] = "Pyx_float_averageLuminance";
inline constexpr char kIntStencilMaterial[] = "Pyx_int_StencilMaterial";
inline constexpr char kIntFloorMaterialId[] = "Pyx_int_FloorMaterialId";
inline constexpr char kIntNodeBufferWidth[] = "Pyx_int_NodeBufferWidth";
inline constexpr char kIntMode[] = "Pyx_int_Mode";
inline constexpr char kIntJitterIndex[] = "Pyx_int_JitterIndex";
inline constexpr char kIntJitterMode[] = "Pyx_int_JitterMode";
inline constexpr char kIntFilterType[] = "Pyx_int_FilterType";
inline constexpr char kFadeImageUrl1[] = "Pyx_string_FadeImageUrl1";
inline constexpr char kFadeImageUrl2[] = "Pyx_string_FadeImageUrl2";

// The prefixes by which the generic pass recognises texture and drawable
// ports (16 and 20 characters).
inline constexpr char kTexturePrefix[] = "Pyx_PyxTexture*_";
inline constexpr char kDrawBuffersPrefix[] = "Pyx_PyxDrawBuffers*_";
}  // namespace Ports

// The meta-type ids of "Velmont::Pyx::Texture*", "Velmont::Pyx::DrawBuffers*"
// and "Velmont::Pyx::GPUModel*".
PYXRENDERPASSES_EXPORT int textureMetaType();
PYXRENDERPASSES_EXPORT int drawBuffersMetaType();
PYXRENDERPASSES_EXPORT int gpuModelMetaType();

// A texture port's value under the "Velmont::Pyx::Texture*" meta-type.
PYXRENDERPASSES_EXPORT QVariant textureVariant(Texture *texture);
PYXRENDERPASSES_EXPORT QVariant drawBuffersVariant(DrawBuffers *drawBuffers);

// The texture of a port value: the pointer under the texture meta-type (or
// what converts to it), else a QObject pointer that is a Texture; null
// otherwise.  readDrawBuffers is the same for drawables.  readGPUModel
// accepts only the GPU-model meta-type.
PYXRENDERPASSES_EXPORT Texture *readTexture(const QVariant &value);
PYXRENDERPASSES_EXPORT DrawBuffers *readDrawBuffers(const QVariant &value);
PYXRENDERPASSES_EXPORT GPUModel *readGPUModel(const QVariant &value);
// A rectangle port: what converts to a QRect, else the null rectangle
// (0, 0, right -1, bottom -1: width and height 0).
PYXRENDERPASSES_EXPORT QRect readRect(const QVariant &value);
// A matrix port: what converts to a QMatrix4x4, else the identity.
PYXRENDERPASSES_EXPORT QMatrix4x4 readMatrix(const QVariant &value);
// A pass's output size: the rectangle's inclusive width and height
// (right - left + 1, bottom - top + 1), 0 x 0 for the null rectangle.
PYXRENDERPASSES_EXPORT QSize viewportSize(const QRect &viewport);

// The full-screen vertex stage of the passes that draw the quad: GLSL 150,
// "va_Vertex" to gl_Position (w = 1), "va_TexCoord" to "vo_TexCoord".
PYXRENDERPASSES_EXPORT extern const char kFullscreenVertexShader[];

// A program of the full-screen vertex stage and the fragment stage (with,
// when fragmentFile is given, a second fragment stage from that resource
// file), with the single output "out_FragColor", compiled and linked.
PYXRENDERPASSES_EXPORT std::unique_ptr<ShaderProgram> buildQuadProgram(
    const QString &fragment, const QString &fragmentFile = QString());
// Enables the program's vertex arrays on the quad's vertex array object.
PYXRENDERPASSES_EXPORT void enableQuadArrays(DrawBuffers *quad, ShaderProgram *program);
// Replaces the pass's own texture at the bound framebuffer's first colour
// attachment (detached and deleted when there is one) by a new GL_RGBA32F
// texture of width x height, nearest-magnified, minified with minFilter
// (its levels made when minFilter reads them), and attaches it.
PYXRENDERPASSES_EXPORT void remakeColorTexture(FramebufferObject *framebuffer,
                                               std::unique_ptr<Texture> &texture, int width,
                                               int height, int minFilter = 0x2600 /* GL_NEAREST */);

// Replaces the pass's own texture at an attachment point of the bound
// framebuffer (detached and deleted when there is one) by a new
// GL_TEXTURE_2D of the internal format, width x height, nearest filters,
// allocated without data, and attaches it.  The upload is declared as
// GL_DEPTH_COMPONENT / GL_FLOAT for depth formats, GL_BGRA /
// GL_UNSIGNED_BYTE for GL_RGBA and GL_BGRA / GL_FLOAT otherwise.
PYXRENDERPASSES_EXPORT void remakeTargetTexture(FramebufferObject *framebuffer,
                                                std::unique_ptr<Texture> &texture,
                                                unsigned int attachmentPoint, int internalFormat,
                                                int width, int height);

// Replaces every colour target of the bound framebuffer (attachment
// GL_COLOR_ATTACHMENT0 + i of internalFormats[i]) and the depth target
// (GL_DEPTH_COMPONENT32F) as remakeTargetTexture does.
PYXRENDERPASSES_EXPORT void remakeTargets(FramebufferObject *framebuffer,
                                          std::vector<std::unique_ptr<Texture>> &colorTextures,
                                          const std::vector<int> &internalFormats,
                                          std::unique_ptr<Texture> &depthTexture, int width,
                                          int height);

// Binds the framebuffer (null is ignored) and detaches every texture from
// it: what a pass's destructor does before its textures go.
PYXRENDERPASSES_EXPORT void detachFramebuffer(FramebufferObject *framebuffer);

// A texture published in the QObject-pointer encoding (invalid for null);
// and the reader of ports that accept only that encoding.
PYXRENDERPASSES_EXPORT QVariant objectVariant(Texture *texture);
PYXRENDERPASSES_EXPORT Texture *readObjectTexture(const QVariant &value);

// A 1 x 1 GL_TEXTURE_2D, GL_RGBA, of four zero bytes (transparent black),
// nearest filters: what passes read for a missing input texture.
PYXRENDERPASSES_EXPORT std::unique_ptr<Texture> transparentFallbackTexture();

// Publishes the borrowed texture attached at the framebuffer's attachment
// point on an output: output becomes the texture (texture meta-type), the
// pool gets users more references (none when users is below 1), the
// texture is detached and the producer's reference dropped.  The
// framebuffer must be bound.  Returns the texture (null, with output
// invalid, when nothing is attached there).
PYXRENDERPASSES_EXPORT Texture *publishBorrowedOutput(QVariant &output, int users,
                                                       FramebufferObject *framebuffer,
                                                       unsigned int attachmentPoint);
// publishBorrowedOutput, with the output in the QObject-pointer encoding.
PYXRENDERPASSES_EXPORT Texture *publishBorrowedObject(QVariant &output, int users,
                                                       FramebufferObject *framebuffer,
                                                       unsigned int attachmentPoint);
// A consumer has read an input texture: drops one reference.  A texture the
// pool did not lend, or null, is ignored.
PYXRENDERPASSES_EXPORT void releaseInputTexture(Texture *texture);

}  // namespace Velmont::Pyx

#endif
