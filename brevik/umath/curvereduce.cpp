/*
** Curve reduction by sliding corridors.
**
** At most one sample is emitted per closed window besides the sample before
** a step, and windows close at distinct samples 2 .. count - 2, so with the
** first sample, the end check, the end step and the last sample no more
** than 2 count - 2 samples are written (2 for a single sample).
**
** The end check: when the samples run out with a window open, the segment
** from the anchor to the last sample keeps the window's samples within the
** tolerance only when its slope lies inside the corridor; otherwise the
** corridor's middle at the last fitted sample is emitted first.
*/
#include <brevik/curvereduce.h>

/* Positions this close or closer make a step. */
static const double kStepGap = 0.0002;

static double Clip(double x, int32_t clamp) {
  if (!clamp)
    return x;
  return x < 0.0 ? 0.0 : x > 1.0 ? 1.0 : x;
}

/* ---- Values ------------------------------------------------------------------ */

static void Put(CurveSample *out, int32_t *n, double value, double position) {
  out[*n].value = value;
  out[*n].position = position;
  (*n)++;
}

int32_t CurveReduce(int32_t count, double e, const CurveSample *in, CurveSample *out,
                    int32_t clamp) {
  if (count < 1 || !in || !out)
    return 0;
  int32_t n = 0;
  Put(out, &n, Clip(in[0].value, clamp), in[0].position);
  if (count > 2) {
    double a = out[0].value, b = out[0].position, U, L;
    int32_t j = 1;
    for (;;) {
      double dx = in[j].position - b;
      U = (in[j].value + e - a) / dx;
      L = (in[j].value - e - a) / dx;
      if (j + 1 >= count - 1)
        break;
      int32_t k = j + 1;
      for (; k < count - 1; k++) {
        dx = in[k].position - b;
        double upper = a + U * dx, lower = a + L * dx, v = in[k].value;
        int fits = 0;
        if (lower < v + e && v + e < upper) {
          U = (v + e - a) / dx;
          fits = 1;
        }
        if (lower < v - e && v - e < upper) {
          L = (v - e - a) / dx;
          fits = 1;
        }
        if (lower > v - e && upper < v + e)
          fits = 1;
        if (!fits)
          break;
      }
      if (k >= count - 1)
        break;
      const CurveSample *q = &in[k - 1];
      if (in[k].position - q->position <= kStepGap)
        Put(out, &n, Clip(q->value, clamp), q->position);
      Put(out, &n, Clip(a + (U + L) / 2 * (q->position - b), clamp), q->position);
      a = out[n - 1].value;
      b = out[n - 1].position;
      j = k;
    }
    double slope = (Clip(in[count - 1].value, clamp) - a) / (in[count - 1].position - b);
    if (!(slope >= L && slope <= U)) {
      const CurveSample *q = &in[count - 2];
      Put(out, &n, Clip(a + (U + L) / 2 * (q->position - b), clamp), q->position);
    }
  }
  if (count >= 2 && in[count - 1].position - in[count - 2].position <= kStepGap)
    Put(out, &n, Clip(in[count - 2].value, clamp), in[count - 2].position);
  Put(out, &n, Clip(in[count - 1].value, clamp), in[count - 1].position);
  return n;
}

/* ---- Colours ------------------------------------------------------------------ */

static void Channels(const ColorCurveSample *s, double c[3]) {
  c[0] = s->red;
  c[1] = s->green;
  c[2] = s->blue;
}

static void PutColor(ColorCurveSample *out, int32_t *n, const double c[3], double position) {
  out[*n].red = c[0];
  out[*n].green = c[1];
  out[*n].blue = c[2];
  out[*n].position = position;
  (*n)++;
}

/* A sample as it is emitted: channels clamped when asked. */
static void PutSample(ColorCurveSample *out, int32_t *n, const ColorCurveSample *s,
                      int32_t clamp) {
  double c[3];
  Channels(s, c);
  for (int i = 0; i < 3; i++)
    c[i] = Clip(c[i], clamp);
  PutColor(out, n, c, s->position);
}

/* The corridors' middle lines at a position. */
static void PutMiddle(ColorCurveSample *out, int32_t *n, const double A[3], double b,
                      const double U[3], const double L[3], double position, int32_t clamp) {
  double c[3];
  for (int i = 0; i < 3; i++)
    c[i] = Clip(A[i] + (U[i] + L[i]) / 2 * (position - b), clamp);
  PutColor(out, n, c, position);
}

int32_t ColorCurveReduce(int32_t count, double e, const ColorCurveSample *in,
                         ColorCurveSample *out, int32_t clamp) {
  if (count < 1 || !in || !out)
    return 0;
  int32_t n = 0;
  PutSample(out, &n, &in[0], clamp);
  if (count > 2) {
    double A[3], U[3], L[3], b = out[0].position;
    Channels(&out[0], A);
    int32_t j = 1;
    for (;;) {
      double v[3], dx = in[j].position - b;
      Channels(&in[j], v);
      for (int c = 0; c < 3; c++) {
        double x = Clip(v[c], clamp);
        U[c] = (x + e - A[c]) / dx;
        L[c] = (x - e - A[c]) / dx;
      }
      if (j + 1 >= count - 1)
        break;
      int32_t k = j + 1;
      for (; k < count - 1; k++) {
        dx = in[k].position - b;
        Channels(&in[k], v);
        int fits = 1;
        for (int c = 0; c < 3; c++) {
          double lower = Clip(A[c] + L[c] * dx, clamp), upper = Clip(A[c] + U[c] * dx, clamp);
          if (!(lower <= v[c] - e && v[c] + e <= upper))
            fits = 0;
          if (upper > v[c] + e && v[c] + e > lower)
            U[c] = (v[c] + e - A[c]) / dx;
          if (upper > v[c] - e && v[c] - e > lower)
            L[c] = (v[c] - e - A[c]) / dx;
        }
        if (!fits)
          break;
      }
      if (k >= count - 1)
        break;
      const ColorCurveSample *q = &in[k - 1];
      if (in[k].step)
        PutSample(out, &n, q, clamp);
      PutMiddle(out, &n, A, b, U, L, q->position, clamp);
      Channels(&out[n - 1], A);
      b = out[n - 1].position;
      j = k;
    }
    double last[3], dxl = in[count - 1].position - b;
    Channels(&in[count - 1], last);
    int inside = 1;
    for (int c = 0; c < 3; c++) {
      double slope = (Clip(last[c], clamp) - A[c]) / dxl;
      if (!(slope >= L[c] && slope <= U[c]))
        inside = 0;
    }
    if (!inside)
      PutMiddle(out, &n, A, b, U, L, in[count - 2].position, clamp);
  }
  if (count >= 2 && in[count - 1].step)
    PutSample(out, &n, &in[count - 2], clamp);
  PutSample(out, &n, &in[count - 1], clamp);
  return n;
}
