/*
** The vertex feature registry (unit vertex).
**
** A vertex feature is a named kind of per-vertex data: a four-character
** code, an optional sub-name, a dimension (32-bit floats), flags, a set of
** category words and optionally the names of its value type and vector
** type.  A feature is identified by its ident, the text of its name; every
** query takes an ident (any pointer to the same text will do).  The mesh
** library's vertex-map types are the features of the category "surface".
**
** Also here: feature lists chosen by a callback, feature tables (names
** grouped by code), the "tableau.vertex" object that lays features out one
** after another, and the vertex feature service on "global".
**
** Threads.  Features are defined during start-up and only read afterwards;
** the registry takes no lock.
*/
#ifndef TALMOR_VERTEX_H
#define TALMOR_VERTEX_H

#include <stdint.h>

#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/xcom.h>

#include "talmor/export.h"

typedef struct VertexFeatureList VertexFeatureList;
typedef struct VertexFeatureTable VertexFeatureTable;
typedef int32_t (*VertexFeatureSelectFunc)(void *data, const char *ident);

/* "tableau.vertex" interface slots (after the three standard ones). */
#define TVERTEX_SLOT_ADD    3 /* (code, sub-name, int32_t *index) */
#define TVERTEX_SLOT_LOOKUP 4 /* (code, sub-name, uint32_t *offset) */
#define TVERTEX_SLOT_SIZE   5 /* () -> floats */
#define TVERTEX_SLOT_COUNT  6 /* () -> entries */
#define TVERTEX_SLOT_INDEX  7 /* (index, uint32_t *code, const char **sub-name, uint32_t *offset) */
#define TVERTEX_IID_TEXT "F90A0A39-EE2A-4D11-912B-9338EF271DFF"
#define VFEATURE_SERVICE_IID_TEXT "B40D51A9-6C04-46D1-BA8A-0FE9B32EAC3C"

TALMOR_BEGIN_DECLS

/*
** VertexStartup: () 1, 0 on failure.  Counted; the first call starts the
** element containers and the component objects, defines "tableau.vertex"
** and adds the vertex feature service to "global".  A failed first call
** takes its work back and lowers the count again.
** VertexShutdown: the call that brings the count to 0 frees every feature.
*/
TALMOR_API int32_t VertexStartup(void);
TALMOR_API void VertexShutdown(void);

/*
** VertexFeatureDefine: takes (name, code, sub-name or null, dimension,
** flags, categories as words separated by ";").  A name already registered,
** a code registered the other way (with or without sub-names) or a key
** already present prints the failed-check line of unit "vertex" and raises
** 0x80000003; memory exhaustion raises 0x80000002.  Nothing is kept then.
*/
TALMOR_API void VertexFeatureDefine(const char *name, uint32_t code, const char *subName,
                                    int32_t dimension, uint32_t flags, const char *categories);
TALMOR_API const char *VertexFeatureIdent(uint32_t code, const char *subName);
TALMOR_API uint32_t VertexFeatureType(const char *ident);
TALMOR_API const char *VertexFeatureName(const char *ident);
TALMOR_API uint32_t VertexFeatureFlags(const char *ident);
TALMOR_API int32_t VertexFeatureDimension(const char *ident);
TALMOR_API int32_t VertexFeatureSize(uint32_t code, const char *subName);
TALMOR_API int32_t VertexFeatureTestCategory(const char *ident, const char *word);
TALMOR_API void VertexFeatureSetTypes(const char *ident, const char *valueTypeName,
                                      const char *vectorTypeName);
TALMOR_API ExoType *VertexFeatureExoType(const char *ident);
TALMOR_API const char *VertexFeatureVectorType(const char *ident);

TALMOR_API VertexFeatureList *VertexFeatureListCreate(VertexFeatureSelectFunc select, void *data);
TALMOR_API int32_t VertexFeatureListCount(VertexFeatureList *list);
TALMOR_API const char *VertexFeatureListByIndex(VertexFeatureList *list, int32_t index);
TALMOR_API void VertexFeatureListDestroy(VertexFeatureList *list);

TALMOR_API VertexFeatureTable *VertexFeatureTableCreate(void);
TALMOR_API void VertexFeatureTableDestroy(VertexFeatureTable *table);
TALMOR_API void VertexFeatureTableAdd(VertexFeatureTable *table, uint32_t code, const char *name);
TALMOR_API void VertexFeatureTableMerge(VertexFeatureTable *destination,
                                        VertexFeatureTable *source);
TALMOR_API int32_t VertexFeatureTableCount(VertexFeatureTable *table, uint32_t code);
TALMOR_API KxResult VertexFeatureTableByIndex(VertexFeatureTable *table, uint32_t code,
                                              int32_t index, const char **name);

/* TableauVertexAllocate: a new, empty "tableau.vertex" object (one reference), or null. */
TALMOR_API XObject TableauVertexAllocate(void);
TALMOR_API void TableauVertexMerge(XObject destination, XObject source);

/* FeaturePkgName: sets ds to "feature.", "_" when underscore is set, then the name; its text. */
TALMOR_API const char *FeaturePkgName(const char *name, int32_t underscore, DString *ds);
/* FeaturePkgIdent: the feature name inside a package name, or null. */
TALMOR_API const char *FeaturePkgIdent(const char *packageName, int32_t *underscore);

TALMOR_END_DECLS

#endif
