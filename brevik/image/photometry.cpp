/*
** The photometric loader "IES" (see image.h): luminaire files in the
** IESNA LM-63 text form (the 1986, 1991, 1995, 2002 and 2019 editions),
** loaded as an image of the luminaire's intensity by direction for the
** photometric lights.
**
** The file: an optional first line naming the edition ("IESNA..." or
** "IES:..."), keyword or label lines up to the line "TILT=...", the tilt
** block when that line is "TILT=INCLUDE" (passed over: a lamp's output
** by tilt is not applied; "TILT=<file>" names another file, which is not
** read), then numbers separated by blanks, commas or line ends: lamps,
** lumens per lamp, candela multiplier, vertical and horizontal angle
** counts, photometric type, units (1 feet, 2 metres), width, length and
** height of the luminous opening, ballast factor, a field of the edition
** (not used), input watts, the vertical angles, the horizontal angles and
** the candela values, the vertical angles' values for each horizontal
** angle in turn.  Only type C photometry (type 1) is taken: vertical
** angles from the nadir (0 to 180 degrees, ascending), horizontal angles
** from the luminaire's length axis (0 alone, 0 to 90, 0 to 180 or 0 to 360
** for the symmetries the standard names, or 90 to 270); types A and B,
** counts below 2 vertical or 1 horizontal angle or above 10000, angles out
** of range or out of order, a negative candela value, multiplier or
** ballast factor, a highest intensity (times multiplier and ballast
** factor) other than 0 outside 1e-300 to 1e300 cd, another unit and a
** number that does not parse are refused (0x842D0001), as are files
** above 8 MB.
**
** The image: 360 x 360 single-channel floats, column x the horizontal
** angle (x + 0.5) degrees, row y the vertical angle (y + 0.5) / 2 degrees
** (row 0 at the nadir, the light's aim).  A pixel is the candela value
** interpolated linearly in both angles between the table's angles
** (through the symmetry of the horizontal angles, 0 beyond the vertical
** ones), times the multiplier and the ballast factor, divided by the mean
** intensity: the luminaire's flux F (the sum of every pixel's intensity
** times its solid angle, in lumens) over 4 pi.  So the image averages 1
** over the sphere, and a uniform luminaire is 1 everywhere.  Attributes
** (type "float"): "LightMap.Lumens" F, "Luminaire.Width" and
** "Luminaire.Height" the opening's width (across the length axis) and
** length in metres (a negative size, a round opening, taken as its
** magnitude).  A luminaire of no flux is black with 0 lumens.
**
** Each loader instance keeps its own table, so files load on several
** threads at once.
*/
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "brevik/heap.h"
#include "brevik/strm.h"
#include "image/imageint.h"

