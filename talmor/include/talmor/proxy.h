/*
** Proxy items: items that show another scene file (unit proxy), and scene
** contents lists, which name the items a scene file holds without loading
** it.
**
** A proxy item (type "proxy", a locator) names a scene file (channel
** "scene"), the item of it that is rendered ("itemRender") and the one
** previews show ("itemPreview"); until its scene is loaded a box stands for
** it.  Proxy items showing one file share one loaded scene, counted in a
** process-wide table.  Nothing here takes a lock: callers serialise.
**
** A proxy item adds the elements of the item it shows to the render-time
** scene, under its own transform; until the file is loaded it adds a box
** element whose sampling loads the file (on the thread that made the
** element, never on a render worker).
*/
#ifndef TALMOR_PROXY_H
#define TALMOR_PROXY_H

#include <stdint.h>

#include <brevik/bbox.h>
#include <brevik/xcom.h>

#include "talmor/export.h"
#include "talmor/item.h"

/* The scene-contents interface of "sceneContents" objects. */
#define SCENECONTENTS_IID_TEXT "89448742-E996-11E1-897D-24D86188709B"
/* The interface a scene loader's load in progress offers for listing a
** file and for loading part of it, and its alias. */
#define PROXYOPTIONS_IID_TEXT "68ACA4BE-A274-4D04-A5C9-85ABFA27D2E6"
#define PROXYOPTIONS_ALIAS    "proxyOptions"

/*
** Slots of the scene-contents interface (after query, add reference and
** release).  Texts are copied; an index is an entry's position in the
** order entries were added.  Results are KxResult unless stated.
**   3 AddItem (u32 type, const char *ident, const char *name): appends an
**     entry (null texts stay null).
**   4 SetItemBox (x0, y0, z0, x1, y1, z1 doubles): the last entry's box;
**     0x80000000 on an empty list.
**   5 AddSubItem (u32 type, ident, name): a sub-entry of the last entry;
**     0x80000000 on an empty list.
**   6 ItemCount -> int32_t, the number of entries.
**   7 ItemIdent, 8 ItemName (int32_t index, char *buffer, u32 size): the
**     text cut to size - 1 characters and terminated; 0x80000000 when the
**     index is out of range or the entry has no such text.
**   9 ItemBox (int32_t index, BBox *out): 0x80000000 out of range or no box.
**   10 ItemType (int32_t index, u32 *out): 0x80000000 out of range.
**   11 FindByIdent (const char *text, int32_t *out): the first entry whose
**     ident equals text byte for byte; 12 FindByName: the first whose name
**     equals text under ParloCompare.  0x80000017 for a null or empty text
**     or no match.
**   13 Clear -> 0: frees every entry; the list stays usable.
**   14 SubItemCount (int32_t index) -> int32_t, the entry's sub-entries;
**     0x80000000 when out of range.
** An allocation failure is returned as 0x80000002 and adds nothing.
*/
#define SCENECONTENTS_ADDITEM      3
#define SCENECONTENTS_SETITEMBOX   4
#define SCENECONTENTS_ADDSUBITEM   5
#define SCENECONTENTS_ITEMCOUNT    6
#define SCENECONTENTS_ITEMIDENT    7
#define SCENECONTENTS_ITEMNAME     8
#define SCENECONTENTS_ITEMBOX      9
#define SCENECONTENTS_ITEMTYPE     10
#define SCENECONTENTS_FINDBYIDENT  11
#define SCENECONTENTS_FINDBYNAME   12
#define SCENECONTENTS_CLEAR        13
#define SCENECONTENTS_SUBITEMCOUNT 14

TALMOR_BEGIN_DECLS

/*
** ProxyStartup: counted start of the unit: starts the object model, the
** render scene, the render meshes, the locator items and the
** triangle-surface unit, defines
** the "sceneContents" class, the "proxy.surfaceItem" and "proxy.surface"
** objects, the "proxyOptions" alias and the "proxy" package and item type,
** and attaches the unit's "cinema-db" listener.  1, or 0 when the first
** start failed (what it made is undone, the count goes back to 0; the
** failure is passed to the caller's frame).  Classes, aliases and types are
** defined once per process: a later start keeps the type code.
** ProxyShutdown: counted stop; the last one detaches the listener,
** destroys every independent scene left in the table of proxy scenes
** (whatever its share count), frees the table and stops the units the start
** started.
*/
TALMOR_API int32_t ProxyStartup(void);
TALMOR_API void ProxyShutdown(void);

/*
** SceneContentsCreate: a new empty scene contents list (a "sceneContents"
** object holding one reference, offering the interface above), or null
** before ProxyStartup or when out of memory.  Arms nothing.
*/
TALMOR_API XObject SceneContentsCreate(void);


