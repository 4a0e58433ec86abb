// Import of Wavefront OBJ models with their MTL material libraries into a
// GPUModel.
//
// The model gets one drawable (flags 0, group 1) whose commands are the
// material groups with faces, in the attributes "va_Vertex", "va_Normal"
// (generated when the file has none) and "va_TexCoord" ((0, 0) on every
// corner when the file has none), with one "OBJMaterial" record per group
// and one "InstanceInfo" record (identity matrices) per group as object
// data.  Faces before any "usemtl" use the group "<default>".
//
// Understood OBJ statements: v, vn, vt, f, mtllib, usemtl (other lines are
// skipped).  MTL: newmtl, Ka, Kd, Ks, Ns, d, map_Kd, map_Ks, map_Ka, map_Ns.
// Corner numbers that are absent (0), beyond the values read, or missing
// because the face came before the file's first value of that attribute,
// point at one default value appended to the attribute ((0, 0, 0) or
// (0, 0)); a warning gives their count.
//
// Everything runs on the thread of the current GL context.
#ifndef PYX_MODEL_OBJLOADER_H
#define PYX_MODEL_OBJLOADER_H

#include <QString>

#include <pyx/gl/instancedata.h>
#include <pyx/model/export.h>

namespace Velmont::Pyx {

class GPUModel;
class Texture;

// Reads the OBJ file and the MTL files it names and uploads the model (a
// current GL context is needed).  Returns a new model the caller owns, or
// null with error set to "Failed to load OBJ file '<path>'" or "Failed to
// load MTL file '<absolute path>'"; error is left alone on success.
// Registers the two plans below first when no one has.
PYXMODEL_EXPORT GPUModel *loadModelFromOBJFile(const QString &path, QString &error);

// The material of faces that name none: Kd 0.7 grey, Ks white, Ns 10, d 1,
// map_Kd and map_Ks opaque white.
PYXMODEL_EXPORT InstanceData makeDefaultMaterial();

// The image file as a mipmapped GL_TEXTURE_2D, cached by path for the
// process (the cache owns the texture, which is read-only); null, caching
// nothing, for a path that is no readable image file.
PYXMODEL_EXPORT Texture *LoadTexture(const QString &path);

// Register the plans "OBJMaterial" (Ns, d, Kd, Ks, Ke, map_Ns, map_Kd,
// map_Ks, map_Ke) and "InstanceInfo" (ModelMatrix, ModelNormalMatrix).  A
// second call does nothing: a plan is finalised once.
PYXMODEL_EXPORT void registerOBJMaterialPlan();
PYXMODEL_EXPORT void registerInstanceInfoPlan();

}  // namespace Velmont::Pyx

#endif
