/*
** The post-processing record of a render output and the pixel operations
** that apply it: input levels with the vignette and tone mapping, hue,
** saturation and colorization, and output levels.  Pure functions of the
** record and the pixel: no state, no allocation, no lock.
**
** The general functions and their variants share one body per stage (a
** template over the steps it does), so a variant gives the same bits as
** the general function whenever the steps it leaves out are neutral.
*/
#include <math.h>
#include <string.h>

#include <brevik/color.h>

#include "talmor/rndjob.h"

namespace {

// Fills a flat processing record from a render output and runs colours through it. A pixel passes
// the stages in a fixed order, input levels and tone mapping, then hue and saturation, then output
// levels, each working on the result of the one before. The general functions heed the record's
// enabled field and flag bits on each call, while the choosers test them once and return a variant
// that no longer looks at them. The line function runs the stages in place over a row and takes a
// shortcut when the level and hue steps are neutral.
const double kTwoPi = 6.283185307179586;

// Red is added last; another order of the sum can round differently and change the low bits.
// Negative channels can cancel positive ones, so a result of 0 does not prove that the colour is
// black.
inline float Luminance(const float c[3]) { return (0.59f * c[1] + 0.11f * c[2]) + 0.3f * c[0]; }

/* max(c, 0) that also turns an undefined value into 0. */
inline float NotBelowZero(float c) { return c > 0 ? c : 0.0f; }

/* 1 - level, kept away from 0 so that a level of 1 gives a finite factor. */
inline float Headroom(float level) {
  // The comparison also catches a level above 1, which would give a negative divisor, and an
  // undefined one. A level of 0.2 gives 0.8; a level of 1.5 gives 0.00001.
  const double d = 1.0 - (double)level;
  return (float)(d > 0.00001 ? d : 0.00001);
}

inline void CopyColor(const float in[3], float out[3]) {
  if (out != in) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
  }
}

/* Hue offset, saturation and colorization: the steps named by the arguments. */
template <bool kHue, bool kSat, bool kColor>
inline void HueSat(const RenderProcess *p, const float in[3], float out[3]) {
  // The trip through HSV is made only when a step needs it, since converting there and back can
  // change the low bits.
  if (kHue || kSat) {
    FVector rgb = {in[0], in[1], in[2]}, hsv;
    FColorRGBtoHSVHDR(&rgb, &hsv);
    if (kHue) {
      // The hue is an angle in radians and is wrapped by one turn at most, so the offset has to
      // stay within one turn either way. For example 6.0 + 1.0 = 7.0 wraps to about 0.717.
      hsv.x = hsv.x + p->hueOffset;
      const double h = hsv.x;
      if (h < 0)
        hsv.x = (float)(h + kTwoPi);
      else if (h > kTwoPi)
        hsv.x = (float)(h - kTwoPi);
    }
    if (kSat) {
      hsv.y = hsv.y * p->saturation;
      // Saturation stops at 1 and the excess goes into the value: 0.8 times 1.5 is 1.2, so z grows
      // by 1.2 and y becomes 1. z must be scaled before y is reset.
      if (hsv.y > 1.0f) {
        hsv.z = hsv.z * hsv.y;
        hsv.y = 1.0f;
      }
    }
    FColorHSVtoRGBHDR(&hsv, &rgb);
    out[0] = rgb.x;
    out[1] = rgb.y;
    out[2] = rgb.z;
  } else {
    CopyColor(in, out);
  }
  if (kColor) {
    // Moves each channel the fraction a of the way to the target: from 0.4 towards 0.8 with 0.25
    // gives 0.5. It works on out, after the other steps, so the target colour is not itself turned
    // or resaturated.
    const double a = p->colorization;
    for (int i = 0; i < 3; i++)
      out[i] = (float)(out[i] + a * (p->targetColor[i] - out[i]));
  }
}

/* The parameters of the output levels. */
struct OutLevels {
  // b, oB and oW act on the luminance; m and w are the input range and l and h the output range of
  // each channel, in the order red, green, blue.
  float b, oB, oW;
  float m[3], w[3], l[3], h[3];
};

