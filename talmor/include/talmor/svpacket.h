/*
** The 41 standard "sample" packets: their layouts, accessors and helpers
** (unit svec).
**
** Shaders, texture effects and plug-ins address these fields directly, so
** every field, its width and its place are fixed; stretches no code of the
** engine gives a meaning keep their names as words ("...WordA") or bytes
** ("...Extra") and their sizes.  Each packet is one field list below,
** written F(type, name, array part); the list makes the C structure and
** lets tools walk the fields by name.  Sizes and the byte positions that
** other code relies on are checked at compile time.  Floats are 32-bit,
** doubles 64-bit, int32_t and uint32_t 32-bit words, pointers 64-bit;
** triples are x, y, z or red, green, blue.
**
** The accessors answer the packet at the cursor level of a typed sample
** vector whose type holds it (the render sample vector type does): one
** table read plus an addition, no check (debug builds assert).
*/
#ifndef TALMOR_SVPACKET_H
#define TALMOR_SVPACKET_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/umath.h>

#include "talmor/svec.h"

/* Places the three arguments side by side, so the array part lands after the name as C requires:
   F(double, wPos, [3]) becomes "double wPos [3];" and F(float, spot, ) becomes "float spot ;". The
   empty third argument stands for a scalar, so the trailing comma in such entries has to stay. No
   packing is requested and members fall at their natural alignment, which is why a list spells out
   filler such as posReserved: it carries 108 to 112, where an 8-byte pointer may start. */
#define SVPKT_FIELD(type, name, array) type name array;

/* "sample.position" (176): where the sample is. */
#define SVPKT_POSITION(F)                                                            \
  F(double, wPos, [3])        /*   0 world position (blended) */                     \
  F(double, wVel, [3])        /*  24 world velocity */                               \
  F(double, oPos, [3])        /*  48 object-space position (blended) */              \
  F(double, uPos, [3])        /*  72 object-space position before displacement */    \
  F(float, spot, )            /*  96 footprint width */                              \
  F(float, bias, )            /* 100 ray offset distance */                          \
  F(uint32_t, posFlags, )     /* 104 1: wPos and oPos hold a direction */            \
  F(uint8_t, posReserved, [4])                                                       \
  F(float *, vmapValues, )    /* 112 vertex-map values, entry o - 12 for map o */     \
  F(float *, uvDelta, )       /* 120 footprint in UV units, U and V per map */       \
  F(FVector *, uvDeriv, )     /* 128 unit derivatives, U and V per map */            \
  F(const int32_t *, vmapOffset, ) /* 136 the surface's offset array, shared */       \
  F(float *, uvDerivLen, )    /* 144 lengths of the derivatives */                   \
  F(double, smoothPos, [3])   /* 152 position lights are sampled from */

/* "sample.ray" (112): the ray that found the sample. */
#define SVPKT_RAY(F)                                                                 \
  F(double, origin, [3])      /*   0 */                                              \
  F(float, direction, [3])    /*  24 */                                              \
  F(float, color, [3])        /*  36 */                                              \
  F(float, absorption, [3])   /*  48 per channel and unit of distance, ln scale */   \
  F(float, distance, )        /*  60 origin to hit */                                \
  F(float, pathDistance, )    /*  64 camera to origin */                             \
  F(float, nearDistance, )    /*  68 */                                              \
  F(float, farDistance, )     /*  72 1e16 for a new ray */                           \
  F(float, importance, )      /*  76 */                                              \
  F(float, footprint, )       /*  80 */                                              \
  F(float, spread, )          /*  84 */                                              \
  F(float, mediumIndex, )     /*  88 */                                              \
  F(float, wavelength, )      /*  92 nanometres, 0 for none */                       \
  F(int32_t, depth, )         /*  96 ray stack level */                              \
  F(int32_t, bucketWord, )    /* 100 bucket slot number */                           \
  F(uint32_t, rayFlags, )     /* 104 bit 27: volumes do not clip */                  \
  F(int32_t, raySerial, )     /* 108 */

/* "sample.xfrm" (192): the transform of the item hit. */
#define SVPKT_XFRM(F)                                                                \
  F(Matrix, matrix, )         /*   0 */                                              \
  F(Matrix, invMatrix, )      /*  72 world offset from offset to object space */     \
  F(double, scale, [3])       /* 144 */                                              \
  F(double, offset, [3])      /* 168 world position of the item's origin */

/* "sample.parms" (360): the general material parameters. */
#define SVPKT_PARMS(F)                                                               \
  F(float, diffColor, [3])    /*   0 */                                              \
  F(float, specColor, [3])    /*  12 */                                              \
  F(float, reflColor, [3])    /*  24 */                                              \
  F(float, tranColor, [3])    /*  36 */                                              \
  F(float, subsColor, [3])    /*  48 */                                              \
  F(float, lumiColor, [3])    /*  60 */                                              \
  F(float, exitColor, [3])    /*  72 */                                              \
  F(float, clipColor, [3])    /*  84 */                                              \
  F(float, anisoDir, [3])     /*  96 raw anisotropy direction */                     \
  F(float, anisoDpdu, [3])    /* 108 dpdu when anisoDir was set */                   \
  F(float, anisoDpdv, [3])    /* 120 */                                              \
  F(float, diffColorAmt, [3]) /* 132 */                                              \
  F(float, subsColorAmt, [3]) /* 144 */                                              \
  F(float, diffAmount, )      /* 156 */                                              \
  F(float, specAmount, )      /* 160 */                                              \
  F(float, reflAmount, )      /* 164 */                                              \
  F(float, tranAmount, )      /* 168 */                                              \
  F(float, subsAmount, )      /* 172 */                                              \
  F(float, lumiAmount, )      /* 176 */                                              \
  F(float, coatAmount, )      /* 180 */                                              \
  F(float, matDissolve, )     /* 184 */                                              \
  F(float, heightScale, )     /* 188 */                                              \
  F(float, parmBumpAmp, )     /* 192 */                                              \
  F(float, diffRough, )       /* 196 */                                              \
  F(float, clipValue, )       /* 200 */                                              \
  F(float, rough, )           /* 204 */                                              \
  F(float, anisotropic, )     /* 208 */                                              \
  F(float, anisoVecU, )       /* 212 */                                              \
  F(float, anisoVecV, )       /* 216 */                                              \
  F(float, specExpU, )        /* 220 derived from rough and anisotropic */           \
  F(float, specExpV, )        /* 224 */                                              \
  F(float, specFresnel, )     /* 228 */                                              \
  F(float, reflFresnel, )     /* 232 */                                              \
  F(float, refIndex, )        /* 236 */                                              \
  F(float, disperse, )        /* 240 */                                              \
  F(float, tranRough, )       /* 244 */                                              \
  F(float, tranDist, )        /* 248 */                                              \
  F(float, subsDist, )        /* 252 */                                              \
  F(float, subsDepth, )       /* 256 */                                              \
  F(float, subsPhase, )       /* 260 */                                              \
  F(int32_t, reflType, )      /* 264 not blended */                                  \
  F(int32_t, reflRays, )      /* 268 */                                              \
  F(int32_t, tranRays, )      /* 272 */                                              \
  F(int32_t, subsSmps, )      /* 276 */                                              \
  F(uint32_t, parmFlags, )    /* 280 */                                              \
  F(int32_t, parmIndex, )     /* 284 -1 none */                                      \
  F(int32_t, parmWordB, )     /* 288 */                                              \
  F(uint32_t, clearBump, )    /* 292 */                                              \
  F(uint32_t, clipEnable, )   /* 296 */                                              \
  F(uint32_t, clipMatte, )    /* 300 */                                              \
  F(uint32_t, parmWordD, )    /* 304 */                                              \
  F(uint32_t, radInter, )     /* 308 */                                              \
  F(int32_t, shadingModel, )  /* 312 */                                              \
  F(int32_t, materialModel, ) /* 316 1 UE, 2 UT, 6 glTF, else this packet */         \
  F(float, coatRough, )       /* 320 */                                              \
  F(float, coatBump, )        /* 324 */                                              \
  F(float, projectionCulling, ) /* 328 */                                            \
  F(float, metallic, )        /* 332 */                                              \
  F(float, normalScale, )     /* 336 */                                              \
  F(float, sheen, )           /* 340 */                                              \
  F(float, sheenTint, )       /* 344 */                                              \
  F(float, specularTint, )    /* 348 */                                              \
  F(float, flatness, )        /* 352 */                                              \
  F(float, matImportance, )   /* 356 */

/* Bits of parmFlags with a known use. */
#define SVPARM_STRAND         0x00100000u /* light by strandTangent */
/* Bit 28. It and bit 30 name opposite derivations between the same two fields: the input of one is
   the result of the other. Test with &, not ==, because parmFlags holds several bits at once;
   0x10100000, for instance, is this bit together with SVPARM_STRAND. */
#define SVPARM_SPEC_FROM_IOR  0x10000000u /* specAmount from refIndex */
/* Bit 30. The three named masks do not overlap and join to 0x50100000, so clearing one with &
   ~mask leaves the other two as they were. The u suffix keeps that arithmetic unsigned, like
   parmFlags itself. */
