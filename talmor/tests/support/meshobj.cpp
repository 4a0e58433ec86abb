// Wavefront OBJ texts and the tests' importer (meshobj.h).
#include "meshobj.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <sstream>
#include <vector>

#include "meshtest.h"

namespace {

// Collects OBJ text line by line. A number in %.6g takes at most 13 characters, so a "v" line
// needs no more than 45 bytes with its end and fits the buffer.
struct Obj {
  std::ostringstream text;
  void V(double x, double y, double z) {
    char b[96];
    snprintf(b, sizeof b, "v %.6g %.6g %.6g\n", x, y, z);
    text << b;
  }
  void T(double u, double v) {
    char b[64];
    snprintf(b, sizeof b, "vt %.6g %.6g\n", u, v);
    text << b;
  }
};

// Turns an OBJ index into a zero-based one. Positive indices count from 1, negative ones back from
// the last element read so far: with 8 points, 3 gives 2, -1 gives 7 and -8 gives 0.
int ResolveIndex(long i, size_t count) { return i < 0 ? (int)(count + i) : (int)(i - 1); }

}  // namespace

std::string Cube() {
  Obj o;
  // Bits 0, 1 and 2 of i choose the side in x, y and z: i = 5 is (0.5, -0.5, 0.5), which the faces
  // below call point 6.
  for (int i = 0; i < 8; i++)
    o.V(i & 1 ? 0.5 : -0.5, i & 2 ? 0.5 : -0.5, i & 4 ? 0.5 : -0.5);
  o.T(0, 0), o.T(1, 0), o.T(1, 1), o.T(0, 1);
  // Corners run counter-clockwise seen from outside, so the face normals point outwards.
  const int faces[6][4] = {{1, 3, 4, 2}, {5, 6, 8, 7}, {1, 2, 6, 5},
                           {3, 7, 8, 4}, {1, 5, 7, 3}, {2, 4, 8, 6}};
  for (auto &f : faces)
    o.text << "f " << f[0] << "/1 " << f[1] << "/2 " << f[2] << "/3 " << f[3] << "/4\n";
  return o.text.str();
}

// A latitude-longitude sphere: one column of points at the seam, two
// columns of UVs there (u = 0 and u = 1), triangles at the poles.
std::string Sphere(int rings, int segments) {
  Obj o;
  o.V(0, 1, 0);
  // The poles are single points written before and after this loop, so only the rings between them
  // get a full row.
  for (int r = 1; r < rings; r++)
    for (int s = 0; s < segments; s++) {
      double th = M_PI * r / rings, ph = 2 * M_PI * s / segments;
      o.V(sin(th) * cos(ph), cos(th), sin(th) * sin(ph));
    }
  o.V(0, -1, 0);
  for (int r = 0; r <= rings; r++)
    for (int s = 0; s <= segments; s++)
      o.T((double)s / segments, 1.0 - (double)r / rings);
  // Point numbers wrap at the seam. With 4 rings and 8 segments, vi(1, 8) and vi(1, 0) are both 2,
  // and the south pole is 2 + 3 * 8 = 26.
  auto vi = [&](int r, int s) { return r == 0 ? 1 : r == rings ? 2 + (rings - 1) * segments
                                                               : 2 + (r - 1) * segments + s % segments; };
  // UV numbers do not wrap, as each row has segments + 1 of them: for the same sphere ti(1, 0) is
  // 10 and ti(1, 8) is 18.
  auto ti = [&](int r, int s) { return 1 + r * (segments + 1) + s; };
  for (int r = 0; r < rings; r++)
    for (int s = 0; s < segments; s++) {
      o.text << "f";
      int corners[4][2] = {{r, s}, {r + 1, s}, {r + 1, s + 1}, {r, s + 1}};
      for (auto &c : corners) {
        if ((r == 0 && c[0] == 0 && c[1] == s + 1) || (r == rings - 1 && c[0] == rings && c[1] == s + 1))
          continue;  // one pole corner per triangle
        o.text << " " << vi(c[0], c[1]) << "/" << ti(c[0], c[1]);
      }
      o.text << "\n";
    }
  return o.text.str();
}

// One 64-gon and the fan of triangles that covers it from its centre; the
// fan's corners carry no UVs.
std::string Fan(int n) {
  Obj o;
  for (int i = 0; i < n; i++)
    o.V(cos(2 * M_PI * i / n), sin(2 * M_PI * i / n), 0.25);
  // The centre comes last, as point n + 1, so the rim's point numbers equal its UV numbers.
  o.V(0, 0, 0.25);
  for (int i = 0; i < n; i++)
    o.T(0.5 + 0.5 * cos(2 * M_PI * i / n), 0.5 + 0.5 * sin(2 * M_PI * i / n));
  o.text << "f";
  for (int i = 1; i <= n; i++)
    o.text << " " << i << "/" << i;
  o.text << "\n";
  // The modulo closes the fan: for n = 64 the last triangle joins the centre 65 to points 64 and
  // 1.
  for (int i = 1; i <= n; i++)
    o.text << "f " << n + 1 << " " << i << " " << (i % n) + 1 << "\n";
  return o.text.str();
}