// A value whose bit is off in f becomes neutral, 0 for a low end and 1 for a high end, so the
// remapping needs no flag tests of its own.
void TakeOutLevels(const RenderProcess *p, uint32_t f, OutLevels *o) {
  o->b = (f & RPROCf_INPUT_BLACK) ? p->inputBlack : 0.0f;
  o->oB = (f & RPROCf_OUTPUT_BLACK) ? p->outputBlack : 0.0f;
  o->oW = (f & RPROCf_OUTPUT_WHITE) ? p->outputWhite : 1.0f;
  const bool min = f & RPROCf_CHANNEL_MIN, white = f & RPROCf_CHANNEL_WHITE;
  const bool lo = f & RPROCf_OUTPUT_MIN, hi = f & RPROCf_OUTPUT_MAX;
  o->m[0] = min ? p->minRed : 0.0f;
  o->m[1] = min ? p->minGreen : 0.0f;
  o->m[2] = min ? p->minBlue : 0.0f;
  o->w[0] = white ? p->redWhite : 1.0f;
  o->w[1] = white ? p->greenWhite : 1.0f;
  o->w[2] = white ? p->blueWhite : 1.0f;
  o->l[0] = lo ? p->outputMinRed : 0.0f;
  o->l[1] = lo ? p->outputMinGreen : 0.0f;
  o->l[2] = lo ? p->outputMinBlue : 0.0f;
  o->h[0] = hi ? p->outputMaxRed : 1.0f;
  o->h[1] = hi ? p->outputMaxGreen : 1.0f;
  o->h[2] = hi ? p->outputMaxBlue : 1.0f;
}

/* Output levels: the global black/white remapping and the per-channel ranges, as asked. */
template <bool kBlackWhite, bool kComponent>
inline void OutputLevel(const OutLevels &o, const float in[3], float out[3]) {
  const float L = Luminance(in);
  // Settled first because the scale below divides by L. The output black wins when it is set or
  // when no channel ranges are asked for; otherwise each channel gets its own minimum.
  if (L == 0) {
    if (kBlackWhite && (o.oB != 0 || !kComponent)) {
      out[0] = out[1] = out[2] = o.oB;
    } else if (kComponent) {
      out[0] = o.l[0];
      out[1] = o.l[1];
      out[2] = o.l[2];
    } else {
      CopyColor(in, out);
    }
    return;
  }
  float c[3] = {in[0], in[1], in[2]};
  if (kBlackWhite) {
    // The luminance is remapped and the colour scaled by new over old, which keeps the proportions
    // of its channels. With o.b 0, o.oB 0.1 and o.oW 0.9, an L of 0.25 becomes 0.1 + 0.25 * 0.8 =
    // 0.3, so k is 1.2.
    const float k = (o.oB + ((L - o.b) / Headroom(o.b)) * (o.oW - o.oB)) / L;
    for (int i = 0; i < 3; i++)
      c[i] = c[i] * k;
  }
  if (kComponent) {
    for (int i = 0; i < 3; i++) {
      // The formula below divides by the channel, so 0 goes straight to the minimum.
      if (c[i] == 0) {
        c[i] = o.l[i];
        continue;
      }
      // The floor keeps equal or reversed ends from giving a zero or negative divisor. With input
      // ends 0 and 1 and an output range of 0.2 to 0.8, 0.25 becomes 0.2 + 0.25 * 0.6 = 0.35.
      // Values outside the input range are extended, not clamped.
      const double span = (double)o.w[i] - (double)o.m[i];
      const float e = (float)(span > 0.0001 ? span : 0.0001);
      c[i] = (o.l[i] + ((c[i] - o.m[i]) / e) * (o.h[i] - o.l[i])) / c[i] * c[i];
    }
  }
  out[0] = c[0];
  out[1] = c[1];
  out[2] = c[2];
}

/* Every parameter from the record, as the variants take them. */
void AllOutLevels(const RenderProcess *p, OutLevels *o) { TakeOutLevels(p, 0xffffffffu, o); }

}  // namespace

