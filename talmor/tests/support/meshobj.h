// Test support of the mesh units: Wavefront OBJ texts of a few shapes and
// a small importer of the tests' own that builds meshes from them.
#ifndef TALMOR_TESTS_MESHOBJ_H
#define TALMOR_TESTS_MESHOBJ_H

#include <string>

#include <talmor/mesh.h>

// A unit cube with one UV quad per face.
std::string Cube();
// A latitude-longitude sphere: one column of points at the seam, two
// columns of UVs there (u = 0 and u = 1), triangles at the poles.
std::string Sphere(int rings, int segments);
// One n-gon and the fan of triangles that covers it from its centre; the
// fan's corners carry no UVs.
std::string Fan(int n);
// Triangles and quads in turn, written with relative (negative) indices and
// normals, as exporters do.
std::string Mixed(int strips);
// A grid of nx by ny quads with a UV per point.
std::string Grid(int nx, int ny);

// A mesh built from an OBJ text: points in file order, faces with their
// corner UVs in a TXUV map.
struct Imported {
  Mesh *mesh = nullptr;
  VMap *uv = nullptr;
};
Imported Import(const std::string &text);

#endif
