/*
** Axis-aligned boxes: margins, and the corner and edge buffers for drawing.
*/
#include <string.h>

#include <brevik/bbox.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>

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

/* ---- Drawing buffers --------------------------------------------------------- */

/* The buffer calls in the shape of kind-1 actions. */
static void DestroyArm(void *buffer) { AVBDestroy(static_cast<AVB>(buffer)); }
static void UpdateEndArm(void *buffer) { AVBUpdateEnd(static_cast<AVB>(buffer)); }
static void DropArm(void *buffer) { AVBDrop(static_cast<AVB>(buffer)); }

/*
** Begins an update of the buffer and grabs its first count elements, with
** the drop and the update end armed to run always; null only when the
** buffer handed out no storage (reported as a failed check).
*/
static void *GrabAll(AVB buffer, uint32_t count, const char *who) {
  AVBUpdateBegin(buffer, 0);
  CkptArm1(1, UpdateEndArm, buffer);
  void *p = AVBGrab(buffer, 0, count);
  CkptArm1(1, DropArm, buffer);
  if (!p)
    DB_CHECK_FAILED("umath", KXe_FAILED, who, "no storage grabbed");
  return p;
}

/* The work of BBoxVertexAVB, inside its frame. */
static AVB FillCorners(BBox *box, AVB buffer, int32_t classNumber) {
  if (!buffer) {
    buffer = AVBCreateVCopy(classNumber, 3, 8, nullptr, 0);
    CkptArm1(0, DestroyArm, buffer);
  }
  if (box) {
    float *v = static_cast<float *>(GrabAll(buffer, 8, "BBoxVertexAVB:"));
    BBoxSetExtent(box);
    for (int k = 0; k < 8; k++)
      for (int i = 0; i < 3; i++) {
        double s = (k >> i & 1) ? 1.0 : -1.0;
        v[3 * k + i] = static_cast<float>(box->centre[i] + s * box->extent[i] / 2);
      }
  }
  return buffer;
}

AVB BBoxVertexAVB(BBox *box, AVB buffer, int32_t classNumber) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  AVB result = FillCorners(box, buffer, classNumber);
  CkptEnd();
  return result;
}

AVB BBoxEdgeAVB(int32_t classNumber) {
  static const int32_t kEdges[24] = {0, 1, 2, 3, 4, 5, 6, 7,   /* along x */
                                     0, 2, 1, 3, 4, 6, 5, 7,   /* along y */
                                     0, 4, 1, 5, 2, 6, 3, 7};  /* along z */
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  AVB buffer = AVBCreateICopy(classNumber, 2, 12, nullptr, 0);
  CkptArm1(0, DestroyArm, buffer);
  int32_t *ix = static_cast<int32_t *>(GrabAll(buffer, 12, "BBoxEdgeAVB:"));
  memcpy(ix, kEdges, sizeof kEdges);
  CkptEnd();
  return buffer;
}
