/*
** The render output types: number, effect name, channel count, the flag
** bits of the render settings that selecting the type sets, and what its
** render buffer reads (packet, fields, accumulation kind).
*/
#include <string.h>

#include "talmor/rndjob.h"
#include "talmor/svec.h"

#include "rndjob/rndjobint.h"

// Ties each render output type to a constant row that says which packet numbers the type reads and
// how they are summed into a pixel. A name becomes a number by searching the table, a number finds
// its row by direct indexing, and the row then steers the accumulation of each sample. Row n must
// therefore describe type n, and the empty row 19 holds its place so that later numbers still
// index correctly.
#define B(n) (1u << (n))

/* type, name, channels, flag bits, vector flag, mode, packet, kind, first field, factor field */
static const RndJobOutputType kTypes[RENDER_OUTPUT_TYPES] = {
    {0, "shade.color", 3, B(24), 1, 2, "shade.output", ACC_TRIPLE, 0, 0},
    {1, "shade.alpha", 1, B(26), 0, 0, "shade.output", ACC_ONE, 24, 0},
    {2, "shade.diffuse", 3, B(24), 1, 2, "shade.components", ACC_TRIPLE, 0, 0},
    {3, "shade.diffDir", 3, B(24), 1, 2, "shade.components", ACC_TRIPLE, 3, 0},
    {4, "shade.diffInd", 3, B(24), 1, 2, "shade.components", ACC_TRIPLE, 6, 0},
    {5, "shade.diffUns", 3, B(24) | B(27), 1, 2, "shade.components", ACC_TRIPLE, 9, 0},
    {6, "shade.specular", 3, B(24), 1, 2, "shade.components", ACC_TRIPLE, 12, 0},
    {7, "shade.reflection", 3, B(24), 1, 2, "shade.components", ACC_TRIPLE, 15, 0},
    {8, "shade.transparency", 3, B(24), 1, 2, "shade.components", ACC_TRIPLE, 18, 0},
    {9, "shade.subsurface", 3, B(24), 1, 2, "shade.components", ACC_TRIPLE, 21, 0},
    {10, "shade.luminosity", 3, B(24), 1, 2, "shade.components", ACC_TRIPLE, 24, 0},
    {11, "depth", 1, 0, 0, 0, "shade.output", ACC_ONE, 25, 0},
    {12, "motion", 3, B(29), 1, 0, "shade.output", ACC_TRIPLE, 3, 0},
    {13, "shadow", 1, B(24) | B(27), 0, 0, "shade.output", ACC_ONE, 27, 0},
    {14, "occl.ambient", 1, B(25), 0, 0, "shade.output", ACC_ONE, 28, 0},
    {15, "occl.reflect", 1, B(25), 0, 0, "shade.output", ACC_ONE, 29, 0},
    {16, "shade.normal", 3, B(25), 1, 2, "shade.output", ACC_TRIPLE, 6, 0},
    {17, "shade.incidence", 1, B(25), 0, 0, "shade.output", ACC_ONE, 30, 0},
    {18, "geo.normal", 3, 0, 1, 0, "shade.output", ACC_TRIPLE, 9, 0},
    {19, NULL, 0, 0, 0, 0, NULL, ACC_NONE, 0, 0},
    {20, "geo.surface", 3, 0, 1, 0, "geometry", ACC_TRIPLE, 15, 0},
    {21, "geo.segment", 3, 0, 1, 0, "geometry", ACC_TRIPLE, 18, 0},
    {22, "geo.object", 3, 0, 1, 0, "sample.position", ACC_DOUBLES, 6, 0},
    {23, "geo.world", 3, 0, 1, 0, "sample.position", ACC_DOUBLES, 0, 0},
    {24, "geo.uv", 3, B(24), 1, 0, "shade.output", ACC_TRIPLE, 12, 0},
    {25, "geo.dpdu", 3, 0, 1, 0, "shade.output", ACC_TRIPLE, 15, 0},
    {26, "geo.dpdv", 3, 0, 1, 0, "shade.output", ACC_TRIPLE, 18, 0},
    {27, "ic.position", 3, B(24) | B(28), 1, 2, "shade.output", ACC_TRIPLE, 0, 0},
    {28, "ic.value", 3, B(24), 1, 2, "shade.output", ACC_TRIPLE, 21, 0},
    {29, "mat.diffCol", 3, B(25), 1, 0, "sample.parms", ACC_TRIPLE, 0, 0},
    {30, "mat.diffAmt", 1, B(25), 0, 0, "sample.parms", ACC_ONE, 39, 0},
    {31, "mat.diffRough", 1, B(25), 0, 0, "sample.parms", ACC_ONE, 49, 0},
    {32, "mat.diffEng", 3, B(25), 1, 0, NULL, ACC_WEIGHT, 0, 0},
    {33, "mat.rough", 1, B(25), 0, 0, "sample.parms", ACC_ONE, 51, 0},
    {34, "mat.diffuse", 3, B(25), 1, 0, "sample.parms", ACC_PRODUCT, 0, 39},
    {35, "mat.specular", 3, B(25), 1, 0, "sample.parms", ACC_PRODUCT, 3, 40},
    {36, "mat.reflection", 3, B(25), 1, 0, "sample.parms", ACC_PRODUCT, 6, 41},
    {37, "shade.illum", 3, B(24) | B(27), 1, 2, "shade.components", ACC_TRIPLE, 27, 0},
    {38, "shade.illumDir", 3, B(24) | B(27), 1, 2, "shade.components", ACC_TRIPLE, 30, 0},
    {39, "shade.illumInd", 3, B(24) | B(27), 1, 2, "shade.components", ACC_TRIPLE, 33, 0},
    {40, "shade.illumUns", 3, B(24) | B(27), 1, 2, "shade.components", ACC_TRIPLE, 36, 0},
    {41, "shade.samples", 3, B(24), 1, 0, NULL, ACC_NOTHING, 0, 0},
    {42, "volume.scattering", 3, B(24), 1, 2, "shade.components", ACC_TRIPLE, 39, 0},
    {43, "volume.opacity", 3, B(24), 1, 2, "shade.components", ACC_TRIPLE, 42, 0},
    {44, "volume.depth", 1, B(24), 0, 0, "shade.output", ACC_ONE, 26, 0},
    {45, "mat.subsAmt", 1, B(24), 0, 0, "sample.parms", ACC_ONE, 43, 0},
    {46, "mat.subsCol", 3, B(24), 1, 0, "sample.parms", ACC_PRODUCT, 12, 43},
    {47, "mat.tranAmt", 1, B(24), 0, 0, "sample.parms", ACC_ONE, 42, 0},
    {48, "mat.tranCol", 3, B(24), 1, 0, "sample.parms", ACC_PRODUCT, 9, 42},
    {49, "particle.id", 1, B(24), 0, 0, "particleSample", ACC_ONE, 12, 0},
    {50, "particle.age", 1, B(24), 0, 0, "particleSample", ACC_ONE, 18, 0},
    {51, "particle.vel", 3, B(24), 1, 0, "particleSample", ACC_TRIPLE, 0, 0},
    {52, "driver.a", 1, B(24), 0, 0, "sample.driver", ACC_ONE, 0, 0},
    {53, "driver.b", 1, B(24), 0, 0, "sample.driver", ACC_ONE, 1, 0},
    {54, "driver.c", 1, B(24), 0, 0, "sample.driver", ACC_ONE, 2, 0},
    {55, "driver.d", 1, B(24), 0, 0, "sample.driver", ACC_ONE, 3, 0},
    {56, "recolor.to", 3, B(25), 1, 0, "sample.parmsRecolor", ACC_TRIPLE, 6, 0},
    {57, "recolor.toWhite", 3, B(24) | B(25) | B(27), 1, 0, "sample.parmsRecolor", ACC_TOWHITE, 0, 0},
    {58, "recolor.matMap", 3, B(25), 1, 0, "sample.parmsRecolor", ACC_TRIPLE, 9, 0},
};