#define SVPARM_IOR_FROM_SPEC  0x40000000u /* refIndex from specAmount */

/* "sample.parmsRecolor" (48). */
#define SVPKT_PARMSRECOLOR(F)                                                        \
  F(float, recolorOriginal, [3]) /*  0 */                                            \
  F(float, recolorFrom, [3])  /* 12 */                                               \
  F(float, recolorTo, [3])    /* 24 */                                               \
  F(float, materialMap, [3])  /* 36 */

/* "sample.parmsUE" (32). */
#define SVPKT_PARMSUE(F)                                                             \
  F(float, baseUE, [3])       /*  0 */                                               \
  F(float, emisUE, [3])       /* 12 */                                               \
  F(float, specUE, )          /* 24 */                                               \
  F(float, opacUE, )          /* 28 */

/* "sample.parmsUT" (124). */
#define SVPKT_PARMSUT(F)                                                             \
  F(float, utAlbedo, [3])     /*   0 */                                              \
  F(float, albedoUT, [3])     /*  12 */                                              \
  F(float, albedo2UT, [3])    /*  24 */                                              \
  F(float, emisUT, [3])       /*  36 */                                              \
  F(float, utColorB, [3])     /*  48 last normal-map value, then its T, B, N */      \
  F(float, utColorC, [3])     /*  60 */                                              \
  F(float, utColorD, [3])     /*  72 */                                              \
  F(float, utColorE, [3])     /*  84 */                                              \
  F(float, emisScaleUT, )     /*  96 */                                              \
  F(float, smoothUT, )        /* 100 */                                              \
  F(float, fresnel0UT, )      /* 104 */                                              \
  F(float, normalScaleUT, )   /* 108 */                                              \
  F(float, normalScale2UT, )  /* 112 */                                              \
  F(float, heightScaleUT, )   /* 116 */                                              \
  F(float, detailMaskUT, )    /* 120 */

/* "sample.parmsGLTF" (140). */
#define SVPKT_PARMSGLTF(F)                                                           \
  F(float, gltfBaseColor, [3]) /*   0 */                                             \
  F(float, baseColorGLTF, [3]) /*  12 */                                             \
  F(float, gltfColorA, [3])   /*  24 */                                              \
  F(float, gltfEmissive, [3]) /*  36 not blended */                                  \
  F(float, emisGLTF, [3])     /*  48 */                                              \
  F(float, gltfColorB, [3])   /*  60 last normal-map value, then its T, B, N */      \
  F(float, gltfColorC, [3])   /*  72 */                                              \
  F(float, gltfColorD, [3])   /*  84 */                                              \
  F(float, gltfColorE, [3])   /*  96 */                                              \
  F(float, gltfEmisStrength, ) /* 108 */                                             \
  F(float, gltfRoughness, )   /* 112 */                                              \
  F(float, roughnessGLTF, )   /* 116 */                                              \
  F(float, gltfMetallic, )    /* 120 */                                              \
  F(float, metallicGLTF, )    /* 124 */                                              \
  F(float, gltfNormalScale, ) /* 128 */                                              \
  F(float, gltfAoScale, )     /* 132 */                                              \
  F(int32_t, gltfShadeModel, ) /* 136 not blended */

/* "sample.mask" (16). */
#define SVPKT_MASK(F)                                                                \
  F(float, groupMaskValue, )  /*  0 */                                               \
  F(float, maskWeight, )      /*  4 */                                               \
  F(int32_t, maskId, )        /*  8 0 none, 1 next layer, else a layer's mask id */  \
  F(float, layerOpacity, )    /* 12 */

/* "sample.groupMask" (4). */
#define SVPKT_GROUPMASK(F) F(float, groupMask, )

/* "sample.driver" (16). */
#define SVPKT_DRIVER(F)                                                              \
  F(float, driverA, ) F(float, driverB, ) F(float, driverC, ) F(float, driverD, )

/* "sample.stencil" (16). */
#define SVPKT_STENCIL(F)                                                             \
  F(float, stencilValue, )    /*  0 */                                               \
  F(int32_t, stencilCount, )  /*  4 */                                               \
  F(int32_t, stencilCountMode, ) /* 8 */                                             \
  F(int32_t, stencilWord, )   /* 12 */

/* "sample.volume" (68). */
#define SVPKT_VOLUME(F)                                                              \
  F(float, volScatteringColor, [3]) /*  0 */                                         \
  F(float, volAbsorptionColor, [3]) /* 12 */                                         \
  F(float, volAmbientColor, [3]) /* 24 */                                            \
  F(float, volLuminosityColor, [3]) /* 36 not blended */                             \
  F(float, volScattering, )   /* 48 */                                               \
  F(float, volAbsorption, )   /* 52 */                                               \
  F(float, volLuminosity, )   /* 56 not blended */                                   \
  F(float, volScalarC, )      /* 60 */                                               \
  F(float, volRedShift, )     /* 64 */

/* "sample.fluid" (12) and "sample.density" (12). */
#define SVPKT_FLUID(F) F(float, fluPressure, ) F(float, fluTemperature, ) F(float, fluFuel, )
/* Three floats at 0, 4 and 8, the same shape as the fluid packet. Since the two sizes are equal,
   the size check cannot tell one from the other; only the structure type keeps them apart. No
   field of this packet has a position check, so a change of order here would compile without
   complaint. */
#define SVPKT_DENSITY(F) F(float, volDensity, ) F(float, densityB, ) F(float, volLevel, )

/* "sample.facet" (224): the triangle hit. */
#define SVPKT_FACET(F)                                                               \
  F(double, facetPos, [3][3])  /*   0 world corners */                               \
  F(double, facetPosA, [3][3]) /*  72 object-space corners */                        \
  F(double, facetPosB, [3][3]) /* 144 corners written by the bump shading */         \
  F(uint32_t, facetFlags, )   /* 216 */                                              \
  F(uint8_t, facetExtra, [4]) /* 220 */

/* "sample.dissolve" (4). */
#define SVPKT_DISSOLVE(F) F(float, dissolve, )

/* "texture.input" (368): what a texture layer evaluates at. */
#define SVPKT_TXTRINPUT(F)                                                           \
  F(float, tPos, [3])         /*   0 texture position */                             \
  F(float, uvw, [3])          /*  12 mapped coordinates */                           \
  F(float, uvw0, [3])         /*  24 */                                              \
  F(float, scale, [3])        /*  36 */                                              \
  F(float, dpdu, [3])         /*  48 */                                              \
  F(float, dpdv, [3])         /*  60 */                                              \
  F(float, filterWidthU, )    /*  72 */                                              \
  F(float, filterWidthV, )    /*  76 */                                              \
  F(float, filterWidth, )     /*  80 */                                              \
  F(float, octaveScale, )     /*  84 octave count factor, 1.0 after init */          \
  F(int32_t, octaveScaleOn, ) /*  88 non-zero: noise octaves times octaveScale */    \
  F(uint32_t, valueKind, )    /*  92 0 scalar, 1 colour */                           \
  F(int32_t, projAxis, )      /*  96 */                                              \
  F(int32_t, basisIndex, )    /* 100 UV map position (12 on), tangent basis */       \
  F(int32_t, layerWord, )     /* 104 map position of the part value */               \
  F(int32_t, tileU, )         /* 108 0 reset, 1 repeat, 2 mirror, 3 edge */          \
  F(int32_t, tileV, )         /* 112 */                                              \
  F(float, wrapU, )           /* 116 */                                              \
  F(float, wrapV, )           /* 120 */                                              \
  F(uint32_t, inputWordD, )   /* 124 */                                              \
  F(Matrix, uvMatrix, )       /* 128 */                                              \
  F(Matrix, uvRotMatrix, )    /* 200 */                                              \
  F(float, uvRotation, )      /* 272 */                                              \
  F(int32_t, uvPivotMode, )   /* 276 */                                              \
  F(int32_t, udimEnable, )    /* 280 */                                              \
  F(int32_t, noWrap, )        /* 284 */                                              \
  F(int32_t, globalMapping, ) /* 288 */                                              \
  F(int32_t, useWorldPos, )   /* 292 */                                              \
  F(int32_t, alphaIsOne, )    /* 296 */                                              \
  F(uint32_t, inputWordF, )   /* 300 */                                              \
  F(int32_t, skipCopy, )      /* 304 */                                              \
  F(float, particleID, )      /* 308 */                                              \
  F(int32_t, tileIndex, )     /* 312 */                                              \
  F(int32_t, particleValid, ) /* 316 */                                              \
  F(float, regionSize, )      /* 320 cellular: feature points this near locCenter */ \
  F(int32_t, regionOn, )      /* 324 non-zero: regionSize is in force */             \
  F(void *, elementList, )    /* 328 per-thread locator elements, not owned */       \
  F(int32_t, basisArg, )      /* 336 */                                              \
  F(uint32_t, inputWordH, )   /* 340 */                                              \
  F(void *, locatorMap, )     /* 344 channel map of the locators in force */         \
  F(int32_t, noWrite, )       /* 352 */                                              \
  F(int32_t, nodalState, )    /* 356 */                                              \
  F(int32_t, basisFlag, )     /* 360 */                                              \
  F(uint32_t, inputWordJ, )   /* 364 */

