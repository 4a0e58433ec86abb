/*
 * Runs the fixture generator and reads its OBJ files into meshes, and carries the Python prelude
 * with which oracles read the same files. FixturePath goes through Generated, so the first path
 * asked for triggers the generator, and LoadFixture needs no set-up call before it. LoadFixture
 * and the prelude walk shapes and faces in the same way; a change to one has to be made in the
 * other, or face i no longer means the same face on both sides.
 */
#include "meshfixture.h"

#include <gtest/gtest.h>

#include <memory>

#include <tiny_obj_loader.h>

#include "meshtest.h"
#include "testfiles.h"

namespace {

struct Fixtures {
  // A member is built before the constructor body runs, so the folder's path is ready for the
  // command line.
  ScratchDir dir{"meshfixtures"};
  Fixtures() {
    RunCommand("/usr/bin/python3 " + SourcePath("talmor/tests/fixtures/meshgen.py") + " " +
               dir.path());
  }
};

Fixtures &Generated() {
  // A local static is initialised once even when threads arrive together: the others wait here
  // until the generator command has returned.
  static Fixtures *fixtures = new Fixtures;  // kept to the end: tests read it from any thread
  return *fixtures;
}

}  // namespace

const std::vector<std::string> &FixtureNames() {
  static const std::vector<std::string> names = {"sphere", "torus",    "grid", "holed",
                                                 "cube",   "cylinder", "fin",  "keyhole",
                                                 "stairs"};
  return names;
}

std::string FixturePath(const std::string &name) {
  // The name is not checked against FixtureNames, which is how files outside that list, such as
  // udim, can be asked for.
  return Generated().dir.Path((name + ".obj").c_str());
}

FixtureMesh LoadFixture(const std::string &name) {
  FixtureMesh out;
  tinyobj::ObjReaderConfig config;
  // With triangulation on, a quad would arrive as two triangles and the polygons would stop
  // matching the file's faces.
  config.triangulate = false;
  config.vertex_color = false;
  tinyobj::ObjReader reader;
  if (!reader.ParseFromFile(FixturePath(name), config)) {
    // The failure is recorded without ending the test, and the caller gets a null mesh and empty
    // lists.
    ADD_FAILURE() << "tinyobjloader: " << reader.Error();
    return out;
  }
  const tinyobj::attrib_t &attrib = reader.GetAttrib();
  const std::vector<tinyobj::material_t> &materials = reader.GetMaterials();
  out.mesh = MeshCreate();
  if (!attrib.texcoords.empty())
    out.uv = VMapCreate(out.mesh, VMAP_TXUV);
  MeshBatchBegin(out.mesh);
  for (size_t i = 0; i + 2 < attrib.vertices.size(); i += 3) {
    double p[3] = {attrib.vertices[i], attrib.vertices[i + 1], attrib.vertices[i + 2]};
    out.points.push_back(MeshNewVertex(out.mesh, p));
  }
  for (const tinyobj::shape_t &shape : reader.GetShapes()) {
    // Start of the current face in the shape's flat index array: faces of 4, 3 and 4 corners start
    // at 0, 4 and 7.
    size_t at = 0;
    for (size_t f = 0; f < shape.mesh.num_face_vertices.size(); f++) {
      size_t n = shape.mesh.num_face_vertices[f];
      std::vector<Vertex *> corners;
      for (size_t k = 0; k < n; k++)
        corners.push_back(out.points[shape.mesh.indices[at + k].vertex_index]);
      Polygon *p = MeshNewPolygon(out.mesh, Face(), (uint32_t)n, corners.data(), 0);
      for (size_t k = 0; k < n && out.uv; k++) {
        int t = shape.mesh.indices[at + k].texcoord_index;
        // tinyobjloader gives -1 for a corner without a UV, which then gets no value in the map.
        // Index 3 reads floats 6 and 7.
        if (t >= 0) {
          float uv[2] = {attrib.texcoords[2 * t], attrib.texcoords[2 * t + 1]};
          VMapPSet(out.uv, corners[k], p, uv);
        }
      }
      // Exactly the file's material and group (the mesh's default tags go).
      int m = shape.mesh.material_ids[f];
      // A face without a material has the id -1; the range test keeps that from indexing the list.
      PTagSet(p, PTAG_MATR, m >= 0 && m < (int)materials.size() ? materials[m].name.c_str() : nullptr);
      PTagSet(p, PTAG_PART, shape.name.empty() ? nullptr : shape.name.c_str());
      out.polygons.push_back(p);
      at += n;
    }
  }
  MeshChangeEvent(out.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(out.mesh);
  return out;
}

const char *const kPyFixtures = R"(import collections
import sys
import numpy as np
import tinyobjloader

def read_obj(path):
    reader = tinyobjloader.ObjReader()
    config = tinyobjloader.ObjReaderConfig()
    config.triangulate = False
    if not reader.ParseFromFile(path, config):
        sys.exit('tinyobjloader: ' + reader.Error())
    return reader

def uv_fixture(path):
    reader = read_obj(path)
    tex = np.array(reader.GetAttrib().texcoords, dtype=np.float32).reshape(-1, 2)
    faces = []
    for shape in reader.GetShapes():
        ind = [i.texcoord_index for i in shape.mesh.indices]
        at = 0
        for n in shape.mesh.num_face_vertices:
            faces.append(ind[at:at + n])
            at += n
    return tex, faces

def fixture(path):
    reader = read_obj(path)
    pos = np.array(reader.GetAttrib().vertices, dtype=np.float32).reshape(-1, 3)
    names = [m.name for m in reader.GetMaterials()]
    faces, materials, groups = [], [], []
    for shape in reader.GetShapes():
        ind = [i.vertex_index for i in shape.mesh.indices]
        at = 0
        for f, n in enumerate(shape.mesh.num_face_vertices):
            faces.append(ind[at:at + n])
            at += n
            m = shape.mesh.material_ids[f]
            materials.append(names[m] if 0 <= m < len(names) else None)
            groups.append(shape.name or None)
    return pos, faces, materials, groups
)";
