// Test support: a structural dump of a mesh as seen through it (live points
// with positions, live polygons with type, points and tags, and every listed
// map's continuous and corner values), for comparing meshes across merges,
// undo and redo, and for diffing in Python.
#ifndef TALMOR_TESTS_MESHDUMP_H
#define TALMOR_TESTS_MESHDUMP_H

#include <string>

#include <talmor/mesh.h>

// With ids, elements are named by their record address (a polygon copied by
// an instance by its original's), else by their index.
std::string MeshStructDump(Mesh *mesh, bool ids = false);

#endif
