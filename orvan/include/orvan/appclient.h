/*
** The application client interface IKxApplicationClient, which a program
** hands to orvan_Startup (the session reads the program's words through the
** valuearray interface of brevik/value.h).
**
** It is a component-object interface (brevik/xcom.h): an interface pointer
** is {method table, instance} and every method takes the interface pointer
** first.  The struct below lays the method table out slot by slot.  The
** session never calls slots 13 to 15, 18, 20 and 25 (extra text and number,
** the program's check of the servers it needs, its window title, two extra
** requests); they belong to the program.  Texts the
** client hands out stay in the client's storage; the session copies what it
** keeps.
*/
#ifndef ORVAN_APPCLIENT_H
#define ORVAN_APPCLIENT_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/xcom.h>

#include "orvan/export.h"

#define IKX_APPLICATIONCLIENT_IID_TEXT "28D0A2EC-CDE8-4571-A4C2-4AAD8F6A1512"

/* Debug flag word. */
#define APPCLIENT_DEBUG_BUGME   0x1u /* switch the channel "bugme" on */
#define APPCLIENT_DEBUG_VERSION 0x2u /* version-style configuration suffix */
/* Runtime flag word. */
#define APPCLIENT_RUNTIME_NOTHEADLESS 0x1u
#define APPCLIENT_RUNTIME_QUIET       0x2u   /* debug level 0, prefix "#" */
#define APPCLIENT_RUNTIME_KEEPCINEMA  0x20u  /* keep the "$Cinema" loader and saver */
#define APPCLIENT_RUNTIME_CLIENTUI    0x400u /* the client defines the user interface */
#define APPCLIENT_RUNTIME_CLIENTQT    0x800u
/* Feature flag word. */
#define APPCLIENT_FEATURE_HOSTINIT    0x100u   /* the host owns checkpoints, command line, clean-up */
#define APPCLIENT_FEATURE_KITSMATCH   0x2000u
#define APPCLIENT_FEATURE_WATERMARK   0x8000u
#define APPCLIENT_FEATURE_ENVSPHERE   0x40000u

/* The answer of AppPath that asks for a larger buffer. */
#define APPCLIENT_SHORTBUFFER ((KxResult)0x8000001eu)

typedef KxResult (*AppClientTextFunc)(XObject self, const char **text);

/* The method table of IKxApplicationClient. */
typedef struct IKxApplicationClientMethods {
  XCOMQueryFunc query;                                                      /* 0 */
  XCOMAddRefFunc addRef;                                                    /* 1 */
  XCOMReleaseFunc release;                                                  /* 2 */
  uint32_t (*DebugFlags)(XObject self);                                     /* 3 */
  uint32_t (*RuntimeFlags)(XObject self);                                   /* 4 */
  uint32_t (*FeatureFlags)(XObject self);                                   /* 5 */
  AppClientTextFunc AppName;                                                /* 6 */
  AppClientTextFunc AppUsername;                                            /* 7 */
  int32_t (*VersionMajor)(XObject self);                                    /* 8 */
  int32_t (*VersionMinor)(XObject self);                                    /* 9 */
  int32_t (*VersionSP)(XObject self);                                       /* 10 */
  AppClientTextFunc ConfigName;                                             /* 11: 1 means "temp_unused" */
  AppClientTextFunc ConfigVersion;                                          /* 12 */
  AppClientTextFunc ExtraText;                                              /* 13 */
  KxResult (*ExtraNumber)(XObject self, int32_t *number);                   /* 14: 0x80000001 for 0 */
  KxResult (*CheckRequiredServers)(XObject self, XObject message, intptr_t a, intptr_t b); /* 15 */
  AppClientTextFunc DefaultSceneFormat;                                     /* 16 */
  AppClientTextFunc IconResourceName;                                       /* 17 */
  KxResult (*WindowTitle)(XObject self, int32_t index, const char **title); /* 18 */
  KxResult (*NextPathAlias)(XObject self, const char **name, const char **folder); /* 19 */
  KxResult (*ExtraQuery)(XObject self);                                     /* 20 */
  KxResult (*AppPath)(XObject self, const char *name, char *buffer, int32_t size); /* 21 */
  AppClientTextFunc Vendor;                                                 /* 22 */
  AppClientTextFunc VendorUsername;                                         /* 23 */
  KxResult (*NextRegistryKey)(XObject self, const char **name, const char **key); /* 24 */
  KxResult (*ExtraRequest)(XObject self);                                   /* 25 */
  int32_t (*Tickle)(XObject self);                                          /* 26 */
  KxResult (*ModifiersDown)(XObject self, uint32_t *keys);                  /* 27 */
  KxResult (*InputAttribute)(XObject self, int32_t index, double *value);   /* 28 */
  int32_t (*Pointer)(XObject self, int32_t index);                          /* 29 */
} IKxApplicationClientMethods;

#ifdef __cplusplus
#define ORVAN_SLOT(T, f, n) static_assert(offsetof(T, f) == (n) * sizeof(XCOMMethod), #f)
#else
#define ORVAN_SLOT(T, f, n) _Static_assert(offsetof(T, f) == (n) * sizeof(XCOMMethod), #f)
#endif
ORVAN_SLOT(IKxApplicationClientMethods, DebugFlags, 3);
ORVAN_SLOT(IKxApplicationClientMethods, ConfigVersion, 12);
ORVAN_SLOT(IKxApplicationClientMethods, ExtraText, 13);
ORVAN_SLOT(IKxApplicationClientMethods, CheckRequiredServers, 15);
ORVAN_SLOT(IKxApplicationClientMethods, DefaultSceneFormat, 16);
ORVAN_SLOT(IKxApplicationClientMethods, WindowTitle, 18);
ORVAN_SLOT(IKxApplicationClientMethods, ExtraQuery, 20);
ORVAN_SLOT(IKxApplicationClientMethods, ExtraRequest, 25);
ORVAN_SLOT(IKxApplicationClientMethods, IconResourceName, 17);
ORVAN_SLOT(IKxApplicationClientMethods, NextPathAlias, 19);
ORVAN_SLOT(IKxApplicationClientMethods, AppPath, 21);
ORVAN_SLOT(IKxApplicationClientMethods, Vendor, 22);
ORVAN_SLOT(IKxApplicationClientMethods, NextRegistryKey, 24);
ORVAN_SLOT(IKxApplicationClientMethods, Tickle, 26);
ORVAN_SLOT(IKxApplicationClientMethods, Pointer, 29);

#endif