/* "texture.output" (112): a texture evaluator's raw result. */
#define SVPKT_TXTROUTPUT(F)                                                          \
  F(uint32_t, outKind, )      /*   0 1 one result, 0 two mixed by outMix */          \
  F(uint8_t, outReserved, [4])                                                       \
  F(double, outValue0, )      /*   8 */                                              \
  F(double, outValue1, )      /*  16 */                                              \
  F(double, outColor0, [3])   /*  24 */                                              \
  F(double, outColor1, [3])   /*  48 */                                              \
  F(double, outAlpha0, )      /*  72 */                                              \
  F(double, outAlpha1, )      /*  80 */                                              \
  F(double, outRangeMin, )    /*  88 */                                              \
  F(double, outRangeMax, )    /*  96 */                                              \
  F(double, outMix, )         /* 104 */

/* "texture.value" (40): a layer's reduced result. */
#define SVPKT_TXTRVALUE(F)                                                           \
  F(double, texValue, )       /*  0 */                                               \
  F(double, texAlpha, )       /*  8 */                                               \
  F(double, texColor, [3])    /* 16 */

/* "texture.locator" (280). */
#define SVPKT_TXTRLOCATOR(F)                                                         \
  F(double, locCenter, [3])   /*   0 world position of the locator */                \
  F(double, locOrigin, [3])   /*  24 */                                              \
  F(Matrix, locMatrixA, )     /*  48 */                                              \
  F(Matrix, locMatrixB, )     /* 120 */                                              \
  F(Matrix, locMatrixC, )     /* 192 */                                              \
  F(float, textureOffset, [3]) /* 264 */                                             \
  F(float, textureOffsetAmp, ) /* 276 */

/* "surface.normal" (124). */
#define SVPKT_SURFNORMAL(F)                                                          \
  F(float, gNorm, [3])        /*   0 geometric normal */                             \
  F(float, uNorm, [3])        /*  12 before displacement */                          \
  F(float, wNorm0, [3])       /*  24 shading normal before bump */                   \
  F(float, wNorm, [3])        /*  36 shading normal (blended) */                     \
  F(float, strandTangent, [3]) /* 48 (blended) */                                    \
  F(float, nmapOffset, [3])   /*  60 wNorm - wNorm0 of the last normal map */        \
  F(float, oNorm, [3])        /*  72 */                                              \
  F(int32_t, clipFlag, )      /*  84 the hit lies on a clipping cap */               \
  F(uint8_t, normExtra, [4])  /*  88 */                                              \
  F(uint32_t, backFacing, )   /*  92 */                                              \
  F(int32_t, coatNormValid, ) /*  96 taken, not mixed */                             \
  F(float, coatNorm, [3])     /* 100 */                                              \
  F(float, coatOffset, [3])   /* 112 */

/* "sample.bump" (88). */
#define SVPKT_BUMP(F)                                                                \
  F(double, bumpOffset, [3])  /*   0 not blended */                                  \
  F(double, bumpVector, [3])  /*  24 */                                              \
  F(float, bumpScale, )       /*  48 */                                              \
  F(float, bumpAmp, )         /*  52 */                                              \
  F(float, rndWidth, )        /*  56 */                                              \
  F(int32_t, bumpOffsetOn, )  /*  60 */                                              \
  F(int32_t, bumpCountMode, ) /*  64 */                                              \
  F(int32_t, bumpExtraB, )    /*  68 */                                              \
  F(int32_t, bumpCount, )     /*  72 */                                              \
  F(int32_t, bumpLayer, )     /*  76 */                                              \
  F(int32_t, bumpLayerLimit, ) /* 80 */                                              \
  F(uint32_t, bumpExtraC, )   /*  84 */

/* "surface.smoothing" (12): three words, zero at start. */
#define SVPKT_SURFSMOOTH(F) F(uint32_t, smoothWordA, ) F(uint32_t, smoothWordB, ) F(uint32_t, smoothWordC, )

/* "shade.opacity" (12). */
#define SVPKT_SHADEOPACITY(F) F(float, opacity, [3])

/* "shade.components" (180): fifteen colours. */
#define SVPKT_SHADECOMPONENTS(F)                                                     \
  F(float, diffuse, [3]) F(float, diffDir, [3]) F(float, diffInd, [3])               \
  F(float, diffUns, [3]) F(float, specular, [3]) F(float, reflection, [3])           \
  F(float, transparency, [3]) F(float, subsurface, [3]) F(float, luminosity, [3])    \
  F(float, illum, [3]) F(float, illumDir, [3]) F(float, illumInd, [3])               \
  F(float, illumUns, [3]) F(float, volumeScattering, [3]) F(float, volumeOpacity, [3])

/* "shade.output" (124). */
#define SVPKT_SHADEOUTPUT(F)                                                         \
  F(float, color, [3])        /*   0 */                                              \
  F(float, motion, [3])       /*  12 */                                              \
  F(float, shadeNormal, [3])  /*  24 */                                              \
  F(float, geoNormal, [3])    /*  36 */                                              \
  F(float, geoUV, [3])        /*  48 */                                              \
  F(float, geoDpdu, [3])      /*  60 */                                              \
  F(float, geoDpdv, [3])      /*  72 */                                              \
  F(float, icValue, [3])      /*  84 */                                              \
  F(float, alpha, )           /*  96 */                                              \
  F(float, depth, )           /* 100 */                                              \
  F(float, volumeDepth, )     /* 104 */                                              \
  F(float, shadow, )          /* 108 */                                              \
  F(float, occlAmbient, )     /* 112 */                                              \
  F(float, occlReflect, )     /* 116 */                                              \
  F(float, incidence, )       /* 120 */

/* "shade.diffuse", "shade.specular", "shade.mirror", "shade.transparency",
** "shade.subsurface", "shade.luminosity" (12 each): one colour. */
#define SVPKT_SHADECOLOR(F) F(float, color, [3])

/* "displace" (44). */
#define SVPKT_DISPLACE(F)                                                            \
  F(float, dispVector, [3])   /*  0 */                                               \
  F(float, dispVectorDir, [3]) /* 12 vector displacement */                          \
  F(float, maxDisp, )         /* 24 */                                               \
  F(float, dispDist, )        /* 28 */                                               \
  F(float, dispHeight, )      /* 32 */                                               \
  F(int32_t, dispSet, )       /* 36 */                                               \
  F(int32_t, dispVectorLock, ) /* 40 */

/* "surfFlags" (88). */
#define SVPKT_SURFFLAGS(F)                                                           \
  F(void *, lightLinkGroup, ) /*  0 */                                               \
  F(float, shadingRate, )     /*  8 */                                               \
  F(float, directMult, )      /* 12 */                                               \
  F(float, indirectMult, )    /* 16 */                                               \
  F(float, indirectSat, )     /* 20 */                                               \
  F(float, indirectSatOut, )  /* 24 */                                               \
  F(float, alphaValue, )      /* 28 */                                               \
  F(float, surfScalarB, )     /* 32 */                                               \
  F(int32_t, indirectType, )  /* 36 */                                               \
  F(int32_t, alphaType, )     /* 40 */                                               \
  F(int32_t, lightLinkMode, ) /* 44 */                                               \
  F(uint32_t, surfFlagBits, ) /* 48 */                                               \
  F(char, effectName, [32])   /* 52 zero-terminated, at most 31 characters */        \
  F(float, surfScalarC, )     /* 84 */

/* Bits of surfFlagBits. */
#define SVSURF_NEEDS_OPACITY 0x2u
/* Seven bits for the seven names: 4 and 5 (0x30), 8 to 11 (0xF00) and 13 (0x2000). Bits 6, 7 and
   12 lie between them but are not part of the mask, so it must not be treated as one run of bits.
   It does not overlap SVSURF_NEEDS_OPACITY: flags & ~0x2F30 keeps 0x2. */
#define SVSURF_VISIBILITY    0x2F30u /* shadCast, shadRecv, visCam, visInd, visRefl, visRefr, visOccl */

/* "shadeFog" (40). */
#define SVPKT_SHADEFOG(F)                                                            \
  F(float, fogColor, [3]) F(float, fogStart, ) F(float, fogEnd, ) F(float, fogDensity, ) \
  F(uint32_t, fogWordA, ) F(uint32_t, fogWordB, ) F(int32_t, fogType, )              \
  F(int32_t, fogEnvironment, )

