/*
** The scene interfaces' loadable test module (ikxmodule.c, built as
** testmodules/ikxmodule.so): C code the plug-in host opens through its
** module loader and enters through the module's exported entry.  Its module
** object offers no servers; beside the module interfaces it answers the
** driver interface below, whose one slot drives IKxScene2, IKxItem, IKxTags
** and IKxChannelGraph on a scene and reports what it read back.
*/
#ifndef TALMOR_TESTS_IKXMODULE_H
#define TALMOR_TESTS_IKXMODULE_H

#include <stdint.h>

#include <brevik/xcom.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IKXMODULE_DRIVER_IID_TEXT "35C4CDD4-8A3A-4CCB-904B-F46F66C9C444"
#define IKXMODULE_TAG_CODE 0x4E4F5445u /* "NOTE" */

/* What the driver made and read back.  The items carry one reference each
** for the caller; texts belong to the items. */
typedef struct IkxModuleReport {
  XObject first, second;   /* made through scene2 slot 21, second the child of first */
  const char *name;        /* first's name read through IKxItem slot 8 */
  XObject parent;          /* second's parent through slot 13 (one reference) */
  int32_t children;        /* first's children through slot 15 */
  const char *tag;         /* first's tag read through IKxTags slot 3 */
  const char *itemTag;     /* the same through IKxItem slot 38 */
  int32_t channel;         /* the channel linked, looked up through slot 24 */
  int32_t linked, unlinked; /* forward links of first's channel after each edit */
  KxResult unknownName;    /* scene2 slot 16 with a name no item has */
  KxResult pastEnd;        /* scene2 slot 26 past the graphs */
  KxResult badPackage;     /* IKxItem slot 33 with an unknown package */
  KxResult identity;       /* IKxItem slot 7 outside loading */
  KxResult failed;         /* the first call that failed unexpectedly, else 0 */
} IkxModuleReport;

/* Driver slot 3: (XObject scene, int32_t type, const char *name, const char
** *channel, IkxModuleReport *out).  Makes two items of the type in the scene
** (run it inside an undo block), names the first, makes the second its
** child, tags the first, links the named channel of the first to the same
** channel of the second, removes the link and adds it again. */
typedef KxResult (*IkxModuleDriveFunc)(XObject self, XObject scene, int32_t type, const char *name,
                                       const char *channel, IkxModuleReport *out);
#define IKXMODULE_SLOT_DRIVE 3

#ifdef __cplusplus
}
#endif

#endif