/* RenderOutputToRenderProcess: see rndjob.h. */
void RenderOutputToRenderProcess(const RenderOutput *output, RenderProcess *p,
                                 const RenderSettings *settings) {
  if (!output || !p)
    return;
  const RenderOutputProcess *o = &output->process;
  // The flags are the default set whatever values the output holds; a caller that wants other
  // steps has to change them after this call.
  p->flags = RPROCf_DEFAULT;
  p->sourceGamma = 1.0f;
  p->outputType = output->type;
  p->components = output->components;
  p->unpremultiply = o->unpremultiply;
  p->alphaBuffer = o->alphaBuffer;
  p->unnamed = o->unnamed;
  p->itemIndex = o->itemIndex;
  p->enabled = o->enabled;
  p->bloom = o->bloom;
  p->bloomThreshold = o->bloomThreshold;
  p->bloomRadius = o->bloomRadius;
  p->vignette = o->vignette;
  // Without a vignette or settings the two reciprocals keep what the record held before. The
  // vignette step is skipped when either is 0.
  if (o->vignette != 0 && settings) {
    p->invWidth = 1.0f / (float)settings->width;
    p->invHeight = 1.0f / (float)settings->height;
  }
  p->inputBlack = o->inputBlack;
  p->inputGray = o->inputGray;
  p->invInputGray = o->invInputGray;
  p->white = o->white;
  p->exposure = o->exposure;
  p->minRed = o->minRed;
  p->redGray = o->redGray;
  p->invRedGray = o->invRedGray;
  p->redWhite = o->redWhite;
  p->invRedWhite = o->invRedWhite;
  p->minGreen = o->minGreen;
  p->greenGray = o->greenGray;
  p->invGreenGray = o->invGreenGray;
  p->greenWhite = o->greenWhite;
  p->invGreenWhite = o->invGreenWhite;
  p->minBlue = o->minBlue;
  p->blueGray = o->blueGray;
  p->invBlueGray = o->invBlueGray;
  p->blueWhite = o->blueWhite;
  p->invBlueWhite = o->invBlueWhite;
  p->exposureType = o->exposureType;
  p->iso = o->iso;
  p->shutter = o->shutter;
  const double fStop = o->fStop;
  // A zero, negative or undefined stop becomes 0.0001, so that a later division by it is not by 0.
  p->fStop = (float)(fStop > 0.0001 ? fStop : 0.0001);
  p->toneMap = o->toneMap;
  p->toneAmount = o->toneAmount;
  p->hueOffset = o->hueOffset;
  p->saturation = o->saturation;
  p->colorization = o->colorization;
  for (int i = 0; i < 3; i++) {
    p->targetColor[i] = o->targetColor[i];
    p->targetHSV[i] = o->targetHSV[i];
  }
  p->outputBlack = o->outputBlack;
  p->outputWhite = o->outputWhite;
  p->outputMinRed = o->outputMinRed;
  p->outputMaxRed = o->outputMaxRed;
  p->outputMinGreen = o->outputMinGreen;
  p->outputMaxGreen = o->outputMaxGreen;
  p->outputMinBlue = o->outputMinBlue;
  p->outputMaxBlue = o->outputMaxBlue;
  p->gamma = o->gamma;
  p->invGamma = o->invGamma;
  p->colorMapping = o->colorMapping;
  // strncpy writes no terminator when the source fills the limit, so the last byte is set by hand.
  // A longer name is cut.
  strncpy(p->name, output->name, sizeof p->name - 1);
  p->name[sizeof p->name - 1] = 0;
  strncpy(p->identity, o->identity, sizeof p->identity - 1);
  p->identity[sizeof p->identity - 1] = 0;
}