// The range test comes before the index, so a negative or too large number never reaches the
// table. 19 is in range, but its null name makes the answer null too.
const RndJobOutputType *RndJob_OutputType(int32_t type) {
  return type >= 0 && type < RENDER_OUTPUT_TYPES && kTypes[type].name ? &kTypes[type] : NULL;
}

// The text belongs to the table, so the caller must not free it.
const char *RenderEffectFromType(int32_t type) {
  const RndJobOutputType *t = RndJob_OutputType(type);
  return t ? t->name : NULL;
}

/*
** RenderEffectToType: the type and channels of a name of the table (the
** empty name is "shade.color"), setting the type's flag bits; any other
** name changes nothing.
*/
void RenderEffectToType(const char *name, int32_t *type, int32_t *channels,
                        RenderSettings *settings) {
  if (!name)
    return;
  // Replaced before the search, so the empty name also gets the type, channels and flag bits of
  // row 0. A null name has already returned with nothing changed.
  if (!*name)
    name = "shade.color";
  for (int32_t i = 0; i < RENDER_OUTPUT_TYPES; i++) {
    // The null test must come first, because strcmp cannot take the missing name of row 19. The
    // match is exact, including case.
    if (!kTypes[i].name || strcmp(kTypes[i].name, name) != 0)
      continue;
    // Each destination may be null on its own. "shade.diffUns", for example, gives type 5 and 3
    // channels and sets bits 24 and 27.
    if (type)
      *type = i;
    if (channels)
      *channels = kTypes[i].channels;
    // The bits are added to those already there, so several outputs can be selected into one
    // record one after another.
    if (settings)
      settings->renderFlags |= kTypes[i].flags;
    return;
  }
}

