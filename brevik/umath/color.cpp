/*
** Colour conversions: RGB and HSV, CIE XYZ and L*a*b*, the false-colour
** ramp, wavelength colours and the Radiance RGBE encoding.
**
** The working space's XYZ-to-RGB matrix and its inverse are built once per
** process from the primaries and the white point (ColorStateInit); math
** start-up builds them, and the conversions that read them make sure they
** exist, so the values are the same whoever comes first.
*/
#include <brevik/color.h>
#include <brevik/matrix.h>

#include <math.h>
#include <pthread.h>

#include "color_int.h"
#include "startup_hooks.h"

/* ---- working space ------------------------------------------------------------ */

/* CIE xy of red, green, blue and the white point (NTSC 1953, illuminant C). */
static const double primaries[8] = {0.67, 0.33, 0.21, 0.71,
                                    0.14, 0.08, 0.3101, 0.3162};

static Matrix xyzToRgb; /* XYZ to working RGB; W maps to (1, 1, 1) */
static Matrix rgbToXyz; /* its inverse */
static pthread_once_t colorOnce = PTHREAD_ONCE_INIT;

static void WhiteXYZ(Vector *w) {
  double xw = primaries[6], yw = primaries[7];
  w->x = xw / yw;
  w->y = 1.0;
  w->z = (1.0 - xw - yw) / yw;
}

static void ColorStateBuild(void) {
  /* Columns of c are the primaries' (x, y, 1 - x - y). */
  Matrix c;
  for (int p = 0; p < 3; p++) {
    double x = primaries[2 * p], y = primaries[2 * p + 1];
    c.m[0][p] = x;
    c.m[1][p] = y;
    c.m[2][p] = 1.0 - x - y;
  }
  Matrix inv;
  MatrixInvert(&inv, &c);
  /* Scale each row so that the white point maps to 1 on every channel. */
  Vector w;
  WhiteXYZ(&w);
  for (int r = 0; r < 3; r++) {
    double d = inv.m[r][0] * w.x + inv.m[r][1] * w.y + inv.m[r][2] * w.z;
    for (int k = 0; k < 3; k++)
      xyzToRgb.m[r][k] = inv.m[r][k] / d;
  }
  MatrixInvert(&rgbToXyz, &xyzToRgb);
}

void ColorStateInit(void) {
  pthread_once(&colorOnce, ColorStateBuild);
}

static void MulMatrix(Vector *out, const Matrix *m, const Vector *v) {
  double x = m->m[0][0] * v->x + m->m[0][1] * v->y + m->m[0][2] * v->z;
  double y = m->m[1][0] * v->x + m->m[1][1] * v->y + m->m[1][2] * v->z;
  double z = m->m[2][0] * v->x + m->m[2][1] * v->y + m->m[2][2] * v->z;
  out->x = x;
  out->y = y;
  out->z = z;
}

/* ---- HSV ------------------------------------------------------------------------ */

/* Hue sector (h in units of 60 degrees) of a colour with maximum v, spread
** delta > 0; red wins ties, then green. */
static double HueSector(double r, double g, double b, double v, double delta) {
  if (r == v)
    return (g - b) / delta;
  if (g == v)
    return (b - r) / delta + 2.0;
  return (r - g) / delta + 4.0;
}

static void RGBtoHSV(double r, double g, double b, double out[3]) {
  double v = fmax(r, fmax(g, b));
  double delta = v - fmin(r, fmin(g, b));
  out[2] = v;
  if (v == 0.0) {
    out[0] = out[1] = 0.0;
    return;
  }
  out[1] = delta / v;
  double h = delta == 0.0 ? 0.0 : HueSector(r, g, b, v, delta);
  h *= M_PI / 3.0;
  if (h < 0.0)
    h += 2.0 * M_PI;
  out[0] = h;
}

void ColorRGBtoHSV(const Vector *rgb, Vector *hsv) {
  double o[3];
  RGBtoHSV(rgb->x, rgb->y, rgb->z, o);
  hsv->x = o[0];
  hsv->y = o[1];
  hsv->z = o[2];
}

void FColorRGBtoHSV(const FVector *rgb, FVector *hsv) {
  double o[3];
  RGBtoHSV(rgb->x, rgb->y, rgb->z, o);
  hsv->x = (float)o[0];
  hsv->y = (float)o[1];
  hsv->z = (float)o[2];
}

void FColorRGBtoHSVHDR(const FVector *rgb, FVector *hsv) {
  float r = rgb->x, g = rgb->y, b = rgb->z;
  float v = fmaxf(r, fmaxf(g, b));
  float delta = v - fminf(r, fminf(g, b));
  hsv->z = v;
  if (v == 0.0f) {
    hsv->x = hsv->y = 0.0f;
    return;
  }
  hsv->y = delta / v;
  if (v > 1.0f) {
    /* The hue of the colour brought into range. */
    float k = 1.0f / v;
    r *= k;
    g *= k;
    b *= k;
    v = fmaxf(r, fmaxf(g, b));
    delta = v - fminf(r, fminf(g, b));
  }
  float h = 0.0f;
  if (delta != 0.0f) {
    if (r == v)
      h = (g - b) / delta;
    else if (g == v)
      h = (b - r) / delta + 2.0f;
    else
      h = (r - g) / delta + 4.0f;
  }
  h *= 1.0471976f;
  if (h < 0.0f)
    h += 6.2831855f;
  hsv->x = h;
}