/* RenderInputLevelAndToneMapColor: see rndjob.h. */
void RenderInputLevelAndToneMapColor(const RenderProcess *p, const float in[3], float out[3],
                                     int32_t x, int32_t y) {
  // in is read whole here and out is written at the end, so both may be the same array, as the
  // line function passes them.
  float c[3] = {in[0], in[1], in[2]};
  if (!p->enabled) {
    CopyColor(in, out);
    return;
  }
  const uint32_t f = p->flags;
  if ((f & RPROCf_SOURCE_GAMMA) && p->sourceGamma != 1.0f)
    for (int i = 0; i < 3; i++)
      c[i] = powf(c[i], p->sourceGamma);
  // A caller without a pixel position can pass a negative x or y to leave this step out.
  if ((f & RPROCf_VIGNETTE) && p->vignette != 0 && x >= 0 && y >= 0 && p->invWidth != 0 &&
      p->invHeight != 0) {
    // Pixel centres are mapped into -1 ... 1 on each axis: with a width of 640, x = 0 gives about
    // -0.998 and x = 639 about 0.998.
    const double u = (double)p->invWidth * 2.0 * (x + 0.5) - 1.0;
    const double v = (double)p->invHeight * -2.0 * (y + 0.5) + 1.0;
    const double r = sqrt(u * u + v * v) * 12.0 / 50.0;
    const double t = cos(atan(r));
    // The factor is 1 at the centre and falls with the fourth power of the cosine. Near a corner r
    // is about 0.34 and the power about 0.80, so a vignette of 1 leaves 80 percent of the light
    // and one of 0.5 about 90.
    const float k = (float)(1.0 + p->vignette * (t * t * t * t - 1.0));
    for (int i = 0; i < 3; i++)
      c[i] = c[i] * k;
  }
  if ((f & RPROCf_INPUT_BLACK) && p->inputBlack != 0) {
    const float L = Luminance(c);
    if (L != 0) {
      // With a black of 0.2, a luminance of 0.5 gives (0.3 / 0.8) / 0.5 = 0.75 for the whole
      // colour. Below the black the factor is negative, and the clamp further down turns positive
      // channels into 0.
      const float k = ((L - p->inputBlack) / Headroom(p->inputBlack)) / L;
      for (int i = 0; i < 3; i++)
        c[i] = c[i] * k;
    }
  }
  if (f & RPROCf_CHANNEL_MIN) {
    const float m[3] = {p->minRed, p->minGreen, p->minBlue};
    for (int i = 0; i < 3; i++)
      if (c[i] != 0)
        c[i] = c[i] * (((c[i] - m[i]) / Headroom(m[i])) / c[i]);
  }
  // Must come before the gray powers, because powf of a negative number with a fractional exponent
  // is undefined.
  for (int i = 0; i < 3; i++)
    c[i] = NotBelowZero(c[i]);
  if ((f & RPROCf_INPUT_GRAY) && p->invInputGray != 1.0f)
    for (int i = 0; i < 3; i++)
      c[i] = powf(c[i], p->invInputGray);
  if (f & RPROCf_CHANNEL_GRAY) {
    const float g[3] = {p->invRedGray, p->invGreenGray, p->invBlueGray};
    for (int i = 0; i < 3; i++)
      if (g[i] != 1.0f)
        c[i] = powf(c[i], g[i]);
  }
  if (f & RPROCf_EXPOSURE)
    for (int i = 0; i < 3; i++)
      c[i] = c[i] * p->exposure;
  if (f & RPROCf_CHANNEL_MIN) {
    c[0] = c[0] * p->invRedWhite;
    c[1] = c[1] * p->invGreenWhite;
    c[2] = c[2] * p->invBlueWhite;
  }
  // After this the channels are at least 0, so the divisors 1 + L and 1 + c of the tone mapping
  // are at least 1.
  for (int i = 0; i < 3; i++)
    c[i] = NotBelowZero(c[i]);
  if ((f & RPROCf_TONE_MAP) && p->toneAmount != 0) {
    const double amount = p->toneAmount;
    if (p->toneMap == 0) {
      // Scaling by luminance keeps the proportions of the channels. An L of 1 gives t = 0.5, so k
      // is 0.5 for an amount of 1 and 0.75 for an amount of 0.5.
      const float L = Luminance(c);
      if (L > 0) {
        float t = (float)((double)L / (1.0 + (double)L));
        t = t / L;
        const float k = (float)(1.0 + amount * ((double)t - 1.0));
        for (int i = 0; i < 3; i++)
          c[i] = c[i] * k;
      }
    } else {
      // Here each channel is compressed alone, so bright ones lose more and the colour moves
      // towards gray: with an amount of 1, 3 becomes 0.75 and 1 becomes 0.5.
      for (int i = 0; i < 3; i++) {
        const float t = (float)(1.0 / (1.0 + (double)c[i]));
        const float k = (float)(1.0 + amount * ((double)t - 1.0));
        c[i] = c[i] * k;
      }
    }
  }
  out[0] = c[0];
  out[1] = c[1];
  out[2] = c[2];
}

