/*
** The renderjob interface of a render job object, slot by slot, as the
** render driver calls it.  The job belongs to the program that starts the
** render; every method answers a KxResult (0x80000001 not implemented,
** 0x80000007 asks to abort, 0x06400003 "no value").  Slots the driver does
** not call here are laid out as plain entries.
*/
#ifndef ORVAN_RENDERJOB_H
#define ORVAN_RENDERJOB_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/xcom.h>

#include "orvan/appclient.h"

/* Lays out the table of function pointers through which the render driver calls a job object that
   another program implements. Control runs from driver to job. Apart from the reference counts, a
   method's return value is a result code, and what a getter finds comes back through its pointer
   arguments. Both sides find a method by its position alone, so order and count are a binary
   contract: an entry put in the middle would send every later call to the wrong method. The checks
   after the table guard that layout. */
#define ORVAN_RENDERJOB_IID_TEXT "97a84077-9ce3-46cc-96ca-d6ee6e3d0109"

/* Shared shape of the getters that hand out text: the pointer goes to *text, and the return value
   tells only how the call went. */
typedef KxResult (*RenderJobTextFunc)(XObject self, const char **text);

typedef struct RenderJobMethods {
  /* The same three entries open MessageMethods, so references can be handled alike whichever of
     the two interfaces a pointer has. */
  XCOMQueryFunc query;                                                          /* 0 */
  XCOMAddRefFunc addRef;                                                        /* 1 */
  XCOMReleaseFunc release;                                                      /* 2 */
  /* The "no value" code 0x06400003 has its top bit clear, unlike 0x80000001 and 0x80000007. A test
     of that bit alone therefore takes it for success, though no value was given. */
  KxResult (*GetRenderItem)(XObject self, XObject *item);                       /* 3 */
  RenderJobTextFunc GetActionName;                                              /* 4 */
  RenderJobTextFunc GetPassGroupName;                                           /* 5 */
  KxResult (*GetJobKind)(XObject self, uint32_t *kind);                         /* 6 */
  KxResult (*GetTime)(XObject self, double *time);                              /* 7 */
  KxResult (*GetTurntableFrames)(XObject self, int32_t *frames);                /* 8 */
  KxResult (*GetMovieFrameRate)(XObject self, int32_t *rate);                   /* 9 */
  RenderJobTextFunc GetBakeUVMap;                                               /* 10 */
  KxResult (*GetBakeDistance)(XObject self, double *distance);                  /* 11 */
  KxResult (*GetBakeLayer)(XObject self, XObject *layer, int32_t *index);       /* 12 */
  RenderJobTextFunc GetBakeEffect;                                              /* 13 */
  KxResult (*GetBakeImage)(XObject self, XObject *image);                       /* 14 */
  KxResult (*FilterItem)(XObject self, XObject item, XObject eval);             /* 15 */
  KxResult (*GetFrameStoreIndex)(XObject self, int32_t *index);                 /* 16 */
  KxResult (*GetRegionBackground)(XObject self, int32_t *frame, int32_t *pass); /* 17 */
  RenderJobTextFunc GetMovieServerName;                                         /* 18 */
  RenderJobTextFunc GetOutputPath;                                              /* 19 */
  /* The out value is a single byte here, not the four of GetJobKind; a job that stores an int32_t
     through it overwrites three bytes of its caller. */
  KxResult (*GetJobFlags)(XObject self, uint8_t *flags);                        /* 20 */
  /* Tells the job that the render is failing, whereas PollAbort asks the job whether it wants to
     stop. */
  KxResult (*NotifyAbort)(XObject self);                                        /* 21 */
  KxResult (*RenderBegin)(XObject self, XObject stats);                         /* 22 */
  KxResult (*RenderEnd)(XObject self, XObject frameBuffer, XObject progress);   /* 23 */
  KxResult (*Progress)(XObject self, double a, double b, double c);             /* 24 */
  /* A plain entry holds the place only; its real signature must be declared here before anything
     calls through it. */
  XCOMMethod GetProgressImageMetrics;                                           /* 25 */
  KxResult (*FrameBegin)(XObject self, int32_t frame, int32_t width, int32_t height); /* 26 */
  KxResult (*FrameEnd)(XObject self, int32_t frame, XObject progress);          /* 27 */
  KxResult (*PassBegin)(XObject self, int32_t frame, int32_t pass, const char *name,
                        int32_t eye);                                           /* 28 */
  KxResult (*PassEnd)(XObject self, int32_t frame, int32_t pass, const char *name, int32_t eye,
                      XObject frameBuffer, XObject progress);                   /* 29 */
  KxResult (*SubPassBegin)(XObject self, int32_t frame, int32_t pass, int32_t eye,
                           int32_t sub);                                        /* 30 */
  KxResult (*SubPassEnd)(XObject self, int32_t frame, int32_t pass, int32_t eye,
                         int32_t sub);                                          /* 31 */
  /* One declaration, two slots: 32 and 33. SetStatus lands on 34 only because both names are
     counted. */
  XCOMMethod BucketBegin, BucketEnd;                                            /* 32, 33 */
  KxResult (*SetStatus)(XObject self, const char *key, const char *text);      /* 34 */
  XCOMMethod SetProgressImage;                                                  /* 35 */
  KxResult (*ProgressImageChanged)(XObject self);                               /* 36 */
  KxResult (*PollAbort)(XObject self);                                          /* 37 */
  RenderJobTextFunc GetBakeCageUVMap;                                           /* 38 */
  KxResult (*GetBakeItem)(XObject self, XObject *item);                         /* 39 */
  KxResult (*GetBakeTile)(XObject self, int32_t *tile);                         /* 40 */
  KxResult (*GetBakeDestChannel)(XObject self, int32_t *channel);               /* 41 */
  KxResult (*GetBakeSourceChannel)(XObject self, int32_t *channel);             /* 42 */
} RenderJobMethods;

/* Each line ties a member to its slot number, so an edit that shifts the table shows at the next
   member listed. */
ORVAN_SLOT(RenderJobMethods, GetRenderItem, 3);
ORVAN_SLOT(RenderJobMethods, GetJobKind, 6);
ORVAN_SLOT(RenderJobMethods, GetBakeUVMap, 10);
ORVAN_SLOT(RenderJobMethods, GetBakeImage, 14);
ORVAN_SLOT(RenderJobMethods, FilterItem, 15);
ORVAN_SLOT(RenderJobMethods, GetJobFlags, 20);
ORVAN_SLOT(RenderJobMethods, RenderBegin, 22);
ORVAN_SLOT(RenderJobMethods, FrameBegin, 26);
ORVAN_SLOT(RenderJobMethods, PassEnd, 29);
ORVAN_SLOT(RenderJobMethods, SetStatus, 34);
ORVAN_SLOT(RenderJobMethods, PollAbort, 37);
ORVAN_SLOT(RenderJobMethods, GetBakeCageUVMap, 38);
ORVAN_SLOT(RenderJobMethods, GetBakeSourceChannel, 42);
#ifdef __cplusplus
/* Slots 0 to 42 make 43 pointers, 344 bytes where a pointer has 8. The size catches an entry added
   or lost, but not two swapped: exchanging slots 7 and 8 alters neither the size nor a listed
   place. */
static_assert(sizeof(RenderJobMethods) == 43 * sizeof(XCOMMethod), "renderjob has 43 slots");
#endif

#endif