// Triangles and quads in turn, written with relative (negative) indices and
// normals, as exporters do.
std::string Mixed(int strips) {
  Obj o;
  o.text << "# mixed triangles and quads\no strip\nvn 0 0 1\n";
  for (int i = 0; i < strips; i++) {
    // Each strip writes four points of its own, in the order bottom left, top left, bottom right,
    // top right. The faces reach them as -4 to -1, so they must follow before any further point is
    // written.
    o.V(i * 0.3, 0, 0), o.V(i * 0.3, 1.7, 0.01 * i), o.V(i * 0.3 + 0.3, 0, 0);
    o.V(i * 0.3 + 0.3, 1.7, 0.01 * i);
    o.T(i * 0.1, 0), o.T(i * 0.1, 1), o.T(i * 0.1 + 0.1, 0), o.T(i * 0.1 + 0.1, 1);
    if (i % 2)
      o.text << "f -4/-4/1 -2/-2/1 -1/-1/1 -3/-3/1\n";
    else
      o.text << "f -4/-4/1 -2/-2/1 -3/-3/1\nf -3/-3/1 -2/-2/1 -1/-1/1\n";
  }
  return o.text.str();
}

std::string Grid(int nx, int ny) {
  std::string s;
  s.reserve((size_t)nx * ny * 64);
  char b[160];
  for (int j = 0; j <= ny; j++)
    for (int i = 0; i <= nx; i++) {
      // The heights repeat from 0 to 0.010 in a fixed pattern, so the surface is uneven yet the
      // same on each run: i = 2, j = 1 gives 17 % 11 = 6, or 0.006.
      snprintf(b, sizeof b, "v %.6g %.6g %.6g\n", i * 0.01, j * 0.01, 0.001 * ((i * 7 + j * 3) % 11));
      s += b;
    }
  for (int j = 0; j <= ny; j++)
    for (int i = 0; i <= nx; i++) {
      snprintf(b, sizeof b, "vt %.6g %.6g\n", (double)i / nx, (double)j / ny);
      s += b;
    }
  for (int j = 0; j < ny; j++)
    for (int i = 0; i < nx; i++) {
      // a is the quad's lower left corner and c the one above it, counted from 1. With nx = 3, the
      // quad at i = 1, j = 1 has a = 6 and c = 10, giving corners 6, 7, 11, 10. Points and UVs are
      // written in the same order, so one number serves both.
      int a = j * (nx + 1) + i + 1, c = a + nx + 1;
      snprintf(b, sizeof b, "f %d/%d %d/%d %d/%d %d/%d\n", a, a, a + 1, a + 1, c + 1, c + 1, c, c);
      s += b;
    }
  return s;
}

// Reads the text in one pass, so a face can use only points and UVs that stand above it. Lines
// with other tags, such as "vn", "o" and comments, are passed over.
Imported Import(const std::string &text) {
  Imported out;
  out.mesh = MeshCreate();
  out.uv = VMapCreate(out.mesh, VMAP_TXUV);
  std::vector<Vertex *> points;
  std::vector<float> uvs;
  PolyType *face = Face();
  std::istringstream in(text);
  std::string line;
  MeshBatchBegin(out.mesh);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string tag;
    ls >> tag;
    if (tag == "v") {
      double p[3] = {0, 0, 0};
      ls >> p[0] >> p[1] >> p[2];
      points.push_back(MeshNewVertex(out.mesh, p));
    } else if (tag == "vt") {
      float u = 0, v = 0;
      ls >> u >> v;
      uvs.push_back(u), uvs.push_back(v);
    } else if (tag == "f") {
      std::vector<Vertex *> corners;
      std::vector<int> tex;
      std::string tok;
      while (ls >> tok) {
        // strtol stops at the slash, so "-4/-4/1" gives -4.
        long vi = strtol(tok.c_str(), nullptr, 10);
        size_t slash = tok.find('/');
        int ti = -1;
        // Both "3" and "3//1" leave ti at -1, meaning no UV for this corner; "3/2" goes on to read
        // the 2.
        if (slash != std::string::npos && slash + 1 < tok.size() && tok[slash + 1] != '/')
          ti = ResolveIndex(strtol(tok.c_str() + slash + 1, nullptr, 10), uvs.size() / 2);
        corners.push_back(points[ResolveIndex(vi, points.size())]);
        tex.push_back(ti);
      }
      Polygon *p = MeshNewPolygon(out.mesh, face, (uint32_t)corners.size(), corners.data(), 0);
      // Corner values are keyed by point and polygon, so they can be stored only once the polygon
      // exists.
      for (size_t k = 0; k < corners.size(); k++)
        if (tex[k] >= 0)
          VMapPSet(out.uv, corners[k], p, &uvs[2 * tex[k]]);
    }
  }
  MeshChangeEvent(out.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(out.mesh);
  return out;
}

