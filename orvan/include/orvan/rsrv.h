/*
** The render service of the engine runtime (library orvan1804, unit rsrv).
**
** The render core forwards its render-service operations (talmor/rndjob.h)
** to the table of 25 callbacks installed here; the service also holds the
** progress image lock and the bucket work lock, the scene-event listener on
** "cinema-db", the command "render.denoiserRequired" and the statistics
** object type "renderstats.internal".  Started and stopped on the main
** thread (start-up entry 12).
*/
#ifndef ORVAN_RSRV_H
#define ORVAN_RSRV_H

#include <stdint.h>

#include <brevik/image.h>
#include <brevik/strm.h>
#include <brevik/xcom.h>
#include <talmor/eval.h>
#include <talmor/rndjob.h>

#include "orvan/export.h"

ORVAN_BEGIN_DECLS

/*
** RenderServiceStartup: counted; the first call starts the render job unit,
** defines "renderstats.internal", installs the callback table, registers
** the log subsystems "renderOld" and "render", creates the two locks,
** attaches the scene-event listener, defines "render.denoiserRequired" and
** queues the look-up of the nodal service for when the configuration is
** enabled.  1; 0 when a step failed (its failure goes to the caller's frame;
** the listener is detached again).  Later calls return 1.
** RenderServiceShutdown: the call that brings the count back to 0 detaches
** the listener, releases the current statistics object, progress
** attributes and nodal service, frees the last scene job's frame list,
** forgets the last job's render log entry, kind, output path, movie
** server and whether it ran out of memory, destroys the locks and stops the render job unit.  A call at count 0
** does nothing.
*/
ORVAN_API int32_t RenderServiceStartup(void);
ORVAN_API void RenderServiceShutdown(void);

/*
** RenderStatsCreate: a new empty "renderstats.internal" object (its
** renderstats interface, one reference), null on failure.
** RenderStatsReset: releases the current progress attributes and
** statistics object and makes a new statistics object current (raises
** 0x80000002 when it cannot be made).
** RenderStatsCurrent: the current statistics object, no reference added.
*/
ORVAN_API XObject RenderStatsCreate(void);
ORVAN_API void RenderStatsReset(void);
ORVAN_API XObject RenderStatsCurrent(void);

/* RenderServiceFuncs: the installed callback table, null while stopped. */
ORVAN_API const RenderJobFuncs *RenderServiceFuncs(void);

/* RenderServiceDenoiserRequired: the value the command sets (1 at first). */
ORVAN_API int32_t RenderServiceDenoiserRequired(void);

/* OutputTypeChannels: the channel count of an output type: 1, 3, or 0 for
** type 19, negative types and types above 58 (no pixels). */
ORVAN_API int32_t OutputTypeChannels(int32_t type);

/* RenderJobPostMessage: the job's SetStatus (name, text); nothing without a
** job or on a network slave. */
ORVAN_API void RenderJobPostMessage(XObject job, const char *name, const char *text);

/*
** WriteFixedText: writes text and zero bytes up to width bytes in all; a
** text of width letters or more keeps its first width - 1 letters, so the
** field always ends in a zero.  0, the stream's failure, or 0x80000003 for
** a null stream or a width below 1.  Raises nothing.
*/
ORVAN_API KxResult WriteFixedText(StrmWrite *s, const char *text, int32_t width);

/*
** RenderJobReadTarget: reads the job's render item, action, output path
** ("*" for "no value") and output format into the driver's job state and
** stores the action through action (may be null).  0; 0x80000000 without a
** render item; 0x80000017 without the action.  Raises nothing.
*/
ORVAN_API KxResult RenderJobReadTarget(XObject job, CineAction **action);

/*
** A bucket of the current frame pass: its tile column and row, two words
** of the worker that renders it (a non-zero second word draws its outline
** with red and blue exchanged) and its state.
*/
#define RSRV_BUCKET_WAITING   0
#define RSRV_BUCKET_RENDERING 1
#define RSRV_BUCKET_DONE      2
typedef struct RSrvBucketRecord {
  int32_t column, row;
  int32_t worker[2];
  int32_t state;
} RSrvBucketRecord;

