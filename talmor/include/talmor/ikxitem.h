/*
** Scene interfaces offered to plug-ins (unit ikxitem).
**
** Not yet complete: only the scene reference-path interface IKxSceneXRef is
** declared so far; the scene, item and graph interfaces and their start-up
** are added here when the unit is built.
*/
#ifndef TALMOR_IKXITEM_H
#define TALMOR_IKXITEM_H

#include <stdint.h>

#include <brevik/xcom.h>

#include "talmor/export.h"

/*
** IKxSceneXRef: the interface by which an object describes and changes the
** file paths it uses.  Methods after the three common ones:
**   3 path count (int32_t *count)
**   4 path by index (int32_t index, int32_t *sequence, const char **formatClass,
**     char *name, int32_t size)
**   5 type text (int32_t index, char *buffer, int32_t size)
**   6 get path (const char *name, char *buffer, int32_t size)
**   7 set path (const char *name, const char *path)
** Texts copied into a caller's buffer fail with 0x8000001E when the text and
** its terminator do not fit; the caller retries with a larger buffer.
*/
#define IKXSCENEXREF_IID_TEXT "C7454DED-84A7-4E5E-8FBE-A98D0EE3C6B4"

typedef KxResult (*IKxSceneXRefCountFunc)(XObject self, int32_t *count);
typedef KxResult (*IKxSceneXRefByIndexFunc)(XObject self, int32_t index, int32_t *sequence,
                                            const char **formatClass, char *name, int32_t size);
typedef KxResult (*IKxSceneXRefTypeFunc)(XObject self, int32_t index, char *buffer, int32_t size);
typedef KxResult (*IKxSceneXRefGetPathFunc)(XObject self, const char *name, char *buffer,
                                            int32_t size);
typedef KxResult (*IKxSceneXRefSetPathFunc)(XObject self, const char *name, const char *path);

#define IKXSCENEXREF_SLOT_COUNT   3
#define IKXSCENEXREF_SLOT_BYINDEX 4
#define IKXSCENEXREF_SLOT_TYPE    5
#define IKXSCENEXREF_SLOT_GETPATH 6
#define IKXSCENEXREF_SLOT_SETPATH 7
/* The number of slots of the method table. */
#define IKXSCENEXREF_SLOTS 8

#endif