/*
** Accumulation of one sample into a pixel from the packets the type reads:
** packet is the type's packet (null for the types that read none),
** components the "shade.components" packet (read by "recolor.toWhite").
*/
void RndJob_Accumulate(const RndJobOutputType *t, const void *packet, const float *components,
                       float *pixel, float w) {
  // Taken before the kind is known, so it may be null here; the kinds that read no packet do not
  // touch it.
  const float *f = (const float *)packet;
  switch (t->kind) {
    // Writes one float, while the other summing kinds write three, so the pixel must have the
    // channel count of the row.
    case ACC_ONE:
      pixel[0] += f[t->field] * w;
      break;
    case ACC_TRIPLE:
      for (int k = 0; k < 3; k++)
        pixel[k] += f[t->field + k] * w;
      break;
    // The factor is a single float shared by the three channels. "mat.specular" multiplies f[3]
    // ... f[5] by f[40]: a colour of 0.5, a factor of 0.8 and a weight of 0.25 add 0.1.
    case ACC_PRODUCT:
      for (int k = 0; k < 3; k++)
        pixel[k] += f[t->field + k] * f[t->factor] * w;
      break;
    // The field counts doubles here, so "geo.object" starts at d[6], 48 bytes into the packet. The
    // sum is made in double and rounded to float once per sample.
    case ACC_DOUBLES: {
      const double *d = (const double *)packet;
      for (int k = 0; k < 3; k++)
        pixel[k] = (float)((double)pixel[k] + d[t->field + k] * (double)w);
      break;
    }
    // Each channel ends up with its starting value plus the sum of the weights.
    case ACC_WEIGHT:
      for (int k = 0; k < 3; k++)
        pixel[k] += w;
      break;
    case ACC_TOWHITE: {
      const float white[3] = {1.0f, 1.0f, 1.0f};
      float c[3];
      Apply_Recoloring(white, f, f + 3, c);
      for (int k = 0; k < 3; k++) {
        // Index 27 is where "shade.illum" starts, so the recoloured white is lit first. The loop
        // below then adds the triples at 12, 15, 18, 21 and 24, specular to luminosity in the
        // table. A recoloured 0.5 under 0.8 with 0.1 of specular gives 0.5. This kind needs a
        // components packet.
        c[k] *= components[27 + k];
        for (int j = 12; j <= 24; j += 3)
          c[k] += components[j + k];
      }
      // The three factors add up to 1, so a gray c keeps its brightness. The same g goes into the
      // three channels.
      float g = 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2];
      for (int k = 0; k < 3; k++)
        pixel[k] += w * g;
      break;
    }
    // ACC_NOTHING and ACC_NONE end here and leave the pixel as it was.
    default:
      break;
  }
}

/* The file's own macros end with it (a unity build includes the next file after it). */
#undef B
