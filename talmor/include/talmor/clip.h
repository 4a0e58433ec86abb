/*
** Media clips (unit clip): the clip item types and their packages, the clip
** modifiers that fill each image clip's "imageStack" channel with a chain of
** image filters, the filters themselves, numbered-frame file-name patterns
** of sequence clips, and the editing of clip images.
**
** Item types: "mediaClip" (code 2) is the root of every clip, "videoClip"
** (code 31) of every image clip; "videoStill", "videoSequence",
** "videoBlank", "imageLayer", "imageGroup" and "imageFolder" lie under them,
** "audioClip" and "audioFile" are the sound clips.  A clip's image is the
** image evaluation stack in its "imageStack" channel.
**
** Every function here opens checkpoint frames, so the calling thread must
** own a checkpoint block.
*/
#ifndef TALMOR_CLIP_H
#define TALMOR_CLIP_H

#include <stdint.h>

#include <brevik/cache.h>
#include <brevik/dstring.h>
#include <brevik/fileref.h>
#include <brevik/image.h>
#include <brevik/xcom.h>

#include "talmor/eval.h"
#include "talmor/export.h"
#include "talmor/item.h"

/* Type codes fixed for every scene. */
#define CLIP_TYPE_MEDIACLIP 2
#define CLIP_TYPE_VIDEOCLIP 31

/* The room of every file name a pattern resolves to (terminator included). */
#define VIDEOSEQ_NAME_MAX 512

/* The interface an image clip item answers (IKxVideoClip). */
#define VIDEOCLIP_IID_TEXT "340FD1AD-B576-4BC3-8B6F-7DF1F5C312FB"

/* End behaviours of a sequence ("endBehavior"). */
#define VIDEOSEQ_HOLD     0
#define VIDEOSEQ_REPEAT   1
#define VIDEOSEQ_PINGPONG 2

/* The cue tag 'CUE ' that setting or clearing a clip image clears. */
#define CLIP_TAG_CUE 0x43554520u

/*
** The callback pair of one image clip kind (VideoClipDefinePackage; the
** table is kept by reference).
**   prepare: declares the kind's own inputs on eval and returns the
**     attribute index of the first of them, negative on failure.
**   filter: reads the kind's inputs from attribute first on and returns a
**     new image filter object making the kind's base image (one reference).
**     folder is the calling clip instance's folder reference slot: the
**     sequence kind stores there the reference of its pattern's folder.
*/
typedef struct VideoClipCallbacks {
  int32_t (*prepare)(CineItem *item, CineModEvalObj *eval);
  XObject (*filter)(CineItem *item, CineModAttrs *attrs, int32_t first, FileRef **folder);
} VideoClipCallbacks;

/* Methods of IKxVideoClip after the three common ones. */
typedef KxResult (*VideoClipPrepareFunc)(XObject self, CineModEvalObj *eval, int32_t *index);
typedef KxResult (*VideoClipFilterFunc)(XObject self, CineModAttrs *attrs, int32_t first,
                                        FileRef **folder, XObject *out);
typedef KxResult (*VideoClipDoneFunc)(XObject self, int32_t first);
#define VIDEOCLIP_SLOT_PREPARE 3
#define VIDEOCLIP_SLOT_FILTER  4
#define VIDEOCLIP_SLOT_DONE    5

TALMOR_BEGIN_DECLS

/* ==== Clip item types and packages ==================================================== */

TALMOR_API int32_t ClipStartup(void);
TALMOR_API void ClipShutdown(void);
TALMOR_API void VideoClipDefinePackage(const char *package, const VideoClipCallbacks *callbacks);
TALMOR_API int32_t ClipFolderItemType(void);
TALMOR_API int32_t ClipLayerItemType(void);
TALMOR_API int32_t ClipGroupItemType(void);
TALMOR_API int32_t AudioItemType(void);
TALMOR_API int32_t AudioFileItemType(void);
TALMOR_API int32_t ClipIsLayered(CineItem *item);
TALMOR_API CineItem *ClipRootItem(CineItem *item);
TALMOR_API double ClipDuration(CineItem *item);
TALMOR_API void ClipSetDuration(CineItem *item, double duration);
TALMOR_API int32_t VideoClipMetrics(CineItem *item, ImageMetrics *metrics, CineEval *context);
TALMOR_API Image VideoClipPreviewEvaluate(CineItem *item, CineEval *context, int32_t width,
                                          int32_t height, void *unused, ImageMetrics *metrics);

/* ==== Clip modifiers and colour spaces ================================================= */

TALMOR_API void ClipQueryDefaultColorspace(const ImageMetrics *metrics, DString *out,
                                           const char *name8, const char *name16,
                                           const char *nameFloat);
TALMOR_API void ClipSetColorspace(CineItem *item, const char *name, int32_t actionType);

/* ==== Clip image filters =============================================================== */

