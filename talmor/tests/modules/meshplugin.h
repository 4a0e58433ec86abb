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

#ifdef __cplusplus
}
#endif

#endif