/* The six sectors of HSV to RGB, sector i, fraction f. */
template <typename T>
static void HSVSector(int i, T f, T s, T v, T out[3]) {
  T p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  switch (i) {
  case 0: out[0] = v; out[1] = t; out[2] = p; break;
  case 1: out[0] = q; out[1] = v; out[2] = p; break;
  case 2: out[0] = p; out[1] = v; out[2] = t; break;
  case 3: out[0] = p; out[1] = q; out[2] = v; break;
  case 4: out[0] = t; out[1] = p; out[2] = v; break;
  default: out[0] = v; out[1] = p; out[2] = q; break;
  }
}

static void HSVtoRGB(double hue, double s, double v, double out[3]) {
  if (s < 2.220446049250313e-16) {
    out[0] = out[1] = out[2] = v;
    return;
  }
  double h = 3.0 * hue / M_PI;
  if (h < 0.0 || h >= 6.0) {
    /* The same value as adding or subtracting 6 until h lies in [0, 6):
    ** fmod is exact, and the one addition rounds as the last step of the
    ** repeated additions would. */
    h = fmod(h, 6.0);
    if (h < 0.0)
      h += 6.0;
    if (h >= 6.0)
      h -= 6.0;
  }
  if (!(h >= 0.0 && h < 6.0))
    h = 0.0; /* not a number, or an infinite hue: no sector to reduce to */
  double i = floor(h);
  HSVSector<double>((int)i, h - i, s, v, out);
}

void ColorHSVtoRGB(const Vector *hsv, Vector *rgb) {
  double o[3];
  HSVtoRGB(hsv->x, hsv->y, hsv->z, o);
  rgb->x = o[0];
  rgb->y = o[1];
  rgb->z = o[2];
}

void FColorHSVtoRGB(const FVector *hsv, FVector *rgb) {
  double o[3];
  HSVtoRGB(hsv->x, hsv->y, hsv->z, o);
  rgb->x = (float)o[0];
  rgb->y = (float)o[1];
  rgb->z = (float)o[2];
}

void FColorHSVtoRGBHDR(const FVector *hsv, FVector *rgb) {
  float s = hsv->y, v = hsv->z;
  if (s < 1.1920929e-7f) {
    rgb->x = rgb->y = rgb->z = v;
    return;
  }
  float hue = hsv->x;
  if (hue == 6.2831855f)
    hue = 0.0f;
  float h = hue * 0.95492965f;
  float fl = floorf(h);
  /* Only sectors 0 to 5 have their own formula; any other (and a hue that
  ** is not a number) takes the last. */
  int i = (fl >= 0.0f && fl < 6.0f) ? (int)fl : 6;
  float o[3];
  HSVSector<float>(i, h - fl, s, v, o);
  rgb->x = o[0];
  rgb->y = o[1];
  rgb->z = o[2];
}

/* ---- XYZ and L*a*b* ------------------------------------------------------------- */

static const double labEpsilon = 216.0 / 24389.0;
static const double labKappa = 24389.0 / 27.0;

static double LabF(double t) {
  return t > labEpsilon ? cbrt(t) : (labKappa * t + 16.0) / 116.0;
}

static double LabG(double u) {
  double u3 = u * u * u;
  return u3 > labEpsilon ? u3 : (116.0 * u - 16.0) / labKappa;
}

void ColorXYZtoRGB(const Vector *xyz, Vector *rgb) {
  ColorStateInit();
  Vector c;
  MulMatrix(&c, &xyzToRgb, xyz);
  double lo = fmin(c.x, fmin(c.y, c.z));
  if (lo < 0.0) {
    c.x -= lo;
    c.y -= lo;
    c.z -= lo;
  }
  double hi = fmax(c.x, fmax(c.y, c.z));
  if (hi > 0.0) {
    c.x /= hi;
    c.y /= hi;
    c.z /= hi;
  }
  *rgb = c;
}

void ColorXYZtoLAB(const Vector *xyz, Vector *lab, const Vector *white) {
  double fx = LabF(xyz->x / white->x);
  double fy = LabF(xyz->y / white->y);
  double fz = LabF(xyz->z / white->z);
  lab->x = 116.0 * fy - 16.0;
  lab->y = 500.0 * (fx - fy);
  lab->z = 200.0 * (fy - fz);
}

