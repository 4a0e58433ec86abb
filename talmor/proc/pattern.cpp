/*
** What the two-colour pattern evaluators share: the pattern head and its
** per-sample re-read, Schlick's bias and gain, coverage shaping, the
** two-colour output, the opacity answer, the plane coordinates, the lattice
** cell hash and the per-cell tone variation, and the evaluator objects'
** making and release.
**
** Everything here works on the caller's data only (the random state of a
** variation is the caller's word), so render workers call it at once.
*/
#include <math.h>
#include <string.h>

#include <brevik/elist.h>
#include <brevik/heap.h>

#include "proc/procint.h"

/* ---- The pattern head ------------------------------------------------------------------------------ */

static float ProcClampBias(float x) {
  /* compared in double: the bounds are not floats */
  double d = x;
  // A clamped bias lies strictly between 0 and 1, which keeps the 1/b and 1/g terms of the Schlick
  // curves finite.
  return (float)(d < 0.0001 ? 0.0001 : d > 0.9999 ? 0.9999 : d);
}

void Proc_DerivePattern(PatternChannels *p) {
  p->bias = ProcClampBias(p->bias);
  // Only the complement is stored, and gain itself stays raw. Each re-read passes gain back in as
  // the held value, so overwriting it here would flip it on every sample. With the complement, a
  // higher gain steepens the curve: gain 0.7 gives 0.3, and SchlickGain then takes 0.25 to 0.15
  // and 0.75 to 0.85.
  p->gainComp = (float)(1.0 - (double)ProcClampBias(p->gain));
}

void Proc_ReadPattern(PatternChannels *p, CineModAttrs *attrs, int32_t first) {
  p->value1 = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, 7));
  p->value2 = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, 12));
  for (int k = 0; k < 3; k++) {
    p->color1[k] = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, 8 + k));
    p->color2[k] = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, 13 + k));
  }
  p->alpha1 = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, 11));
  p->alpha2 = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, 16));
  p->bias = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, 17));
  p->gain = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, 18));
  Proc_DerivePattern(p);
}

float Proc_ChannelFloat(XObject nodal, int32_t *map, int32_t channel, float held) {
  return (float)Shade_ChannelFloat(nodal, map, channel, (double)held);
}

int32_t Proc_ChannelInt(XObject nodal, int32_t *map, int32_t channel, int32_t held) {
  return Shade_ChannelInt(nodal, map, channel, held);
}

// Fields are overwritten in place, each passing its current value as the held one, so threads
// evaluating at once need a record each. The derive step must come last because it works on the
// fresh bias and gain.
void Proc_RereadPattern(PatternChannels *p, XObject nodal, int32_t *map) {
  p->value1 = Proc_ChannelFloat(nodal, map, 7, p->value1);
  for (int k = 0; k < 3; k++)
    p->color1[k] = Proc_ChannelFloat(nodal, map, 8 + k, p->color1[k]);
  p->alpha1 = Proc_ChannelFloat(nodal, map, 11, p->alpha1);
  p->value2 = Proc_ChannelFloat(nodal, map, 12, p->value2);
  for (int k = 0; k < 3; k++)
    p->color2[k] = Proc_ChannelFloat(nodal, map, 13 + k, p->color2[k]);
  p->alpha2 = Proc_ChannelFloat(nodal, map, 16, p->alpha2);
  p->bias = Proc_ChannelFloat(nodal, map, 17, p->bias);
  p->gain = Proc_ChannelFloat(nodal, map, 18, p->gain);
  Proc_DerivePattern(p);
}

float Proc_ClampRatio(float r) {
  double d = r;
  return (float)(d < 0.1 ? 0.1 : d > 10.0 ? 10.0 : d);
}

/* ---- Bias, gain and coverage --------------------------------------------------------------------------- */

static double ProcClampParameter(double b) { return b < 0.0001 ? 0.0001 : b > 0.9999 ? 0.9999 : b; }

double SchlickBias(double x, double b) {
  if (b == 0.5)
    return x;
  b = ProcClampParameter(b);
  // The ends stay at 0 and 1 while 0.5 lands on b: for b = 0.25 this is 0.5 / (2 * 0.5 + 1) =
  // 0.25.
  return x / ((1.0 / b - 2.0) * (1.0 - x) + 1.0);
}

double SchlickGain(double x, double g) {
  if (g == 0.5)
    return x;
  g = ProcClampParameter(g);
  const double k = 1.0 / g - 2.0, d = 1.0 - 2.0 * x;
  // The halves mirror each other and meet at 0.5, where d is 0 and both formulas give 0.5.
  if (x < 0.5)
    return x / (k * d + 1.0);
  return (k * d - x) / (k * d - 1.0);
}

