/*
** Axis-aligned boxes of doubles.
**
** Minimum and maximum are the primary data; extent (maximum - minimum) and
** centre ((minimum + maximum) / 2) are derived and current only after an
** operation that refreshes or keeps them.
*/
#ifndef BREVIK_BBOX_H
#define BREVIK_BBOX_H

#include <brevik/avb.h>
#include <brevik/umath.h>

typedef struct BBox {
  double minimum[3];
  double maximum[3];
  double extent[3];
  double centre[3];
} BBox;

BREVIK_BEGIN_DECLS

/* minimum -= margin and maximum += margin on each axis, extent += 2 margin;
** the centre is not changed. */
BREVIK_API void BBoxInflate(BBox *box, double margin);

/*
** BBoxVertexAVB: the box's eight corners as a value buffer of 3 floats per
** element.  Without a buffer a new one of classNumber is made (3 components,
** 8 elements).  With a box, its extent and centre are refreshed and element
** k gets corner k: on axis i the maximum when bit i of k is set, the minimum
** when it is clear (centre +- extent/2, as floats).  Without a box the
** buffer is returned unfilled.  Runs in a frame of its own: a failure
** destroys a buffer made by the call, ends the grab and update begun and is
** passed to the caller's frame (null when it cannot be).
*/
BREVIK_API AVB BBoxVertexAVB(BBox *box, AVB buffer, int32_t classNumber);

/*
** BBoxEdgeAVB: a new index buffer of classNumber with the twelve edges of
** the corner numbering above, 2 indices per element: along x (0,1) (2,3)
** (4,5) (6,7), along y (0,2) (1,3) (4,6) (5,7), along z (0,4) (1,5) (2,6)
** (3,7).  Failures as for BBoxVertexAVB.
*/
BREVIK_API AVB BBoxEdgeAVB(int32_t classNumber);

BREVIK_END_DECLS

#endif
