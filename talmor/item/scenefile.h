/*
** What the scene-file sources of the item unit share: the transfer context
** and the passes.
*/
#ifndef TALMOR_SCENEFILE_H
#define TALMOR_SCENEFILE_H

#include <brevik/blk.h>
#include <brevik/dstring.h>
#include <brevik/ord.h>

#include "talmor/item.h"

/* The links of one graph read in pass 5, made in pass 6: rows of file
** numbers {count, key, targets...}. */
typedef struct FileGraphLinks {
  char *name;
  Ord rows;                   /* uint32_t[count + 1] */
  Ord chanRows;               /* Ord * of texts "number index name" of the keys of channel or
                              ** gog links: the source, then targets */
} FileGraphLinks;

struct CineTrans {
  BlkWrite writer;
  BlkRead reader;
  DString fileName;
  Ord tables;                 /* {owned name, RefTab}, in creation order */
  const char *blockName;      /* the top-level block a pass-5 read is called for */
  uint32_t itemCount;         /* items numbered so far while reading */
  Ord graphs;                 /* FileGraphLinks *, read in pass 5 */
  Ord onFree;                 /* pairs: CkptFn1, data */
};

/* The packet of a load target ("scene.loadtarget"). */
typedef struct CineLoadTarget {
  uint32_t rootType;
  uint32_t loadFlags;
} CineLoadTarget;

CineLoadTarget *File_TargetOf(XObject object);
CineTrans *File_TransCreate(const char *path);
void File_TransFree(CineTrans *context);
void File_RunPass(Cinema *scene, int32_t pass, CineTrans *context, int32_t reading);
void File_WriteScene(Cinema *scene, CineTrans *context);
void File_ReadScene(Cinema *scene, CineTrans *context);
/* Start-up: the clients "item" and "link", the "$Cinema" servers, the load
** target.  Shut-down: the client table. */
void File_Startup(void);
void File_DefineObjects(int32_t fresh);
void File_Shutdown(void);
/* The scene of a scene object, or null. */
Cinema *File_SceneOf(XObject object);
/* sceneload.cpp: the load routine the loader's job runs. */
KxResult Load_JobClient(void *data, LoadJob *job);

#endif