float Proc_Shape(float c, const PatternChannels *p) {
  // A flagged value becomes the middle and is still shaped below. A NaN would fail both range
  // tests that follow and reach the curves.
  if (IEEEFloatTest(c))
    c = 0.5f;
  if (c <= 0.0f)
    return 0.0f;
  if (c >= 1.0f)
    return 1.0f;
  return (float)SchlickGain(SchlickBias(c, p->bias), p->gainComp);
}

// No blending happens here: both tones go out with the mix. The second tone fills slot 0 and the
// first slot 1, and value, colour and alpha must keep that same order.
void Proc_TwoColor(SVPktTxtrOutput *out, const PatternChannels *p, float t) {
  out->outKind = 0;
  out->outMix = t;
  out->outValue0 = p->value2;
  out->outValue1 = p->value1;
  for (int k = 0; k < 3; k++) {
    out->outColor0[k] = p->color2[k];
    out->outColor1[k] = p->color1[k];
  }
  out->outAlpha0 = p->alpha2;
  out->outAlpha1 = p->alpha1;
}

// Position (1, 2, 3) gives (-3, 2) for axis 0, (1, -3) for axis 1 and (1, 2) for any other axis.
void Proc_PlaneCoords(const float *position, int32_t axis, float *u, float *v) {
  if (axis == 0) {
    *u = -position[2];
    *v = position[1];
  } else if (axis == 1) {
    *u = position[0];
    *v = -position[2];
  } else {
    *u = position[0];
    *v = position[1];
  }
}

// Finds the nearest point of a triangular lattice and the scaled distances to it along v (a) and u
// (b). Only key[0] and key[1] are written; CellHash reads three entries, so the caller must set
// key[2].
void Proc_HexCell(float u, float v, float *a, float *b, float key[3]) {
  const float s = (float)((double)v / 1.7320508075688772);
  float aa = (float)fabs(3.0 * (double)FFract(s) - 1.5);
  float bb = fabsf(FFract(u + 0.5f) - 0.5f);
  // The line aa + bb = 1 is equally far from both candidate points. For u = 0.4, v = 0 the sum is
  // 1.5 + 0.4, so the other row wins and the distances become 0 and 0.1.
  if ((double)bb > 1.0 - (double)aa) { /* the neighbouring row's point is nearer */
    aa = 1.5f - aa;
    bb = 0.5f - bb;
    key[0] = s + 0.5f;
    // Adding and subtracting rounds as the fraction above does: a u of -1e-9 becomes 0 and stays
    // in cell 0 instead of falling to -1.
    key[1] = (u + 0.5f) - 0.5f;
  } else {
    key[0] = s;
    key[1] = u + 0.5f;
  }
  *a = aa;
  *b = bb;
}

/* ---- Lattice cells --------------------------------------------------------------------------------------- */

/* The floor of a float as a signed 32-bit integer (0 for one without an integer value). */
static int32_t ProcCellIndex(float k) {
  // Truncation would merge the cells on both sides of zero; floor puts -0.5 in cell -1.
  float f = floorf(k);
  // Written as a negated range so that NaN also fails; converting such values to an integer is
  // undefined.
  if (!(f > -2147483648.0f && f < 2147483648.0f))
    return 0;
  return (int32_t)f;
}

int32_t CellHash(const float *key) {
  // Unsigned arithmetic makes the overflow wrap predictably. Keys within one cell, such as 2.1 and
  // 2.9, hash alike.
  uint32_t h = (uint32_t)ProcCellIndex(key[0]) * 0x29DDB2C5u +
               (uint32_t)ProcCellIndex(key[1]) * 0x36913FEDu +
               (uint32_t)ProcCellIndex(key[2]) * 0x7E6B6DDDu;
  h |= 0x00100010u;
  return (int32_t)(h * 0x5391313Du + 0x22FC2945u);
}

int32_t Proc_Varies(const ProcVariation *v) {
  return v->variation > 0.0f || v->varyHue > 0.0f || v->varySat > 0.0f || v->varyAlpha > 0.0f;
}

static double ProcClamp01(double x) { return x < 0.0 ? 0.0 : x > 1.0 ? 1.0 : x; }

