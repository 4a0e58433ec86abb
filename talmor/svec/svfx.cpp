/*
** The texture-effect steps of the unit's start-up and shut-down.
**
** Not yet complete: the texture-effect registry and its ten effect list
** caches, the packet-effect list, the built-in texture effects with their
** group vector types, the shading-context output types and the
** "txtrFX.wrapper" and "packFX.wrapper" object types come with the texture
** effects, which fill these steps in place.  Until then the steps make
** nothing and the definition of the built-in effects, queued for the
** configuration's enable as it will be, defines none.
*/
#include <brevik/config.h>

#include "svec/svecint.h"

/* Start-up step 10: "txtrFX.wrapper" (not yet complete: nothing is defined). */
void SVec_DefineTextureEffectWrapper(void) {}

/* Start-up step 12: "packFX.wrapper" (not yet complete: nothing is defined). */
void SVec_DefinePacketEffectWrapper(void) {}

/* Start-up step 16: the ten effect list caches and the packet-effect list
** (not yet complete: there are none). */
void SVec_EffectListsInit(void) {}

/* Start-up step 17: the built-in effects are defined when the configuration is enabled. */
void SVec_EffectsQueue(void) { ConfigWaitForEnable(TextureEffectsDefineBuiltIn, NULL); }

/* Shut-down steps 1 to 5 but the render sample vector type: the list caches, the
** built-in effects' types, the packet effects, the shading-context output types
** and the effect vector types (not yet complete: there are none). */
void SVec_EffectsRelease(void) {}

/* The built-in texture effects (not yet complete: none is defined yet). */
void TextureEffectsDefineBuiltIn(void *data) { (void)data; }
