/*
** The mesh meta-data servers' test module (metaplugin.c): plug-in code in
** C that offers servers of class "meshmetadata" and reaches the element-
** value object only through its method table, as a plug-in built elsewhere
** would.
*/
#ifndef TALMOR_TESTS_METAPLUGIN_H
#define TALMOR_TESTS_METAPLUGIN_H

#include <stdint.h>

#include <brevik/plug.h>
#include <brevik/xcom.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
** What the servers saw and did.  Every validation records the change mask
** it was given, stores an uncounted value (a heap block holding the
** point's position in the target list) on every target point and reads it
** back, stores one counted value (a module object) on the point after
** the targets, tries a polygon value (the servers keep no polygon values), and keeps
** the element-value object for MetaPlugLateSet.
*/
typedef struct MetaPlugProbe {
  int32_t validates;
  uint32_t masks[16];     /* the first 16 validations' masks */
  KxResult setRc;         /* the first failure of a point setter, else 0 */
  KxResult readRc;        /* the first failed or wrong read-back, else 0 */
  KxResult polygonRc;     /* the polygon setter's answer */
  int32_t uncountedSet;   /* uncounted values stored */
  int32_t pointFrees;     /* calls of the point value release (slot 4) */
  int32_t polygonFrees;   /* calls of the polygon value release (slot 5) */
  int32_t valueObjects;   /* counted value objects made */
  int32_t valueFrees;     /* counted value objects freed */
} MetaPlugProbe;

/* The probe (zeroed by MetaPlugReset). */
MetaPlugProbe *MetaPlugProbeGet(void);

/*
** Defines the module's object types and offers two servers with their
** tags: "metaplug.points" ("meshmetadataflags" = "points, position",
** "meshdata.point") and "metaplug.every" ("points, nosuchword"); 1 when
** done.
*/
int32_t MetaPlugRegister(void);
/* Offers "metaplug.late" ("polygons") the same way; the server, or null. */
Server *MetaPlugRegisterLate(void);

/*
** The points the next validations store values on: uncounted values on
** the first count, the counted value on points[count] (the array, of
** count + 1 points, is kept).
*/
void MetaPlugTargets(void **points, int32_t count);

/* A point setter called through the kept element-value object after its validation. */
KxResult MetaPlugLateSet(void);

/* Releases the kept element-value object and zeroes the probe. */
void MetaPlugReset(void);

#ifdef __cplusplus
}
#endif

#endif