void CellVariation(int32_t seed, const ProcVariation *v, float value, const double *hsv,
                   float alpha, ProcTone *out) {
  float r[4];
  // All four numbers are drawn even for zero amounts, so changing one amount leaves the other
  // draws as they were. The seed is a local copy, and the caller's does not advance.
  for (int k = 0; k < 4; k++)
    r[k] = (float)(2.0 * (double)NextRandom(&seed) - 1.0);
  out->alpha = alpha + v->varyAlpha * r[0];
  Vector h, rgb;
  // Hue is in radians: varyHue 0.5 with a draw of 0.5 adds a quarter turn.
  h.x = hsv[0] + (double)v->varyHue * 6.283185307179586 * (double)r[1];
  h.y = ProcClamp01(hsv[1] + (double)(v->varySat * r[2]));
  h.z = ProcClamp01(hsv[2] + (double)(v->variation * r[3]));
  // Reuses the draw of the colour's brightness, so the two move together.
  float val = value + v->variation * r[3];
  out->value = val < 0.0f ? 0.0f : val > 1.0f ? 1.0f : val;
  ColorHSVtoRGB(&h, &rgb);
  out->color[0] = rgb.x;
  out->color[1] = rgb.y;
  out->color[2] = rgb.z;
}

/* ---- Evaluator objects ----------------------------------------------------------------------------------- */

int32_t *Proc_Map(XObject view) {
  TextureLayerWrapper *w = Shade_Wrapper(view);
  return w ? w->channelMap : NULL;
}

XObject Proc_CreatePattern(const char *object, size_t size, XObject view, CineModAttrs *attrs,
                           int32_t first, ProcFillFunc fill) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PatternBlock *b = (PatternBlock *)StdAlloc(size);
  memset(b, 0, size);
  // From here until the object exists, a failure frees the block through this arm.
  CkptArm2PS(0, StdFreeArm, b, size);
  b->size = (uint32_t)size;
  b->textureIndex = TxtrIdxFromLayer(view);
  Proc_ReadPattern(&b->head, attrs, first);
  // The head is already read when fill runs, but b->view is still null.
  fill(b, attrs, first);
  b->view = XObjectAddRef(view);
  if (b->view)
    CkptArm1(0, Shade_ReleaseArm, b->view);
  XObject made = XObjectAllocate(object, b, gProc.evalIID);
  if (!made)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd(); /* the object owns the block now */
  return made;
}

void Proc_PatternRef(void *data, int32_t first) {
  PatternBlock *b = (PatternBlock *)data;
  if (first || !b)
    return;
  // The view pointer lives in the block, so it is released before the block is freed.
  XObjectRelease(b->view);
  FreeHeap(b, b->size);
}

int32_t Proc_PatternOpaque(XObject self) {
  const PatternBlock *b = (const PatternBlock *)XObjectCastTrans(self);
  return b && b->head.alpha1 == 1.0f && b->head.alpha2 == 1.0f ? 1 : 0;
}

int32_t Proc_NodeFree(int32_t *map, int32_t ownCount) {
  if (!map)
    return 1;
  // The twelve shared channels are 7 to 18; the evaluator's own start at 19, so an ownCount of 4
  // covers 19 to 22.
  return Shade_Unmapped(map + 7, 12) ? Shade_Unmapped(map + 19, ownCount) : 0;
}

void Proc_ReadVariation(ProcVariation *v, CineModAttrs *attrs, int32_t first, int32_t channel) {
  v->variation = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, channel));
  v->varyHue = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, channel + 1));
  v->varySat = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, channel + 2));
  v->varyAlpha = (float)CineEval2AttrGetFloat(attrs, PROC_ATTR(first, channel + 3));
}

void Proc_RereadVariation(ProcVariation *v, XObject nodal, int32_t *map, int32_t channel) {
  v->variation = Proc_ChannelFloat(nodal, map, channel, v->variation);
  v->varyHue = Proc_ChannelFloat(nodal, map, channel + 1, v->varyHue);
  v->varySat = Proc_ChannelFloat(nodal, map, channel + 2, v->varySat);
  v->varyAlpha = Proc_ChannelFloat(nodal, map, channel + 3, v->varyAlpha);
}

void Proc_ToHSV(const float *rgb, double *hsv) {
  Vector c = {rgb[0], rgb[1], rgb[2]}, out;
  ColorRGBtoHSV(&c, &out);
  hsv[0] = out.x, hsv[1] = out.y, hsv[2] = out.z;
}

KxResult Proc_VTypeOut(int32_t which, XObject *out) {
  if (!out)
    return KXe_BADARG;
  *out = NULL;
  // The output is already null here, so a failure never leaves a stale pointer with the caller.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = XObjectAddRef(gProc.vtypes[which]);
  CkptEnd();
  return 0;
}

KxResult Proc_PatternGetVType(XObject self, XObject *out) {
  (void)self;
  return Proc_VTypeOut(PROC_VT_PATTERN, out);
}