/* RenderInputLevelAndToneMapValue: see rndjob.h. */
float RenderInputLevelAndToneMapValue(const RenderProcess *p, float v) {
  // A lone value has no position and no channel, so the vignette and the per-channel steps have no
  // part here.
  if (!p->enabled)
    return v;
  const uint32_t f = p->flags;
  if ((f & RPROCf_SOURCE_GAMMA) && p->sourceGamma != 0)
    v = powf(v, p->sourceGamma);
  if ((f & RPROCf_INPUT_BLACK) && p->inputBlack != 0 && v != 0)
    v = v * (((v - p->inputBlack) / Headroom(p->inputBlack)) / v);
  if ((f & RPROCf_INPUT_GRAY) && p->invInputGray != 1.0f)
    v = powf(v, p->invInputGray);
  if (f & RPROCf_EXPOSURE)
    v = v * p->exposure;
  v = NotBelowZero(v);
  // The test for v > 0 protects the division by v. With an amount of 1, a v of 3 gives t = 0.75
  // and k = 0.25, so the result is 0.75.
  if ((f & RPROCf_TONE_MAP) && p->toneAmount != 0 && v > 0) {
    const float t = (float)((double)v / (1.0 + (double)v));
    const float k = 1.0f + p->toneAmount * (t / v - 1.0f);
    v = v * k;
  }
  return v;
}

/* RenderHueSatPixelColor: see rndjob.h. */
void RenderHueSatPixelColor(const RenderProcess *p, const float in[3], float out[3]) {
  // The choice is made anew for each pixel; a loop with one record can call the chooser once and
  // keep the pointer.
  RenderChooseHueSat(p, p->flags)(p, in, out);
}

void RenderHueSatPixelColor_NOP(const RenderProcess *, const float in[3], float out[3]) {
  CopyColor(in, out);
}
// This variant and those below do their named steps without testing enabled, the flags or neutral
// values, so the choice has to be made before the call.
void RenderHueSatPixelColor_HueOffset(const RenderProcess *p, const float in[3], float out[3]) {
  HueSat<true, false, false>(p, in, out);
}
void RenderHueSatPixelColor_Saturation(const RenderProcess *p, const float in[3], float out[3]) {
  HueSat<false, true, false>(p, in, out);
}
void RenderHueSatPixelColor_Colorization(const RenderProcess *p, const float in[3], float out[3]) {
  HueSat<false, false, true>(p, in, out);
}
void RenderHueSatPixelColor_HueOffset_Saturation(const RenderProcess *p, const float in[3],
                                                 float out[3]) {
  HueSat<true, true, false>(p, in, out);
}
void RenderHueSatPixelColor_HueOffset_Colorization(const RenderProcess *p, const float in[3],
                                                   float out[3]) {
  HueSat<true, false, true>(p, in, out);
}
void RenderHueSatPixelColor_Saturation_Colorization(const RenderProcess *p, const float in[3],
                                                    float out[3]) {
  HueSat<false, true, true>(p, in, out);
}
void RenderHueSatPixelColor_HueOffset_Saturation_Colorization(const RenderProcess *p,
                                                              const float in[3], float out[3]) {
  HueSat<true, true, true>(p, in, out);
}

/* RenderChooseHueSat: see rndjob.h. */
RenderPixelColorFunc RenderChooseHueSat(const RenderProcess *p, uint32_t f) {
  // The position is a bit mask, 1 for hue, 2 for saturation and 4 for colorization, so the entries
  // must keep this order. Hue with colorization gives 1 | 4 = 5, the sixth entry.
  static const RenderPixelColorFunc kTable[8] = {
      RenderHueSatPixelColor_NOP,
      RenderHueSatPixelColor_HueOffset,
      RenderHueSatPixelColor_Saturation,
      RenderHueSatPixelColor_HueOffset_Saturation,
      RenderHueSatPixelColor_Colorization,
      RenderHueSatPixelColor_HueOffset_Colorization,
      RenderHueSatPixelColor_Saturation_Colorization,
      RenderHueSatPixelColor_HueOffset_Saturation_Colorization,
  };
  if (!p->enabled)
    return RenderHueSatPixelColor_NOP;
  // A step counts when its bit is set in f and its value would change something. The bits come
  // from the argument, not from p->flags.
  const int hue = (f & RPROCf_HUE) && p->hueOffset != 0;
  const int sat = (f & RPROCf_SATURATION) && p->saturation != 1.0f;
  const int color = (f & RPROCf_COLORIZE) && p->colorization != 0;
  return kTable[hue | sat << 1 | color << 2];
}