/*
** Item operations; every one answers null, 0 or nothing for an item that is
** not a proxy item.
** ProxyItemType: the type code of proxy items, 0 before the first start.
** ProxyItemSetBBox: copies box into the item's record (the box standing for
** it).  ProxyItemBBox: that box (a pointer into the record, valid while the
** item lives).
** ProxyItemRender, ProxyItemPreview: the render and preview items of the
** proxy scene the item holds, or null.
** ProxyItemReplaceShader: the "replaceShader" value (the edit action at the
** item's scene time).
** ProxyItemInstanceObject: the item's render element (no reference added),
** null before its first element.
** ProxyItemLockEvent: while flag is non-zero the item's scene-event
** listener ignores every event.
** Arm nothing.
*/
TALMOR_API int32_t ProxyItemType(void);
TALMOR_API void ProxyItemSetBBox(CineItem *item, const BBox *box);
TALMOR_API BBox *ProxyItemBBox(CineItem *item);
TALMOR_API CineItem *ProxyItemRender(CineItem *item);
TALMOR_API CineItem *ProxyItemPreview(CineItem *item);
TALMOR_API XObject ProxyItemInstanceObject(CineItem *item);
TALMOR_API int32_t ProxyItemReplaceShader(CineItem *item);
TALMOR_API void ProxyItemLockEvent(CineItem *item, uint32_t flag);

/*
** Unit switches (plain words): the global lock (0 at start; while set the
** proxies' single-item and indexed render callbacks do nothing) and the
** preview-rendering flag (1 at start; stored for its readers).
*/
TALMOR_API void ProxyItemLockEventGlobal(uint32_t flag);
TALMOR_API void ProxyItemSetPreviewRendering(uint32_t flag);
TALMOR_API uint32_t ProxyItemPreviewRendering(void);

/*
** ProxyCinemaTableau: the texture-context object held by the first proxy
** item of the scene (item order) that holds one, else null (no reference
** added).  ProxyCinemaIsProxy: 1 when a proxy item of another sub-scene of
** the root scene shows this scene, else 0 (also without a root scene).
** ProxyDump: debug listing of the scene's proxy items and of the table of
** proxy scenes (DBprintf, level 2 and above).
*/
TALMOR_API XObject ProxyCinemaTableau(Cinema *scene);
TALMOR_API int32_t ProxyCinemaIsProxy(Cinema *scene);
TALMOR_API void ProxyDump(Cinema *scene);

/*
** ProxyItemPurgeCinemas: removes from the table of proxy scenes every scene
** no proxy item holds (share count below 1), destroying those that are
** independent; other scenes stay open.  Arms nothing.
*/
TALMOR_API void ProxyItemPurgeCinemas(void);

/*
** Loading (main thread, scene code).
** ProxyItemLoad: loads the item's render item (preview 0) or preview item
** (preview non-zero) from its "scene" file, sharing a scene already loaded
** for that file (file names compare as bytes once aliases are resolved);
** the item, or null: not a proxy item, a load of the item under way, an
** earlier failed load of that kind (cleared by editing the item's names),
** no name, a file that cannot be found, or a name the file does not hold
** (marked failed).  Failures are kept inside; arms nothing.
** ProxyItemValidate: ProxyItemLoad (item, 1) when "itemPreview" is set,
** else null.
** ProxyItemSceneContents: the contents list of the item's file (the item
** holds it; no reference added), or null.
** ProxyItemUnload: what bit 1 drops the render item, bit 2 the preview
** item, bit 4 also destroys them (unless their scene is independent) and
** returns the scene's shares of every item holding them; bit 2 without 4
** clears "itemPreview".  The number of items dropped.
** ProxyCinemaUnload: unloads every proxy item of scene (null: of every
** sub-scene of the root) and purges; an independent scene is skipped.
** ProxyItemUpdateCinema: drops what proxies of the root's other sub-scenes
** hold and brings the scene's proxies up to date (previews reloaded).
** ProxyCinemaSetTime, ProxyCinemaSetFPS: the time at which the proxies of
** the scene evaluate their scenes; the frame rate of those scenes.
*/
TALMOR_API CineItem *ProxyItemLoad(CineItem *item, int32_t preview);
TALMOR_API CineItem *ProxyItemValidate(CineItem *item);
TALMOR_API XObject ProxyItemSceneContents(CineItem *item);
TALMOR_API int32_t ProxyItemUnload(CineItem *item, uint32_t what);
TALMOR_API void ProxyCinemaUnload(Cinema *scene);
TALMOR_API void ProxyItemUpdateCinema(Cinema *scene);
TALMOR_API void ProxyCinemaSetTime(Cinema *scene, double time);
TALMOR_API void ProxyCinemaSetFPS(Cinema *scene, double fps);

TALMOR_END_DECLS

#endif
