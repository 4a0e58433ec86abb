/*
** Layered shaders of mesh bins (the shader tree's side).
**
** Not yet complete: the shader tree does not build shaders yet; the
** functions answer as for shaders without build data, completed in place
** by the issue that builds the shader tree's layered shaders.
*/
#include "talmor/shade.h"
#include "talmor/tblx.h"

/* SurfaceShaderToMeshBin: the shader's mesh bin (LShaderGetMeshBin). */
MeshBin *SurfaceShaderToMeshBin(XObject shader) { return shader ? LShaderGetMeshBin(shader) : NULL; }

/* TableauShaderGetTableau: not yet complete, null (no build data). */
Tableau *TableauShaderGetTableau(XObject shader) {
  (void)shader;
  return NULL;
}

/* TextureLayerItemStack: not yet complete, null (no stack). */
void *TextureLayerItemStack(CineEval *eval, CineItem *item) {
  (void)eval;
  (void)item;
  return NULL;
}