TALMOR_API void ImageStackAddColorFilter(EvalStack *stack, int32_t channel);

/* ==== Numbered-frame file-name patterns ================================================ */

TALMOR_API char *VideoSeqResolvePattern(char *name, const char *pattern, double time, double rate,
                                        int32_t first, int32_t last, int32_t start,
                                        int32_t endBehavior, char *wanted, FileRef *folder);
TALMOR_API char *VideoSeqFindPatternInFilename(char *buffer, const char *path);
TALMOR_API int32_t VideoSeqFindPatternBounds(const char *pattern, int32_t *first, int32_t *last);
TALMOR_API int32_t VideoSeqEvalFilename(CineItem *item, CineEval *context, char *name);
TALMOR_API int32_t VideoSeqActualFilename(CineItem *item, CineEval *context, char *name,
                                          char *wanted);
TALMOR_API void VideoSeqSetNameTag(uint32_t tag);

/* ==== Image scenes ==================================================================== */

TALMOR_API Cinema *ClipRefSubCinema(CineItem *item);
TALMOR_API CineItem *ClipRefSubItem(CineItem *item);
TALMOR_API CineItem *ImageCinemaLoad(Cinema *scene, const char *fileName, XObject monitor);
TALMOR_API CineItem *ImagePlaceholderLoad(Cinema *scene, const char *fileName);
TALMOR_API CineItem *ImageSequenceLoad(Cinema *scene, const char *pattern);
TALMOR_API CineItem *LayeredImageCinemaLoad(Cinema *scene, const char *fileName, XObject monitor);
TALMOR_API Cinema *LayeredImageCinemaLoadRaw(const char *fileName, XObject monitor);
TALMOR_API Cinema *LayeredImageCinemaRecreate(const char *fileName, XObject monitor);
TALMOR_API CineItem *AudioCinemaLoad(Cinema *scene, const char *fileName, XObject monitor);
TALMOR_API void ClipItemReplace(CineItem *item, CineItem *old);

/* ==== Editing clip images ============================================================== */

TALMOR_API Image ClipImageEdit(CineAction *action, CineItem *item, CineEval *context,
                               XObject monitor, int32_t makeEditable);
TALMOR_API void ClipImageSet(CineAction *action, CineItem *item, Image image);
TALMOR_API void ClipImageClear(CineAction *action, CineItem *item);

/* ==== Annotations and snapshots ========================================================
** An annotation is an item with a 'NOTE' tag (the kind of note: "snapshot",
** "bookmark", ...) and an optional text in 'NTXT'; it links to its
** attachments in the scene's "annotation" graph.  A snapshot is a camera
** annotation of kind "snapshot" under the snapshot group (a group locator
** whose 'CUE ' tag is "CameraSnapshotGroup").  Lookups answer absence with
** null or 0; creations answer null when they failed.
*/
#define ANNOT_TAG_NOTE 0x4E4F5445u /* 'NOTE' */
#define ANNOT_TAG_NTXT 0x4E545854u /* 'NTXT' */

/* The visitor of AnnotationEnumerateItem; its result is not used. */
typedef int32_t (*AnnotationVisitFunc)(CineItem *item, void *data, const char *note,
                                       const char *text);

TALMOR_API int32_t CineItemIsAnnotation(CineItem *item);
TALMOR_API const char *AnnotationType(CineItem *item);
TALMOR_API const char *AnnotationText(CineItem *item);
TALMOR_API HyGraph *AnnotationHyGraph(Cinema *scene);
TALMOR_API void AnnotationEnumerateItem(Cinema *scene, AnnotationVisitFunc visitor, void *data);
TALMOR_API int32_t AnnotationCount(Cinema *scene);
TALMOR_API int32_t CineItemIsAnnotationChild(CineItem *item);
TALMOR_API CineItem *CineItemParentAnnotation(CineItem *item);
TALMOR_API CineItem *AnnotationCamera(CineItem *annotation, int32_t create);
TALMOR_API CineItem *AnnotationBookmark(CineItem *annotation, int32_t create);
TALMOR_API CineItem *AnnotationClip(CineItem *annotation, int32_t create);
TALMOR_API CineItem *AnnotationMesh(CineItem *annotation, int32_t create);
TALMOR_API CineItem *AnnotationAudio(CineItem *annotation, int32_t create);
TALMOR_API CineItem *SnapshotCreate(Cinema *scene, CineItem *parent, CineItem *source);
TALMOR_API CineItem *SnapshotClip(CineItem *snapshot);
TALMOR_API void SnapshotSetClip(CineItem *snapshot, CineItem *clip);
TALMOR_API CineItem *SnapshotGroupLookup(Cinema *scene);
TALMOR_API CineItem *SnapshotImageFolderLookup(Cinema *scene);
TALMOR_API CineItem *SnapshotGroupAddShot(CineItem *group, CineItem *source);

TALMOR_END_DECLS

#endif