/* RenderOutputLevelPixelColor: see rndjob.h. */
void RenderOutputLevelPixelColor(const RenderProcess *p, const float in[3], float out[3]) {
  if (!p->enabled) {
    CopyColor(in, out);
    return;
  }
  OutLevels o;
  TakeOutLevels(p, p->flags, &o);
  OutputLevel<true, true>(o, in, out);
}

// The named variants load the level fields whatever the record's flags say, so a field whose flag
// is off still takes part with its stored value.
void RenderOutputLevelPixelColor_BlackWhite_ComponentRGB(const RenderProcess *p, const float in[3],
                                                         float out[3]) {
  OutLevels o;
  AllOutLevels(p, &o);
  OutputLevel<true, true>(o, in, out);
}
// With no channel ranges, a colour of luminance 0 becomes the output black in its three channels,
// even when that is 0.
void RenderOutputLevelPixelColor_BlackWhite(const RenderProcess *p, const float in[3], float out[3]) {
  OutLevels o;
  AllOutLevels(p, &o);
  OutputLevel<true, false>(o, in, out);
}
// The luminance remapping is left out, so a colour of luminance 0 gets the channel minimums even
// if the record has an output black.
void RenderOutputLevelPixelColor_ComponentRGB(const RenderProcess *p, const float in[3],
                                              float out[3]) {
  OutLevels o;
  AllOutLevels(p, &o);
  OutputLevel<false, true>(o, in, out);
}
void RenderOutputLevelPixelColor_NOP(const RenderProcess *, const float in[3], float out[3]) {
  CopyColor(in, out);
}

/* RenderOutputLevelPixelValue: see rndjob.h. */
float RenderOutputLevelPixelValue(const RenderProcess *p, float v) {
  if (!p->enabled)
    return v;
  OutLevels o;
  TakeOutLevels(p, p->flags, &o);
  // Nothing is divided by v, so 0 needs no case of its own: with an output black of 0.1 and no
  // input black it gives 0.1. Unlike the colour version, the result is clamped at 0.
  const float r = o.oB + ((v - o.b) / Headroom(o.b)) * (o.oW - o.oB);
  return NotBelowZero(r);
}

/*
** Whether the record's level steps leave every finite colour as it is but
** for the steps' own ends: negative channels to 0 after the input levels,
** and a colour of luminance 0 (or a channel of 0) to the output minimums.
** Each test is of the step as the general functions make it.
*/
static bool PlainLevels(const RenderProcess *p, OutLevels *o) {
  // enabled is not tested here, so the caller has to do it: a disabled record leaves negative
  // channels alone, while the shortcut clamps them.
  const uint32_t f = p->flags;
  if ((f & RPROCf_SOURCE_GAMMA) && p->sourceGamma != 1.0f)
    return false;
  if ((f & RPROCf_VIGNETTE) && p->vignette != 0)
    return false;
  if ((f & RPROCf_INPUT_BLACK) && p->inputBlack != 0)
    return false;
  if ((f & RPROCf_CHANNEL_MIN) &&
      (p->minRed != 0 || p->minGreen != 0 || p->minBlue != 0 || p->invRedWhite != 1.0f ||
       p->invGreenWhite != 1.0f || p->invBlueWhite != 1.0f))
    return false;
  if ((f & RPROCf_INPUT_GRAY) && p->invInputGray != 1.0f)
    return false;
  if ((f & RPROCf_CHANNEL_GRAY) &&
      (p->invRedGray != 1.0f || p->invGreenGray != 1.0f || p->invBlueGray != 1.0f))
    return false;
  if ((f & RPROCf_EXPOSURE) && p->exposure != 1.0f)
    return false;
  if ((f & RPROCf_TONE_MAP) && p->toneAmount != 0)
    return false;
  if (RenderChooseHueSat(p, f) != RenderHueSatPixelColor_NOP)
    return false;
  // o is filled from here on; after an earlier return it holds nothing usable.
  TakeOutLevels(p, f, o);
  if (o->b != 0 || o->oB != 0 || o->oW != 1.0f)
    return false;
  for (int i = 0; i < 3; i++)
    if (o->m[i] != 0 || o->w[i] != 1.0f || o->l[i] != 0 || o->h[i] != 1.0f)
      return false;
  return true;
}

