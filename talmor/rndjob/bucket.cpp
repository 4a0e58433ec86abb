/*
** Buckets: as sample vectors see them, their output masks, the fixed
** sub-pixel sample positions, and a bucket's tile and camera.
**
** Not yet complete: the render jobs store each bucket in its sample
** vectors; until they do, no vector has a bucket.
*/
#include <math.h>

#include <brevik/matrix.h>
#include <brevik/vector.h>

#include "talmor/rndjob.h"

/* SVGetBucket: not yet complete, null. */
Bucket *SVGetBucket(GV *vector) {
  (void)vector;
  return NULL;
}

static int32_t FindMask(const BucketOutputMasks *list, void *item) {
  for (int32_t i = 0; i < list->count; i++)
    if (list->entry[i].item == item)
      return i;
  return -1;
}

static void PutMask(BucketOutputMasks *list, void *item, float value) {
  int32_t at = FindMask(list, item);
  if (at < 0) {
    if (list->count >= BUCKET_OUTPUT_MASKS)
      return; /* full: dropped */
    at = list->count++;
    list->entry[at].item = item;
  }
  list->entry[at].value = value;
}

/* BucketSetOutputMask: not yet complete, see rndjob.h. */
void BucketSetOutputMask(Bucket *bucket, void *item, float value) {
  if (bucket)
    PutMask(&bucket->outputMasks, item, value);
}

/* BucketMergeOutputMasks: not yet complete, see rndjob.h. */
void BucketMergeOutputMasks(Bucket *bucket, BucketOutputMasks *saved, float weight) {
  if (!bucket || !saved)
    return;
  const BucketOutputMasks *cur = &bucket->outputMasks;
  for (int32_t i = 0; i < cur->count; i++) {
    int32_t at = FindMask(saved, cur->entry[i].item);
    float s = at < 0 ? 0.0f : saved->entry[at].value;
    PutMask(saved, cur->entry[i].item, s + weight * (cur->entry[i].value - s));
  }
}

/* Sample positions in sixty-fourths of a pixel, x then y, for 2 ... 32 samples. */
static const uint8_t kSubPix2[2][2] = {{16, 16}, {48, 48}};
static const uint8_t kSubPix4[4][2] = {{24, 8}, {56, 24}, {40, 56}, {8, 40}};
static const uint8_t kSubPix8[8][2] = {{20, 28}, {60, 20}, {44, 36}, {4, 44},
                                       {12, 4},  {36, 12}, {52, 60}, {28, 52}};
static const uint8_t kSubPix16[16][2] = {{22, 30}, {50, 22}, {58, 54}, {26, 62}, {2, 26},  {34, 18},
                                         {46, 50}, {10, 58}, {6, 10},  {38, 2},  {42, 34}, {14, 42},
                                         {18, 14}, {54, 6},  {62, 38}, {30, 46}};
static const uint8_t kSubPix32[32][2] = {
    {27, 29}, {59, 31}, {57, 63}, {25, 61}, {15, 25}, {47, 27}, {45, 59}, {13, 57},
    {11, 13}, {43, 15}, {41, 47}, {9, 45},  {31, 9},  {63, 11}, {61, 43}, {29, 41},
    {23, 17}, {55, 19}, {53, 51}, {21, 49}, {3, 21},  {35, 23}, {33, 55}, {1, 53},
    {7, 1},   {39, 3},  {37, 35}, {5, 33},  {19, 5},  {51, 7},  {49, 39}, {17, 37}};

/* GetSubPix: see rndjob.h. */
void GetSubPix(int32_t n, int32_t i, int32_t *x, int32_t *y) {
  const uint8_t(*table)[2] = NULL;
  switch (n) {
  case 2: table = kSubPix2; break;
  case 4: table = kSubPix4; break;
  case 8: table = kSubPix8; break;
  case 16: table = kSubPix16; break;
  case 32: table = kSubPix32; break;
  default: break;
  }
  int32_t px = 0, py = 0;
  if (table && i >= 0 && i < n) {
    px = table[i][0];
    py = table[i][1];
  }
  if (x)
    *x = px;
  if (y)
    *y = py;
}

/* BucketInitRegion: see rndjob.h. */
int32_t BucketInitRegion(Bucket *bucket, int32_t row, int32_t column) {
  const RenderSettings *s = bucket->settings;
  int64_t w = s->bucketWidth, h = s->bucketHeight;
  bucket->row = row;
  bucket->column = column;
  bucket->x0 = (int32_t)(w * column);
  bucket->x1 = (int32_t)((column + 1) * w - 1);
  bucket->y0 = (int32_t)(h * row);
  bucket->y1 = (int32_t)((row + 1) * h - 1);
  if (bucket->x0 > s->region[1] || bucket->x1 < s->region[0] || bucket->y0 > s->region[3] ||
      bucket->y1 < s->region[2])
    return 0;
  if (bucket->x0 < s->region[0])
    bucket->x0 = s->region[0];
  if (bucket->x1 > s->region[1])
    bucket->x1 = s->region[1];
  if (bucket->y0 < s->region[2])
    bucket->y0 = s->region[2];
  if (bucket->y1 > s->region[3])
    bucket->y1 = s->region[3];
  return 1;
}

/* a + (b - a) t, with t = 1 giving b itself (a + (b - a) can differ from b
   in its last bit). */
static double Lerp(double a, double b, double t) { return t == 1.0 ? b : a + (b - a) * t; }

/* The length as the vector unit measures it (the same sums in the same order). */
static double Length(const Vector *v) { return sqrt(v->x * v->x + v->y * v->y + v->z * v->z); }

/* BucketInitCamera: see rndjob.h. */
void BucketInitCamera(Bucket *bucket, const RenderSettings *settings) {
  double t = bucket->time;
  Vector axis[3], open[3], close[3];
  if (t == 1.0)
    MatrixCopy(&bucket->cameraMatrix, &settings->cameraOrient[1]);
  else
    MatrixInterpolate(&bucket->cameraMatrix, &settings->cameraOrient[0], &settings->cameraOrient[1], t);
  MatrixToXYZ(&bucket->cameraMatrix, &axis[0], &axis[1], &axis[2]);
  MatrixToXYZ(&settings->cameraOrient[0], &open[0], &open[1], &open[2]);
  MatrixToXYZ(&settings->cameraOrient[1], &close[0], &close[1], &close[2]);
  for (int32_t k = 0; k < 3; k++)
    VSetLength(&axis[k], Lerp(Length(&open[k]), Length(&close[k]), t));
  MatrixFromXYZ(&bucket->cameraMatrix, &axis[0], &axis[1], &axis[2]);
  for (int32_t k = 0; k < 3; k++)
    bucket->cameraPos[k] = (float)Lerp(settings->cameraPos[0][k], settings->cameraPos[1][k], t);
  bucket->focalLength = (float)Lerp(settings->focalLength[0], settings->focalLength[1], t);
  bucket->distortion = (float)Lerp(settings->distortion[0], settings->distortion[1], t);
  bucket->lensRadius = bucket->focalLength * 0.5f / settings->fStop;
}
