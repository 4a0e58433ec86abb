/*
** Image scenes: the navigation from an item to the clip it stands for in
** its image scene, and the registrations of the image-scene objects.
**
** Not yet complete: the loaders of image, layered-image and audio scenes,
** the "$ImageCine" saver, the "iass.image" scene-asset object and clip
** replacement are added here by the image-scene work; until then
** ClipDefineSceneObjects defines nothing and the scene-asset query answers
** no object.
*/
#include "clip/clipint.h"

/*
** ClipRefSubItem: the clip item, in an image scene, that item stands for:
** the last of its source items when that one's scene has the mediaClip root
** type, else the same for the item it refers to; null when the chain ends
** in an item that refers to nothing, and for a null item.
*/
CineItem *ClipRefSubItem(CineItem *item) {
  while (item) {
    CineItem *source = CineItemSource(item);
    while (source) {
      item = source;
      source = CineItemSource(item);
    }
    if (CinemaItemRootType(CineItemContext(item)) == CLIP_TYPE_MEDIACLIP)
      return item;
    item = CineItemReference(item);
  }
  return NULL;
}

/*
** ClipRefSubCinema: the image scene of the clip ClipRefSubItem finds, or
** null.
*/
Cinema *ClipRefSubCinema(CineItem *item) {
  CineItem *clip = ClipRefSubItem(item);
  return clip ? CineItemContext(clip) : NULL;
}

/*
** ClipDefineSceneObjects: defines the object types "iass.image" and
** "saver.imagecine" and registers the "$ImageCine" saver.  Not yet
** complete: defines nothing so far.
*/
void ClipDefineSceneObjects(void) {}

/*
** ClipSceneAssetQuery: the "iass.image" scene-asset object of a still
** (blank 0) or blank (blank 1) clip.  Not yet complete: answers no object
** so far.
*/
XObject ClipSceneAssetQuery(CineItem *item, void *blank, const GUID *iid) {
  (void)item;
  (void)blank;
  (void)iid;
  return NULL;
}
