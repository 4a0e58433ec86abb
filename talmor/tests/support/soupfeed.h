// Test and benchmark support: triangles handed to a Tableau's triangle soup
// the way a surface element samples itself.  Header only: the benchmarks
// use it too.
#ifndef TALMOR_TESTS_SOUPFEED_H
#define TALMOR_TESTS_SOUPFEED_H

#include <stddef.h>
#include <string.h>

#include <brevik/xcom.h>
#include <talmor/tblx.h>

// n triangles (9 floats each: three positions) as one part of triangles
// (number part), each corner a point of 12 values, position first.  The
// first failing answer of the soup, or 0 (also when the soup skips the
// part: answer 1).
inline KxResult FeedTriangles(XObject soup, const float *tri, size_t n, uint32_t part = 0) {
  if (!n)
    return 0;
  const KxResult begun = TBX_CALL(TBXSOUP, TbxSoup, soup, Segment)(soup, part, 3);
  if (begun != 0)
    return begun < 0 ? begun : 0;  // a failure goes back; 1 skips the part
  for (size_t t = 0; t < n; t++) {
    uint32_t ix[3];
    for (int v = 0; v < 3; v++) {
      float values[12] = {};
      memcpy(values, tri + 9 * t + 3 * v, 3 * sizeof(float));
      KxResult r = TBX_CALL(TBXSOUP, TbxSoup, soup, Vertex)(soup, values, &ix[v]);
      if (r != 0)
        return r;
    }
    KxResult r = TBX_CALL(TBXSOUP, TbxSoup, soup, Polygon)(soup, ix[0], ix[1], ix[2]);
    if (r != 0)
      return r;
  }
  return 0;
}

#endif