/* RenderLevelAndToneMapLine: see rndjob.h. */
void RenderLevelAndToneMapLine(const RenderProcess *p, float *colours, int32_t count, size_t stride,
                               int32_t y) {
  OutLevels o;
  // Decided once, since the record does not change along the line. o is read below only when plain
  // is true, and then it has been filled.
  const bool plain = p->enabled && PlainLevels(p, &o);
  for (int32_t x = 0; x < count; x++) {
    // stride counts floats, not bytes: with a stride of 4 the third pixel starts at float 8, and
    // the fourth float of each pixel is left alone.
    float *c = colours + (size_t)x * stride;
    // Infinite or undefined channels take the full path, because a quotient such as c / c is not 1
    // for them.
    if (plain && isfinite(c[0]) && isfinite(c[1]) && isfinite(c[2])) {
      /* The steps' products and quotients are exact here: each is by 1 or of a value by itself. */
      for (int i = 0; i < 3; i++)
        c[i] = NotBelowZero(c[i]);
      const float L = Luminance(c);
      if (L == 0) {
        // These minimums compare equal to 0, but -0.0 does so too; copying them keeps the sign the
        // general function gives.
        c[0] = o.l[0], c[1] = o.l[1], c[2] = o.l[2];
        continue;
      }
      if (isfinite(L)) {
        for (int i = 0; i < 3; i++)
          if (c[i] == 0)
            c[i] = o.l[i];
        continue;
      }
      // Finite channels near the top of the float range can still overflow in the sum. The clamp
      // is done and the other earlier steps are neutral, so the last stage is enough.
      RenderOutputLevelPixelColor(p, c, c);
      continue;
    }
    RenderInputLevelAndToneMapColor(p, c, c, x, y);
    RenderHueSatPixelColor(p, c, c);
    RenderOutputLevelPixelColor(p, c, c);
  }
}

/* RenderChooseOutputLevel: see rndjob.h. */
RenderPixelColorFunc RenderChooseOutputLevel(const RenderProcess *p, uint32_t f) {
  if (!p->enabled)
    return RenderOutputLevelPixelColor_NOP;
  // The input black counts as well, because the output stage uses it when it remaps the luminance.
  const bool blackWhite = ((f & RPROCf_INPUT_BLACK) && p->inputBlack != 0) ||
                          ((f & RPROCf_OUTPUT_BLACK) && p->outputBlack != 0) ||
                          ((f & RPROCf_OUTPUT_WHITE) && p->outputWhite != 1.0f);
  const bool component =
      ((f & RPROCf_CHANNEL_MIN) && (p->minRed != 0 || p->minGreen != 0 || p->minBlue != 0 ||
                                    p->redWhite != 1.0f || p->greenWhite != 1.0f ||
                                    p->blueWhite != 1.0f)) ||
      ((f & RPROCf_OUTPUT_MIN) &&
       (p->outputMinRed != 0 || p->outputMinGreen != 0 || p->outputMinBlue != 0)) ||
      ((f & RPROCf_OUTPUT_MAX) &&
       (p->outputMaxRed != 1.0f || p->outputMaxGreen != 1.0f || p->outputMaxBlue != 1.0f));
  // The combined case has to be tested first, or a record that needs both steps would get only one
  // of them.
  if (blackWhite && component)
    return RenderOutputLevelPixelColor_BlackWhite_ComponentRGB;
  if (blackWhite)
    return RenderOutputLevelPixelColor_BlackWhite;
  if (component)
    return RenderOutputLevelPixelColor_ComponentRGB;
  return RenderOutputLevelPixelColor_NOP;
}