/* "fur" (464). */
#define SVPKT_FUR(F)                                                                 \
  F(float, furScalarA, )      /*   0 */                                              \
  F(float, furMaxLength, )    /*   4 */                                              \
  F(float, furScalarB, )      /*   8 */                                              \
  F(float, furFlex, )         /*  12 */                                              \
  F(float, furDensity, )      /*  16 */                                              \
  F(uint8_t, furWordsA, [8])  /*  20 */                                              \
  F(float, furCurls, )        /*  28 */                                              \
  F(float, furClumps, )       /*  32 */                                              \
  F(float, furClumpDensity, ) /*  36 1.0 after init */                               \
  F(float, furScalarC, )      /*  40 */                                              \
  F(float, furStrays, )       /*  44 */                                              \
  F(uint8_t, furWordsB, [20]) /*  48 */                                              \
  F(float, furScalarD, )      /*  68 */                                              \
  F(float, furScalarE, )      /*  72 */                                              \
  F(float, furScalarF, )      /*  76 */                                              \
  F(float, furBend, )         /*  80 */                                              \
  F(uint8_t, furWordsC, [16]) /*  84 */                                              \
  F(float, furScalarG, )      /* 100 */                                              \
  F(float, furScalarH, )      /* 104 */                                              \
  F(float, furScalarI, )      /* 108 */                                              \
  F(float, furGrowthJitter, ) /* 112 */                                              \
  F(float, furKink, )         /* 116 */                                              \
  F(float, furKinkTip, )      /* 120 */                                              \
  F(uint8_t, furWordsD, [12]) /* 124 */                                              \
  F(float, furFrizz, )        /* 136 */                                              \
  F(float, furFrizzTip, )     /* 140 */                                              \
  F(uint8_t, furDirWords, [32]) /* 144 direction state of "furDirection" */          \
  F(uint8_t, furWordsE, [60]) /* 176 */                                              \
  F(float, furScalarJ, )      /* 236 */                                              \
  F(float, furScalarK, )      /* 240 */                                              \
  F(uint8_t, furWordsF, [184]) /* 244 */                                             \
  F(float, furBump, )         /* 428 */                                              \
  F(float, furLengthBase, )   /* 432 */                                              \
  F(float, furLengthAbs, )    /* 436 */                                              \
  F(uint8_t, furWordsG, [12]) /* 440 */                                              \
  F(int32_t, furFixed, )      /* 452 */                                              \
  F(uint8_t, furWordsH, [8])  /* 456 */

/* "particleSample" (136). */
#define SVPKT_PARTICLE(F)                                                            \
  F(float, velocity, [3])     /*   0 */                                              \
  F(float, ptVectorA, [3])    /*  12 surface normal of the particle */               \
  F(float, ptWordsA, [3])     /*  24 */                                              \
  F(float, vector, [3])       /*  36 */                                              \
  F(float, ID, )              /*  48 */                                              \
  F(float, length, )          /*  52 */                                              \
  F(uint32_t, ptWordB, )      /*  56 */                                              \
  F(float, particleDensity, ) /*  60 */                                              \
  F(float, size, )            /*  64 */                                              \
  F(float, dissolve, )        /*  68 */                                              \
  F(float, age, )             /*  72 */                                              \
  F(int32_t, lengthRead, )    /*  76 */                                              \
  F(float, implicitU, )       /*  80 */                                              \
  F(float, implicitV, )       /*  84 */                                              \
  F(float, implicitDeltaU, )  /*  88 */                                              \
  F(float, implicitDeltaV, )  /*  92 */                                              \
  F(float, implicitDpdu, [3]) /*  96 */                                              \
  F(float, implicitDpdv, [3]) /* 108 */                                              \
  F(float, luminosity, )      /* 120 */                                              \
  F(float, color, [3])        /* 124 */

/* "shaderType" (12): three words; the third is the surface's shader selection. */
#define SVPKT_SHADERTYPE(F) F(uint32_t, shaderWordA, ) F(uint32_t, shaderWordB, ) F(uint32_t, shaderSelect, )

/* "groupLayer" (20): the layered shader's group state. */
#define SVPKT_GROUPLAYER(F)                                                          \
  F(int32_t, groupCounting, ) F(int32_t, groupWordB, ) F(int32_t, groupWordC, )      \
  F(int32_t, groupWordD, ) F(int32_t, groupWordE, )

/* "sample.clip" (16). */
#define SVPKT_CLIP(F)                                                                \
  F(void *, clipItem, )       /*  0 item whose clipping volume removed a hit */      \
  F(float, clipHitDist, )     /*  8 */                                               \
  F(float, clipDist, )        /* 12 */

/*
** The standard packets in the order of their definition:
** P(name, structure, field list, byte size, accessor, index slot).
*/
#define SVPKT_TABLE(P)                                                                                  \
  P("sample.position", SVPktPosition, SVPKT_POSITION, 176, SVPositionPacket, SV_IDX_POSITION)           \
  P("sample.ray", SVPktRay, SVPKT_RAY, 112, SVRayPacket, SV_IDX_RAY)                                    \
  P("sample.xfrm", SVPktXfrm, SVPKT_XFRM, 192, SVTransformPacket, SV_IDX_XFRM)                          \
  P("sample.parms", SVPktParms, SVPKT_PARMS, 360, SVParmsPacket, SV_IDX_PARMS)                          \
  P("sample.parmsRecolor", SVPktParmsRecolor, SVPKT_PARMSRECOLOR, 48, SVParmsRecolorPacket,             \
    SV_IDX_PARMSRECOLOR)                                                                                \
  P("sample.parmsUE", SVPktParmsUE, SVPKT_PARMSUE, 32, SVParmsUnrealPacket, SV_IDX_PARMSUE)             \
  P("sample.parmsUT", SVPktParmsUT, SVPKT_PARMSUT, 124, SVParmsUnityPacket, SV_IDX_PARMSUT)             \
  P("sample.parmsGLTF", SVPktParmsGLTF, SVPKT_PARMSGLTF, 140, SVParmsGLTFPacket, SV_IDX_PARMSGLTF)       \
  P("sample.mask", SVPktMask, SVPKT_MASK, 16, SVMaskPacket, SV_IDX_MASK)                                \
  P("sample.groupMask", SVPktGroupMask, SVPKT_GROUPMASK, 4, SVGroupMaskPacket, SV_IDX_GROUPMASK)        \
  P("sample.driver", SVPktDriver, SVPKT_DRIVER, 16, SVDriverPacket, SV_IDX_DRIVER)                      \
  P("sample.stencil", SVPktStencil, SVPKT_STENCIL, 16, SVStencilPacket, SV_IDX_STENCIL)                 \
  P("sample.volume", SVPktVolume, SVPKT_VOLUME, 68, SVVolumePacket, SV_IDX_VOLUME)                      \
  P("sample.fluid", SVPktFluid, SVPKT_FLUID, 12, SVFluidPacket, SV_IDX_FLUID)                           \
  P("sample.density", SVPktDensity, SVPKT_DENSITY, 12, SVDensityPacket, SV_IDX_DENSITY)                 \
  P("sample.facet", SVPktFacet, SVPKT_FACET, 224, SVFacetPacket, SV_IDX_FACET)                          \
  P("sample.dissolve", SVPktDissolve, SVPKT_DISSOLVE, 4, SVDissolvePacket, SV_IDX_DISSOLVE)             \
  P("texture.input", SVPktTxtrInput, SVPKT_TXTRINPUT, 368, SVTxtrInputPacket, SV_IDX_TXTRINPUT)         \
  P("texture.output", SVPktTxtrOutput, SVPKT_TXTROUTPUT, 112, SVTxtrOutputPacket, SV_IDX_TXTROUTPUT)    \
  P("texture.value", SVPktTxtrValue, SVPKT_TXTRVALUE, 40, SVTxtrValuePacket, SV_IDX_TXTRVALUE)          \
  P("texture.locator", SVPktTxtrLocator, SVPKT_TXTRLOCATOR, 280, SVTxtrLocatorPacket,                   \
    SV_IDX_TXTRLOCATOR)                                                                                 \
  P("surface.normal", SVPktSurfNormal, SVPKT_SURFNORMAL, 124, SVSurfNormalPacket, SV_IDX_SURFNORMAL)    \
  P("sample.bump", SVPktBump, SVPKT_BUMP, 88, SVBumpPacket, SV_IDX_BUMP)                                \
  P("surface.smoothing", SVPktSurfSmooth, SVPKT_SURFSMOOTH, 12, SVSurfSmoothPacket, SV_IDX_SURFSMOOTH)  \
  P("shade.opacity", SVPktShadeOpacity, SVPKT_SHADEOPACITY, 12, SVShadeOpacityPacket,                   \
    SV_IDX_SHADEOPACITY)                                                                                \
  P("shade.components", SVPktShadeComponents, SVPKT_SHADECOMPONENTS, 180, SVShadeComponentsPacket,      \
    SV_IDX_SHADECOMPONENTS)                                                                             \
  P("shade.output", SVPktShadeOutput, SVPKT_SHADEOUTPUT, 124, SVShadeOutputPacket, SV_IDX_SHADEOUTPUT)  \
  P("shade.diffuse", SVPktShadeColor, SVPKT_SHADECOLOR, 12, SVShadeDiffusePacket, SV_IDX_SHADEDIFFUSE)  \
  P("shade.specular", SVPktShadeColor, SVPKT_SHADECOLOR, 12, SVShadeSpecularPacket,                     \
    SV_IDX_SHADESPECULAR)                                                                               \
  P("shade.mirror", SVPktShadeColor, SVPKT_SHADECOLOR, 12, SVShadeMirrorPacket, SV_IDX_SHADEMIRROR)     \
  P("shade.transparency", SVPktShadeColor, SVPKT_SHADECOLOR, 12, SVShadeTransparencyPacket,             \
    SV_IDX_SHADETRANSPARENCY)                                                                           \
  P("shade.subsurface", SVPktShadeColor, SVPKT_SHADECOLOR, 12, SVShadeSubsurfacePacket,                 \
    SV_IDX_SHADESUBSURFACE)                                                                             \
  P("shade.luminosity", SVPktShadeColor, SVPKT_SHADECOLOR, 12, SVShadeLuminosityPacket,                 \
    SV_IDX_SHADELUMINOSITY)                                                                             \
  P("displace", SVPktDisplace, SVPKT_DISPLACE, 44, SVDisplace, SV_IDX_DISPLACE)                         \
  P("surfFlags", SVPktSurfFlags, SVPKT_SURFFLAGS, 88, SVShadeFlags, SV_IDX_SURFFLAGS)                   \
  P("shadeFog", SVPktShadeFog, SVPKT_SHADEFOG, 40, SVShadeFog, SV_IDX_SHADEFOG)                         \
  P("fur", SVPktFur, SVPKT_FUR, 464, SVFurParms, SV_IDX_FUR)                                            \
  P("particleSample", SVPktParticle, SVPKT_PARTICLE, 136, SVParticleSample, SV_IDX_PARTICLE)            \
  P("shaderType", SVPktShaderType, SVPKT_SHADERTYPE, 12, SVShaderType, SV_IDX_SHADERTYPE)               \
  P("groupLayer", SVPktGroupLayer, SVPKT_GROUPLAYER, 20, SVGroupLayer, SV_IDX_GROUPLAYER)               \
  P("sample.clip", SVPktClip, SVPKT_CLIP, 16, SVClipPacket, SV_IDX_CLIP)

