/*
** The settings of one time sample: the animated quality settings and the
** two shutter cameras copied out of the Tableau's global packets into the
** active render settings, with the camera frame, film and lens values
** derived from them; and the stereo settings of the render camera.
*/
#include <math.h>
#include <string.h>

#include <brevik/matrix.h>
#include <brevik/vector.h>

#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/rndjob.h"
#include "talmor/tblx.h"

#include "rndjob/rndjobint.h"

// Clears the flag as well as setting it, because the settings are reused from one time sample to
// the next and an old value must not survive.
static void SetFlag(RenderSettings *s, uint32_t flag, int32_t on) {
  if (on)
    s->renderFlags |= flag;
  else
    s->renderFlags &= ~flag;
}

static int32_t ClampInt(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
static float AtLeast(float v, float lo) { return v < lo ? lo : v; }

/* The length of a vector in the same sums as the vector unit's. */
static double Length(const Vector *v) { return sqrt(v->x * v->x + v->y * v->y + v->z * v->z); }

static void AxisLengths(const Matrix *m, double out[3]) {
  Vector axis[3];
  MatrixToXYZ(m, &axis[0], &axis[1], &axis[2]);
  for (int k = 0; k < 3; k++)
    out[k] = Length(&axis[k]);
}

// Copies nine doubles as one block, so Matrix must store m as three rows of three doubles in the
// same order as the packet.
static void ToMatrix(Matrix *m, const double rows[3][3]) { memcpy(m->m, rows, sizeof(double[3][3])); }

/* The packet written by the Tableau's globals into *out (zeros when none writes it). */
template <class T>
static void ReadPacket(Tableau *t, const char *name, T *out) {
  memset(out, 0, sizeof *out);
  TableauEnvironmentPacket(t, name, out);
}

static void TakeDisplacement(Tableau *t, RenderSettings *s) {
  GlobalDisplacementPacket p;
  ReadPacket(t, "global.displacement", &p);
  s->dispRate = p.dispRate;
  s->dispRatio = p.dispRatio;
  s->dispJitter = p.dispJitter;
  s->dispEdgeMin = p.edgeMin;
  s->dispBump = p.dispBump ? 1.0f : 0.0f;
  SetFlag(s, RENDERf_DISPLACE, p.dispEnable);
  SetFlag(s, RENDERf_DISP_SMOOTH, p.dispSmooth);
  // Set whatever the packet says, unlike the two flags above it, which follow the packet's
  // switches.
  s->renderFlags |= RENDERf_DISP_SETTINGS;
  s->unitScale = 1.0f;
}

static void TakeLighting(Tableau *t, RenderSettings *s) {
  GlobalLightingPacket p;
  ReadPacket(t, "global.lighting", &p);
  for (int k = 0; k < 3; k++)
    s->ambient[k] = p.ambColor[k] * p.ambRad;
  s->rayThreshold = p.rayThresh;
  s->rayClamp = p.rayClamp;
  s->rayOffset = p.rayOffset;
  s->sampleThreshold = p.smpThresh;
  s->rayShadow = p.rayShadow;
  s->reflDepth = p.reflDepth;
  s->refrDepth = p.refrDepth;
  // The overall depth is the larger of the two: reflection 4 and refraction 6 give 6. Clamp later
  // limits the three values separately.
  s->rayDepth = p.reflDepth > p.refrDepth ? p.reflDepth : p.refrDepth;
  SetFlag(s, RENDERf_UNBIASED, p.unbiased);
  s->specSamples = p.specSmps;
  s->animatedNoise = p.animNoise;
  s->noiseSeed = p.noiseSeed;
  s->rayAccel = p.rayAccel;
  s->importanceBoost = p.impBoost;
  s->directSamples = p.directSmps;
  s->directMIS = p.directMIS;
  s->reflSamples = p.reflSmps;
  s->refrSamples = p.refrSmps;
  s->subsSamples = p.subsSmps;
  uint32_t batch = (uint32_t)p.batchSize; /* a negative size is a large unsigned one */
  // The limit is applied to the unsigned value: 0 becomes 1, while -1 becomes 4294967295 and so
  // 256. Comparing as signed would turn negative sizes into 1.
  s->batchSize = batch < 1 ? 1 : batch > 256 ? 256 : (int32_t)batch;
  s->renderFlags |= RENDERf_LIGHT_SETTINGS;
}

static void TakeIndirect(Tableau *t, RenderSettings *s) {
  GlobalIndirectPacket p;
  ReadPacket(t, "global.indirect", &p);
  s->indirectRange = p.globRange;
  s->irrRate = p.irrRate;
  s->irrRatio = p.irrRatio;
  s->irrSmooth = p.irrSmooth;
  s->irrRetrace = p.irrRetrace;
  SetFlag(s, RENDERf_INDIRECT, p.globEnable);
  // globSubs is a pair of bits: 1 sets the first flag, 2 the second and 3 both.
  SetFlag(s, RENDERf_GI_SSS, p.globSubs & 1);
  SetFlag(s, RENDERf_SSS_GI, p.globSubs & 2);
  SetFlag(s, RENDERf_GI_VOLUMES, p.globVols);
  SetFlag(s, RENDERf_GI_BUMP, p.globBump);
  s->indirectScope = p.globScope;
  s->indirectRays = p.globRays;
  s->indirectLimit = p.globLimit;
  s->indirectSuper = p.globSuper;
  s->indirectReject = p.globReject;
  s->indirectCaustics = p.globCaus;
  s->indirectZero = 0;
  // With a bounce limit of 1 only the low bit of the usage is kept, so 3 becomes 1 and 2 becomes
  // 0.
  s->irrUsage = p.globLimit == 1 ? (p.irrUsage & 1) : p.irrUsage;
  s->irrDirect2 = p.irrDirect2;
  s->irrRays = p.irrRays;
  // irrRays2 in the packet is a factor on the primary ray count, not a count: 256 rays and 0.5
  // give 128. The product is rounded to the nearest integer.
  s->irrRays2 = (int32_t)lround((double)p.irrRays * (double)p.irrRays2);
  s->irrValues = p.irrVals;
  s->irrGradients = p.irrGrads;
  s->irrSampling = p.irrSample;
  s->irrData = p.irrData;
  s->irrStart = p.irrStart;
  s->irrEnd = p.irrEnd;
  s->irrWalk = p.irrWalk;
  // Bit 0 stands for loading and bit 1 for saving, so a mode of 3 does both.
  s->irrFileMode = (p.irrLEnable ? 1 : 0) + (p.irrSEnable ? 2 : 0);
  // Only the pointers are stored, so the name strings must stay alive as long as these settings
  // are used.
  s->irrLoadName = (const char *)p.irrLName;
  s->irrSaveName = (const char *)p.irrSName;
  if (p.irrLEnable && p.irrSEnable && s->irrLoadName && s->irrSaveName &&
      strcmp(s->irrLoadName, s->irrSaveName) == 0)
    s->irrWalk = 0; /* a walkthrough cache cannot be read and written as one file */
  s->radianceCache = p.radCache;
  s->envSample = p.envSample;
  s->envRays = p.envRays;
  s->envMIS = p.envMIS;
}

static void TakeCaustics(Tableau *t, RenderSettings *s) {
  GlobalCausticsPacket p;
  ReadPacket(t, "global.caustics", &p);
  s->causticsMultiplier = p.causMult;
  // A multiplier of 0 switches caustics off altogether; there is no separate enable.
  SetFlag(s, RENDERf_CAUSTICS, p.causMult != 0.0f);
  s->causticsTotal = p.causTotal;
  s->causticsLocal = p.causLocal;
  s->causticsWalk = p.causWalk;
}

// The first packet fills the film, the lens and camera sample 0. The second adds only the values
// kept per sample: orientation, inverse, position, focal length and distortion.
static void TakeShutter(Tableau *t, RenderSettings *s) {
  CameraFrustumPacket p;
  ReadPacket(t, "camera.frustum", &p);
  s->cameraItem = p.camera;
  ToMatrix(&s->cameraOrient[0], p.orientation);
  ToMatrix(&s->cameraInverse[0], p.inverse);
  for (int k = 0; k < 3; k++)
    s->cameraPos[0][k] = p.position[k];
  s->filmWidth = p.apertureX;
  s->filmHeight = p.apertureY;
  s->filmOffsetX = p.offsetX;
  s->filmOffsetY = p.offsetY;
  s->squeeze = p.squeeze;
  s->filmRoll = p.filmRoll;
  s->eyeSeparation = p.ioDist;
  s->convergence = p.convDist;
  s->focusDistance = p.focusDist;
  s->fStop = p.fStop;
  s->irisRotation = p.irisRot;
  s->irisBias = p.irisBias;
  s->distortion[0] = p.distort;
  s->focalLength[0] = p.focalLen;
  s->targetDistance = p.target;
  s->overscan = p.overscan;
  s->clipDistance = p.clipDist;
  s->irisBlades = p.irisBlades;
  s->clipping = p.clipping ? 1.0f : 0.0f;
  // clipSeen is set here and not cleared, so after one sample with clipping the later ones keep
  // clipUsed set even when their own clipping is off.
  if (p.clipping)
    s->clipSeen = 1;
  if (s->clipSeen)
    s->clipUsed = 1;

  // The same variable is read into again and ReadPacket zeroes it first, so everything wanted from
  // the first packet must have been copied by now.
  ReadPacket(t, "camera.frustum_T1", &p);
  ToMatrix(&s->cameraOrient[1], p.orientation);
  ToMatrix(&s->cameraInverse[1], p.inverse);
  for (int k = 0; k < 3; k++)
    s->cameraPos[1][k] = p.position[k];
  s->focalLength[1] = p.focalLen;
  s->distortion[1] = p.distort;
  // The axis lengths come from both orientations, so this has to follow the second packet. Frame
  // averages them.
  for (int i = 0; i < 2; i++)
    AxisLengths(&s->cameraOrient[i], s->cameraScale[i]);
}

/* Whether the ray clamp applies to outputs of this type: colour, shading components, illumination, scattering. */
static int32_t ClampedOutput(int32_t type) {
  return type == 0 || (type >= 2 && type <= 10) || (type >= 37 && type <= 40) || type == 42;
}

// Brings the packet values into range before Lens and Footprint divide by them. It may scale
// rayClamp in place because TakeLighting reloads that value on every call.
static void Clamp(RenderSettings *s) {
  s->rayShadow = ClampInt(s->rayShadow, 0, 128);
  s->reflDepth = ClampInt(s->reflDepth, 0, 128);
  s->refrDepth = ClampInt(s->refrDepth, 0, 128);
  s->rayDepth = ClampInt(s->rayDepth, 0, 128);
  s->rayThreshold = AtLeast(s->rayThreshold, 0.0f);
  float m = 0.0f;
  // The count is limited to RENDER_MAX_OUTPUTS so that the loop stays inside the range of outputs
  // the settings allow.
  int32_t outputs = ClampInt(s->outputCount, 0, RENDER_MAX_OUTPUTS);
  for (int32_t i = 0; i < outputs; i++) {
    if (!ClampedOutput(s->outputs[i].type))
      continue;
    // The clamp grows by the largest reciprocal gain among the outputs it applies to: gains 2 and
    // 0.5 give 0.5 and 2, so a clamp of 10 becomes 20. The floor avoids dividing by zero. When no
    // output qualifies, m stays 0 and so does the clamp.
    float g = 1.0f / (s->outputs[i].gain > 0.000001f ? s->outputs[i].gain : 0.000001f);
    if (g > m)
      m = g;
  }
  s->rayClamp = AtLeast(s->rayClamp * m, 0.0f);
  s->irrRate = AtLeast(s->irrRate, 0.1f);
  s->specSamples = s->specSamples < 1 ? 1 : s->specSamples;
  s->irrSampling = s->irrSampling > 0 ? 1 : 0;
  s->rayOffset = AtLeast(s->rayOffset, 0.0f);
  s->irrValues = ClampInt(s->irrValues, 1, 8);
  s->irrRatio = AtLeast(s->irrRatio, 1.0f);
  s->irrSmooth = AtLeast(s->irrSmooth, 1.0f);
  s->irrRetrace = AtLeast(s->irrRetrace, 0.0f);
  s->irrStart = ClampInt(s->irrStart, 1, 6);
  // irrStart must be limited first, as it is the upper bound here: start 9 and end 8 both become
  // 6, while start 3 and end 5 give 3 and 3.
  s->irrEnd = ClampInt(s->irrEnd, 1, s->irrStart);
  for (int i = 0; i < 2; i++)
    s->focalLength[i] = AtLeast(s->focalLength[i], 0.0001f);
  s->focusDistance = AtLeast(s->focusDistance, 0.0001f);
  s->fStop = AtLeast(s->fStop, 0.0001f);
  // Keeps the bias strictly between 0 and 1, so neither it nor 1 minus it can be zero.
  s->irisBias = s->irisBias < 0.0001f ? 0.0001f : s->irisBias > 0.9999f ? 0.9999f : s->irisBias;
}

static void Lens(RenderSettings *s) {
  s->invFocusDistance = 1.0f / s->focusDistance;
  s->invConvergence = 1.0f / s->convergence;
  // A blade count of 0 or less counts as 1 to keep the division defined. Six blades give a half
  // angle of 30 degrees, with cosine 0.866 and tangent 0.577.
  int32_t n = s->irisBlades > 0 ? s->irisBlades : 1;
  double angle = M_PI / n;
  s->bladeAngle = (float)angle;
  s->bladeCos = (float)cos(angle);
  s->bladeTan = (float)(sin(angle) / cos(angle));
}

/* Fits the film to the frame: only the dimension the fit names changes. */
static void FitFilm(RenderSettings *s) {
  double r = (double)s->filmWidth / s->filmHeight, a = s->frameAspect;
  // Written as two negated comparisons so that a ratio that is not a number, as from a 0 by 0
  // film, also returns and leaves the film alone.
  if (!(r > a) && !(r < a))
    return;
  int32_t widthChanges;
  // Fit 0 shrinks the dimension that is too large and fit 3 enlarges the one that is too small.
  // For a 1.5 x 1.0 film and a frame aspect of 1.778, fit 0 cuts the height to 0.844 and fit 3
  // raises the width to 1.778. An unknown fit changes nothing.
  switch (s->filmFit) {
  case 0: widthChanges = r > a; break;
  case 1: widthChanges = 0; break;
  case 2: widthChanges = 1; break;
  case 3: widthChanges = r < a; break;
  default: return;
  }
  if (widthChanges)
    s->filmWidth = (float)(s->filmWidth * a / r);
  else
    s->filmHeight = (float)(s->filmHeight * r / a);
}

static void Frame(RenderSettings *s) {
  for (int k = 0; k < 3; k++)
    s->cameraPosMid[k] = (s->cameraPos[0][k] + s->cameraPos[1][k]) * 0.5;
  Matrix mid;
  // The view axes are taken halfway between the two shutter orientations, as cameraPosMid is for
  // the position.
  MatrixInterpolate(&mid, &s->cameraOrient[0], &s->cameraOrient[1], 0.5);
  Vector axis[3];
  MatrixToXYZ(&mid, &axis[0], &axis[1], &axis[2]);
  // The axes are reset to the mean of the two samples' lengths, so the camera's scale does not
  // depend on what the interpolation did to them.
  for (int k = 0; k < 3; k++)
    VSetLength(&axis[k], (s->cameraScale[0][k] + s->cameraScale[1][k]) * 0.5);
  const double right[3] = {axis[0].x, axis[0].y, axis[0].z}, up[3] = {axis[1].x, axis[1].y, axis[1].z};
  const double back[3] = {axis[2].x, axis[2].y, axis[2].z};
  for (int k = 0; k < 3; k++) {
    s->viewRight[k] = (float)right[k];
    s->viewUp[k] = (float)up[k];
    // The camera looks along its negative z axis, so the third axis is negated.
    s->viewForward[k] = (float)-back[k];
  }
}

static void Footprint(RenderSettings *s) {
  s->invWidth = 1.0f / (float)s->width;
  s->invHeight = 1.0f / (float)s->height;
  double f = (s->focalLength[0] + s->focalLength[1]) * 0.5;
  // Projections 4 and 5 spread 2 pi by pi radians over the frame: 2000 x 1000 pixels give
  // sqrt(19.74 / 2000000) = 0.00314. The others divide the pixel's mean side on the film by the
  // focal length: a 3 x 2 film at 1800 x 1200 and focal length 3 gives 0.001667 / 3 = 0.000556.
  if (s->projection == 4 || s->projection == 5)
    s->pixelSolidAngle = (float)sqrt(s->invWidth * 2.0 * M_PI * M_PI * s->invHeight);
  else
    s->pixelSolidAngle =
        (float)(sqrt((double)s->invWidth * s->invHeight * s->filmHeight * s->filmWidth) / f);
  double a = s->frameAspect;
  // Half the film diagonal, 2.5 for a 4 x 3 film. Positive distortion stretches it: d = 0.1 and an
  // aspect of 2 multiply it by 0.1 * 5 + 1 = 1.5. Zero or negative distortion leaves it alone.
  double half = sqrt((double)s->filmHeight * s->filmHeight + (double)s->filmWidth * s->filmWidth) / 2.0;
  double d = (s->distortion[0] + s->distortion[1]) * 0.5;
  if (d > 0.0)
    half *= d * (a * a + 1.0) + 1.0;
  s->cosHalfDiagonal = (float)(f / sqrt(f * f + half * half));
  // The horizontal half angle, from the first sample's focal length alone. Film height 3, aspect
  // 4/3, focal length 2 and square pixels give atan2(1, 1), 45 degrees; at width 1000 the spread
  // is 0.001.
  double t = atan2((double)s->pixelAspect, s->focalLength[0] / (s->filmHeight / 2.0) / a);
  s->pixelSpread = (float)(tan(t) / s->width);
  /* The ray stack, the tessellators and the path tracer read the same spread as pixelAngle. */
  s->pixelAngle = s->pixelSpread;
  // Here the angle is divided by the width before the tangent is taken, unlike the spread above.
  // For 45 degrees and width 1000, -log2(0.000785) - 2 is about 8.31.
  s->mipBias = (float)(-log2(tan(t / s->width)) - 2.0);
}

/*
** The path tracer's limits (render type 3), from the render item's
** channels of the same meaning: a camera hit scatters diffusely, and with
** indirect illumination on so does each of its bounces up to the indirect
** bounce limit; specular and transparency bounces go to the reflection and
** refraction depths; paths whose weight falls below the ray threshold face
** Russian roulette.
*/
static void TakePathTracing(RenderSettings *s) {
  const int32_t bounces = s->indirectLimit > 0 ? s->indirectLimit : 0;
  s->pathIndirect = 1;
  // The camera hit counts as one: a bounce limit of 2 gives 3 with indirect light on and 1 with it
  // off.
  s->pathDiffuseDepth = 1 + ((s->renderFlags & RENDERf_INDIRECT) ? bounces : 0);
  s->pathSpecularDepth = s->reflDepth;
  s->pathTransparencyDepth = s->refrDepth;
  s->pathRoulette = s->rayThreshold;
}

/* RenderGetTimeSettings: see rndjob.h. */
void RenderGetTimeSettings(Tableau *tableau, RenderSettings *settings) {
  if (!tableau || !settings)
    return;
  // The order matters. Clamp needs the packet values; TakePathTracing copies the clamped depths
  // and threshold; Lens divides by the clamped focus distance; Footprint needs the film as FitFilm
  // leaves it. Values changed in place are reloaded from the packets on the next call, so repeated
  // calls do not compound.
  TakeDisplacement(tableau, settings);
  TakeLighting(tableau, settings);
  TakeIndirect(tableau, settings);
  TakeCaustics(tableau, settings);
  TakeShutter(tableau, settings);
  Clamp(settings);
  TakePathTracing(settings);
  Lens(settings);
  FitFilm(settings);
  Frame(settings);
  Footprint(settings);
  settings->renderFlags &= ~RENDERf_SUBPIXEL;
  settings->bumpOn = 1;
}

/* RenderGetStereoscopic: see rndjob.h. */
void RenderGetStereoscopic(CineItem *renderItem, CineAction *action, int32_t *stereoMode,
                           int32_t *eye, int32_t *composition) {
  Cinema *scene = renderItem ? CineItemContext(renderItem) : NULL;
  if (!scene)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineEval *eval = RndJob_EvalAtStart(renderItem, action);
  CineItem *camera = RenderCamera(scene, eval);
  // Without a render camera the call ends normally and the caller's variables keep their values,
  // so they should be initialised beforehand.
  if (camera) {
    int32_t stereo = CineItemLookupChannel(camera, "stereo");
    int32_t eyeChannel = CineItemLookupChannel(camera, "stereoEye");
    int32_t compChannel = CineItemLookupChannel(camera, "stereoComp");
    // A camera lacking any of the three channels is an error raised through the checkpoint, not a
    // case of stereo being off.
    if (stereo < 0 || eyeChannel < 0 || compChannel < 0)
      CkptRecover(KXe_NOTFOUND);
    // All three channels are evaluated before any result is stored, so an error raised on the way
    // leaves the caller's variables untouched.
    int32_t e = CineEvalChannelInt(eval, camera, eyeChannel);
    int32_t c = CineEvalChannelInt(eval, camera, compChannel);
    int32_t on = CineEvalChannelInt(eval, camera, stereo);
    if (eye)
      *eye = e;
    if (composition)
      *composition = c;
    // Off gives 0, otherwise the mode is the eye channel plus one: eye 0 gives 1 and eye 1 gives
    // 2. The eye and composition are reported even when stereo is off.
    if (stereoMode)
      *stereoMode = on ? e + 1 : 0;
  }
  CkptEnd();
}
