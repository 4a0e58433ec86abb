/*
** Shader tree and texture layers (unit shade).
**
** Not yet complete: only the layer copy the scene interfaces call is
** declared so far; the unit adds the rest when it is built.
*/
#ifndef TALMOR_SHADE_H
#define TALMOR_SHADE_H

#include <brevik/xcom.h>

#include "talmor/eval.h"
#include "talmor/export.h"
#include "talmor/item.h"

typedef struct MeshBin MeshBin;
typedef struct Tableau Tableau;

TALMOR_BEGIN_DECLS

/*
** TLayerDuplicateItem: copies the shading settings of source, read from
** the action from, onto item in the action to.  Not yet complete: copies
** nothing.
*/
TALMOR_API void TLayerDuplicateItem(CineAction *to, CineAction *from, CineItem *item,
                                    CineItem *source);

/*
** Layered shaders of mesh bins.  SurfaceShaderToMeshBin: the bin a surface
** shader was built for (the shader's mesh bin).  TableauShaderGetTableau:
** the Tableau recorded in the root shader's build data, null without build
** data.  TextureLayerItemStack: a new "shaderStack" evaluation stack of a
** texture layer item at the evaluation, null for other items.  Not yet
** complete: shaders carry no build data yet and no stack is made (null for
** the last two), completed by the issue that builds the shader tree's
** layered shaders.
*/
TALMOR_API MeshBin *SurfaceShaderToMeshBin(XObject shader);
TALMOR_API Tableau *TableauShaderGetTableau(XObject shader);
TALMOR_API void *TextureLayerItemStack(CineEval *eval, CineItem *item);

TALMOR_END_DECLS

#endif
