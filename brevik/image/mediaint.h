/*
** What the files of the media unit share (unit image, internal): the
** identifiers of its interfaces, the object types that the device and
** loader files define for the unit's start-up, and the clip helpers they
** call.
*/
#ifndef BREVIK_IMAGE_MEDIAINT_H
#define BREVIK_IMAGE_MEDIAINT_H

#include <stdint.h>

#include "brevik/audioclip.h"
#include "brevik/guid.h"
#include "brevik/plug.h"
#include "brevik/xcom.h"

extern const GUID kAudioIID;
extern const GUID kWritableAudioIID;
extern const GUID kAudioLoadTargetIID;
extern const GUID kAudioDeviceIID;
extern const GUID kAudioPlaybackIID;

/* Object types of the device file: "audioDevice" and "audioHandle". */
void MediaDefineDeviceTypes(void);
/* The release of the default device at shut-down (nothing when none). */
void MediaReleaseDefaultDevice(void);

/* The object type of the WAVE loader, "loader.wave", and the allocate
** function of its built-in server. */
void MediaDefineWaveLoader(void);
XObject WaveLoaderAllocate(void *data, Server *server);

/* 1 while the media unit runs. */
int32_t MediaRunning(void);

/* XObjectRelease in the shape of a kind-1 checkpoint action. */
void MediaReleaseArm(void *object);

#endif
