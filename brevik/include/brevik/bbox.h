/*
** Axis-aligned boxes of doubles.
**
** Minimum and maximum are the primary data; extent (maximum - minimum) and
** centre ((minimum + maximum) / 2) are derived and current only after an
** operation that refreshes or keeps them.
*/
#ifndef BREVIK_BBOX_H
#define BREVIK_BBOX_H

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

BREVIK_END_DECLS

#endif
