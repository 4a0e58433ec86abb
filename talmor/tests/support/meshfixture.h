// Test support shared by the mesh tests: the mesh fixtures.  A numpy
// script (talmor/tests/fixtures/meshgen.py) writes them as OBJ files, once
// per test program, into a scratch folder; tests read them into meshes
// with tinyobjloader (Debian's libtinyobjloader-dev) and their oracles read
// the same files with Debian's python3-tinyobjloader (kPyFixtures).
#ifndef TALMOR_TESTS_MESHFIXTURE_H
#define TALMOR_TESTS_MESHFIXTURE_H

#include <string>
#include <vector>

#include <talmor/mesh.h>

// The fixtures' names, in the generator's order: sphere, torus, grid,
// holed, cube, cylinder, fin, keyhole, stairs (see meshgen.py for each).
// The generator also writes udim (UV islands over UDIM tiles) and twocubes
// (two cubes touching along a face, two parts), seamtorus (the torus with
// a UV grid and two seams), icosphere (642 points) and field (a height field
// of 96 x 96 quads), which
// LoadFixture reads but this list, walked by the every-fixture tests, leaves out.
const std::vector<std::string> &FixtureNames();

// The path of a fixture's OBJ file (generated on first use).
std::string FixturePath(const std::string &name);

// A fixture read into a new mesh: its points in file order (every "v",
// used or not), one face polygon per OBJ face in file order (corners as
// written, none triangulated), each with its material as a 'MATR' tag and
// its group as a 'PART' tag when it has them (and no other tag: the
// mesh's default tags are taken off), and the corners' UVs in a
// TXUV map (null without UVs).  The caller destroys the mesh.
struct FixtureMesh {
  Mesh *mesh = nullptr;
  VMap *uv = nullptr;
  std::vector<Vertex *> points;
  std::vector<Polygon *> polygons;
};
FixtureMesh LoadFixture(const std::string &name);

// A Python prelude for RunPythonOracle scripts: imports sys, numpy as np
// and collections, and defines fixture(path) -> (positions, faces,
// materials, groups): the float32 positions as an n x 3 array, each face's
// point indices as a list, and each face's material and group names (None
// for none), read with tinyobjloader exactly as LoadFixture reads them;
// and uv_fixture(path) -> (texcoords, faces): the float32 texture
// coordinates as an n x 2 array and each face's texture coordinate indices.
extern const char *const kPyFixtures;

#endif
