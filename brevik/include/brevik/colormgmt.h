/*
** Colour management (unit image): the OpenColorIO configurations known to
** the engine with the colour spaces of each, the default colour spaces of
** 8-bit, 16-bit and floating-point images and of the view and numeric
** displays, and the active view and numeric colour mappings.
**
** The conversions themselves belong to a colour-mapping module: a plug-in
** server of the class "colormappingmodule" (the engine starts "ocioserver")
** that reads the configurations listed here, reports their colour spaces
** through the colour-mapping service (slot 7) and registers a server of the
** class "colormapping" for each colour space, named "<config>:<space>".  A
** ColorMapping is an instance of such a server.
**
** Configurations are found when the configuration system is enabled
** (ConfigMasterEnable): every file whose name holds "config.ocio" below the
** search folder that the configuration parm ColorManagement/Config/
** OCIOConfigPath names (folders depth first, in scan order; a
** configuration is named after the folder that holds it), then the file
** the environment variable "OCIO" names (when it exists and its extension
** is "ocio"; named after the file, and made the default configuration).
** No configuration file is read here.
**
** The table, the defaults and the active mappings take no lock: they are
** changed on the main thread; the accessors hand out references of their
** own.  Texts returned stay valid until the value changes.
*/
#ifndef BREVIK_COLORMGMT_H
#define BREVIK_COLORMGMT_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/xcom.h"

#define COLORMAPPINGSERVICE_IID_TEXT "c3e44fbc-45c6-47b5-aaee-f0cc002dd474" /* "colormappingservice" */
#define COLORMAPPING_IID_TEXT        "40D65C4F-D394-40E2-A71A-B174E971F462" /* "colormapping" */
#define COLORMAPPINGMODULE_IID_TEXT  "99D65C3D-D394-40E2-A71A-B174E971F462" /* "colormappingmodule" */

#define COLORMAPPINGSERVICE_ALIAS "colormappingservice"
#define COLORMAPPING_ALIAS        "colormapping"
#define COLORMAPPINGMODULE_ALIAS  "colormappingmodule"

/* A colour mapping: its ColorMapping interface pointer. */
typedef XObject ColorMapping;

/* The global port of colour management; event 0, the data word the address
** of a variable holding the address of the message text. */
#define CMS_PORT "cmsglobal"
#define CMS_VIEW_CHANGED    "Display color space changed"
#define CMS_NUMERIC_CHANGED "Numeric color space changed"

/* The answers for a cleared default and an unknown index. */
#define CMS_NONE     "(none)"
#define CMS_ERRORVAL "errorval"

/*
** The ColorMapping interface (COLORMAPPING_IID_TEXT), slots after query,
** add reference and release:
**   3 set direction (int32_t: 0 forward, from the working space into the
**     colour space; 1 inverse) -> KxResult
**   6, 7 convert a line in place (float *pixels, int32_t count) -> KxResult:
**     count IMAGE_RGBAFP pixels (alpha untouched); ImageDuplicateWithColor-
**     Mapping calls 6 when its flag is set, 7 otherwise
** The other slots are the module's own.
** A colour-mapping module (COLORMAPPINGMODULE_IID_TEXT):
**   3 start () -> KxResult: reads the configurations and registers their
**     colour spaces
*/
#define COLORMAPPING_SLOT_DIRECTION 3
#define COLORMAPPING_SLOT_LINEFLAG  6
#define COLORMAPPING_SLOT_LINE      7
#define COLORMAPPINGMODULE_SLOT_START 3

typedef KxResult (*ColorMappingDirectionFunc)(XObject self, int32_t direction);
typedef KxResult (*ColorMappingLineFunc)(XObject self, float *pixels, int32_t count);
typedef KxResult (*ColorMappingModuleStartFunc)(XObject self);

