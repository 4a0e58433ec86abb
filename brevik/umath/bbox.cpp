/*
** Axis-aligned boxes.
*/
#include <brevik/bbox.h>

/*
** BBoxInflate: grows the box by margin on every side (a negative margin
** shrinks it); minimum, maximum and extent change, the centre stays.
*/
void BBoxInflate(BBox *box, double margin) {
  for (int i = 0; i < 3; i++) {
    box->minimum[i] -= margin;
    box->maximum[i] += margin;
    box->extent[i] += 2.0 * margin;
  }
}
