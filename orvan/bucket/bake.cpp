/*
** Bake rasterization of the surfaces to bake.  Not yet complete: raises
** 0x80000001.
*/
#include "bucket/bucketint.h"

/* BakeRasterizeSurface: not yet complete. */
void BakeRasterizeSurface(Bucket *bucket, struct GeoSurface *surface) {
  (void)bucket, (void)surface;
  DBSprintf_SkipDBtest(NULL, "BakeRasterizeSurface: bake rasterization is not yet complete\n");
  CkptRecover(KXe_NOTIMPL);
}
