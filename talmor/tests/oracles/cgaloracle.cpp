// CGAL's interior straight skeleton for the skeleton tests.
#include "cgaloracle.h"

#include <map>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_with_holes_2.h>
#include <CGAL/create_straight_skeleton_from_polygon_with_holes_2.h>

namespace {

typedef CGAL::Exact_predicates_inexact_constructions_kernel K;
typedef CGAL::Polygon_2<K> Polygon2;

// Reads x, y pairs; an empty list gives an empty polygon and an odd last value is ignored.
Polygon2 Loop(const std::vector<double> &xy) {
  Polygon2 p;
  for (size_t i = 0; i + 1 < xy.size(); i += 2)
    p.push_back(K::Point_2(xy[i], xy[i + 1]));
  return p;
}

}  // namespace

// Loops are passed on in the caller's order; CGAL expects the outline counterclockwise and the
// holes clockwise.
CgalSkeleton CgalInteriorSkeleton(const std::vector<double> &outline,
                                  const std::vector<std::vector<double>> &holes) {
  CGAL::Polygon_with_holes_2<K> shape(Loop(outline));
  for (const auto &h : holes)
    shape.add_hole(Loop(h));
  auto ss = CGAL::create_interior_straight_skeleton_2(shape, K());
  CgalSkeleton out;
  // A null result from CGAL becomes an empty skeleton.
  if (!ss)
    return out;
  std::map<const void *, int> index;
  for (auto v = ss->vertices_begin(); v != ss->vertices_end(); ++v)
    if (v->is_skeleton()) {
      // nodes holds two numbers per vertex, so with 4 stored the next index is 2.
      index[&*v] = int(out.nodes.size() / 2);
      out.nodes.push_back(CGAL::to_double(v->point().x()));
      out.nodes.push_back(CGAL::to_double(v->point().y()));
    }
  for (auto h = ss->halfedges_begin(); h != ss->halfedges_end(); ++h) {
    if (!h->is_bisector())
      continue;
    // A halfedge points at its end vertex; the opposite one gives the start.
    const auto &a = *h->opposite()->vertex(), &b = *h->vertex();
    if (a.is_skeleton() && b.is_skeleton()) {
      // Each edge appears as two halfedges; comparing addresses keeps one.
      if (&a < &b)
        out.inner.insert(out.inner.end(), {index[&a], index[&b]});
    } else if (a.is_contour() && b.is_skeleton()) {
      // Only the contour-to-skeleton direction matches, so each spoke is stored once, as x, y and
      // node index.
      out.spokes.insert(out.spokes.end(), {CGAL::to_double(a.point().x()),
                                           CGAL::to_double(a.point().y()), double(index[&b])});
    }
  }
  return out;
}