/*
** The slots of the standard packet index table, in the order in which the
** unit's start-up looks the packets up: a fresh category numbers its
** packets in that order, so these are also their indices.
*/
enum {
  /* Slots 0 to 5. The order is not that of SVPKT_TABLE: sample.clip closes the table but has slot
     2 here, which puts sample.xfrm at 3 and sample.parms at 4. Code that walks the table must
     therefore use the slot argument of the row and not count rows. The values are implicit, so a
     name inserted here renumbers everything after it. */
  SV_IDX_POSITION, SV_IDX_RAY, SV_IDX_CLIP, SV_IDX_XFRM, SV_IDX_PARMS, SV_IDX_PARMSRECOLOR,
  /* Slots 6 to 11. The three model-specific parameter packets take 6, 7 and 8; these numbers are
     unrelated to the materialModel values 1, 2 and 6 that select between the same packets. */
  SV_IDX_PARMSUE, SV_IDX_PARMSUT, SV_IDX_PARMSGLTF, SV_IDX_MASK, SV_IDX_GROUPMASK, SV_IDX_DRIVER,
  /* Slots 12 to 17. SV_IDX_BUMP is 17, directly after the facet packet, while the table lists
     sample.bump only after surface.normal. */
  SV_IDX_STENCIL, SV_IDX_VOLUME, SV_IDX_FLUID, SV_IDX_DENSITY, SV_IDX_FACET, SV_IDX_BUMP,
  /* Slots 18 to 22. Because sample.bump comes first in this order, sample.dissolve has slot 18,
     although its table row follows that of sample.facet directly. */
  SV_IDX_DISSOLVE, SV_IDX_TXTRINPUT, SV_IDX_TXTROUTPUT, SV_IDX_TXTRVALUE, SV_IDX_TXTRLOCATOR,
  /* Slots 23 to 26. No smoothing slot follows the normal here, although its table row is near; it
     is found at the end of the list. */
  SV_IDX_SURFNORMAL, SV_IDX_SHADEOPACITY, SV_IDX_SHADECOMPONENTS, SV_IDX_SHADEOUTPUT,
  /* Slots 27 to 30, the first four of the six packets that share SVPktShadeColor. With one
     structure for six packets, the slot is what tells a diffuse colour from a specular one. */
  SV_IDX_SHADEDIFFUSE, SV_IDX_SHADESPECULAR, SV_IDX_SHADEMIRROR, SV_IDX_SHADETRANSPARENCY,
  /* Slots 31 to 34. The single-colour packets thus fill the unbroken run 27 to 32, in the same
     order as their table rows. */
  SV_IDX_SHADESUBSURFACE, SV_IDX_SHADELUMINOSITY, SV_IDX_DISPLACE, SV_IDX_SURFFLAGS,
  /* Slots 35 to 39, again in table order. */
  SV_IDX_SHADEFOG, SV_IDX_FUR, SV_IDX_PARTICLE, SV_IDX_SHADERTYPE, SV_IDX_GROUPLAYER,
  /* Slot 40, the last real one. In the table the same packet stands in the middle, right after
     sample.bump. */
  SV_IDX_SURFSMOOTH,
  /* Equals 41, the number of slots and not a slot itself, as the implicit values start at 0. It
     matches the number of table rows only while each row has its own name above, so a new packet
     needs both a row and a slot. Putting a name after this one would leave that slot outside the
     count. */
  SV_IDX_COUNT
};

/* The structures (the six shading-component packets share SVPktShadeColor). */
#define SVPKT_STRUCT(tag, fields) typedef struct tag { fields(SVPKT_FIELD) } tag;
/* The field list receives the name SVPKT_FIELD as its argument and applies it to each entry, so
   one list serves both the structure and whatever other macro a tool passes in. The typedef lets C
   code use the tag without the word struct. There are 36 of these lines for 41 packets, since six
   rows name SVPktShadeColor. They have to come before the size checks and the accessor
   declarations, which both need the types. */
SVPKT_STRUCT(SVPktPosition, SVPKT_POSITION)
SVPKT_STRUCT(SVPktRay, SVPKT_RAY)
SVPKT_STRUCT(SVPktXfrm, SVPKT_XFRM)
SVPKT_STRUCT(SVPktParms, SVPKT_PARMS)
SVPKT_STRUCT(SVPktParmsRecolor, SVPKT_PARMSRECOLOR)
SVPKT_STRUCT(SVPktParmsUE, SVPKT_PARMSUE)
SVPKT_STRUCT(SVPktParmsUT, SVPKT_PARMSUT)
SVPKT_STRUCT(SVPktParmsGLTF, SVPKT_PARMSGLTF)
SVPKT_STRUCT(SVPktMask, SVPKT_MASK)
SVPKT_STRUCT(SVPktGroupMask, SVPKT_GROUPMASK)
SVPKT_STRUCT(SVPktDriver, SVPKT_DRIVER)
SVPKT_STRUCT(SVPktStencil, SVPKT_STENCIL)
SVPKT_STRUCT(SVPktVolume, SVPKT_VOLUME)
SVPKT_STRUCT(SVPktFluid, SVPKT_FLUID)
SVPKT_STRUCT(SVPktDensity, SVPKT_DENSITY)
SVPKT_STRUCT(SVPktFacet, SVPKT_FACET)
SVPKT_STRUCT(SVPktDissolve, SVPKT_DISSOLVE)
SVPKT_STRUCT(SVPktTxtrInput, SVPKT_TXTRINPUT)
SVPKT_STRUCT(SVPktTxtrOutput, SVPKT_TXTROUTPUT)
SVPKT_STRUCT(SVPktTxtrValue, SVPKT_TXTRVALUE)
SVPKT_STRUCT(SVPktTxtrLocator, SVPKT_TXTRLOCATOR)
SVPKT_STRUCT(SVPktSurfNormal, SVPKT_SURFNORMAL)
SVPKT_STRUCT(SVPktBump, SVPKT_BUMP)
SVPKT_STRUCT(SVPktSurfSmooth, SVPKT_SURFSMOOTH)
SVPKT_STRUCT(SVPktShadeOpacity, SVPKT_SHADEOPACITY)
SVPKT_STRUCT(SVPktShadeComponents, SVPKT_SHADECOMPONENTS)
SVPKT_STRUCT(SVPktShadeOutput, SVPKT_SHADEOUTPUT)
SVPKT_STRUCT(SVPktShadeColor, SVPKT_SHADECOLOR)
SVPKT_STRUCT(SVPktDisplace, SVPKT_DISPLACE)
SVPKT_STRUCT(SVPktSurfFlags, SVPKT_SURFFLAGS)
SVPKT_STRUCT(SVPktShadeFog, SVPKT_SHADEFOG)
SVPKT_STRUCT(SVPktFur, SVPKT_FUR)
SVPKT_STRUCT(SVPktParticle, SVPKT_PARTICLE)
SVPKT_STRUCT(SVPktShaderType, SVPKT_SHADERTYPE)
SVPKT_STRUCT(SVPktGroupLayer, SVPKT_GROUPLAYER)
SVPKT_STRUCT(SVPktClip, SVPKT_CLIP)
#undef SVPKT_STRUCT