namespace {

const char kLoaderType[] = "loader.photometry";

const uint64_t kMaxFile = (uint64_t)8 << 20;
const int32_t kMaxAngles = 10000;
const double kFeet = 0.3048;
/* The bounds of a luminaire's highest intensity (candela) other than 0. */
const double kLeastPeak = 1e-300, kMostPeak = 1e300;

/* The parsed table of one file. */
struct PhotometryReader {
  char *text; /* the file, zero-terminated */
  size_t textBytes;
  double *vertical, *horizontal, *candela; /* candela[h * nV + v] */
  int32_t nV, nH;
  double scale; /* candela multiplier x ballast factor */
  double width, length;
  int32_t loaded; /* a table is parsed */
};

PhotometryReader *ReaderOf(XObject self) { return (PhotometryReader *)ImageObjectData(self); }

void FreeBlock(void *p, size_t bytes) {
  if (p)
    FreeHeap(p, bytes);
}

void ClearReader(PhotometryReader *r) {
  FreeBlock(r->text, r->textBytes);
  FreeBlock(r->vertical, (size_t)r->nV * sizeof(double));
  FreeBlock(r->horizontal, (size_t)r->nH * sizeof(double));
  FreeBlock(r->candela, (size_t)r->nV * (size_t)r->nH * sizeof(double));
  memset(r, 0, sizeof *r);
}

void ClearReaderArm(void *r) { ClearReader((PhotometryReader *)r); }

void CloseStreamArm(void *s) { StrmReadDestroy((StrmRead *)s); }

void Refuse(void) { CkptThrow(PHOTOMETRY_E_FORMAT); }

/* The whole file into r->text, zero-terminated (raises on failure).  A
** file with a zero byte in its first 4 KB is refused before the rest is
** read, so other formats pass quickly. */
void ReadFile(PhotometryReader *r, const char *file, XObject monitor) {
  StrmRead *s = file ? FileStrmReadOpen(file, monitor) : NULL;
  if (!s)
    CkptRecover(KXe_NOTFOUND);
  CkptArm1(1, CloseStreamArm, s);
  if (s->left < 8 || s->left > kMaxFile)
    Refuse();
  const size_t n = (size_t)s->left, head = n < 4096 ? n : 4096;
  r->textBytes = n + 1;
  r->text = (char *)StdAlloc(r->textBytes);
  if (s->read(s, r->text, (int32_t)head) != (uint32_t)head)
    CkptThrow(STRM_E_FAILED);
  if (memchr(r->text, 0, head))
    Refuse(); /* not text */
  if (n > head && s->read(s, r->text + head, (int32_t)(n - head)) != (uint32_t)(n - head))
    CkptThrow(STRM_E_FAILED);
  if (memchr(r->text + head, 0, n - head))
    Refuse();
}

/* The next line from *at (its end zeroed); null at the end of the text. */
char *NextLine(char **at) {
  char *line = *at;
  if (!*line)
    return NULL;
  char *end = line + strcspn(line, "\r\n");
  if (*end == '\r' && end[1] == '\n')
    *end++ = 0;
  if (*end)
    *end++ = 0;
  *at = end;
  return line;
}

int StartsWith(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* The numbers after the tilt line: one at a time, separated by blanks, commas or line ends. */
struct Numbers {
  char *at;
  double Next() {
    at += strspn(at, " \t\r\n\f\v,");
    if (!*at)
      Refuse();
    char *end = NULL;
    const double v = strtod(at, &end);
    if (end == at || !isfinite(v) || (*end && !strchr(" \t\r\n\f\v,", *end)))
      Refuse();
    at = end;
    return v;
  }
  int32_t Count(int32_t least, int32_t most) {
    const double v = Next();
    if (v != floor(v) || v < least || v > most)
      Refuse();
    return (int32_t)v;
  }
};

/* n numbers into a. */
void Fill(Numbers *in, double *a, size_t n) {
  for (size_t k = 0; k < n; k++)
    a[k] = in->Next();
}

int Ascending(const double *a, int32_t n, double lo, double hi) {
  for (int32_t k = 0; k < n; k++)
    if (a[k] < lo || a[k] > hi || (k > 0 && !(a[k] > a[k - 1])))
      return 0;
  return 1;
}

/* The table of r->text into r (raises 0x842D0001 for a file the reader does not take). */
void Parse(PhotometryReader *r) {
  char *at = r->text, *line = NextLine(&at);
  if (!line)
    Refuse();
  /* Up to the tilt line: the edition, keywords and labels. */
  while (line && !StartsWith(line + strspn(line, " \t"), "TILT="))
    line = NextLine(&at);
  if (!line)
    Refuse();
  Numbers in = {at};
  if (strncmp(line + strspn(line, " \t") + 5, "INCLUDE", 7) == 0) {
    in.Count(0, 3); /* lamp-to-luminaire geometry */
    const int32_t pairs = in.Count(0, kMaxAngles);
    for (int32_t k = 0; k < 2 * pairs; k++)
      in.Next();
  }
  in.Count(0, 1 << 30);                      /* lamps */
  in.Next();                                 /* lumens per lamp (-1: absolute photometry) */
  const double multiplier = in.Next();
  r->nV = in.Count(2, kMaxAngles);
  const int32_t nH = in.Count(1, kMaxAngles);
  if ((uint64_t)r->nV * (uint64_t)nH > r->textBytes / 2)
    Refuse(); /* more values than the file can hold */
  if (in.Count(1, 3) != 1)
    Refuse(); /* type C only */
  const int32_t units = in.Count(1, 2);
  const double unit = units == 1 ? kFeet : 1.0;
  r->width = fabs(in.Next()) * unit;
  r->length = fabs(in.Next()) * unit;
  in.Next(); /* height of the opening */
  const double ballast = in.Next();
  in.Next(); /* ballast-lamp factor, "future use" or the file's generation */
  in.Next(); /* input watts */
  if (multiplier < 0.0 || ballast < 0.0)
    Refuse();
  r->scale = multiplier * ballast;
  r->vertical = (double *)StdAlloc((size_t)r->nV * sizeof(double));
  Fill(&in, r->vertical, (size_t)r->nV);
  if (!Ascending(r->vertical, r->nV, 0.0, 180.0))
    Refuse();
  r->nH = nH;
  r->horizontal = (double *)StdAlloc((size_t)nH * sizeof(double));
  Fill(&in, r->horizontal, (size_t)nH);
  if (!Ascending(r->horizontal, nH, 0.0, 360.0))
    Refuse();
  const double first = r->horizontal[0], last = r->horizontal[nH - 1];
  const int symmetric = nH == 1 ? first == 0.0
                                : (first == 0.0 && (last == 90.0 || last == 180.0 || last == 360.0)) ||
                                      (first == 90.0 && last == 270.0);
  if (!symmetric)
    Refuse();
  const size_t values = (size_t)r->nV * (size_t)nH;
  r->candela = (double *)StdAlloc(values * sizeof(double));
  double peak = 0.0;
  for (size_t k = 0; k < values; k++) {
    r->candela[k] = in.Next();
    if (r->candela[k] < 0.0)
      Refuse();
    peak = r->candela[k] > peak ? r->candela[k] : peak;
  }
  /* The flux and the mean intensity must stay finite and normal. */
  peak *= r->scale;
  if (!(peak == 0.0 || (peak >= kLeastPeak && peak <= kMostPeak)))
    Refuse();
  r->loaded = 1;
}

/* The horizontal angle h (degrees, 0 to 360) folded into the table's range by its symmetry. */
double Fold(const PhotometryReader *r, double h) {
  const double first = r->horizontal[0], last = r->horizontal[r->nH - 1];
  if (r->nH == 1)
    return 0.0;
  if (first == 90.0) /* symmetric about the 90-270 plane */
    return h < 90.0 ? 180.0 - h : h > 270.0 ? 540.0 - h : h;
  if (last == 90.0) { /* about both planes */
    h = h > 180.0 ? 360.0 - h : h;
    return h > 90.0 ? 180.0 - h : h;
  }
  if (last == 180.0) /* about the 0-180 plane */
    return h > 180.0 ? 360.0 - h : h;
  return h;
}

/* The bracketing index k (a[k] <= x <= a[k + 1]) and the fraction; -1 (fraction 0) outside. */
int32_t Bracket(const double *a, int32_t n, double x, double *t) {
  *t = 0.0;
  if (n == 1)
    return 0;
  if (x < a[0] || x > a[n - 1])
    return -1;
  int32_t lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    const int32_t mid = (lo + hi) / 2;
    if (a[mid] <= x)
      lo = mid;
    else
      hi = mid;
  }
  *t = (x - a[lo]) / (a[hi] - a[lo]);
  return lo;
}

/* The interpolated candela value at vertical angle v and horizontal angle h (degrees). */
double Candela(const PhotometryReader *r, double v, double h) {
  double tv, th;
  const int32_t iv = Bracket(r->vertical, r->nV, v, &tv);
  const int32_t ih = Bracket(r->horizontal, r->nH, Fold(r, h), &th);
  if (iv < 0 || ih < 0)
    return 0.0;
  const int32_t iv1 = iv + 1 < r->nV ? iv + 1 : iv, ih1 = ih + 1 < r->nH ? ih + 1 : ih;
  const double *c0 = r->candela + (size_t)ih * r->nV, *c1 = r->candela + (size_t)ih1 * r->nV;
  const double a = c0[iv] + (c0[iv1] - c0[iv]) * tv, b = c1[iv] + (c1[iv1] - c1[iv]) * tv;
  return (a + (b - a) * th) * r->scale;
}

KxResult Recognise(XObject self, const char *file, XObject loadInfo) {
  PhotometryReader *r = ReaderOf(self);
  ClearReader(r);
  if (CKPT_BEGIN()) {
    ClearReader(r);
    return CkptLatchCode();
  }
  XObject target = XObjectMorph(loadInfo, &kLoadTargetIID);
  CkptArm1(1, ImageReleaseArm, target);
  XObject monitor = XObjectQuery(loadInfo, &kImageMonitorIID);
  CkptArm1(1, ImageReleaseArm, monitor);
  ReadFile(r, file, monitor);
  Parse(r);
  CkptMethod(XCOM_METHOD(target, LOADTARGET_SLOT_METRICS, LoadTargetMetricsFunc)(
      target, IMAGE_GREYFP, PHOTOMETRY_IMAGE_WIDTH, PHOTOMETRY_IMAGE_HEIGHT));
  CkptEnd();
  return 0;
}

void AddAttribute(XObject image, const char *name, double value) {
  if (ImageAddAttribute(image, name, "float", &value) < 0)
    CkptRecover(KXe_FAILED);
}

KxResult LoadObject(XObject self, XObject, XObject, XObject object) {
  PhotometryReader *r = ReaderOf(self);
  if (!r->loaded)
    return KXe_FAILED;
  XObject writable = XObjectQuery(object, &kWritableImageIID);
  if (!writable)
    return KXe_BADARG;
  const int32_t W = PHOTOMETRY_IMAGE_WIDTH, H = PHOTOMETRY_IMAGE_HEIGHT;
  const size_t bytes = (size_t)W * H * sizeof(double);
  double *volatile pixels = NULL;
  if (CKPT_BEGIN()) {
    ClearReader(r);
    return CkptLatchCode();
  }
  CkptArm1(1, ImageReleaseArm, writable);
  CkptArm1(1, ClearReaderArm, r);
  pixels = (double *)StdAlloc(bytes);
  CkptArm2PS(1, FreeBlock, pixels, bytes);
  /* The intensity of each pixel's direction and the flux: intensity times each row's solid angle. */
  double flux = 0.0;
  for (int32_t y = 0; y < H; y++) {
    const double v = (y + 0.5) * 180.0 / H;
    const double omega = 2.0 * M_PI / W * (cos(M_PI * y / H) - cos(M_PI * (y + 1) / H));
    double row = 0.0;
    for (int32_t x = 0; x < W; x++) {
      const double c = Candela(r, v, (x + 0.5) * 360.0 / W);
      pixels[(size_t)y * W + x] = c;
      row += c;
    }
    flux += row * omega;
  }
  const double mean = flux / (4.0 * M_PI);
  auto setLine = XCOM_METHOD(writable, WRITABLE_SLOT_SETLINE, ImageSetLineFunc);
  /* Divided in doubles: intensities need not fit a float, their ratios to the mean do. */
  float line[PHOTOMETRY_IMAGE_WIDTH];
  for (int32_t y = 0; y < H; y++) {
    const double *row = pixels + (size_t)y * W;
    for (int32_t x = 0; x < W; x++)
      line[x] = mean > 0.0 ? (float)(row[x] / mean) : 0.0f;
    CkptRecover(setLine(writable, (uint32_t)y, IMAGE_GREYFP, line));
  }
  AddAttribute(object, "LightMap.Lumens", flux);
  AddAttribute(object, "Luminaire.Width", r->width);
  AddAttribute(object, "Luminaire.Height", r->length);
  CkptEnd();
  return 0;
}

void Cleanup(XObject self) { ClearReader(ReaderOf(self)); }

XCOMMethod gLoaderMethods[] = {
    NULL,                  NULL,                     NULL,
    (XCOMMethod)Recognise, (XCOMMethod)ImageFileNoInstance, (XCOMMethod)LoadObject,
    (XCOMMethod)Cleanup,   (XCOMMethod)ImageFileNoOptions,
};

void ReaderRef(void *data, int32_t first) {
  if (first)
    return;
  PhotometryReader *r = (PhotometryReader *)data;
  ClearReader(r);
  FreeHeap(r, sizeof *r);
}

}  // namespace

void ImageDefinePhotometry(void) {
  XCOMDefineObject(kLoaderType, ReaderRef);
  XCOMAddInterface(kLoaderType, &kImageLoader2IID, gLoaderMethods);
}

XObject PhotometryLoaderAllocate(void *, Server *) {
  return ImageAllocateRecord(kLoaderType, sizeof(PhotometryReader), &kImageLoader2IID);
}