void ColorLABtoXYZ(const Vector *lab, Vector *xyz, const Vector *white) {
  double fy = (lab->x + 16.0) / 116.0;
  double fx = fy + lab->y / 500.0;
  double fz = fy - lab->z / 200.0;
  xyz->x = LabG(fx) * white->x;
  xyz->y = LabG(fy) * white->y;
  xyz->z = LabG(fz) * white->z;
}

void ColorRGBtoXYZ(const Vector *rgb, Vector *xyz) {
  ColorStateInit();
  MulMatrix(xyz, &rgbToXyz, rgb);
}

const Matrix *ColorWorkingXYZtoRGB(void) {
  ColorStateInit();
  return &xyzToRgb;
}

void ColorRGBtoLAB(const Vector *rgb, Vector *lab) {
  Vector xyz, w;
  ColorRGBtoXYZ(rgb, &xyz);
  WhiteXYZ(&w);
  ColorXYZtoLAB(&xyz, lab, &w);
}

void ColorLABtoRGB(const Vector *lab, Vector *rgb) {
  Vector xyz, w;
  WhiteXYZ(&w);
  ColorLABtoXYZ(lab, &xyz, &w);
  ColorXYZtoRGB(&xyz, rgb);
}

/* ---- ramps ------------------------------------------------------------------------ */

void ColorWavelengthToRGB(float nanometres, FVector *rgb) {
  double w = nanometres;
  if (isnan(w))
    return;
  double r = 0.0, g = 0.0, b = 0.0;
  if (w < 380.0 || w > 780.0) {
    /* outside the visible range: black */
  } else if (w <= 440.0) {
    r = (440.0 - w) / 60.0;
    b = 1.0;
  } else if (w <= 490.0) {
    g = (w - 440.0) / 50.0;
    b = 1.0;
  } else if (w <= 510.0) {
    g = 1.0;
    b = (510.0 - w) / 20.0;
  } else if (w <= 580.0) {
    r = (w - 510.0) / 70.0;
    g = 1.0;
  } else if (w <= 645.0) {
    r = 1.0;
    g = (645.0 - w) / 65.0;
  } else {
    r = 1.0;
  }
  float fr = (float)r, fg = (float)g, fb = (float)b;
  /* The eye's sensitivity falls off towards both ends. */
  float k = 1.0f;
  if (w < 420.0)
    k = (float)(0.3 + 0.7 * (w - 380.0) / 40.0);
  else if (w > 700.0)
    k = (float)(0.3 + 0.7 * (780.0 - w) / 80.0);
  if (w < 420.0 || w > 700.0) {
    fr *= k;
    fg *= k;
    fb *= k;
  }
  rgb->x = fr;
  rgb->y = fg;
  rgb->z = fb;
}

void ColorFractionToRGB(float f, FVector *rgb) {
  float r, g, b;
  if (f <= 0.0f) {
    r = 0.0f, g = 0.0f, b = 1.0f;
  } else if (f <= 0.25f) {
    r = 0.0f, g = 4.0f * f, b = 1.0f;
  } else if (f <= 0.5f) {
    r = 0.0f, g = 1.0f, b = 4.0f * (0.5f - f);
  } else if (f <= 0.75f) {
    r = 4.0f * (f - 0.5f), g = 1.0f, b = 0.0f;
  } else if (f < 1.0f) {
    r = 1.0f, g = 4.0f * (1.0f - f), b = 0.0f;
  } else {
    r = 1.0f, g = 0.0f, b = 0.0f;
  }
  rgb->x = r;
  rgb->y = g;
  rgb->z = b;
}

/* ---- RGBE ------------------------------------------------------------------------- */

/* A scaled component as its byte: truncated toward zero, kept modulo 256
** (a value without an integer, only possible for a negative or not-a-number
** input, gives 0). */
static unsigned char RGBEByte(float x) {
  if (!(x > -2147483648.0f && x < 2147483648.0f))
    return 0;
  return (unsigned char)(int)x;
}

void ColorRGBtoRGBE(const FVector *rgb, unsigned char rgbe[4]) {
  double v = fmaxf(rgb->x, fmaxf(rgb->y, rgb->z));
  if (!(v >= 1e-32)) {
    rgbe[0] = rgbe[1] = rgbe[2] = rgbe[3] = 0;
    return;
  }
  int e;
  double m = frexp(v, &e);
  float s = (float)(m * 256.0 / v);
  rgbe[0] = RGBEByte(rgb->x * s);
  rgbe[1] = RGBEByte(rgb->y * s);
  rgbe[2] = RGBEByte(rgb->z * s);
  rgbe[3] = (unsigned char)(e + 128);
}

void ColorRGBEtoRGB(const unsigned char rgbe[4], FVector *rgb) {
  if (rgbe[3] == 0) {
    rgb->x = rgb->y = rgb->z = 0.0f;
    return;
  }
  float s = (float)ldexp(1.0, (int)rgbe[3] - 136);
  rgb->x = rgbe[0] * s;
  rgb->y = rgbe[1] * s;
  rgb->z = rgbe[2] * s;
}