/* ---- Layout checks ---------------------------------------------------------------- */

#ifdef __cplusplus
#define SVPKT_ASSERT(cond, what) static_assert(cond, what)
#else
#define SVPKT_ASSERT(cond, what) _Static_assert(cond, what)
#endif
#define SVPKT_AT(type, field, at) \
  SVPKT_ASSERT(offsetof(type, field) == (at), #type "." #field " is at " #at)
#define SVPKT_SIZE(name, type, fields, bytes, accessor, slot) \
  SVPKT_ASSERT(sizeof(type) == (bytes), name " is " #bytes " bytes");
SVPKT_TABLE(SVPKT_SIZE)
#undef SVPKT_SIZE

/* Field descriptions and the positions texture effects read and write. */
SVPKT_AT(SVPktPosition, wPos, 0);
/* One triple of doubles takes 3 x 8 = 24 bytes. The position checks catch what the size check
   cannot: exchanging wVel and oPos in the list would leave the packet at 176 bytes, yet code that
   reads byte 24 would get a position in place of a velocity. */
SVPKT_AT(SVPktPosition, wVel, 24);
/* wPos and oPos change meaning together: when posFlags has the value 1 set, both hold a direction.
   A reader has to look at that flag before using either as a point, for instance before
   subtracting an item's origin from it. */
SVPKT_AT(SVPktPosition, oPos, 48);
/* Three triples precede it: 3 x 24 = 72. It describes the same sample as oPos but without
   displacement, so the two are not interchangeable on a displaced surface. */
SVPKT_AT(SVPktPosition, uPos, 72);
/* The change from doubles to floats happens here, at 4 x 24 = 96. From this point on, a field
   added or removed moves its followers by 4 bytes at a time, with possible padding in front of the
   pointers at 112. */
SVPKT_AT(SVPktPosition, spot, 96);
/* The last position of this packet that is checked by name. From posFlags at 104 onward only the
   total of 176 is verified, so two of the five pointers, being equally wide, could change places
   without stopping the build. */
SVPKT_AT(SVPktPosition, bias, 100);
SVPKT_AT(SVPktRay, origin, 0);
/* The origin is in doubles and takes 24 bytes, while the direction is in floats and takes 12. The
   two cannot be copied with the same triple routine. */
SVPKT_AT(SVPktRay, direction, 24);
SVPKT_AT(SVPktRay, color, 36);
/* Also pins absorption, which has no check of its own: color at 36 plus two triples of 12 bytes
   gives 60. */
SVPKT_AT(SVPktRay, distance, 60);
/* The two lengths measure consecutive parts of the path: camera to origin here, origin to hit in
   distance. The full path to the sample is their sum; with 5 here and a distance of 3 the hit lies
   8 units from the camera along the path. */
SVPKT_AT(SVPktRay, pathDistance, 64);
SVPKT_AT(SVPktRay, nearDistance, 68);
/* 1e16 stands for a new ray without a far limit. It is an ordinary finite float, so comparisons
   with hit distances work as usual and a test for infinity would not recognise it. */
SVPKT_AT(SVPktRay, farDistance, 72);
SVPKT_AT(SVPktRay, importance, 76);
/* Follows distance by eleven 4-byte fields: 60 + 11 x 4 = 104. Bit 27 is the mask 0x08000000. With
   raySerial after it the packet ends at 112, a multiple of 8, so the doubles at its head call for
   no tail padding. */
SVPKT_AT(SVPktRay, rayFlags, 104);
/* Rests on Matrix, from the umath header, being 72 bytes long, the size of nine doubles. A change
   to that type shows up here and in the other packets that contain a Matrix. */
SVPKT_AT(SVPktXfrm, invMatrix, 72);
/* Two matrices and one triple come first: 72 + 72 + 24 = 168. To reach object space, subtract this
   origin from the world point, then apply invMatrix. With an origin of (2, 0, 0), the world point
   (5, 0, 0) enters the matrix as (3, 0, 0). Passing the world point itself would give a wrong
   place for any item away from the world origin. */
SVPKT_AT(SVPktXfrm, offset, 168);
/* The packet opens with thirteen float triples of 12 bytes, so triple k, counted from 0, starts at
   12k: this is triple 1, and lumiColor is triple 5 at 60. As they are equally wide, an exchange
   would not alter the size; the checks on the individual colours are what reveals it. */
SVPKT_AT(SVPktParms, specColor, 12);
SVPKT_AT(SVPktParms, reflColor, 24);
SVPKT_AT(SVPktParms, tranColor, 36);
SVPKT_AT(SVPktParms, subsColor, 48);
SVPKT_AT(SVPktParms, lumiColor, 60);
/* Triple 8, at 8 x 12 = 96. exitColor at 72 and clipColor at 84 lie between lumiColor and here and
   have no checks of their own. */
SVPKT_AT(SVPktParms, anisoDir, 96);
/* A saved copy of the tangent from the moment anisoDir was set. The current dpdu is in the texture
   input packet and may have moved on since, so the direction should be read against this one.
   anisoDpdv at 120 completes the pair. */
SVPKT_AT(SVPktParms, anisoDpdu, 108);
/* The scalars begin after thirteen triples: 13 x 12 = 156. Seven amounts then run on in steps of 4
   up to coatAmount at 180. */
SVPKT_AT(SVPktParms, diffAmount, 156);
SVPKT_AT(SVPktParms, specAmount, 160);
SVPKT_AT(SVPktParms, reflAmount, 164);
SVPKT_AT(SVPktParms, tranAmount, 168);
SVPKT_AT(SVPktParms, subsAmount, 172);
SVPKT_AT(SVPktParms, lumiAmount, 176);
SVPKT_AT(SVPktParms, coatAmount, 180);
/* 156 + 10 x 4 = 196. The three fields between coatAmount and here, matDissolve, heightScale and
   parmBumpAmp, are held in place only by this check and the one before it. */
SVPKT_AT(SVPktParms, diffRough, 196);
/* Input of SampleParms_UpdateSpecExp. Storing a new value here does not touch specExpU and
   specExpV, so that function has to be called afterwards or the exponents still describe the old
   roughness. It clamps the value it computes with to [0, 1.96]. At 1.96 the square root is 1.4 and
   e = 2^(4 - 4) = 1; at 0 it is 2^14 = 16384. */
SVPKT_AT(SVPktParms, rough, 204);
/* The second input of the exponents, with the same need for an update after a change. The sign
   decides which axis gets the larger exponent: positive values raise specExpU and lower specExpV,
   and 0 makes them equal. */
SVPKT_AT(SVPktParms, anisotropic, 208);
SVPKT_AT(SVPktParms, anisoVecU, 212);
/* Worked example: rough = 0.25 has the root 0.5, so e = 2^(4 + 10 x 0.5) = 2^9 = 512. With
   anisotropic = 0.2 the factor is 2^(5 x 0.2) = 2, which gives specExpU = 1024 and specExpV = 256.
   Their product stays e squared whatever the anisotropy. A value written here directly is lost at
   the next update. */
SVPKT_AT(SVPktParms, specExpU, 220);
SVPKT_AT(SVPktParms, specFresnel, 228);
/* Directly after specFresnel at 228. refIndex follows at 236, the field that the two IOR bits of
   parmFlags tie to specAmount. */
SVPKT_AT(SVPktParms, reflFresnel, 232);
/* 232 + 3 x 4 = 244, with refIndex and disperse in between. It is separate from rough, and the
   formula for the specular exponents does not read it. */
SVPKT_AT(SVPktParms, tranRough, 244);
/* Between subsPhase, which ends at 264, and this field lie fourteen 4-byte integers: 264 + 14 x 4
   = 320. They include parmFlags, shadingModel and materialModel. An error in the width of any of
   them would appear first at this check. Such choices and bits cannot be mixed like the floats
   around them, since halfway between two model numbers is a different model. */
SVPKT_AT(SVPktParms, coatRough, 320);
SVPKT_AT(SVPktParms, coatBump, 324);
SVPKT_AT(SVPktParms, projectionCulling, 328);
/* From coatRough on the fields are floats again, in steps of 4. normalScale at 336 lies between
   this one and sheen and is pinned by the two checks around it. */
SVPKT_AT(SVPktParms, metallic, 332);
SVPKT_AT(SVPktParms, sheen, 340);
SVPKT_AT(SVPktParms, sheenTint, 344);
SVPKT_AT(SVPktParms, specularTint, 348);
/* matImportance at 356 is the only field after this one and ends the packet at 360. The structure
   holds nothing wider than 4 bytes, so no tail padding can hide a missing last field from the size
   check. */
SVPKT_AT(SVPktParms, flatness, 352);
/* Four triples make up the packet, 4 x 12 = 48. recolorFrom and recolorTo are equally wide
   neighbours, and exchanging them would reverse the recolouring while the size stayed the same. */
SVPKT_AT(SVPktParmsRecolor, recolorFrom, 12);
SVPKT_AT(SVPktParmsRecolor, recolorTo, 24);
SVPKT_AT(SVPktParmsRecolor, materialMap, 36);
/* The four fields of this packet are few but still mixed in width: two triples to 24, then two
   scalars, 24 + 4 + 4 = 32. It carries the material when materialModel is 1. */
SVPKT_AT(SVPktParmsUE, emisUE, 12);
SVPKT_AT(SVPktParmsUE, specUE, 24);
SVPKT_AT(SVPktParmsUE, opacUE, 28);
/* utAlbedo at 0 and albedoUT at 12 are two different fields whose names differ only in where the
   letters UT stand. Both are float triples, so the compiler accepts one for the other. */
SVPKT_AT(SVPktParmsUT, albedoUT, 12);
SVPKT_AT(SVPktParmsUT, albedo2UT, 24);
SVPKT_AT(SVPktParmsUT, emisUT, 36);
/* The first of four triples that belong together: the normal-map value here, then tangent,
   bitangent and normal at 60, 72 and 84. They describe the last normal map evaluated, so a second
   map overwrites what the first one left. */
SVPKT_AT(SVPktParmsUT, utColorB, 48);
/* 48 + 4 x 12 = 96 is where the scalars start, with emisScaleUT, and this is the second of them. */
SVPKT_AT(SVPktParmsUT, smoothUT, 100);
/* The last of seven scalars, 96 + 6 x 4 = 120, which closes the packet at 124. A size that is not
   a multiple of 8 is possible because the structure contains floats only; a double or a pointer
   added here would round it up. */
SVPKT_AT(SVPktParmsUT, detailMaskUT, 120);
/* The same pattern as in the UT packet: gltfBaseColor at 0 and baseColorGLTF at 12 are separate
   fields. The pairs for emission, roughness and metallic are named in the same way, so check which
   spelling a piece of code means before changing it. */
SVPKT_AT(SVPktParmsGLTF, baseColorGLTF, 12);
SVPKT_AT(SVPktParmsGLTF, emisGLTF, 48);
/* Starts the same group of four as utColorB does, at 60, 72, 84 and 96. The offsets differ from
   those of the UT packet, so code that finds the normal-map value and its frame by byte position
   needs one set of numbers per packet. */
SVPKT_AT(SVPktParmsGLTF, gltfColorB, 60);
/* gltfRoughness is the neighbour at 112. Reading 4 bytes too early yields that plausible value and
   not obvious nonsense, which is why the position is fixed by a check. */
SVPKT_AT(SVPktParmsGLTF, roughnessGLTF, 116);
/* Again one of two neighbours, with gltfMetallic at 120. Three fields follow, two floats and
   gltfShadeModel, which bring the packet to 124 + 4 + 12 = 140. */
SVPKT_AT(SVPktParmsGLTF, metallicGLTF, 124);
SVPKT_AT(SVPktMask, maskWeight, 4);
/* An integer among floats, and one field with three meanings. A layer whose own mask id were 0 or
   1 could not be told from "none" and "next layer", so usable ids are the remaining values. Test
   for 0 and 1 before looking for a layer. */
SVPKT_AT(SVPktMask, maskId, 8);
/* The four driver fields have the same type and no further description, so their order is the only
   thing that tells them apart. The checks on B, C and D settle it completely, A being left with
   position 0. */
SVPKT_AT(SVPktDriver, driverB, 4);
SVPKT_AT(SVPktDriver, driverC, 8);
SVPKT_AT(SVPktDriver, driverD, 12);
/* The packet mixes one float with three integers of the same width. Reading a count through a
   float pointer would compile after a cast and give a meaningless number. */
SVPKT_AT(SVPktStencil, stencilCount, 4);
SVPKT_AT(SVPktStencil, stencilCountMode, 8);
/* The two checks on this packet fix its full order, since fluPressure can then only be at 0. */
SVPKT_AT(SVPktFluid, fluTemperature, 4);
SVPKT_AT(SVPktFluid, fluFuel, 8);
/* tPos and uvw are distinct inputs: the texture position comes first, the mapped coordinates
   follow 12 bytes later. uvw0 at 24 is a further triple of the same kind, so the three can be
   confused without any change in size. */
SVPKT_AT(SVPktTxtrInput, uvw, 12);
SVPKT_AT(SVPktTxtrInput, uvw0, 24);
SVPKT_AT(SVPktTxtrInput, scale, 36);
SVPKT_AT(SVPktTxtrInput, dpdu, 48);
SVPKT_AT(SVPktTxtrInput, dpdv, 60);
/* Seven 4-byte fields follow dpdv, which ends at 72: 72 + 7 x 4 = 100. Positions of UV maps start
   at 12, the same base that vmapValues in the position packet subtracts. A map at position 14 thus
   has its values at entry 14 - 12 = 2, and a position below 12 would give a negative entry. */
SVPKT_AT(SVPktTxtrInput, basisIndex, 100);
/* inputWordD ends at 128, a multiple of 8, so the two matrices follow without a gap at 128 and 200
   and end at 272. Six 4-byte fields then lead to 272 + 24 = 296. */
SVPKT_AT(SVPktTxtrInput, alphaIsOne, 296);
/* A float field: whole numbers stored in it are exact up to 16777216. 16777217 would read back as
   16777216, so two large particle numbers can become equal. particleValid at 316 is a separate
   field, so 0 here need not mean that there is no particle. */
SVPKT_AT(SVPktTxtrInput, particleID, 308);
/* Means something only while regionOn is non-zero. The number alone does not show whether it is in
   force, so code that sets one of the pair has to consider the other. */
SVPKT_AT(SVPktTxtrInput, regionSize, 320);
/* Ends at 328, a multiple of 8, where the pointer elementList can start without padding. That list
   is not owned by the packet, so clearing or copying the packet must not free it. */
SVPKT_AT(SVPktTxtrInput, regionOn, 324);
/* The pointer at 328 takes 8 bytes. inputWordH follows at 340 and again brings the next pointer,
   locatorMap, to a multiple of 8 at 344. Taking that word out would leave locatorMap where it is,
   because the compiler would fill the gap. */
SVPKT_AT(SVPktTxtrInput, basisArg, 336);
/* 344 + 8 for locatorMap, then noWrite and nodalState, give 360. One more word closes the packet
   at 368 = 46 x 8, the multiple of 8 that its pointers demand. */
SVPKT_AT(SVPktTxtrInput, basisFlag, 360);
/* The reduced result is held in doubles, so the steps are 8: value at 0, alpha at 8, colour from
   16 to 40. A float read at 8 would not give the alpha. */
SVPKT_AT(SVPktTxtrValue, texAlpha, 8);
/* Two triples of doubles and three matrices come first: 48 + 3 x 72 = 264. The offset and its
   amplitude are floats, 12 + 4 bytes, and end the packet at 280, a multiple of 8. */
SVPKT_AT(SVPktTxtrLocator, textureOffset, 264);
/* Starts a run of float triples in which geometric, undisplaced, unbumped and final shading normal
   stand side by side. They often hold similar values, so a mix-up may be invisible on flat,
   undisplaced surfaces and show only where bump or displacement is in use. */
SVPKT_AT(SVPktSurfNormal, uNorm, 12);
SVPKT_AT(SVPktSurfNormal, wNorm0, 24);
/* wNorm0 just before it keeps the state before bump. Code that perturbs the normal should write
   here and leave wNorm0 alone, or the difference between the two loses its meaning. */
SVPKT_AT(SVPktSurfNormal, wNorm, 36);
/* Example: with wNorm0 = (0, 0, 1) and a mapped normal of (0.6, 0, 0.8) the offset is (0.6, 0,
   -0.2). It is a difference and not a unit vector, so normalising it would spoil it. It belongs to
   the last normal map and is not a sum over several. strandTangent at 48 lies between wNorm and
   here. */
SVPKT_AT(SVPktSurfNormal, nmapOffset, 60);
SVPKT_AT(SVPktSurfNormal, oNorm, 72);
/* clipFlag at 84 and the four bytes of normExtra at 88 precede it: 72 + 12 + 4 + 4 = 92. The byte
   array has a length of 4, so this integer needs no filler in front. */
SVPKT_AT(SVPktSurfNormal, backFacing, 92);
/* Guards the coat normal that follows. When packets are blended it is taken over whole, since a
   mixture of 0 and 1 would not be a usable flag. Look at it before reading coatNorm. */
SVPKT_AT(SVPktSurfNormal, coatNormValid, 96);
SVPKT_AT(SVPktSurfNormal, coatNorm, 100);
/* The second of the coat triples. It ends the packet at 112 + 12 = 124, which is possible because
   no member is wider than 4 bytes. */
SVPKT_AT(SVPktSurfNormal, coatOffset, 112);
/* Two triples of doubles fill the first 48 bytes, then bumpScale takes 4. bumpScale and bumpAmp
   are separate neighbouring floats, so an offset wrong by 4 would pick up the other factor. */
SVPKT_AT(SVPktBump, bumpAmp, 52);
SVPKT_AT(SVPktBump, rndWidth, 56);
/* bumpOffsetOn at 60 comes just before it, and tells whether bumpOffset is in use. bumpExtraB at
   68 separates this mode from bumpCount at 72. */
SVPKT_AT(SVPktBump, bumpCountMode, 64);
SVPKT_AT(SVPktBump, bumpCount, 72);
SVPKT_AT(SVPktBump, bumpLayer, 76);
/* bumpExtraC follows at 84 and completes the 88 bytes. Without that word the size would still be
   88, because the doubles round it up to a multiple of 8; naming it gives the last four bytes a
   member of their own. */
SVPKT_AT(SVPktBump, bumpLayerLimit, 80);
/* Two triples, 2 x 12 = 24 bytes, precede the scalars of this packet. The one at 0 and this one
   are alike in type, and only their positions keep the vector displacement apart from dispVector. */
SVPKT_AT(SVPktDisplace, dispVectorDir, 12);
SVPKT_AT(SVPktDisplace, maxDisp, 24);
SVPKT_AT(SVPktDisplace, dispDist, 28);
SVPKT_AT(SVPktDisplace, dispHeight, 32);
/* Three floats follow the triples, 24 + 3 x 4 = 36, and then the packet changes to integers. With
   dispVectorLock after it the total is 44, and the six checks here together with position 0 for
   dispVector cover every field. */
SVPKT_AT(SVPktDisplace, dispSet, 36);
SVPKT_AT(SVPktDisplace, dispVectorLock, 40);
/* A pointer and ten 4-byte fields come first: 8 + 10 x 4 = 48. effectName follows at 52 and ends
   at 84, right where surfScalarC starts. A name of 32 characters would put its closing zero into
   that float, so writers must cut at 31. */
SVPKT_AT(SVPktSurfFlags, surfFlagBits, 48);
/* The fur packet is the largest one, and only the fields listed in these checks have their places
   verified by name. The lettered scalars and word blocks between them are held by their
   neighbours: shortening a block by 4 bytes moves everything behind it and stops the build at the
   next check. */
SVPKT_AT(SVPktFur, furMaxLength, 4);
SVPKT_AT(SVPktFur, furFlex, 12);
SVPKT_AT(SVPktFur, furDensity, 16);
/* furWordsA bridges 20 to 28 with 8 bytes. The lengths of the byte blocks in this packet are
   multiples of 4, so the float after a block starts directly at its end. A block has no alignment
   of its own, and a length such as 7 would be rounded up by hidden filler. */
SVPKT_AT(SVPktFur, furCurls, 28);
SVPKT_AT(SVPktFur, furClumps, 32);
/* Starts at 1.0 after init, unlike a block that is merely cleared. Code that zeroes this packet
   itself has to put the 1.0 back. */
SVPKT_AT(SVPktFur, furClumpDensity, 36);
SVPKT_AT(SVPktFur, furStrays, 44);
/* 48 + 20 for furWordsB, then three scalars, give 80. furWordsC follows with 16 bytes and leads to
   the scalars from 100 on. */
SVPKT_AT(SVPktFur, furBend, 80);
SVPKT_AT(SVPktFur, furGrowthJitter, 112);
SVPKT_AT(SVPktFur, furKink, 116);
/* furKink and furKinkTip are a pair of neighbours, as furFrizz and furFrizzTip are at 136 and 140.
   The second of a pair can be reached from the first by adding 4, so the two must stay together. */
SVPKT_AT(SVPktFur, furKinkTip, 120);
/* 124 + 12 for furWordsD gives 136. */
SVPKT_AT(SVPktFur, furFrizz, 136);
SVPKT_AT(SVPktFur, furFrizzTip, 140);
/* The longest unnamed stretch lies before it: furWordsF covers 184 bytes from 244 to 428. Before
   that, the direction state takes 32 bytes from 144 and furWordsE 60 from 176. This single check
   thus guards the lengths of three blocks. */
SVPKT_AT(SVPktFur, furBump, 428);
SVPKT_AT(SVPktFur, furLengthBase, 432);
SVPKT_AT(SVPktFur, furLengthAbs, 436);
/* 440 + 12 for furWordsG gives 452. An integer after floats, followed by 8 bytes that end the
   packet at 464. */
SVPKT_AT(SVPktFur, furFixed, 452);
/* Its name does not say so, but the field list describes this as the particle's surface normal.
   Tools that walk the fields by name will see only ptVectorA. */
SVPKT_AT(SVPktParticle, ptVectorA, 12);
/* ptWordsA, a float triple at 24, lies between the normal and this field and is pinned by the
   checks on both sides. */
SVPKT_AT(SVPktParticle, vector, 36);
SVPKT_AT(SVPktParticle, ID, 48);
/* A float length; lengthRead at 76 is a separate integer and not its fraction or unit. Two fields
   further on, particleDensity at 60 precedes size. */
SVPKT_AT(SVPktParticle, length, 52);
SVPKT_AT(SVPktParticle, size, 64);
/* sample.dissolve also has a field called dissolve, at byte 0 of its own packet. A field name is
   unique only within its packet, so a search by name needs the packet name as well. */
SVPKT_AT(SVPktParticle, dissolve, 68);
SVPKT_AT(SVPktParticle, age, 72);
/* Between age and here lie lengthRead, four scalars and two triples: 76 + 4 + 16 + 24 = 120. */
SVPKT_AT(SVPktParticle, luminosity, 120);
/* color is a field name in several packets: it is at 36 in the ray, at 0 in shade.output and the
   single-colour packets, and at 124 here. Code that handles colours in general cannot assume one
   offset. */
SVPKT_AT(SVPktParticle, color, 124);
/* The item pointer takes the first 8 bytes, which holds only for 64-bit pointers. A 32-bit build
   would stop at this check. */
SVPKT_AT(SVPktClip, clipHitDist, 8);
/* The two distances are neighbouring floats of equal width, so this check and the previous one are
   what keeps them from being exchanged unnoticed. */
SVPKT_AT(SVPktClip, clipDist, 12);

/* Structures and checks stay above this line; only function declarations are enclosed. The table
   makes one accessor per row, for example SVPktShadeColor *SVShadeDiffusePacket(GV *vector). Six
   accessors return that same type, so the compiler cannot notice when the specular one is called
   for the diffuse one. Accessors return a pointer into the vector at the current cursor level, so
   it must be fetched again after the cursor moves. */
TALMOR_BEGIN_DECLS

/* ---- Accessors and helpers --------------------------------------------------------- */

/* One accessor per standard packet: the packet at the cursor level of a typed vector. */
#define SVPKT_ACCESSOR(name, type, fields, bytes, accessor, slot) TALMOR_API type *accessor(GV *vector);
SVPKT_TABLE(SVPKT_ACCESSOR)
#undef SVPKT_ACCESSOR

/*
** The per-UV arrays of "sample.position", owned by the vector that made
** them.  SVPositionUVNew: allocates vmapValues, uvDelta, uvDeriv and
** uvDerivLen with n entries each (n < 1: sets them null, allocates
** nothing); a failure raises and leaves them null.  SVPositionUVFree: frees
** those present (n as at creation) and sets them null.  SVPositionCopy:
** copies the four positions, spot, bias, posFlags and vmapOffset, and, when
** n is not 0, the contents of each array both packets have (smoothPos is
** not copied).
*/
TALMOR_API void SVPositionUVNew(SVPktPosition *packet, int32_t n);
/* Pairs with SVPositionUVNew, and n has to be the same in both calls. Because the pointers are set
   to null, a second call finds nothing to free. vmapOffset is left out: it belongs to the surface
   and is shared, so freeing it here would take it from other samples. A packet that borrowed its
   arrays from another vector must not be passed. */
TALMOR_API void SVPositionUVFree(SVPktPosition *packet, int32_t n);
/* Copies what the arrays contain and leaves the pointers of dest alone, so both packets keep their
   own memory. Assigning one structure to the other is no substitute: both would then point to the
   same arrays, and freeing each would release them twice. n must not exceed the length either side
   was made with. With n = 0 only the plain fields are copied. dest keeps its former smoothPos, so
   a caller that samples lights from it must set it separately. */
TALMOR_API void SVPositionCopy(SVPktPosition *dest, const SVPktPosition *src, int32_t n);

/*
** SampleParms_UpdateSpecExp: specExpU = e 2^(5a) and specExpV = e 2^(-5a)
** with e = 2^(4 + 10 (1 - sqrt(r))), r = rough clamped to [0, 1.96] and
** a = anisotropic.
*/
TALMOR_API void SampleParms_UpdateSpecExp(SVPktParms *parms);

/* Closes the block opened before the accessors. New function declarations belong above this line,
   while new structures and their layout checks go before the opening one. */
TALMOR_END_DECLS

#endif