/*
** The colour-mapping service (COLORMAPPINGSERVICE_IID_TEXT on "global"):
**   3 make mapping (const char *space, int32_t direction, XObject *out): as
**     CMSMakeColorMapping; 0, or 0x80000000 with null
**   4 configuration count () -> int32_t
**   5 configuration name (int32_t index, const char **out): 0
**   6 configuration path (int32_t index, const char **out): 0
**     (5 and 6: 0x80000015 for an index out of range)
**   7 add colour space (const char *config, const char *space): appends a
**     copy to the configuration's list; 0, or 0x80000000 when no
**     configuration has that name
**   8 display mapping (XObject *out): one more reference, null when none; 0
**   9 numeric mapping (XObject *out): the same
*/
#define CMSSVC_SLOT_MAKE     3
#define CMSSVC_SLOT_COUNT    4
#define CMSSVC_SLOT_NAME     5
#define CMSSVC_SLOT_PATH     6
#define CMSSVC_SLOT_ADDSPACE 7
#define CMSSVC_SLOT_DISPLAY  8
#define CMSSVC_SLOT_NUMERIC  9

typedef KxResult (*CMSSvcMakeFunc)(XObject self, const char *space, int32_t direction,
                                   XObject *out);
typedef int32_t (*CMSSvcCountFunc)(XObject self);
typedef KxResult (*CMSSvcTextFunc)(XObject self, int32_t index, const char **out);
typedef KxResult (*CMSSvcAddSpaceFunc)(XObject self, const char *config, const char *space);
typedef KxResult (*CMSSvcMappingFunc)(XObject self, XObject *out);

BREVIK_BEGIN_DECLS

/*
** ColorMappingStartup: counted start; the first call starts the plug-in host
** (with the object model, ports and configuration), registers the three
** aliases ("colormapping" and "colormappingmodule" their own classes), sets
** the initial defaults (configuration "flare-default", 8-bit, 16-bit, view
** and numeric "flare-default:sRGB", float "flare-default:linear"), defines
** the parms ColorManagement/Config/OCIOConfigPath with their reader, queues
** the discovery for the configuration's enable (a discovery an earlier
** start queued then finds nothing to do), adds the service to
** "global", defines the object type "colormapping" and acquires the port
** "cmsglobal".  1; 0 when that failed (what was made is undone and the
** count stays 0).
** ColorMappingShutdown: counted stop; the last call frees the table, the
** mappings, the defaults and the search path, destroys "cmsglobal" and
** stops what the start started.
** ColorMappingInitialize: after a colour-mapping module has started,
** applies each default again through its setter (8-bit, 16-bit, float,
** view, numeric); 1, or 0 when colour management is not started.
*/
BREVIK_API int32_t ColorMappingStartup(void);
BREVIK_API void ColorMappingShutdown(void);
BREVIK_API int32_t ColorMappingInitialize(void);

/*
** CMSMakeColorMapping: a new mapping of the colour space (the "colormapping"
** server of that name, the missing-server hook asked) set to direction;
** one reference, or null when there is none or it refuses the direction.
*/
BREVIK_API ColorMapping CMSMakeColorMapping(const char *space, int32_t direction);

/*
** The configurations:
** CMSGetOCIOConfigCount: their number.
** CMSGetOCIOConfigName / CMSGetOCIOConfigFullPath: name / file path of the
**   configuration index; null out of range.
** CMSGetConfigIndex: the index of the name (exact), or -1.
** CMSGetAvailableColorspacesCount: the number of colour spaces the module
**   reported for the configuration; 0 for an unknown one.
** CMSGetAvailableColorspaceNameByIndex: the colour space index of the
**   configuration; "errorval" for an unknown configuration or index.
** CMSGetAvailableColorspaceNameCombByIndex: "<config>:<space>" (at most 511
**   bytes) in a buffer of the calling thread that its next call overwrites;
**   "errorval" as above.
** CMSGetColorspaceIndexByName: the index of the colour space in the
**   configuration, or -1.
** CMS_OCIO_EnvironmentVariableSet: 1 when "OCIO" was set at discovery.
** ColorManagementGetOCIOConfigSearchPath: the search folder, or null.
*/
BREVIK_API int32_t CMSGetOCIOConfigCount(void);
BREVIK_API const char *CMSGetOCIOConfigName(int32_t index);
BREVIK_API const char *CMSGetOCIOConfigFullPath(int32_t index);
BREVIK_API int32_t CMSGetConfigIndex(const char *config);
BREVIK_API int32_t CMSGetAvailableColorspacesCount(const char *config);
BREVIK_API const char *CMSGetAvailableColorspaceNameByIndex(const char *config, int32_t index);
BREVIK_API const char *CMSGetAvailableColorspaceNameCombByIndex(const char *config,
                                                                 int32_t index);
