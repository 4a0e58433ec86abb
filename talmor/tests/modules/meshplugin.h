/*
** The mesh plug-in interfaces' test module (meshplugin.c): plug-in code in
** C against the public headers.  A recording object that offers only the
** newest mesh and polygon interfaces is reached through the older ones,
** and listeners of both generations watch a mesh.
*/
#ifndef TALMOR_TESTS_MESHPLUGIN_H
#define TALMOR_TESTS_MESHPLUGIN_H

#include <stdint.h>

#include <talmor/ikxmesh.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One call the recording object received: the slot it arrived on and its arguments. */
typedef struct MeshPlugCall {
  int32_t slot;
  int64_t ints[4];    /* integer and pointer arguments in order */
  double doubles[2];  /* double arguments in order */
} MeshPlugCall;

/* Defines the module's object types; 1 when done. */
int32_t MeshPlugRegister(void);

/*
** Makes a recording object and calls it through IKxMesh2, IKxMesh1 and
** IKxPolygon1 (the calls and their arguments are listed in meshplugin.c);
** stores at most capacity calls in out and returns how many arrived, or a
** negative count of the older interfaces the object did not answer.
*/
int32_t MeshPlugCallOlder(MeshPlugCall *out, int32_t capacity);

/*
** A listener of the older generation (IKxMeshListener1 only), a foreign
** object of the module: its destroy calls are counted in *destroys.  The
** caller gets one reference.
*/
XObject MeshPlugOlderListener(int32_t *destroys);
/* A listener of the newest generation: destroys counted, the last mask kept. */
XObject MeshPlugListener(int32_t *destroys, int32_t *changes, uint32_t *mask);

/*
** A plug-in's walk of a mesh object through the accessors only, written to
** out as numbers (at most capacity; the full count is returned, or the
** negative failure code of the first call that failed):
**   point count, then x y z of each point in enumeration order;
**   polygon count, then for each polygon in enumeration order: its vertex
**   count, the index of each vertex, its 'MATR' tag and its 'PART' tag
**   (each as its length and character codes, or -1 without one), and,
**   when the mesh has a UV map, u and v at each corner;
**   the number of UV maps; the number of edges.
*/
int32_t MeshPlugWalk(XObject mesh, double *out, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
