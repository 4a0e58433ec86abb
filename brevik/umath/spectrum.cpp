/*
** Spectral helpers of the sky and sun models (spectrum_int.h).
*/
#include "spectrum_int.h"

#include <math.h>

#include "skytables.h"

// Interpolates the colour-matching table, sums daylight spectra to XYZ and reduces such sums to a
// normalised RGB colour. Nothing is kept between calls; the Preetham sky feeds DaylightXYZ's sums
// straight into ColorReduce with this matrix.
const Matrix kXYZtoSRGB = {{{3.240479, -1.53715, -0.498535},
                            {-0.969256, 1.875992, 0.041556},
                            {0.055648, -0.204043, 1.057311}}};

void CIEMatch(double wavelength, double xyz[3]) {
  double x = (wavelength - 380.0) / 5.0;
  if (!(x >= 0.0 && x <= 80.0)) {
    xyz[0] = xyz[1] = xyz[2] = 0.0;
    return;
  }
  int i = (int)x;
  // 780 nm gives x = 80, the last row; stepping back to 79 makes f 1, so row i + 1 still exists.
  if (i == 80)
    i = 79;
  double f = x - i;
  for (int c = 0; c < 3; c++)
    xyz[c] = kCIE1931[i][c] + f * (kCIE1931[i + 1][c] - kCIE1931[i][c]);
}

void DaylightXYZ(double x, double y, double xyz[3]) {
  double d = 0.0241 + 0.2562 * x - 0.7341 * y;
  double m1 = (-1.3515 - 1.7703 * x + 5.9114 * y) / d;
  double m2 = (0.03 - 31.4424 * x + 30.0717 * y) / d;
  xyz[0] = xyz[1] = xyz[2] = 0.0;
  for (int i = 0; i < 41; i++) {
    const double *s = kCIEDaylight[i];
    double e = s[0] + m1 * s[1] + m2 * s[2];
    // Daylight rows are 10 nm apart and matching rows 5 nm, hence 2 * i: i = 40 reads row 80, both
    // 780 nm.
    for (int c = 0; c < 3; c++)
      xyz[c] += e * kCIE1931[2 * i][c];
  }
}

double ColorReduce(const double xyz[3], const Matrix *toRGB, double gamma, double rgb[3]) {
  double sum = xyz[0] + xyz[1] + xyz[2];
  // The negated test also catches a NaN total.
  if (!(sum > 0.0) || !isfinite(sum)) {
    rgb[0] = rgb[1] = rgb[2] = 0.0;
    return 1.0;
  }
  double c[3];
  for (int r = 0; r < 3; r++)
    c[r] = (toRGB->m[r][0] * xyz[0] + toRGB->m[r][1] * xyz[1] + toRGB->m[r][2] * xyz[2]) / sum;
  double lo = fmin(c[0], fmin(c[1], c[2]));
  // For example (-0.1, 0.4, 0.7) becomes (0, 0.5, 0.8), so pow below gets no negative base.
  if (lo < 0.0)
    for (int r = 0; r < 3; r++)
      c[r] -= lo;
  /* Divided rather than multiplied by 1 / s, so that the largest is 1. */
  double s = fmax(c[0], fmax(c[1], c[2]));
  if (!(s > 0.0))
    s = 1.0;
  int power = gamma > 0.0 && gamma != 1.0;
  for (int r = 0; r < 3; r++)
    rgb[r] = power ? pow(c[r] / s, 1.0 / gamma) : c[r] / s;
  return s;
}