/*
** FrameBufferCreate (job, settings, stored-frame index, pass index, client
** words A and B, without work maps, out frame buffer): a frame buffer of
** settings->width x height with one buffer per output of settings, each
** kept in the output buffer table at the output's index (outputs without
** pixels, types 19 and above 58, get no buffer and a null entry).  Unless
** told otherwise it also makes the settings' work maps (freeing old ones
** first): height rows of width zero state bytes, height rows of width
** floats when renderType is 3, and bucketHeight + 2 rows of bucketWidth + 2
** floats, and sets the frame centre.  Clears the frame buffer dirty flag.
** 1, with *out the frame buffer (the caller's reference).  A failure
** (0x80000003 for a null settings or out, out of memory, a missing buffer
** server) is raised into the caller's frame, having destroyed what was
** made; *out stays null.
*/
ORVAN_API int32_t FrameBufferCreate(XObject job, RenderSettings *settings, int32_t storeIndex,
                                    int32_t passIndex, int32_t wordA, int32_t wordB,
                                    int32_t noWorkMaps, XFrameBuffer **out);

/*
** FrameBufferClear (settings, region only): zeroes the state bytes and the
** path tracer's per-pixel sample totals of the settings' region (clipped to
** the frame); with buckets on disk that is all.  Otherwise clears the pixels of every output buffer of the table:
** the region's, or with region only 0 every pixel of the frame.  Raises
** nothing.
*/
ORVAN_API void FrameBufferClear(RenderSettings *settings, int32_t regionOnly);

/*
** RendProg_UpdateProgressFrame (job): copies the progress output of the
** current frame buffer into the progress image (under the bucket work
** lock), tells the job (unless job flag 0x2) and draws the outline of
** every bucket being rendered that meets the region (each under the
** progress image lock).  0; 0x8000001c on a network slave, without a
** progress image or without a frame buffer (nothing changes then).
** Failures of the image's writable interface are raised into the caller's
** frame with no lock held.
*/
ORVAN_API KxResult RendProg_UpdateProgressFrame(XObject job);

/*
** RenderTempFilesDelete: with buckets on disk in the job settings, removes
** the bucket folder of the stored-frame index (only a nested "Slot%04d"
** folder, never the bucket folder itself; DirDelete removes only its
** "*.tmp" entries) and the bucket size file
** "bktSize%04d%04d%04d%04d.tmp" of the bucket folder, or on a network
** slave "bktSize%04d%04d.tmp" (bucket width, height) of the shared folder
** of network slot 0 (NetComposeSharedPath; none without a network layer,
** and then nothing is deleted for it); then the irradiance
** pre-pass files "icpf%02d_%05d.tmp" (spacing 1, 2, 4, 8, 16 or 32, row)
** of every row below the highest pass-file row of the frame, and resets
** that row.  Every name is made here from numbers, so no
** deletion leaves the bucket folder.  Raises nothing.
*/
ORVAN_API void RenderTempFilesDelete(void);

/*
** Test hook: makes settings (caller-owned; null clears), fb, progress
** image (no reference taken; its size is the progress size), scale,
** offsets and bucket list (caller-owned) the frame state, and sets job
** flags.  Call it with nulls before the objects go away.
*/
ORVAN_API void RSrvSetFrameStateForTest(RenderSettings *settings, XFrameBuffer *fb, Image progress,
                                        double scale, int32_t offsetX, int32_t offsetY,
                                        RSrvBucketRecord *buckets, int32_t count, uint32_t jobFlags);
ORVAN_API int32_t RSrvProgressChangedForTest(void);
ORVAN_API void RSrvSetTempStateForTest(int32_t storeIndex, int32_t pass, int32_t prepassFiles);
ORVAN_API XObject RSrvOutputBufferForTest(int32_t index);
/*
** Test hooks: RSrvSetMovieForTest makes movie (its reference handed over,
** or null) the job's movie writer, not yet opened, at rate frames a
** second; RSrvMovieForTest answers the writer (no reference) and whether
** it was opened.
*/
ORVAN_API void RSrvSetMovieForTest(XObject movie, int32_t rate);
ORVAN_API XObject RSrvMovieForTest(int32_t *started);
/*
** Test hooks: RSrvSetOutputFormatForTest makes format (caller-owned text,
** null clears; clear it before the text goes away) the job's output
** format; RSrvFrameBufferForTest answers the current frame buffer.
*/
ORVAN_API void RSrvSetOutputFormatForTest(const char *format);
ORVAN_API XFrameBuffer *RSrvFrameBufferForTest(void);
/* Test hook: the job's render settings (null between jobs). */
ORVAN_API const RenderSettings *RSrvSettingsForTest(void);

ORVAN_END_DECLS

#endif
