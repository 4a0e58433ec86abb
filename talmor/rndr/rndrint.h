/*
** The render geometry cache's records as the buckets read them (unit
** rndr, private to the library).
**
** Not yet complete: each record holds only the fields the buckets read
** so far (the vector type, the per-ray slot count and the light count);
** the geometry, light and volume caches add their fields in place, in
** their own order, when they are built.
*/
#ifndef TALMOR_RNDRINT_H
#define TALMOR_RNDRINT_H

#include <stdint.h>

#include <brevik/xcom.h>

/* The render geometry cache (not yet complete). */
typedef struct GeoCache {
  XObject vtype;     /* "sample" type: the packets the surfaces that own their shading need */
  int32_t slotCount; /* per-ray scratch slots a bucket keeps for each depth */
} GeoCache;

/* The render light cache (not yet complete). */
typedef struct LgtCache {
  XObject vtype;     /* "sample" type of the light shaders */
  int32_t nSources;  /* light sources in the cache */
} LgtCache;

/* The bytes of one light record of a bucket's light array (not yet complete). */
#define LGT_RECORD_BYTES 160

/* The render volume cache (not yet complete). */
typedef struct VolCache {
  XObject vtype;     /* "sample" type of the volume shaders and volume surfaces */
} VolCache;

#endif
