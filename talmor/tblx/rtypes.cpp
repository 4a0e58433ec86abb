/*
** The render, "polyRender" and bake item types: their packages, every
** channel with its index, value type, default and hints, and the four bake
** graphs.  The channel rows below are the whole definition: the start-up
** adds them in order, and the index enums of tblx.h count over them (the
** RGB channel `ambColor` takes three indices).
*/
#include <string.h>

#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/exotype.h>

#include "talmor/tblx.h"

#include "tblx/tblxint.h"

namespace {

// The kind selects the branch of AddRow: a plain row has a numeric default, a stack row gets its
// value from NewShaderStack, and the other two are added without a default. The range row receives
// its default afterwards from SetRangeDefault.
enum RowKind { ROW_PLAIN, ROW_NODEFAULT, ROW_STACK, ROW_RANGE };
// Bits that may be combined. ROW_STORED has an effect only on ROW_NODEFAULT and ROW_RANGE rows;
// AddRow does not look at it in its other branches.
enum RowFlags { ROW_INTERNAL = 1, ROW_STORED = 2 };

struct ChannelRow {
  const char *name;
  const char *type;
  int kind;
  // Also the number of indices the row takes, with 0 standing for one, so IndexCount and IndexOf
  // depend on it.
  int vector;     /* 3: an RGB channel of three "color1" components */
  // Held as a double for all types and cut to int32_t for the integer ones, so a fraction in an
  // integer row would be lost.
  double value;   /* the default of a plain row */
  // A list ended by an entry with a NULL name. Stack and RGB rows ignore it, as do rows without a
  // default that lack ROW_STORED.
  const TextHint *hints;
  int flags;
};

// An entry pairs a number with a choice name, or with a bound when the name starts with a sign, as
// in "&min". Several lists serve many rows: kHints1 is shared by globLimit, dpi and resX among
// others, so an edit for one channel changes the rest too.
static const TextHint kHints0[] = {{0, "environment"}, {1, "geometry"}, {2, "volumetrics"}, {3, "all"}, {0, NULL}};
static const TextHint kHints1[] = {{0, "&min"}, {0, NULL}};
static const TextHint kHints2[] = {{1, "&min"}, {0, NULL}};
static const TextHint kHints3[] = {{0, "none"}, {1, "giaffectsss"}, {2, "sssaffectgi"}, {3, "both"}, {0, NULL}};
static const TextHint kHints4[] = {{0, "none"}, {1, "reflection"}, {2, "refraction"}, {3, "both"}, {0, NULL}};
// The choices start at 1, which leaves 0 free: AddRenderGlobals writes 0 into the packet's usage
// when the cache is switched off.
static const TextHint kHints5[] = {{1, "first"}, {2, "second"}, {3, "both"}, {0, NULL}};
static const TextHint kHints6[] = {{1, "&min"}, {8192, "&max"}, {0, NULL}};
static const TextHint kHints7[] = {{1000, "%min"}, {0, NULL}};
static const TextHint kHints8[] = {{1, "&min"}, {8, "&max"}, {0, NULL}};
static const TextHint kHints9[] = {{0, "none"}, {1, "rotation"}, {2, "translation"}, {3, "both"}, {0, NULL}};
static const TextHint kHints10[] = {{0, "jitter"}, {1, "poisson"}, {0, NULL}};
static const TextHint kHints11[] = {{0, "small"}, {1, "fast"}, {0, NULL}};
// The value is the power of two: the defaults 5 for irrStart and 2 for irrEnd mean s32 and s4. The
// list begins at 1, so it has no s1.
static const TextHint kHints12[] = {{1, "s2"}, {2, "s4"}, {3, "s8"}, {4, "s16"}, {5, "s32"}, {6, "s64"}, {0, NULL}};
static const TextHint kHints13[] = {{0, "@kxi"}, {0, NULL}};
static const TextHint kHints14[] = {{0, "@>kxi"}, {0, NULL}};
static const TextHint kHints15[] = {{0, "none"}, {1, "diffuse"}, {2, "reflection"}, {3, "both"}, {0, NULL}};
static const TextHint kHints16[] = {{4, "&min"}, {1024, "&max"}, {0, NULL}};
static const TextHint kHints17[] = {{1, "&min"}, {128, "&max"}, {0, NULL}};
static const TextHint kHints18[] = {{1, "&min"}, {256, "&max"}, {0, NULL}};
static const TextHint kHints19[] = {{0, "none"}, {1, "diffuse"}, {2, "specular"}, {3, "both"}, {0, NULL}};
static const TextHint kHints20[] = {{2000, "%min"}, {0, NULL}};
static const TextHint kHints21[] = {{0, "pixels"}, {1, "inches"}, {2, "cm"}, {0, NULL}};
static const TextHint kHints22[] = {{0, "%min"}, {10000, "%max"}, {0, NULL}};
static const TextHint kHints23[] = {{0, "auto"}, {1, "scanline"}, {2, "raytrace"}, {0, NULL}};
// Follows the same powers of two but starts at 0 for s1, so the default of 3 for "aa" means s8.
static const TextHint kHints24[] = {{0, "s1"}, {1, "s2"}, {2, "s4"}, {3, "s8"}, {4, "s16"}, {5, "s32"}, {6, "s64"}, {7, "s128"}, {8, "s256"}, {9, "s512"}, {10, "s1024"}, {0, NULL}};
static const TextHint kHints25[] = {{0, "box"}, {1, "triangle"}, {2, "gaussian"}, {3, "catmull"}, {4, "mitchell"}, {0, NULL}};
static const TextHint kHints26[] = {{0, "%min"}, {20000, "%max"}, {0, NULL}};
static const TextHint kHints27[] = {{0, "&min"}, {2, "&max"}, {0, NULL}};
static const TextHint kHints28[] = {{0, "off"}, {1, "upper"}, {2, "lower"}, {0, NULL}};
static const TextHint kHints29[] = {{4, "&min"}, {256, "&max"}, {0, NULL}};
static const TextHint kHints30[] = {{0, "rows"}, {1, "columns"}, {2, "spiral"}, {3, "hilbert"}, {4, "random"}, {0, NULL}};
static const TextHint kHints31[] = {{0, "rgba"}, {1, "rgb"}, {2, "red"}, {3, "green"}, {4, "blue"}, {5, "alpha"}, {0, NULL}};
// Matches kHints31 for 0 to 5 and adds 6, which is the default of rgbaTo. Keep the shared numbers
// equal in both lists.
static const TextHint kHints32[] = {{0, "rgba"}, {1, "rgb"}, {2, "red"}, {3, "green"}, {4, "blue"}, {5, "alpha"}, {6, "swizzling"}, {0, NULL}};

// The position of a row decides its channel index, so a row inserted in the middle renumbers the
// rows after it. ambColor takes 0 to 2 and ambRad is 3; the 78 rows make 80 indices. The packet
// tables in rglobals.cpp find these channels by name, so renaming a row needs the same change
// there.
static constexpr ChannelRow kRenderChannels[] = {
    {"ambColor", "color1", ROW_PLAIN, 3, 1.0, NULL, 0},
    {"ambRad", "light", ROW_PLAIN, 0, 0.0, NULL, 0},
    {"globEnable", "boolean", ROW_PLAIN, 0, 1, NULL, 0},
    {"globScope", "integer", ROW_PLAIN, 0, 3, kHints0, ROW_INTERNAL},
    {"globLimit", "integer", ROW_PLAIN, 0, 1, kHints1, 0},
    {"globRays", "integer", ROW_PLAIN, 0, 64, kHints2, 0},
    {"globRange", "distance", ROW_PLAIN, 0, 0.0, kHints1, 0},
    {"globSubs", "integer", ROW_PLAIN, 0, 1, kHints3, 0},
    {"globVols", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"globBump", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"globSuper", "boolean", ROW_PLAIN, 0, 1, NULL, 0},
    {"globReject", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"globCaus", "integer", ROW_PLAIN, 0, 2, kHints4, 0},
    {"irrCache", "boolean", ROW_PLAIN, 0, 1, NULL, 0},
    {"irrUsage", "integer", ROW_PLAIN, 0, 3, kHints5, 0},
    {"irrDirect2", "boolean", ROW_PLAIN, 0, 1, NULL, 0},
    {"irrRays", "integer", ROW_PLAIN, 0, 256, kHints6, 0},
    {"irrRays2", "percent", ROW_PLAIN, 0, 0.25, kHints1, 0},
    {"irrRate", "fpixel", ROW_PLAIN, 0, 2.5, kHints7, 0},
    {"irrRatio", "float", ROW_PLAIN, 0, 6.0, kHints2, 0},
    {"irrSmooth", "float", ROW_PLAIN, 0, 2.0, kHints2, 0},
    {"irrRetrace", "fpixel", ROW_PLAIN, 0, 0.0, kHints1, 0},
    {"irrVals", "integer", ROW_PLAIN, 0, 1, kHints8, 0},
    {"irrGrads", "integer", ROW_PLAIN, 0, 3, kHints9, 0},
    {"irrSample", "integer", ROW_PLAIN, 0, 0, kHints10, 0},
    {"irrData", "integer", ROW_PLAIN, 0, 1, kHints11, 0},
    {"irrStart", "integer", ROW_PLAIN, 0, 5, kHints12, 0},
    {"irrEnd", "integer", ROW_PLAIN, 0, 2, kHints12, 0},
    {"irrWalk", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"irrLEnable", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"irrLName", "filepath", ROW_NODEFAULT, 0, 0, kHints13, ROW_STORED},
    {"irrSEnable", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"irrSName", "filepath", ROW_NODEFAULT, 0, 0, kHints14, ROW_STORED},
    {"radCache", "boolean", ROW_PLAIN, 0, 0, NULL, ROW_INTERNAL},
    {"envSample", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"envRays", "integer", ROW_PLAIN, 0, 256, kHints2, 0},
    {"envMIS", "integer", ROW_PLAIN, 0, 3, kHints15, 0},
    {"causEnable", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"causMult", "percent", ROW_PLAIN, 0, 1.0, NULL, ROW_INTERNAL},
    {"causTotal", "integer", ROW_PLAIN, 0, 100000, kHints2, 0},
    {"causLocal", "integer", ROW_PLAIN, 0, 32, kHints16, 0},
    {"causWalk", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"rayShadow", "boolean", ROW_PLAIN, 0, 1, NULL, 0},
    {"reflDepth", "integer", ROW_PLAIN, 0, 8, kHints17, 0},
    {"refrDepth", "integer", ROW_PLAIN, 0, 8, kHints17, 0},
    {"rayThresh", "percent", ROW_PLAIN, 0, 0.001, kHints1, 0},
    {"unbiased", "boolean", ROW_PLAIN, 0, 1, NULL, 0},
    {"rayClamp", "float", ROW_PLAIN, 0, 10.0, kHints1, 0},
    {"rayOffset", "percent", ROW_PLAIN, 0, 0.000001, kHints1, 0},
    {"reflSmps", "integer", ROW_PLAIN, 0, 64, kHints1, 0},
    {"refrSmps", "integer", ROW_PLAIN, 0, 64, kHints1, 0},
    {"specSmps", "integer", ROW_PLAIN, 0, 16, kHints2, 0},
    {"subsSmps", "integer", ROW_PLAIN, 0, 64, kHints1, 0},
    {"smpThresh", "percent", ROW_PLAIN, 0, 0.1, kHints1, 0},
    {"animNoise", "boolean", ROW_PLAIN, 0, 1, NULL, 0},
    {"noiseSeed", "integer", ROW_PLAIN, 0, 0, NULL, 0},
    {"rayAccel", "integer", ROW_PLAIN, 0, 255, NULL, 0},
    {"batchSize", "integer", ROW_PLAIN, 0, 64, kHints18, 0},
    {"impBoost", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"directSmps", "integer", ROW_PLAIN, 0, 64, kHints1, 0},
    {"directMIS", "integer", ROW_PLAIN, 0, 3, kHints19, 0},
    {"multiGeo", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"proxyExp", "boolean", ROW_PLAIN, 0, 1, NULL, 0},
    {"allowFurMerge", "boolean", ROW_PLAIN, 0, 1, NULL, 0},
    {"subdAdapt", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"subdRate", "fpixel", ROW_PLAIN, 0, 10.0, kHints1, 0},
    {"dispEnable", "boolean", ROW_PLAIN, 0, 1, NULL, 0},
    {"dispRate", "fpixel", ROW_PLAIN, 0, 1.0, kHints20, 0},
    {"dispRatio", "float", ROW_PLAIN, 0, 4.0, kHints2, 0},
    {"dispJitter", "percent", ROW_PLAIN, 0, 0.0, kHints1, 0},
    {"edgeMin", "distance", ROW_PLAIN, 0, 0.0001, kHints1, 0},
    {"dispSmooth", "boolean", ROW_PLAIN, 0, 1, NULL, 0},
    {"dispBump", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"cameraIndex", "integer", ROW_PLAIN, 0, 0, NULL, 0},
    {"shadeStack", "evalstack", ROW_STACK, 0, 0, NULL, 0},
    {"binStack", "evalstack", ROW_STACK, 0, 0, NULL, 0},
    {"spgStack", "evalstack", ROW_STACK, 0, 0, NULL, 0},
    {"sampleVec", "objref", ROW_NODEFAULT, 0, 0, NULL, 0},
};

// These indices follow on from the inherited render channels: "first" is RENDER_CHANNELS + 0, or
// 80, and "resX" is 85. A row added to the render table therefore moves all of these as well.
static constexpr ChannelRow kPolyRenderChannels[] = {
    {"first", "integer", ROW_PLAIN, 0, 1, NULL, 0},
    {"last", "integer", ROW_PLAIN, 0, 120, NULL, 0},
    {"step", "integer", ROW_PLAIN, 0, 1, NULL, 0},
    {"resUnit", "integer", ROW_PLAIN, 0, 0, kHints21, 0},
    {"dpi", "float", ROW_PLAIN, 0, 300.0, kHints1, 0},
    {"resX", "pixel", ROW_PLAIN, 0, 1280, kHints1, 0},
    {"resY", "pixel", ROW_PLAIN, 0, 720, kHints1, 0},
    {"pAspect", "float", ROW_PLAIN, 0, 1.0, kHints1, 0},
    {"region", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"regX0", "percent", ROW_PLAIN, 0, 0.0, kHints22, 0},
    {"regX1", "percent", ROW_PLAIN, 0, 1.0, kHints22, 0},
    {"regY0", "percent", ROW_PLAIN, 0, 0.0, kHints22, 0},
    {"regY1", "percent", ROW_PLAIN, 0, 1.0, kHints22, 0},
    {"rendType", "integer", ROW_PLAIN, 0, 0, kHints23, 0},
    {"aa", "integer", ROW_PLAIN, 0, 3, kHints24, 0},
    {"aaFilter", "integer", ROW_PLAIN, 0, 2, kHints25, 0},
    {"aaImpMin", "percent", ROW_PLAIN, 0, 0.0, kHints1, 0},
    {"coarseRate", "fpixel", ROW_PLAIN, 0, 0.5, kHints26, 0},
    {"fineRate", "fpixel", ROW_PLAIN, 0, 2.0, kHints26, 0},
    {"fineThresh", "percent", ROW_PLAIN, 0, 0.1, kHints1, 0},
    {"bktRefine", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"aRefine", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"mergeRad", "pixel", ROW_PLAIN, 0, 0, kHints27, 0},
    {"field", "integer", ROW_PLAIN, 0, 0, kHints28, 0},
    {"bucketX", "pixel", ROW_PLAIN, 0, 32, kHints29, 0},
    {"bucketY", "pixel", ROW_PLAIN, 0, 32, kHints29, 0},
    {"bktOrder", "integer", ROW_PLAIN, 0, 3, kHints30, 0},
    {"bktReverse", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"bktWrite", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"bktSkip", "boolean", ROW_PLAIN, 0, 0, NULL, ROW_INTERNAL},
    {"frmPasses", "integer", ROW_PLAIN, 0, 1, kHints2, 0},
    {"frmRange", "+intrange", ROW_RANGE, 0, 0, NULL, ROW_STORED},
    {"outPat", "string", ROW_NODEFAULT, 0, 0, NULL, ROW_STORED},
    {"bakeU0", "float", ROW_PLAIN, 0, 0.0, NULL, 0},
    {"bakeU1", "float", ROW_PLAIN, 0, 1.0, NULL, 0},
    {"bakeV0", "float", ROW_PLAIN, 0, 0.0, NULL, 0},
    {"bakeV1", "float", ROW_PLAIN, 0, 1.0, NULL, 0},
    {"bakeX", "pixel", ROW_PLAIN, 0, 1024, kHints1, 0},
    {"bakeY", "pixel", ROW_PLAIN, 0, 1024, kHints1, 0},
    {"bakeDir", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"progConv", "percent", ROW_PLAIN, 0, 0.975, NULL, 0},
    {"progTime", "float", ROW_PLAIN, 0, 5.0, NULL, 0},
    {"outputMasking", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
};

// The bake type has no super type, so its indices start at 0 and hiddenOutput is 6.
static constexpr ChannelRow kBakeChannels[] = {
    {"uvname", "string", ROW_NODEFAULT, 0, 0, NULL, ROW_STORED},
    {"morphname", "string", ROW_NODEFAULT, 0, 0, NULL, ROW_STORED},
    {"distance", "distance", ROW_PLAIN, 0, 0.0, NULL, 0},
    {"bakeFrom", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"hiddenTarget", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"hiddenSource", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"hiddenOutput", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"rgbaFrom", "integer", ROW_PLAIN, 0, 0, kHints31, 0},
    {"rgbaTo", "integer", ROW_PLAIN, 0, 6, kHints32, 0},
    {"saveOutputFile", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
    {"useNormalPreset", "boolean", ROW_PLAIN, 0, 0, NULL, 0},
};

// Compares whole names, so "pixel" counts as an integer type while "fpixel" does not: resX gets an
// integer default of 1280 and irrRate keeps its 2.5. A new integer-valued type has to be listed
// here, or AddRow gives it a floating-point default.
int32_t IsIntegerType(const char *type) {
  return !strcmp(type, "integer") || !strcmp(type, "boolean") || !strcmp(type, "pixel");
}

/* The default maker of the three stack channels: an empty "shaderStack". */
void *NewShaderStack(CineItem *, int32_t) {
  // A missing "evalstack" type or a failed allocation gives NULL to the caller; nothing is raised
  // here. Neither parameter is used, so the same function can serve all three stack channels.
  ExoType *type = ExoTypeLookup(0, "evalstack");
  void *value = type ? type->alloc(type) : NULL;
  if (value)
    EvalStackSetType(EvalStackExoExtract(value), "shaderStack");
  return value;
}

// Turns the package's zero result into a raise, after reporting the channel name. A refused row
// thus stops the start-up and cannot shift the indices of the rows after it.
void Added(int32_t ok, const char *name) {
  if (!ok) {
    TBLX_FAIL_LINE("channel refused:", name);
    CkptRecover(KXe_FAILED);
  }
}

/* Adds one row to the package; raises when the package refuses it. */
void AddRow(const char *package, const ChannelRow *row) {
  // CINECHAN_NOP fills the argument's place when the flag is off, so one call form serves internal
  // and ordinary channels.
  const int internal = (row->flags & ROW_INTERNAL) ? CINECHAN_INTERNAL : CINECHAN_NOP;
  // Used below just to choose a call form, and not passed on as an argument itself.
  const int stored = (row->flags & ROW_STORED) ? CINECHAN_VALUETYPE : CINECHAN_NOP;
  int32_t ok;
  // The stack test comes first, and the vector test comes before the other kinds. A stack row
  // therefore ignores its hints, flags and value, and an RGB row is handled as such whatever its
  // component type.
  if (row->kind == ROW_STACK) {
    /* Stored as an object of its own type, so that the modifier writing it
    ** gets a value to fill. */
    ok = CinePackageAddChannel(package, CINE_CHANNEL(row->name, 0, row->type),
                               CINE_VALUETYPE(0, NULL), CINE_FUNCS(NewShaderStack, NULL),
                               CINE_CHANNEL_END);
  } else if (row->vector) {
    // The one default goes to the RGB vector as a whole, so ambColor starts at 1.0 with no way to
    // give its components different values in the table.
    ok = CinePackageAddChannel(package, CINE_CHANNEL(row->name, 0, row->type),
                               CINE_VECTOR(CINE_VEC_RGB), CINE_DEFAULT(row->value), internal,
                               CINE_CHANNEL_END);
  } else if (row->kind != ROW_PLAIN) {
    /* Strings, paths, references and the range: no default here. */
    if (stored == CINECHAN_VALUETYPE && row->hints)
      ok = CinePackageAddChannel(package, CINE_CHANNEL(row->name, 0, row->type),
                                 CINE_VALUETYPE(0, NULL), CINE_USERHINTS(row->hints, 0), internal,
                                 CINE_CHANNEL_END);
    else if (stored == CINECHAN_VALUETYPE)
      ok = CinePackageAddChannel(package, CINE_CHANNEL(row->name, 0, row->type),
                                 CINE_VALUETYPE(0, NULL), internal, CINE_CHANNEL_END);
    else
      ok = CinePackageAddChannel(package, CINE_CHANNEL(row->name, 0, row->type), internal,
                                 CINE_CHANNEL_END);
  } else if (IsIntegerType(row->type)) {
    // Integer rows pass their hints through CINE_INTHINTS, while the floating-point branch uses
    // CINE_USERHINTS. The cast is exact for whole numbers in the int32_t range, such as the 100000
    // of causTotal.
    if (row->hints)
      ok = CinePackageAddChannel(package, CINE_CHANNEL(row->name, 0, row->type),
                                 CINE_DEFINT((int32_t)row->value), CINE_INTHINTS(row->hints, 0),
                                 internal, CINE_CHANNEL_END);
    else
      ok = CinePackageAddChannel(package, CINE_CHANNEL(row->name, 0, row->type),
                                 CINE_DEFINT((int32_t)row->value), internal, CINE_CHANNEL_END);
  } else {
    if (row->hints)
      ok = CinePackageAddChannel(package, CINE_CHANNEL(row->name, 0, row->type),
                                 CINE_DEFAULT(row->value), CINE_USERHINTS(row->hints, 0),
                                 internal, CINE_CHANNEL_END);
    else
      ok = CinePackageAddChannel(package, CINE_CHANNEL(row->name, 0, row->type),
                                 CINE_DEFAULT(row->value), internal, CINE_CHANNEL_END);
  }
  // One check serves all the branches, so a new branch has to set ok as well.
  Added(ok, row->name);
}

// The row count comes from the array type, so the loop follows the table without a separate length
// to maintain.
template <size_t N>
void AddRows(const char *package, const ChannelRow (&rows)[N]) {
  for (size_t i = 0; i < N; i++)
    AddRow(package, &rows[i]);
}

/* Counts the channel indices a table takes (an RGB row takes three). */
template <size_t N>
constexpr int32_t IndexCount(const ChannelRow (&rows)[N]) {
  // For the render table this is 77 single rows plus 3 for ambColor, giving 80.
  int32_t n = 0;
  for (size_t i = 0; i < N; i++)
    n += rows[i].vector ? rows[i].vector : 1;
  return n;
}

/* The index of a named row counted over the table, -1 when absent. */
template <size_t N>
constexpr int32_t IndexOf(const ChannelRow (&rows)[N], const char *name) {
  // Counts indices and not rows, so the RGB row moves all later results by two: cameraIndex has 73
  // rows before it, but its index is 75.
  int32_t n = 0;
  for (size_t i = 0; i < N; i++) {
    const char *a = rows[i].name, *b = name;
    // The comparison is written out because strcmp cannot be relied on in a constant expression,
    // and the assertions below evaluate this function at compile time.
    while (*a && *a == *b)
      a++, b++;
    // The characters are equal at this point only if both strings have ended, so a prefix does not
    // match: "irrRays" against "irrRays2" stops at the end of the first and the 2 of the second.
    if (*a == *b)
      return n;
    n += rows[i].vector ? rows[i].vector : 1;
  }
  return -1;
}

// These stop the build when a table and the index enums disagree. They check the totals and the
// indices listed here; swapping two single rows elsewhere passes them, so another constant used as
// an index would need its own line.
static_assert(IndexCount(kRenderChannels) == RENDER_CHANNELS, "render channels 0-79");
static_assert(IndexCount(kPolyRenderChannels) == POLYRENDER_CHANNELS, "polyRender channels");
static_assert(IndexCount(kBakeChannels) == BAKE_CHANNELS, "bake channels");
static_assert(IndexOf(kRenderChannels, "cameraIndex") == RENDER_CAMERAINDEX, "cameraIndex");
static_assert(IndexOf(kRenderChannels, "shadeStack") == RENDER_SHADESTACK, "shadeStack");
static_assert(IndexOf(kRenderChannels, "binStack") == RENDER_BINSTACK, "binStack");
static_assert(IndexOf(kRenderChannels, "spgStack") == RENDER_SPGSTACK, "spgStack");
static_assert(IndexOf(kRenderChannels, "sampleVec") == RENDER_SAMPLEVEC, "sampleVec");
// The polyRender constants include the inherited channels: regX0 is row 9 of its table, so
// RENDER_REGX0 has to be 80 + 9 = 89.
static_assert(RENDER_CHANNELS + IndexOf(kPolyRenderChannels, "regX0") == RENDER_REGX0, "regX0");
static_assert(RENDER_CHANNELS + IndexOf(kPolyRenderChannels, "resX") == RENDER_RESX, "resX");
static_assert(IndexOf(kBakeChannels, "hiddenOutput") == BAKE_HIDDENOUTPUT, "hiddenOutput");

// Adapts the type's own free function to the two-pointer callback of CkptArm2; the type has to
// travel along because free is one of its members.
void ReleaseValue(void *type, void *value) { ((ExoType *)type)->free((ExoType *)type, value); }

/* The default of `frmRange`: a "+intrange" value parsed from "...". */
void SetRangeDefault(void) {
  // Looked up before this function opens its own checkpoint, so a missing type raises straight to
  // the caller's.
  ExoType *type = ExoTypeLookup(0, "+intrange");
  if (!type) {
    TBLX_FAIL_LINE("no value type", "+intrange");
    CkptRecover(KXe_FAILED);
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  void *value = type->alloc(type);
  if (!value)
    CkptRecover(KXe_OUTOFMEMORY);
  // Armed after the NULL test and before the parse, so a raise from the parser or from
  // CinePackageSetDefault finds the release already registered.
  CkptArm2(1, ReleaseValue, type, value);
  // A type without a method keeps the value as alloc made it. The result of the parse is not
  // looked at.
  if (type->method)
    type->method(type, value, EXO_M_PARSERAW, (void *)"...");
  // Takes the address of the pointer, not the pointer itself, and runs while the checkpoint still
  // has the value registered. The frmRange row has to exist by now, so the rows are added first.
  CinePackageSetDefault("polyRender", "frmRange", &value);
  CkptEnd();
}

// Returns the code that CineDefineType reports, and raises on 0 or less. A caller passing code 0
// has no number of its own and needs this result to name the type afterwards.
int32_t Type(int32_t code, int32_t super, const char *package) {
  int32_t result = CineDefineType(code, super, package);
  if (result <= 0) {
    TBLX_FAIL_LINE("type refused:", package);
    CkptRecover(KXe_FAILED);
  }
  return result;
}

}  // namespace

/* Tblx_RenderChannelIndex: see tblxint.h. */
int32_t Tblx_RenderChannelIndex(const char *name) {
  // The render table is searched first, so a name present in both would resolve to the render
  // channel. Both searches are linear and compare text, so keep the index if a channel is read
  // often.
  const int32_t i = IndexOf(kRenderChannels, name);
  if (i >= 0)
    return i;
  const int32_t j = IndexOf(kPolyRenderChannels, name);
  // The test keeps an unknown name apart from a real channel: adding 80 to -1 would give 79, which
  // is the index of sampleVec. For a known name such as resX the result is 80 + 5 = 85.
  return j < 0 ? -1 : RENDER_CHANNELS + j;
}

/* Tblx_DefineRenderTypes: see tblxint.h. */
int32_t Tblx_DefineRenderTypes(void) {
  /* A package the scene core kept from an earlier start has its channels. */
  if (CinePackageDefineOnce("render")) {
    CinePackageSetLocal("render", NULL, NULL, 0);
    // The rows are added only when the package is newly defined. Adding them again to a package
    // that already has them would repeat its channels.
    AddRows("render", kRenderChannels);
  }
  // The type is defined on every call, outside the package test, and before polyRender, which
  // names RENDER_TYPE as its super type.
  Type(RENDER_TYPE, 0, "render");
  CineTypeAddTag(RENDER_TYPE, "pkg.createCmd", "-");

  if (CinePackageDefineOnce("polyRender")) {
    AddRows("polyRender", kPolyRenderChannels);
    // Stays inside the test and after AddRows, because it sets the default of a channel that the
    // rows have just created.
    SetRangeDefault();
  }
  // Passes 0 as the code, so the number is known only from the result, which is used for the tag
  // and returned to the caller.
  const int32_t polyRender = Type(0, RENDER_TYPE, "polyRender");
  CineTypeAddTag(polyRender, "pkg.createCmd", "-");

  if (CinePackageDefineOnce("bake"))
    AddRows("bake", kBakeChannels);
  Type(BAKE_TYPE, 0, "bake");

  // Like the type definitions, the graph defaults are set on each call, whether or not the
  // packages were already there.
  CinemaGraphDefault("bakeOutput", CINE_GRAPH_ITEMS);
  CinemaGraphDefault("bakeSurf", CINE_GRAPH_ITEMS);
  CinemaGraphDefault("bakesource", CINE_GRAPH_ITEMS);
  CinemaGraphDefault("baketexture", CINE_GRAPH_ITEMS);
  return polyRender;
}