BREVIK_API int32_t CMSGetColorspaceIndexByName(const char *config, const char *space);
BREVIK_API int32_t CMS_OCIO_EnvironmentVariableSet(void);
BREVIK_API const char *ColorManagementGetOCIOConfigSearchPath(void);

/*
** The active mappings, each with one more reference for the caller, or
** null.  CMSDisplayInverseColormapping is the inverse of the colour space
** last made active (view or numeric).
*/
BREVIK_API ColorMapping CMSDisplayColormapping(void);
BREVIK_API ColorMapping CMSDisplayInverseColormapping(void);
BREVIK_API ColorMapping CMSNumericColormapping(void);

/*
** ColorManagementSetActiveViewColorspace: the display mapping and its
** inverse rebuilt for the colour space (both null for a null or empty
** name), then "Display color space changed" announced.
** ColorManagementSetActiveNumericColorspace: the numeric mapping and the
** inverse, then "Numeric color space changed".
** ColorManagementNotifyViewColorSpaceChanged,
** ColorManagementNotifyNumericColorSpaceChanged: the announcements alone.
*/
BREVIK_API void ColorManagementSetActiveViewColorspace(const char *space);
BREVIK_API void ColorManagementSetActiveNumericColorspace(const char *space);
BREVIK_API void ColorManagementNotifyViewColorSpaceChanged(void);
BREVIK_API void ColorManagementNotifyNumericColorSpaceChanged(void);

/*
** The defaults; getters answer "(none)" for a cleared one.  Setters keep a
** copy; a null or empty name clears.
** ColorManagementSetDefaultOCIOConfig: then every default colour space is
**   set to "(none)", and the view and numeric spaces made active as such.
** ColorManagementSetDefaultViewColorspace / ...NumericColorspace: a
**   non-empty name is stored and made active; null or empty only clears.
** ColorManagementDefaultUtilityOutputColorspace: "(none)";
** ColorManagementDefaultColorOutputColorspace: "auto".
*/
BREVIK_API void ColorManagementSetDefaultOCIOConfig(const char *config);
BREVIK_API const char *ColorManagementDefaultOCIOConfig(void);
BREVIK_API void ColorManagementSetDefault8BitColorspace(const char *space);
BREVIK_API const char *ColorManagementDefault8BitColorspace(void);
BREVIK_API void ColorManagementSetDefault16BitColorspace(const char *space);
BREVIK_API const char *ColorManagementDefault16BitColorspace(void);
BREVIK_API void ColorManagementSetDefaultFloatColorspace(const char *space);
BREVIK_API const char *ColorManagementDefaultFloatColorspace(void);
BREVIK_API void ColorManagementSetDefaultViewColorspace(const char *space);
BREVIK_API const char *ColorManagementDefaultViewColorspace(void);
BREVIK_API void ColorManagementSetDefaultNumericColorspace(const char *space);
BREVIK_API const char *ColorManagementDefaultNumericColorspace(void);
BREVIK_API const char *ColorManagementDefaultUtilityOutputColorspace(void);
BREVIK_API const char *ColorManagementDefaultColorOutputColorspace(void);

BREVIK_END_DECLS

#endif
