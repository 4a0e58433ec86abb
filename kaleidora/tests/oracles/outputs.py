#!/usr/bin/env python3
"""Renders the first-image scene with render outputs besides its colour (depth, normals, alpha)
and judges each saved image against numpy's closed form of the same camera rays.

Usage: outputs.py <scripts folder> <Kaleidora> <work folder>

The scene of scripts/make_first_scene.py gets further render output items, each naming its
effect and settings; Kaleidora saves every output with three channels as a Targa whose alpha
is the alpha output's, and every one-channel output as a grey Targa.  The closed forms:

- "depth" with its remapping on: 1 - min(z / depthMax, 1) on a hit, z the hit's distance along
  the camera's view (not along the ray), and 0 on a miss; a remapped depth is saved through
  its gamma, and by the PNG saver when its format names it; each eye of a stereo pair saves
  its own, along its own rays and the view's axis both eyes share;
- a colour output with "saveProcessed" off: the closed form's linear colour, its gamma and
  output levels not applied;
- with the render item's "outputMasking" on, each output weighs a sample by the opacity of its
  layer: a depth and a colour at their full opacity hold their closed forms, and a remapped
  motion m w / motionMax + 1/2 (its half not weighed);
- "geo.normal" and "shade.normal": the hit face's outward normal in world space, remapped by
  n / 2 + 1/2 with the remapping on, else as it stands (an 8-bit file keeps 0 ... 1 of it), and
  0 on a miss;
- the alpha: every sample of a pixel (2 ^ "aa" of them at the fixed sub-pixel positions) is 1
  on a hit and 0 on a miss, and a filtered output spreads each sample over the 5 x 5 pixels
  around its own by the render's reconstruction filter, its 25 weights summing to one over the
  samples of a pixel (an 8-bit file keeps 0 ... 1 of the sum).  Weight beyond the frame lands
  on the frame's edge pixel.  The two cubic filters (catmull, mitchell) are normalised bucket
  by bucket (32 x 32 pixels): a pixel takes the weighted values of the samples of its own
  bucket over their summed weights.  An output with its antialiasing off takes, in every
  pixel, the value of the one sample nearest the pixel's centre;
- a colour output with "unpremul" on: the filtered colour of firstimage.py's closed form at
  every sample, divided by the filtered alpha where that lies between 0 and 1, then through
  the output's levels and gamma;
- "shade.diffDir" the closed form's colour (all direct diffuse light), "shade.incidence"
  1 + n . d of the hit's normal n and the ray d, "mat.diffuse" the albedo and "mat.diffCol" the
  diffuse colour, 0 on a miss;
- the alpha of a transparent material (opacity 1 - tranAmt, no Fresnel weight) with an alpha
  output: 1 - tranAmt^k over the k surfaces the camera ray passes through to the background;
- "occl.ambient": the share of cosine-distributed hemisphere directions about the hit's normal
  whose ray meets no surface within "occlRange" (numpy's own 4096 rays, every second pixel
  of every second row of the view rendered at 80 x 60), 1 where nothing lies that near; where
  something does, the render's rays scatter about it: their mean lies within 1 % and their
  spread within 1.5 times a binomial draw of "occlRays";
- the light outputs: "shade.illumDir" the point light's illumination I cos / (pi r^2) where
  the cube does not shadow the hit, "shade.illumUns" the same without the shadow,
  "shade.diffUns" that times the albedo, and "shadow" 1 in the shadow, 0 elsewhere;
- "geo.uv": the UV of the plane's UV map (affine in x and z across the rectangle, read by a
  checker layer through a texture locator projecting by it) at every sample on the plane, 0 at
  one beyond it (the sky, the cube's faces that carry no UV map), spread by the filter as the
  alpha is, the third channel 0; path traced ("rendType" 3), the mean of the pixel's own
  samples, sample n of the pixel (over its frame passes) at point n of scenecases.py's
  Poisson-disk table;
- "geo.dpdu" and "geo.dpdv" of a skewed UV map on the plane: the inverse of the map's affine
  derivative by x and z gives the plane's direction in which u alone (v alone) grows,
  normalised and remapped by t / 2 + 1/2, at every sample on the plane, 0 on a miss, spread
  by the filter; the cube carries no UV map and is not judged (nor the pixels the filter
  spreads it over);
- "geo.dpdu" and "geo.dpdv" of a UV-mapped sphere standing in the cube's place (a mesh of
  triangles between rings of latitude and columns of longitude, the seam's column and each
  pole's point doubled so that the map is continuous on every triangle, the seam at the back):
  numpy's finite differences of the same mesh, each triangle's derivative of its points by u
  and by v from its edges and their UV differences, averaged at every point over the triangles
  around it, and at each sample the hit triangle's three point values weighed by the hit's
  barycentric coordinates, normalised, remapped and spread by the filter; the triangles at
  the poles, where the derivative by u vanishes, and the pixels the filter spreads them, the
  sphere's outline or the seam over, are not judged.  The map at two values (u along the
  longitude and v along the latitude, and the two swapped with one mirrored), and the sphere
  placed by a rotation and a translation in its stack, the rotation about Z keyed over two
  frames, each frame's derivatives turned with it; within two and a half levels (where the
  derivative by u changes by over four levels a pixel, on the upper rings seen slanted, the
  render lies up to two levels from this model);
- "motion" of a camera moving along scenecases.py's shutter path, motion blur off: the hit's
  place in pixels (x right, y up) with the camera at the shutter's close, blurLen of a frame
  after the frame's time, less that at the frame's time, remapped by m / motionMax + 1/2, 0 on
  a miss, in each of two frames (the path ends at the second frame's time);
- "motion" of a cube moving along X (its translation keyed along CUBE_PATH), the camera still,
  under motion blur (the shutter blurLen of a frame about the frame's time, each sample at its
  own time in it): where the cube covers the pixel over the whole shutter, its point's move in
  pixels from the shutter's open to its close (the same at every time the sample meets it),
  remapped; where it never does, the plane's 0 (1/2 remapped) or the sky's 0; where it covers
  the pixel for part of the shutter, the samples meet it at some of their times, and a pixel
  holds no motion only where it covers the pixel's centre for less than 1 / n of the shutter,
  n the samples a pixel, and the time its edge takes to cross half a pixel on either side;
- "driver.a" and "driver.c" under a constant layer whose effect writes that driver: the layer's
  value at every sample on a surface, 0 on a miss, spread by the filter as the alpha is;
- "geo.world" and "geo.object" of a cube placed by a stored translation: each sample's hit in the
  world, and in the item's own space (the cube's hit less the translation, the plane's as it
  is), 0 on a miss, spread by the filter (saved as they stand: an 8-bit file keeps 0 ... 1);
- the denoiser guides a denoiser selection on the colour output brings (selection 2: albedo,
  normal and depth; 4: normal, depth and surface), each saved as it stands: the albedo the
  material's diffuse colour times its amount, the normal the face's, the depth the distance
  along the view (an 8-bit file keeps 0 ... 1), 0 on a miss; the surface guide there or not;
- "volume.opacity" of kaleidora/tests/oracles/fogbox.py's homogeneous fog filling the cube at
  two densities: Beer-Lambert 1 - exp(-sigma chord) along the camera ray's chord through the
  cube, within three levels (the fog's march takes steps of 0.05 m);
- "volume.depth" of the same fog at two densities, remapped over two ranges: 1 - d / depthMax of
  the distance d along the camera ray to where it enters the cube, within half the fog's
  stride of 0.05 m (the march keeps its first step within a stride past the entry), and 0
  where the ray meets no fog; "volume.scattering" 0 everywhere (the fog scatters no light);
- "particle.id" of replicascene.py's copies of a small cube at loose points, over its two
  frames (the copies scaled and moved between them): the id of the point whose copy the
  camera ray meets first (replicascene.py's model of the ids), 0 where the ray meets the cube,
  the plane or nothing; copies whose faces lie in one plane where a ray meets them both are
  not judged;
- "particle.vel" of the same copies, their scale and variation still and the points' mesh moved
  along a straight line under motion blur, over its two frames: the mesh's move over the
  shutter (blurLen of a frame about the frame's time) where the camera ray meets a copy over the
  whole shutter, 0 where it meets the cube, the plane or nothing over it (saved as it stands:
  an 8-bit file keeps 0 ... 1); "particle.age" 0 everywhere (a mesh's points carry no age);
- the colour under coarse shading (rate 2: a pixel's samples on one face shaded as one) with
  the edge stage's refinement: refined, it is the samples' closed forms filtered; left
  unrefined, it is so wherever a pixel's samples see one thing in one light, and not along
  the shadow's edge; with the shader's own rate at 2 and a merge radius of 1 or 2, a group
  takes in samples of the pixels around its own: left unrefined, the colour is so wherever the
  samples of the pixel and of that neighbourhood see one thing in one light, and not in some
  pixels beside the edge; refined, it is so everywhere;
- "shade.samples", unfiltered through gamma 1: the count k of a pixel's samples shaded as
  groups, as k / n on the blue-cyan-green-yellow-red ramp; a pixel refined at fine rate 0.01
  shades each of its samples on a surface on its own: with bucket refinement (at a threshold
  no two sums part by) every pixel on a bucket's border whose samples all meet a surface, with
  adaptive refinement (on a black scene) every pixel whose samples part between the plane and
  the sky; without them fewer than a fifth of those pixels.

Every case sets its settings away from their defaults at two values; a case judges the pixels
of its image within a level of the closed form (a depth or a normal where the pixel's 3 x 3
neighbourhood hits one face, every pixel of an alpha but those whose samples graze an edge
within a thousandth of a pixel; the alpha of an antialiased output within two pixels of
those), and the change from the case before it of the same kind where the closed form says.  Prints one line per case: its name, "ok" or "FAIL", the worst difference in 8-bit
levels and the pixels judged.
"""
import math
import os
import re
import subprocess
import sys

import numpy as np
from PIL import Image

# The ambient occlusion's frame: the first image's view at half its width and height.
OCCLUSION_FRAME = [("resX", 80), ("resY", 60)]
# (name, render item settings, outputs (effect, settings), what is judged)
CASES = [
    ("depth remapped to 6 m", [], [("depth", [("remap", 1), ("depthMax", 6.0)])], "depth"),
    ("depth remapped to 12 m at gamma 2, two frame passes", [("frmPasses", 2)],
     [("depth", [("remap", 1), ("depthMax", 12.0), ("gamma", 2.0)])], "depth"),
    # Each eye of a stereo pair along its own rays; the depth runs along the view both share.
    ("depth and normals of each eye of a stereo pair 0.6 m apart meeting at 3 m",
     [(5, "stereo", 1), (5, "ioDist", 0.6), (5, "convDist", 3.0)],
     [("depth", [("remap", 1), ("depthMax", 6.0)]), ("geo.normal", [("remap", 1)])], "stereo"),
    # A depth saved by the PNG saver, beside a colour saved as it is (no gamma, no levels).
    ("depth remapped to 6 m saved as PNG, a colour saved unprocessed", [],
     [("depth", [("remap", 1), ("depthMax", 6.0), ("format", "PNG")]),
      ("shade.color", [("saveProcessed", 0), ("gamma", 2.2), ("outputWhiteLevel", 0.6)])], "depth"),
    # Output masking on: the outputs at their full opacity weigh every sample they see as 1.
    ("depth remapped to 9 m and a colour saved unprocessed, output masking on", [("outputMasking", 1)],
     [("depth", [("remap", 1), ("depthMax", 9.0)]),
      ("shade.color", [("saveProcessed", 0), ("gamma", 2.2), ("outputWhiteLevel", 0.6)])], "depth"),
    ("geometric normal remapped, shading normal raw", [],
     [("geo.normal", [("remap", 1)]), ("shade.normal", [])], "normal"),
    ("geometric normal raw, shading normal remapped", [],
     [("geo.normal", []), ("shade.normal", [("remap", 1)])], "normal"),
    ("coverage under a box filter, 4 samples", [("aa", 2), ("aaFilter", 0)], [("shade.alpha", [])], "alpha"),
    ("coverage under a mitchell filter, 8 samples", [("aa", 3), ("aaFilter", 4)], [("shade.alpha", [])], "alpha"),
    ("coverage under a gaussian filter, 2 samples, two frame passes", [("aa", 1), ("aaFilter", 2), ("frmPasses", 2)],
     [("shade.alpha", [])], "alpha"),
    ("coverage and depth without antialiasing, 4 samples, catmull filter", [("aa", 2), ("aaFilter", 3)],
     [("shade.alpha", [("antialias", 0)]), ("depth", [("remap", 1), ("depthMax", 8.0), ("antialias", 0)])],
     "alpha"),
    ("coverage and depth without antialiasing, 8 samples, triangle filter", [("aa", 3), ("aaFilter", 1)],
     [("shade.alpha", [("antialias", 0)]), ("depth", [("remap", 1), ("depthMax", 8.0), ("antialias", 0)])],
     "alpha"),
    # The colour output as it is beside a second colour output un-premultiplied by the alpha.
    ("colour un-premultiplied by its coverage, 4 samples, box filter", [("aa", 2), ("aaFilter", 0)],
     [("shade.alpha", []), ("shade.color", [("unpremul", 1), ("gamma", 2.2)])], "colour"),
    # The material's values and the shading's share of the direct diffuse light.
    ("direct diffuse, incidence and the material's diffuse at amount 0.4", [(8, "diffAmt", 0.4)],
     [("shade.diffDir", []), ("shade.incidence", []), ("mat.diffuse", []), ("mat.diffCol", [])], "material"),
    ("direct diffuse, incidence and the material's diffuse at amount 0.9", [(8, "diffAmt", 0.9)],
     [("shade.diffDir", []), ("shade.incidence", []), ("mat.diffuse", []), ("mat.diffCol", [])], "material"),
    # Ambient occlusion within two ranges: the share of a cosine hemisphere's rays that meet
    # nothing that near, at every second pixel of every second row of a frame of 80 x 60.
    ("ambient occlusion within 0.5 m, 256 rays", OCCLUSION_FRAME,
     [("occl.ambient", [("occlRange", 0.5), ("occlRays", 256)])], "occlusion"),
    ("ambient occlusion within 2 m, 256 rays", OCCLUSION_FRAME,
     [("occl.ambient", [("occlRange", 2.0), ("occlRays", 256)])], "occlusion"),
    # An alpha output folds into a transparent surface's alpha that of what it lets through.
    ("alpha through a material 70 % transparent", [(8, "tranAmt", 0.7)], [("shade.alpha", [])], "through"),
    ("alpha through a material 40 % transparent", [(8, "tranAmt", 0.4)], [("shade.alpha", [])], "through"),
    # The light outputs: the light reaching each hit, with and without the cube's shadow, the
    # unshadowed diffuse light and the shadow's share.
    ("direct and unshadowed illumination, unshadowed diffuse and shadow, two frame passes", [("frmPasses", 2)],
     [("shade.illumDir", []), ("shade.illumUns", []), ("shade.diffUns", []), ("shadow", [])], "light"),
    # Coarse shading merges a pixel's samples on one face into one shading; the edge stage
    # shades them again one by one where a pixel's colour parts from a neighbour's by the
    # threshold, when it shaded fewer groups than 1 / (2 fineRate^2) (at 0.5: fewer than two).
    ("coarse shading at rate 2 refined at rate 0.1 where neighbours part by 2 %",
     [("aa", 3), ("aaFilter", 0), ("coarseRate", 2.0), ("fineRate", 0.1), ("fineThresh", 0.01)], [], "refined"),
    ("coarse shading at rate 2 refined at rate 0.25 where neighbours part by 10 %",
     [("aa", 3), ("aaFilter", 0), ("coarseRate", 2.0), ("fineRate", 0.25), ("fineThresh", 0.05)], [], "refined"),
    ("coarse shading at rate 2 left as it is at fine rate 0.5",
     [("aa", 3), ("aaFilter", 0), ("coarseRate", 2.0), ("fineRate", 0.5), ("fineThresh", 0.05)], [], "unrefined"),
    # A fine rate so small that 1 / (2 fineRate^2) lies beyond the integer range still asks for
    # every sample of a pixel.
    ("coarse shading at rate 2 refined at rate 0.00001 where neighbours part by 2 %",
     [("aa", 3), ("aaFilter", 0), ("coarseRate", 2.0), ("fineRate", 1e-5), ("fineThresh", 0.01)], [], "refined"),
    # The shader's own rate raised to 2 lets the coarse rate 2 merge samples 1.4 pixels apart (more
    # where the plane slants), and the merge radius lets a group take in samples of the 9 or 21
    # pixels around its own: left unrefined, a pixel may show the light of a sample that far off;
    # refined, the pixels that part from a neighbour are shaded again, and the pixels beside them
    # keep the values their groups had.
    ("coarse shading at rate 2 merged over 9 pixels, left as it is at fine rate 2",
     [("aa", 3), ("aaFilter", 0), ("coarseRate", 2.0), (7, "shadeRate", 2.0), ("mergeRad", 1)], [], "merged"),
    ("coarse shading at rate 2 merged over 21 pixels, left as it is at fine rate 2",
     [("aa", 3), ("aaFilter", 0), ("coarseRate", 2.0), (7, "shadeRate", 2.0), ("mergeRad", 2)], [], "merged"),
    ("coarse shading at rate 2 merged over 9 pixels, refined at rate 0.25 where neighbours part by 2 %, 16 "
     "samples, gaussian filter", [("aa", 4), ("aaFilter", 2), ("coarseRate", 2.0), (7, "shadeRate", 2.0),
                                  ("mergeRad", 1), ("fineRate", 0.25), ("fineThresh", 0.01)], [], "refined_merged"),
    ("coarse shading at rate 2 merged over 21 pixels, refined at rate 0.25 where neighbours part by 2 %, two "
     "frame passes", [("aa", 3), ("aaFilter", 0), ("coarseRate", 2.0), (7, "shadeRate", 2.0), ("mergeRad", 2),
                      ("fineRate", 0.25), ("fineThresh", 0.01), ("frmPasses", 2)], [], "refined_merged"),
    # Bucket refinement shades again every border pixel of every bucket (at a threshold no pair
    # of sums parts by), and adaptive refinement every pixel whose alpha parts from a
    # neighbour's (on a black scene, whose colours never part): a refined pixel shades each of
    # its samples on a surface on its own (fine rate 0.01), which the shaded-sample count shows.
    ("border pixels of 32 x 32 buckets refined, each sample on a surface shaded on its own",
     [("aa", 3), ("aaFilter", 0), ("coarseRate", 2.0), ("fineRate", 0.01), ("fineThresh", 10.0), ("bktRefine", 1)],
     [("shade.samples", [("gamma", 1.0), ("antialias", 0)])], "borders"),
    ("border pixels of 16 x 24 buckets refined, each sample on a surface shaded on its own, two frame passes",
     [("aa", 3), ("aaFilter", 0), ("coarseRate", 2.0), ("fineRate", 0.01), ("fineThresh", 10.0), ("bktRefine", 1),
      ("bucketX", 16), ("bucketY", 24), ("frmPasses", 2)], [("shade.samples", [("gamma", 1.0), ("antialias", 0)])],
     "borders"),
    ("border pixels of 16 x 24 buckets left as they are without bucket refinement",
     [("aa", 3), ("aaFilter", 0), ("coarseRate", 2.0), ("fineRate", 0.01), ("fineThresh", 10.0), ("bktRefine", 0),
      ("bucketX", 16), ("bucketY", 24)], [("shade.samples", [("gamma", 1.0), ("antialias", 0)])], "borders"),
    ("the sky's edge over a black plane refined by its alpha, 16 samples",
     [("aa", 4), ("aaFilter", 0), ("coarseRate", 2.0), ("fineRate", 0.01), ("fineThresh", 0.05), ("aRefine", 1),
      (8, "diffAmt", 0.0)], [("shade.alpha", []), ("shade.samples", [("gamma", 1.0), ("antialias", 0)])],
     "alpha_refine"),
    ("the sky's edge over a black plane left as it is without adaptive refinement, 8 samples",
     [("aa", 3), ("aaFilter", 0), ("coarseRate", 2.0), ("fineRate", 0.01), ("fineThresh", 0.05), ("aRefine", 0),
      (8, "diffAmt", 0.0)], [("shade.alpha", []), ("shade.samples", [("gamma", 1.0), ("antialias", 0)])],
     "alpha_refine"),
    # The plane's UV map, read by a texture through it, at every sample: its corners at the unit
    # square's corners, then u turned back and both halved; a sample beyond the plane adds none.
    ("texture coordinates of the plane's UV map over the unit square, 8 samples, box filter",
     [("aa", 3), ("aaFilter", 0)], [("geo.uv", [])], "uv"),
    ("texture coordinates of the plane's UV map turned and halved, 4 samples, gaussian filter, two frame passes",
     [("aa", 2), ("aaFilter", 2), ("frmPasses", 2)], [("geo.uv", [])], "uv"),
    # The UV map's derivatives on the plane, its map skewed two ways: each the plane's direction
    # in which only u (only v) grows, normalised.
    ("UV derivatives of the plane's UV map skewed, 4 samples, box filter", [("aa", 2), ("aaFilter", 0)],
     [("geo.dpdu", []), ("geo.dpdv", [])], "tangent"),
    ("UV derivatives of the plane's UV map skewed and mirrored, 8 samples, gaussian filter, two frame passes",
     [("aa", 3), ("aaFilter", 2), ("frmPasses", 2)], [("geo.dpdu", []), ("geo.dpdv", [])], "tangent"),
    # The derivatives of a UV-mapped sphere in the cube's place: its map at two values, then
    # the sphere turned about Z by a rotation keyed over two frames.
    ("UV derivatives of a UV-mapped sphere, 4 samples, box filter", [("aa", 2), ("aaFilter", 0)],
     [("geo.dpdu", []), ("geo.dpdv", [])], "sphere"),
    ("UV derivatives of a UV-mapped sphere its map's axes swapped, 8 samples, gaussian filter, two frame passes",
     [("aa", 3), ("aaFilter", 2), ("frmPasses", 2)], [("geo.dpdu", []), ("geo.dpdv", [])], "sphere"),
    ("UV derivatives of a UV-mapped sphere turned about Z keyed 0.35 then -0.5, 4 samples, box filter, two frames",
     [("aa", 2), ("aaFilter", 0)], [("geo.dpdu", []), ("geo.dpdv", [])], "turned_sphere"),
    # Path traced, each sample alone in its pixel at its point of the Poisson-disk table.
    ("texture coordinates of the plane's UV map over the unit square path traced, 4 samples",
     [("rendType", 3), ("aa", 2)], [("geo.uv", [])], "pathuv"),
    ("texture coordinates of the plane's UV map turned and halved path traced, 2 samples, two frame passes",
     [("rendType", 3), ("aa", 1), ("frmPasses", 2)], [("geo.uv", [])], "pathuv"),
]
# The camera moves 1 m a frame along X (scenecases.py's shutter path) over two frames, motion
# blur off, its motion vectors remapped: two shutters, each output over its own range.
MOTION_CASES = [
    ("motion of a camera moving 1 m a frame, shutter 0.5 of a frame, remapped to 100 pixels, two frames",
     [(5, "blurLen", 0.5)], [("motion", [("remap", 1), ("motionMax", 100.0)])], "motion"),
    ("motion of a camera moving 1 m a frame, shutter 1 frame, remapped to 60 pixels, two frames",
     [(5, "blurLen", 1.0)], [("motion", [("remap", 1), ("motionMax", 60.0)])], "motion"),
    # With output masking each output weighs a sample by its layer's opacity; the remapped
    # motion's half is not weighed.
    ("motion of a camera moving 1 m a frame, output masking on, the output at opacity 0.8, two frames",
     [(5, "blurLen", 0.5), ("outputMasking", 1)],
     [("motion", [("remap", 1), ("motionMax", 100.0), ("opacity", 0.8)])], "motion"),
    ("motion of a camera moving 1 m a frame, output masking on, the output at opacity 0.4, two frames",
     [(5, "blurLen", 0.5), ("outputMasking", 1)],
     [("motion", [("remap", 1), ("motionMax", 100.0), ("opacity", 0.4)])], "motion"),
]
CASES += MOTION_CASES
# The cube moves along X (CUBE_PATH, its translation keyed) under motion blur, the camera still,
# over two frames: two shutters, each output over its own range.
MOVING_CASES = [
    ("motion of a cube moving 0.3 m a frame under motion blur, shutter 0.5 of a frame, remapped to 24 pixels, "
     "8 samples, two frames", [(5, "motionBlur", 1), (5, "blurLen", 0.5), ("aa", 3), ("aaFilter", 0)],
     [("motion", [("remap", 1), ("motionMax", 24.0)])], "moving"),
    ("motion of a cube moving 0.3 m a frame under motion blur, shutter 1 frame, remapped to 40 pixels, "
     "4 samples, two frames", [(5, "motionBlur", 1), (5, "blurLen", 1.0), ("aa", 2), ("aaFilter", 0)],
     [("motion", [("remap", 1), ("motionMax", 40.0)])], "moving"),
]
CASES += MOVING_CASES
# A constant layer writes a driver's value on every surface: by case, its effect and value.
DRIVER_CASES = [
    ("driver a of a constant layer at 0.3, 4 samples, box filter", [("aa", 2), ("aaFilter", 0)],
     [("driver.a", [])], "driver"),
    ("driver a of a constant layer at 0.7, 8 samples, gaussian filter, two frame passes",
     [("aa", 3), ("aaFilter", 2), ("frmPasses", 2)], [("driver.a", [])], "driver"),
    ("driver c of a constant layer at 0.45, 2 samples, box filter", [("aa", 1), ("aaFilter", 0)],
     [("driver.c", [])], "driver"),
]
CASES += DRIVER_CASES
DRIVER_LAYERS = [("driverA", 0.3), ("driverA", 0.7), ("driverC", 0.45)]
# The cube placed by a translation (by case), its hits' places in the world and in the cube's own
# space (an 8-bit file keeps 0 ... 1 of them: the cube's upper right, and the plane's near edge).
POSITION_CASES = [
    ("world and object positions of a cube moved by (0.6, 0.9, 0), 4 samples, box filter",
     [("aa", 2), ("aaFilter", 0)], [("geo.world", []), ("geo.object", [])], "position"),
    ("world and object positions of a cube moved by (0.3, 0.5, 0.2), 8 samples, gaussian filter, two frame passes",
     [("aa", 3), ("aaFilter", 2), ("frmPasses", 2)], [("geo.world", []), ("geo.object", [])], "position"),
]
CASES += POSITION_CASES
CUBE_MOVES = [(0.6, 0.9, 0.0), (0.3, 0.5, 0.2)]
# A denoiser selected on the colour output brings the guides it needs that no output gives.
GUIDE_CASES = [
    ("denoiser guides of selection 2 (albedo, normal, depth)", [("aa", 1)], [("shade.color", [("denoise", 2)])],
     "guides"),
    ("denoiser guides of selection 4 (normal, depth, surface)", [("aa", 2)], [("shade.color", [("denoise", 4)])],
     "guides"),
]
CASES += GUIDE_CASES
# A fog filling the cube (kaleidora/tests/oracles/fogbox.py's volume) at two densities: the
# opacity of the fog along each camera ray.
VOLUME_CASES = [
    ("fog opacity of a fog of density 0.4 in the cube", [], [("volume.opacity", [])], "volume"),
    ("fog opacity of a fog of density 1.0 in the cube, two frame passes", [("frmPasses", 2)],
     [("volume.opacity", [])], "volume"),
]
CASES += VOLUME_CASES
# The same fog at two densities, its depth remapped over two ranges: the distance along each
# camera ray to where it enters the fog.
VOLUME_DEPTH_CASES = [
    # The fog scatters nothing (fogbox.py's material): no light of its own along any ray.
    ("fog depth of a fog of density 0.7 in the cube, remapped to 6 m, and its scattering", [],
     [("volume.depth", [("remap", 1), ("depthMax", 6.0)]), ("volume.scattering", [])], "volume_depth"),
    ("fog depth of a fog of density 1.5 in the cube, remapped to 10 m, two frame passes", [("frmPasses", 2)],
     [("volume.depth", [("remap", 1), ("depthMax", 10.0)])], "volume_depth"),
]
CASES += VOLUME_DEPTH_CASES
FOG_DENSITIES = {"volume": [0.4, 1.0], "volume_depth": [0.7, 1.5]}
# Half the fog's stride, 0.025 m, in levels of the shorter range (6 m), and half a level of
# the file's rounding.
VOLUME_DEPTH_BOUND = 255 * 0.025 / 6.0 + 0.5
# replicascene.py's copies of a small cube at loose points, over its two frames (the copies
# scaled and moved between them): each copy's particle id, that of its point.
PARTICLE_CASES = [
    ("particle ids of a replicator's copies, 4 samples, box filter, two frames", [("aa", 2), ("aaFilter", 0)],
     [("particle.id", [])], "particle"),
]
CASES += PARTICLE_CASES
# The same copies (their scale and variation left still) under motion blur, the points' mesh
# moved by a translation keyed along a straight line (SOURCE_PATHS) over both frames: each
# copy's particle velocity, its move over the shutter.
PARTICLE_VELOCITY_CASES = [
    ("particle velocity of a replicator's copies moving 0.6 m a frame along X, shutter 0.5 of a frame, "
     "4 samples, box filter, two frames", [(5, "motionBlur", 1), (5, "blurLen", 0.5), ("aa", 2), ("aaFilter", 0)],
     [("particle.vel", [])], "particle_velocity"),
    # The points of a mesh carry no age: every copy's is 0.
    ("particle velocity and age of a replicator's copies moving 0.9 m a frame along Z, shutter 1 frame, "
     "8 samples, box filter, two frames", [(5, "motionBlur", 1), (5, "blurLen", 1.0), ("aa", 3), ("aaFilter", 0)],
     [("particle.vel", []), ("particle.age", [])], "particle_velocity"),
]
CASES += PARTICLE_VELOCITY_CASES
# By case, the axis the points' mesh moves along and its path: (time in seconds, metres) at the
# two keys, a straight line between them that holds both frames' shutters.
SOURCE_PATHS = [(0, ((-1.0 / 30.0, -0.6), (2.0 / 30.0, 1.2))), (2, ((-1.0 / 30.0, -0.9), (2.0 / 30.0, 1.8)))]
# By guide, its output's effect and the selections that bring it.
GUIDES = {"mat.diffuse": (1, 2, 3), "shade.normal": (1, 2, 3, 4), "depth": (2, 3, 4), "geo.surface": (3, 4)}
# The cube's translation along X: (time in seconds, metres) at its two keys, a straight line
# between them that holds both frames' shutters.
CUBE_PATH = ((-1.0 / 30.0, -0.3), (2.0 / 30.0, 0.6))
# By check and its case (in order), the UV of the plane's corners (-5, -9), (5, -9), (5, 1), (-5, 1)
# in x, z (affine: the third is the second and the fourth less the first).
SQUARE_UV = [((0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)), ((0.5, 0.0), (0.0, 0.0), (0.0, 0.5), (0.5, 0.5))]
UV_CORNERS = {"uv": SQUARE_UV, "pathuv": SQUARE_UV,
              "sphere": SQUARE_UV[:1] * 2, "turned_sphere": SQUARE_UV[:1],
              "tangent": [((0.0, 0.0), (1.0, 0.5), (1.25, 1.5), (0.25, 1.0)),
                          ((1.0, 0.0), (0.4, 0.3), (0.6, 1.3), (1.2, 1.0))]}
BUCKET = 32
# The UV-mapped sphere of the "sphere" cases: its centre (on the plane), radius, columns of
# longitude and rings of latitude; by case, its map of (longitude, latitude) fractions and its
# turn about Z (None: its points stand in place, no transform), keyed over two frames.
SPHERE_CENTRE, SPHERE_RADIUS, SPHERE_COLUMNS, SPHERE_RINGS = (0.0, -0.05, -4.0), 0.75, 32, 16
SPHERE_SAMPLES = {}  # sphere_samples() by its map, offset, turn and frame size
SPHERE_CASES = {"sphere": [(lambda a, b: (a, b), None), (lambda a, b: (b, 1.0 - a), None)],
                "turned_sphere": [(lambda a, b: (a, b), (0.35, -0.5))]}


def scene_text(g, render, outputs, text=None):
    """The generator's scene (or text) with the settings of its items and the further render
    outputs, numbered after its last item and laid in the render item's shader tree."""
    text = g.scene() if text is None else text
    first = text.count("  <item ") + 1
    last = text.index("\n", text.rindex("  <item ")) + 1
    items, links, values, edits = "", "", "", ""
    for k, (effect, chans) in enumerate(outputs):
        item = first + k
        items += '  <item id="renderOutput%03d" type="renderOutput" name="%s"/>\n' % (item, effect)
        links += "    <link>%x 1</link>\n" % item
        values += '    <chan item="%x" chan="effect" type="string">%s</chan>\n' % (item, effect)
        values += "".join('    <fval item="%x" chan="%s" val="%r"/>\n' % (item, c, v) for c, v in chans
                          if not isinstance(v, str))
        # A text setting (the saver's format) is read from the scene's edit action.
        edits += "".join('    <chan item="%x" chan="%s" type="string">%s</chan>\n' % (item, c, v) for c, v in chans
                         if isinstance(v, str))
    # A setting names its item by number (the generator's: 8 the material), the render item's
    # by its channel alone.
    values += "".join('    <fval item="%x" chan="%s" val="%r"/>\n' % ((1,) + r if len(r) == 2 else r) for r in render)
    text = text[:last] + items + text[last:]
    parent = text.index("  </graph>\n", text.index('  <graph name="parent">'))
    text = text[:parent] + links + text[parent:]
    text = text.replace('    <chan item="3" chan="mesh"', edits + '    <chan item="3" chan="mesh"', 1)
    return text.replace('    <chan item="5" chan="wposMatrix"', values + '    <chan item="5" chan="wposMatrix"', 1)


def uv_scene(g, corners):
    """The generator's scene whose plane carries a UV map with its corners at corners, read by
    a checker layer through a texture locator that projects by it."""
    import texturemaps as T
    text = T.text_of(g, "checker", T.RED_WHITE, [("projType", 6), ("uvMap", "Texture")], uv=True)
    block = "".join("%d 0 %r %r " % (k + 1, u, v) for k, (u, v) in enumerate(corners))
    return re.sub(r'(<vmap type="texture" name="Texture">)[^<]*', lambda m: m.group(1) + block.strip(), text, 1)


def plane_uv(F, g, s, offset, corners):
    """Per pixel, the UV at the hit of the camera ray through offset when it hits the plane
    (its UVs are affine in x and z across the rectangle); beyond it, what the plane's would be."""
    w, h = int(s["polyRender"]["resX"]), int(s["polyRender"]["resY"])
    o, d = F.pixel_rays(g, s, w, h, offset=offset)
    t, kind, _ = F.trace(g, o, d)
    p = o + np.where(kind != 0, t, 0.0)[..., None] * d
    a, b, _, e = (np.array(c) for c in corners)
    return a + (b - a) * ((p[..., 0] + 5) / 10)[..., None] + (e - a) * ((p[..., 2] + 9) / 10)[..., None]


def sphere_mesh(uvmap):
    """The UV-mapped sphere about the origin: its points, triangles (outward, counter-clockwise
    seen from outside), each point's UV, and which triangles touch a pole.  Column j of ring i
    lies at longitude 2 pi j / columns from the back (-Z) towards +X and latitude pi/2 - pi i /
    rings; the seam's column is doubled (j = 0 and j = columns), and each pole has a point per
    column at the middle of the column's longitudes."""
    n, m, r = SPHERE_COLUMNS, SPHERE_RINGS, SPHERE_RADIUS
    points, uv, index = [], [], {}

    def add(key, lon, lat):
        index[key] = len(points)
        points.append((r * math.cos(lat) * math.sin(lon), r * math.sin(lat), -r * math.cos(lat) * math.cos(lon)))
        uv.append(uvmap(lon / (2 * math.pi), 0.5 + lat / math.pi))

    for i in range(1, m):
        for j in range(n + 1):
            add((i, j), 2 * math.pi * j / n, math.pi / 2 - math.pi * i / m)
    for j in range(n):
        add((0, j), 2 * math.pi * (j + 0.5) / n, math.pi / 2)
        add((m, j), 2 * math.pi * (j + 0.5) / n, -math.pi / 2)
    triangles, cap = [], []
    for j in range(n):
        # Seen from outside, longitude grows to the left and latitude upwards.
        triangles.append((index[(0, j)], index[(1, j + 1)], index[(1, j)]))
        triangles.append((index[(m, j)], index[(m - 1, j)], index[(m - 1, j + 1)]))
        cap += [True, True]
        for i in range(1, m - 1):
            a, b, c, d = index[(i, j)], index[(i, j + 1)], index[(i + 1, j + 1)], index[(i + 1, j)]
            triangles += [(a, c, d), (a, b, c)]
            cap += [False, False]
    return np.array(points), np.array(triangles), np.array(uv), np.array(cap)


def sphere_point_derivatives(points, triangles, uv):
    """At every point, the mean over its triangles of the triangle's derivatives of its points
    by u and by v: the solution J of [B - A, C - A] = J [uv B - uv A, uv C - uv A]."""
    sums, count = np.zeros((len(points), 2, 3)), np.zeros(len(points))
    for tri in triangles:
        p, q = points[tri], uv[tri]
        J = np.column_stack([p[1] - p[0], p[2] - p[0]]) @ np.linalg.inv(np.column_stack([q[1] - q[0], q[2] - q[0]]))
        for k in tri:
            sums[k] += J.T
            count[k] += 1
    return sums / count[:, None, None]


def sphere_text(g, text, uvmap, turn):
    """The scene text with the cube's mesh replaced by the UV-mapped sphere, its points in
    place, or about the origin placed by a rotation (its Z keyed over two frames) and then a
    translation in its stack."""
    import xformscene as xs
    points, triangles, uv, _ = sphere_mesh(uvmap)
    placed = points + (np.array(SPHERE_CENTRE) if turn is None else 0.0)
    block = g.mesh_block(1, [tuple(map(float, p)) for p in placed], [tuple(map(int, t)) for t in triangles])
    vmap = "".join("%x 0 %r %r " % (k + 1, float(a), float(b)) for k, (a, b) in enumerate(uv))
    block = block.replace("  </mesh>\n", '    <vmap type="texture" name="Texture">%s</vmap>\n  </mesh>\n'
                          % vmap.strip())
    start = text.index('  <mesh id="1">')
    text = text[:start] + block + text[text.index("  </mesh>\n", start) + len("  </mesh>\n"):]
    if turn is None:
        return text
    first = text.count("  <item ") + 1
    end = text.index("\n", text.rindex("  <item ")) + 1
    text = text[:end] + ('  <item id="rotation%03d" type="rotation" name="Turn"/>\n' % first +
                         '  <item id="translation%03d" type="translation" name="Place"/>\n' % (first + 1)) + text[end:]
    graph = text.index("  <graph ")
    text = text[:graph] + ('  <graph name="xfrmCore">\n    <link>%x 3</link>\n    <link>%x 3</link>\n  </graph>\n'
                           % (first, first + 1)) + text[graph:]
    setup = '    <fval item="1" chan="resX"'
    values = "".join('    <fval item="%x" chan="type" val="1"/>\n' % item for item in (first, first + 1))
    values += "".join('    <fval item="%x" chan="pos.%s" val="%r"/>\n' % (first + 1, c, v)
                      for c, v in zip("XYZ", SPHERE_CENTRE))
    keys = "".join("<key>%r 0 6 %r 0 0</key>" % (t, v) for t, v in zip((0.0, 0.001), turn))
    values += '    <chan item="1" chan="frmRange" type="+intrange">0-1</chan>\n'
    scene_action = '  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n' \
                   '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n'
    text = text.replace(scene_action, scene_action + '    <fenv item="%x" chan="rot.Z">%s</fenv>\n' % (first, keys))
    return text.replace(setup, values + setup)


def sphere_samples(F, g, s, offset, uvmap, angle):
    """Per pixel for the camera rays through offset: what the ray meets first (0 the plane or
    nothing, 1 the sphere's body, 2 a triangle at a pole) and, on the sphere, the hit triangle's
    point derivatives by u and by v weighed by the hit's barycentric coordinates, normalised;
    the sphere turned by angle about Z about its centre."""
    w, h = int(s["polyRender"]["resX"]), int(s["polyRender"]["resY"])
    key = (uvmap, offset, angle, w, h)
    if key in SPHERE_SAMPLES:
        return SPHERE_SAMPLES[key]
    eye, d = F.pixel_rays(g, s, w, h, offset=offset)
    points, triangles, uv, cap = sphere_mesh(uvmap)
    derivs = sphere_point_derivatives(points, triangles, uv)
    c, si = math.cos(angle), math.sin(angle)
    R = np.array([[c, -si, 0.0], [si, c, 0.0], [0.0, 0.0, 1.0]])
    points, derivs = points @ R.T + np.array(SPHERE_CENTRE), derivs @ R.T
    o = np.broadcast_to(np.asarray(eye, float), d.shape).reshape(-1, 3)
    dirs = d.reshape(-1, 3)
    label = np.zeros(len(dirs), int)
    value = np.zeros((len(dirs), 2, 3))
    a, b, e = (points[triangles[:, k]] for k in range(3))
    e1, e2 = b - a, e - a
    # Only the rays that meet the sphere's bounding sphere can meet its triangles.
    q = o - np.array(SPHERE_CENTRE)
    near = (q * dirs).sum(-1)
    rays = np.nonzero(near * near - (q * q).sum(-1) + (1.01 * SPHERE_RADIUS) ** 2 > 0)[0]
    for start in range(0, len(rays), 2048):  # Moeller-Trumbore, a block of rays at a time
        block = rays[start:start + 2048]
        D, O = dirs[block, None, :], o[block, None, :]
        pv = cross(D, e2)
        det = dot(e1, pv)
        with np.errstate(divide="ignore", invalid="ignore"):
            inv = 1.0 / det
            tv = O - a
            u = dot(tv, pv) * inv
            qv = cross(tv, e1)
            v = dot(D, qv) * inv
            t = dot(e2, qv) * inv
        ok = (np.abs(det) > 1e-12) & (u >= 0) & (v >= 0) & (u + v <= 1) & (t > 1e-9)
        t = np.where(ok, t, np.inf)
        k = t.argmin(axis=-1)
        rows = np.arange(len(k))
        hit = np.isfinite(t[rows, k])
        label[block] = np.where(hit, np.where(cap[k], 2, 1), 0)
        bu, bv = u[rows, k][:, None, None], v[rows, k][:, None, None]
        tri = triangles[k]
        mix = (1 - bu - bv) * derivs[tri[:, 0]] + bu * derivs[tri[:, 1]] + bv * derivs[tri[:, 2]]
        value[block] = np.where(hit[:, None, None], mix, 0.0)
    norm = np.linalg.norm(value, axis=-1, keepdims=True)
    value = np.where(norm > 0, value / np.where(norm > 0, norm, 1.0), 0.0)
    SPHERE_SAMPLES[key] = label.reshape(h, w), value.reshape(h, w, 2, 3)
    return SPHERE_SAMPLES[key]


def cross(a, b):
    """The cross products of the 3-vectors a and b (on their last axis, broadcast): numpy's
    cross() without its copies of the operands."""
    a0, a1, a2 = a[..., 0], a[..., 1], a[..., 2]
    b0, b1, b2 = b[..., 0], b[..., 1], b[..., 2]
    return np.stack([a1 * b2 - a2 * b1, a2 * b0 - a0 * b2, a0 * b1 - a1 * b0], axis=-1)


def dot(a, b):
    """The dot products of the 3-vectors a and b (on their last axis, broadcast)."""
    return a[..., 0] * b[..., 0] + a[..., 1] * b[..., 1] + a[..., 2] * b[..., 2]


def plane_tangents(corners):
    """The remapped derivatives t / 2 + 1/2 of the plane's points by u and by v, normalised: the
    columns of the inverse of the UV map's affine derivative by x and z."""
    a, b, _, e = (np.array(c) for c in corners)
    by_uv = np.linalg.inv(np.column_stack([b - a, e - a]) / 10)
    tangents = [np.array([by_uv[0, k], 0.0, by_uv[1, k]]) for k in (0, 1)]
    return [t / np.linalg.norm(t) * 0.5 + 0.5 for t in tangents]


def path_offsets(s):
    """Path traced, each sample's offset from its pixel's centre: sample s of pass p is sample
    number 2 ^ "aa" p + s, at that point of the Poisson-disk table (its second value across,
    its first down, each less 0.5)."""
    import scenecases as SC
    r = s["polyRender"]
    numbers = 2 ** int(r.get("aa", 0)) * int(r.get("frmPasses", 1))
    return [(second - 0.5, first - 0.5) for first, second in SC.POISSON[:numbers]]


def motion(F, g, s, effect_settings):
    """Per pixel of frames 0 and 1 side by side, the remapped motion vector of the camera ray's
    hit as the camera moves along scenecases.py's shutter path, 0 on a miss, and the pixels whose
    3 x 3 neighbourhood hits one thing.  Without motion blur the scene stands at the frame's
    time and the shutter runs blurLen of a frame on from it; the vector is the hit's place in
    pixels (x right, y up) at the shutter's close less that at its open."""
    import scenecases as SC
    w, h = int(s["polyRender"]["resX"]), int(s["polyRender"]["resY"])
    span, reach = s["camera"]["blurLen"] / SC.FPS, effect_settings["motionMax"]
    # With output masking a sample's vector is weighed by the output layer's opacity.
    weight = effect_settings.get("opacity", 1.0) if s["polyRender"].get("outputMasking") else 1.0

    def place(view, p):
        eye, forward, right, up = F.camera(view, s)
        q = p - eye
        depth = q @ forward / (forward @ forward)
        depth = np.where(depth > 0.0, depth, 1.0)  # a miss (its place unused)
        return np.stack([q @ right / (right @ right) / depth * w, q @ up / (up @ up) / depth * h], axis=-1)

    values, masks = [], []
    for frame in (0, 1):
        t = frame / SC.FPS
        view = SC.shutter_camera(g, t)
        o, d = F.pixel_rays(view, s, w, h)
        dist, kind, _ = F.trace(view, o, d)
        hit = kind != 0
        p = o + np.where(hit, dist, 0.0)[..., None] * d
        m = place(SC.shutter_camera(g, t + span), p) - place(view, p)
        value = np.where(hit[..., None], np.clip(m * weight / reach + 0.5, 0.0, 1.0), 0.0)
        values.append(np.concatenate([value, np.zeros((h, w, 1))], axis=-1))
        masks.append(alike(kind))
    return np.concatenate(values, axis=1), np.concatenate(masks, axis=1)


def moving_text(text):
    """The scene with a translation item in the cube's stack keyed along CUBE_PATH, frames 0-1."""
    import scenecases as SC
    import xformscene as xs
    item = text.count("  <item ") + 1
    text = xs.with_translation(text, "translation%03d" % item, item, 3)
    return SC.two_frames(text, '    <fenv item="%x" chan="pos.X">%s</fenv>\n' % (item, SC.linear_keys(CUBE_PATH)))


def moving(F, g, s, effect_settings):
    """Per pixel of frames 0 and 1 side by side, the remapped motion of a cube moving along
    CUBE_PATH under motion blur (the shutter blurLen of a frame about the frame's time, each
    sample at its own time in it), NaN where the cube covers the pixel for part of the shutter
    alone; the pixels judged (the cube over the whole shutter, or never, about the pixel); the
    share of the shutter the cube covers each pixel's centre (in 48ths); and the least move of
    the cube across, in pixels over the shutter.  The cube's points keep their
    place in it: a hit's vector is the move in pixels (x right, y up) of its point on the cube
    from the shutter's open to its close, whenever the sample meets it; the plane does not move."""
    import scenecases as SC
    import xformscene as xs
    w, h = int(s["polyRender"]["resX"]), int(s["polyRender"]["resY"])
    half, reach = s["camera"]["blurLen"] / SC.FPS / 2, effect_settings["motionMax"]
    eye, forward, right, up = F.camera(g, s)
    o, d = F.pixel_rays(g, s, w, h)

    def place(p):
        q = p - eye
        depth = q @ forward / (forward @ forward)
        depth = np.where(depth > 0.0, depth, 1.0)  # a miss (its place unused)
        return np.stack([q @ right / (right @ right) / depth * w, q @ up / (up @ up) / depth * h], axis=-1)

    values, masks, shares, least = [], [], [], np.inf
    for frame in (0, 1):
        t = frame / SC.FPS
        at = {u: SC.along(CUBE_PATH, u) for u in (t - half, t, t + half)}
        dist, kind, normal = F.trace(xs.moved_cube(g, (at[t], 0.0, 0.0)), o, d)
        covered = np.array([F.trace(xs.moved_cube(g, (SC.along(CUBE_PATH, u), 0.0, 0.0)), o, d)[1] == 1
                            for u in np.linspace(t - half, t + half, 49)])
        p = o + np.where(kind != 0, dist, 0.0)[..., None] * d
        step = np.array([1.0, 0.0, 0.0])
        m = place(p + (at[t + half] - at[t]) * step) - place(p + (at[t - half] - at[t]) * step)
        value = np.where((kind == 1)[..., None], np.clip(m / reach + 0.5, 0.0, 1.0), 0.5)
        value = np.where((kind == 0)[..., None], 0.0, value)
        always, never = alike(covered.all(axis=0)), alike(covered.any(axis=0))
        always, never = always & covered.all(axis=0), never & ~covered.any(axis=0)
        judged = (always & one_face(kind, normal)) | (never & alike(kind))
        values.append(np.concatenate([np.where((always | never)[..., None], value, np.nan),
                                      np.zeros((h, w, 1))], axis=-1))
        masks.append(judged)
        shares.append(covered.mean(axis=0))
        least = min(least, np.abs(m[..., 0])[kind == 1].min())
    return np.concatenate(values, axis=1), np.concatenate(masks, axis=1), np.concatenate(shares, axis=1), least


def render(kaleidora, folder, text):
    """Renders the scene in folder: the saved images (Targa or PNG) by their output's name (the
    colour output "Final Color Output"), as floats, or None and why."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "case.ovx"), "w") as f:
        f.write(text)
    done = subprocess.run([kaleidora, "case.ovx"], cwd=folder, capture_output=True, text=True)
    tga = [l for l in done.stdout.splitlines() if l.endswith(".tga") or l.endswith(".png")]
    if done.returncode != 0 or not tga:
        return None, "exit %d: %s" % (done.returncode, done.stderr.strip()[-300:])
    images = {}
    for path in (p for p in tga if os.path.basename(p).startswith("case")):
        name = os.path.basename(path)[len("case"):-len("0000.tga")]
        frame = int(os.path.basename(path)[-len("0000.tga"):-len(".tga")])
        images[name + ("#%d" % frame if frame else "")] = np.asarray(Image.open(path)).astype(float)
    return images, ""


def sample_offsets(F, n):
    """Each sample's offset from its pixel's centre, in pixels, in sample order."""
    cells = F.SUBPIXELS[n] if n > 1 else [(32, 32)]
    return [((cx - 31.5) / 64, (cy - 31.5) / 64) for cx, cy in cells]


def nearest_centre(F, n):
    """The sample whose cell lies nearest the cell (32, 32), the first of a tie."""
    cells = F.SUBPIXELS[n] if n > 1 else [(32, 32)]
    d = [(32 - cy) ** 2 + (32 - cx) ** 2 for cx, cy in cells]
    return d.index(min(d))


def kept(fn):
    """fn with its results kept while one case is judged (judge() lets them go), by its
    arguments: the values of numbers and tuples, the identities of the rest (the modules, the
    scene's view, its settings), which the kept results hold on to."""
    def call(*args):
        key = (fn,) + tuple(a if isinstance(a, (int, float, str, tuple, type(None))) else id(a) for a in args)
        if key not in KEPT:
            KEPT[key] = (args, fn(*args))
        return KEPT[key][1]
    return call


# The results kept() holds for the case being judged.
KEPT = {}


@kept
def closed(F, g, s, offset):
    """firstimage.py's closed form of the camera rays through offset: the colour and the hit
    classes."""
    return F.closed_form(g, s=s, offset=offset)


@kept
def hits(F, g, s, offset, eye=None):
    """Per pixel for the camera rays through offset (of a stereo eye, 0 left, 1 right): the hit
    class (0 miss), the outward normal, the distance along the camera's view (whose axis both
    eyes share) and whether the ray grazes an edge (within a thousandth of a pixel the class
    changes)."""
    w, h = int(s["polyRender"]["resX"]), int(s["polyRender"]["resY"])
    o, d = F.pixel_rays(g, s, w, h, eye=eye, offset=offset)
    t, kind, normal = F.trace(g, o, d)
    _, forward, _, _ = F.camera(g, s)
    z = np.where(kind != 0, t * (d * forward / np.linalg.norm(forward)).sum(axis=-1), 0.0)
    graze = np.zeros(kind.shape, bool)
    for dx, dy in ((1e-3, 0), (-1e-3, 0), (0, 1e-3), (0, -1e-3)):
        _, k, _ = F.trace(g, *F.pixel_rays(g, s, w, h, eye=eye, offset=(offset[0] + dx, offset[1] + dy)))
        graze |= k != kind
    return kind, normal, z, graze


def splat(F, values, offsets, kind, width, height):
    """The filtered output of per-sample values (one height x width array a sample): each
    sample's 25 weights of the filter about its offset, summing to 1 / n; weight beyond the frame
    on the frame's edge pixel; the cubic filters normalised by their summed weight within each
    bucket."""
    n = len(offsets)
    taps = []
    for sx, sy in offsets:
        w = np.array([[F.pixel_filter(kind, j - sx) * F.pixel_filter(kind, i - sy) for j in range(-2, 3)]
                      for i in range(-2, 3)])
        taps.append(w / (w.sum() * n))
    taps = np.array(taps)                 # n x 5 x 5
    weight = taps.sum(axis=0)             # each tap's weight summed over the samples
    values = np.array(values)             # n x height x width
    out = np.zeros((height, width))
    for by in range(0, height, BUCKET):
        for bx in range(0, width, BUCKET):
            y1, x1 = min(by + BUCKET, height) - 1, min(bx + BUCKET, width) - 1
            # The bucket's buffer with an apron of one pixel, on which a neighbour two beyond
            # the bucket lands; a neighbour beyond the frame lands on the frame's edge.
            shape = (y1 - by + 3, x1 - bx + 3)
            ys, xs = np.arange(by, y1 + 1), np.arange(bx, x1 + 1)
            rows = np.clip(np.clip(ys[None, :] + np.arange(-2, 3)[:, None], 0, height - 1) - (by - 1), 0, y1 - by + 2)
            cols = np.clip(np.clip(xs[None, :] + np.arange(-2, 3)[:, None], 0, width - 1) - (bx - 1), 0, x1 - bx + 2)
            # Where each tap of each pixel lands (5 x 5 x rows x columns), and what lands there:
            # the samples' values under the tap's weight, and the weight alone.
            at = (rows[:, None, :, None] * shape[1] + cols[None, :, None, :]).ravel()
            block = values[:, by:y1 + 1, bx:x1 + 1]
            landed = np.einsum("nij,nyx->ijyx", taps, block).ravel()
            acc = np.bincount(at, landed, minlength=shape[0] * shape[1]).reshape(shape)
            plane = np.bincount(at, np.broadcast_to(weight[:, :, None, None], (5, 5) + block.shape[1:]).ravel(),
                                minlength=shape[0] * shape[1]).reshape(shape)
            if kind in (3, 4):  # interior pixels over their summed weight; the apron adds nothing
                acc = np.where(plane != 0, acc / np.where(plane != 0, plane, 1.0), 0.0)
                acc[0, :] = acc[-1, :] = acc[:, 0] = acc[:, -1] = 0.0
            ya, yb, xa, xb = max(by - 1, 0), min(y1 + 1, height - 1), max(bx - 1, 0), min(x1 + 1, width - 1)
            out[ya:yb + 1, xa:xb + 1] += acc[ya - by + 1:yb - by + 2, xa - bx + 1:xb - bx + 2]
    return out


def colours(F, g, s, offsets, kind, width, height):
    """The 8-bit colour of the filtered samples' closed forms, and beside it the same
    un-premultiplied: divided by the filtered coverage where that lies between 0 and 1; and the
    pixels judged, those no sample near them grazes an edge of the scene or of its shadow."""
    value, alpha, graze = [], [], np.zeros((height, width), bool)
    for o in offsets:
        v, classes = closed(F, g, s, o)
        value.append(v)
        alpha.append((classes != 0).astype(float))
        for dx, dy in ((1e-3, 0), (-1e-3, 0), (0, 1e-3), (0, -1e-3)):
            graze |= closed(F, g, s, (o[0] + dx, o[1] + dy))[1] != classes
    a = splat(F, alpha, offsets, kind, width, height)
    c = np.dstack([splat(F, [v[..., k] for v in value], offsets, kind, width, height) for k in range(3)])
    inside = ((a > 0) & (a < 1))[..., None]
    straight = np.where(inside, c / np.where(inside, a[..., None], 1.0), c)
    gamma = s["renderOutput"]["gamma"]
    want = np.concatenate([F.encode(F.levels(c, s), gamma), F.encode(F.levels(straight, s), gamma)], axis=1)
    mask = ~spread(graze)
    return want, np.concatenate([mask, mask], axis=1)[..., None].repeat(3, axis=-1)


def occlusion(F, g, s, offset, reach, same, rays=4096):
    """The ambient occlusion at every second pixel of every second row whose neighbourhood hits
    one face: the share of cosine-distributed directions about the hit's normal whose ray meets
    no surface within reach (numpy's rays, a fixed draw), 1 where nothing lies that near and on
    a miss; and the pixels judged.  The rays' distances are kept by the points and normals they leave from, so
    that a second range over the same hits only compares them."""
    width, height = int(s["polyRender"]["resX"]), int(s["polyRender"]["resY"])
    o, d = F.pixel_rays(g, s, width, height, offset=offset)
    t, kind, normal = F.trace(g, o, d)
    want = np.full((height, width), 255.0)
    mask = np.zeros((height, width), bool)
    mask[::2, ::2] = True
    mask &= same
    at = mask & (kind != 0)
    P, N = o + t[at][:, None] * d[at], normal[at]
    key = (P.tobytes(), N.tobytes(), rays)
    if key not in OCCLUSION_HITS:
        draw = np.random.default_rng(316)
        u, v = draw.random(rays), draw.random(rays)
        local = np.stack([np.sqrt(v) * np.cos(2 * np.pi * u), np.sqrt(v) * np.sin(2 * np.pi * u), np.sqrt(1 - v)],
                         -1)
        dist = np.empty((len(P), rays))
        # Every point of one face leaves along the same directions about its normal: a block of
        # points at a time, all their rays at once.
        for n in np.unique(N, axis=0):
            a = np.array([1.0, 0.0, 0.0]) if abs(n[0]) < 0.9 else np.array([0.0, 1.0, 0.0])
            e1 = np.cross(a, n) / np.linalg.norm(np.cross(a, n))
            dirs = local[:, :1] * e1 + local[:, 1:2] * np.cross(n, e1) + local[:, 2:] * n
            rows = np.nonzero((N == n).all(axis=-1))[0]
            for start in range(0, len(rows), 32):
                block = rows[start:start + 32]
                shape = (len(block), rays, 3)
                origins = np.broadcast_to((P[block] + 1e-5 * n)[:, None, :], shape)
                dist[block] = F.next_hit(g, origins, np.broadcast_to(dirs, shape))[0]
        OCCLUSION_HITS[key] = dist
    want[at] = 255 * (1 - (OCCLUSION_HITS[key] <= reach).mean(axis=-1))
    return want, mask


# The hemisphere rays' distances by the points and normals they leave from (occlusion()).
OCCLUSION_HITS = {}


def through(F, g, s, offset, graze):
    """The alpha of the transparent material's surfaces, each of opacity o = 1 - tranAmt, one
    behind the other: 1 - (1 - o)^k over the k surfaces a camera ray crosses, the plane alone
    (k = 1) or the cube in and out and the plane behind it (k = 3); and the pixels judged, but
    those whose ray leaves the cube through its bottom face, which lies on the plane."""
    width, height = int(s["polyRender"]["resX"]), int(s["polyRender"]["resY"])
    o, d = F.pixel_rays(g, s, width, height, offset=offset)
    _, kind, _ = F.trace(g, o, d)
    cube = np.array(g.CUBE_POINTS)
    _, _, _, leave = F.slabs(o, d, cube.min(axis=0), cube.max(axis=0))
    crossed = np.where(kind == 1, 3, np.where(kind == 2, 1, 0))
    want = (1 - s["advancedMaterial"]["tranAmt"] ** crossed) * 255
    return want, ~graze & ~((kind == 1) & (leave == 1))


@kept
def materials(F, g, s, offset):
    """At the camera rays through offset: "shade.diffDir" the closed form's colour (all of it
    direct diffuse light), "shade.incidence" 1 - cos of the ray to the hit's normal, "mat.diffuse"
    the albedo (diffuse colour x amount) and "mat.diffCol" the diffuse colour, 0 on a miss."""
    width, height = int(s["polyRender"]["resX"]), int(s["polyRender"]["resY"])
    o, d = F.pixel_rays(g, s, width, height, offset=offset)
    _, kind, normal = F.trace(g, o, d)
    hit = (kind != 0)[..., None]
    m = s["advancedMaterial"]
    out = {"shade.diffDir": closed(F, g, s, offset)[0],
           "shade.incidence": np.where(kind != 0, 1 + (normal * d).sum(axis=-1), 0.0),
           "mat.diffuse": np.where(hit, np.array(m["diffCol"]) * m["diffAmt"], 0.0),
           "mat.diffCol": np.where(hit, np.array(m["diffCol"]), 0.0)}
    return {k: np.clip(v, 0.0, 1.0) for k, v in out.items()}


@kept
def lights(F, g, s, offset):
    """The light outputs' closed forms (clipped to what an 8-bit file keeps) at the camera rays
    through offset: the illumination E / pi = I cos / (pi r^2) of the point light (its radiance
    I falling off with the square of the distance r, white), with the cube's shadow and
    without; the unshadowed diffuse rho E / pi; and the shadow's share, 1 in the shadow, 0 where
    lit or where no light arrives."""
    width, height = int(s["polyRender"]["resX"]), int(s["polyRender"]["resY"])
    o, d = F.pixel_rays(g, s, width, height, offset=offset)
    t, kind, normal = F.trace(g, o, d)
    P = o + np.where(np.isinf(t), 0.0, t)[..., None] * d
    L = np.array(g.LIGHT) - P
    r = np.linalg.norm(L, axis=-1)
    cos = np.clip((L / r[..., None] * normal).sum(axis=-1), 0.0, None)
    e = np.where(kind != 0, s["light"]["radiance"] / (r * r + 1e-4) * cos / np.pi, 0.0)
    shadowed = F.from_point(g, s, P, normal, -d, kind, np.array(g.LIGHT, float), None)[1]
    rho = np.array(s["advancedMaterial"]["diffCol"]) * s["advancedMaterial"]["diffAmt"]
    out = {"shade.illumUns": e[..., None].repeat(3, axis=-1), "shade.illumDir": np.where(shadowed, 0.0, e),
           "shade.diffUns": e[..., None] * rho, "shadow": np.where(shadowed & (e > 0), 1.0, 0.0)}
    out["shade.illumDir"] = out["shade.illumDir"][..., None].repeat(3, axis=-1)
    return {k: np.clip(v, 0.0, 1.0) for k, v in out.items()}


@kept
def one_light(F, g, s, offset):
    """The pixels whose 3 x 3 neighbourhood lies wholly in the light or wholly in the shadow."""
    return alike(closed(F, g, s, offset)[1])


# The pixels a group merged over a radius of 0, 1 or 2 may take samples from: the offsets of the
# neighbourhood's 1, 9 or 21 pixels (a 5 x 5 square without its corners).
NEIGHBOURHOOD = [(0, 0)] + [(dx, dy) for dy in (-1, 0, 1) for dx in (-1, 0, 1) if (dx, dy) != (0, 0)] + \
    [(dx, dy) for dy in (-2, -1, 0, 1, 2) for dx in (-2, -1, 0, 1, 2) if max(abs(dx), abs(dy)) == 2 and
     abs(dx) + abs(dy) < 4]
# The worst difference a judged pixel may show, by check: a group merged over 1.4 pixels moves a
# pixel along the light's slope by a little more than a group inside it.
REFINEMENT_BOUND = {"refined": 1.25, "unrefined": 1.25, "merged": 1.5, "refined_merged": 1.5}


def refinement(F, g, s, offsets, got, check):
    """The colour against its closed form sample by sample, filtered: refined, every judged
    pixel within the check's bound; else so is every pixel whose samples, and those of every
    pixel its groups reach (the merge radius's neighbourhood), see one thing in one light, and
    of the pixels whose own samples do but whose neighbourhood's do not (merged) or whose samples
    on the plane part between the light and the shadow (unrefined), at least 20 lie over three
    levels off (shaded with samples beyond the edge).  The worst difference where it should hold,
    and the pixels judged."""
    width, height = got.shape[1], got.shape[0]
    want, mask = colours(F, g, s, offsets, int(s["polyRender"].get("aaFilter", 2)), width, height)
    want, mask = want[:, :width], mask[:, :width, 0]
    classes = np.array([closed(F, g, s, o)[1] for o in offsets])
    mixed = (classes != classes[0]).any(axis=0)
    shadow_edge = mixed & (classes >= 2).all(axis=0)  # lit and shadowed plane
    apart = np.abs(got - want).max(axis=-1)
    reach = NEIGHBOURHOOD[:{0: 1, 1: 9, 2: 21}[int(s["polyRender"].get("mergeRad", 0))]]
    pad = np.pad(classes, ((0, 0), (2, 2), (2, 2)), mode="edge")
    alone = ~mixed
    for dx, dy in reach:
        alone &= (pad[:, 2 + dy:2 + dy + height, 2 + dx:2 + dx + width] == classes).all(axis=0)
    held = mask if check.startswith("refined") else mask & alone
    worst = apart[held].max()
    across = mask & (~mixed & ~alone if check == "merged" else shadow_edge)
    if not check.startswith("refined") and (apart[across] > 3.0).sum() < 20:
        worst = np.inf
    return worst, held.sum()


def shaded_counts(image, n):
    """Each pixel's shaded-sample count from its shade.samples colour, the fraction k / n on the
    blue-cyan-green-yellow-red ramp."""
    r, g, b = (image[..., k] / 255 for k in range(3))
    fraction = np.where(b > 0.999, g / 4, np.where(r < 0.001, 0.5 - b / 4, np.where(g > 0.999, 0.5 + r / 4, 1 - g / 4)))
    return np.rint(fraction * n).astype(int)


def refined_pixels(F, g, s, offsets, images, check):
    """The pixels that shade each of their samples on a surface on their own: with bucket
    refinement every pixel on a bucket's border whose samples all meet a surface, without it
    fewer than a fifth of them; with adaptive refinement every pixel whose samples part between
    the plane and the sky (its alpha apart from a neighbour's) shades at least as many groups as
    it has samples on the plane, without it fewer than a fifth of those.  0 when that holds, else
    infinity, and the pixels judged."""
    render = s["polyRender"]
    n = len(offsets)
    count = shaded_counts(images["shade.samples"][..., :3], n)
    classes = np.array([closed(F, g, s, o)[1] for o in offsets])
    height, width = count.shape
    if check == "borders":
        bx, by = int(render.get("bucketX", 32)), int(render.get("bucketY", 32))
        y, x = np.mgrid[0:height, 0:width]
        judged = (classes != 0).all(axis=0) & ((x % bx == 0) | (x % bx == bx - 1) | (x == width - 1) |
                                                (y % by == 0) | (y % by == by - 1) | (y == height - 1))
        each = count[judged] == n
        on = render.get("bktRefine", 0)
    else:
        on_plane = (classes >= 2).sum(axis=0)
        judged = (on_plane > 0) & (on_plane < n) & (classes != 1).all(axis=0)
        each = count[judged] >= on_plane[judged]
        on = render.get("aRefine", 0)
    good = judged.sum() > 100 and (each.all() if on else each.mean() < 0.2)
    return (0.0 if good else np.inf), judged.sum()


def spread(mask):
    """The pixels within two of a pixel of the mask (which the filter reaches)."""
    pad = np.pad(mask, 2)
    out = np.zeros(mask.shape, bool)
    for dy in range(5):
        for dx in range(5):
            out |= pad[dy:dy + mask.shape[0], dx:dx + mask.shape[1]]
    return out


def alike(labels):
    """The pixels whose 3 x 3 neighbourhood holds one label."""
    same = np.ones(labels.shape, bool)
    pad = np.pad(labels, 1, mode="edge")
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            same &= pad[1 + dy:1 + dy + labels.shape[0], 1 + dx:1 + dx + labels.shape[1]] == labels
    return same


def one_face(kind, normal):
    """The pixels whose 3 x 3 neighbourhood hits one face (or misses alike)."""
    return alike(kind * 8 + np.round(normal @ np.array([1.0, 2.0, 4.0])).astype(int) + 8)


def guides(F, g, s, selection, images, kind, normal, z, same, centre):
    """The denoiser guides a selection brings, each saved as an image as it stands (no remapping;
    an 8-bit file keeps 0 ... 1): the albedo the material's diffuse colour times its amount, the
    normal the hit face's, the depth the distance along the view, 0 on a miss; the surface guide
    is there or not.  The worst difference and the pixels judged (the selections change which
    guides there are, not what they hold: no image is held against another case's)."""
    worst, judged = 0.0, 0
    for name, selections in GUIDES.items():
        if (name in images) != (selection in selections):
            return np.inf, 0, {}
        if name == "geo.surface" or name not in images:
            continue
        if name == "depth":
            got, want, mask = images[name][..., 0], np.where(kind != 0, np.clip(z, 0.0, 1.0), 0.0) * 255, same
        else:
            value = materials(F, g, s, centre)["mat.diffuse"] if name == "mat.diffuse" else np.where(
                (kind != 0)[..., None], np.clip(normal, 0.0, 1.0), 0.0)
            got, want, mask = images[name][..., :3], value * 255, same[..., None].repeat(3, axis=-1)
        worst, judged = max(worst, np.abs(got - want)[mask].max()), judged + mask.sum()
    return worst, judged, {}


def particle_ids(F, g, s):
    """Per pixel of frames 0 and 1 side by side, the particle id of the copy the camera ray meets
    first (0 where it meets the cube, the plane or nothing), and the pixels whose 3 x 3
    neighbourhood meets one thing.  A point's id is the base-2 radical inverse of its index plus
    the first Park-Miller draw of the replicator's seed, below 1 (replicascene.py's model);
    its copy is the small cube scaled by the frame's base scale and moved by its variation."""
    import replicascene as R
    width, height = int(s["polyRender"]["resX"]), int(s["polyRender"]["resY"])
    offset = np.float32(R.SEED * 16807 % 2147483647 * 2.0 ** -31)
    ids = []
    for k in range(len(R.POINTS)):
        inverse = sum(0.5 ** (b + 1) for b in range(k.bit_length()) if k >> b & 1)
        key = np.float32(inverse + float(offset))
        ids.append(float(key - 1.0 if key >= 1.0 else key))
    o, d = F.pixel_rays(g, s, width, height)
    t, _, _ = F.trace(g, o, d)
    values, masks = [], []
    for scale, shift in zip(R.BASE_SCALE, ([0.0] * len(R.POINTS), R.moves())):
        entries = [np.where(np.isfinite(t), t, np.inf)]  # the scene's own hit, then each copy's
        for p, dx in zip(R.POINTS, shift):
            centre = np.array(p) + np.array([dx, 0.0, 0.0])
            enter, leave, _, _ = F.slabs(o, d, centre - R.HALF * scale, centre + R.HALF * scale)
            entries.append(np.where((enter < leave) & (enter > 0), enter, np.inf))
        entries = np.array(entries)
        label = entries.argmin(axis=0)
        # Copies overlapping in the same plane (their tops at one height) meet a ray at once:
        # which of them a sample sees is not the closed form's to say.
        first, second = np.sort(entries, axis=0)[:2]
        with np.errstate(invalid="ignore"):  # (inf less inf where nothing is met)
            label = np.where(np.isfinite(first) & (second - first < 1e-6), -1, label)
        values.append(np.where(label > 0, np.array([0.0] + ids)[np.maximum(label, 0)], 0.0))
        masks.append(alike(label) & (label >= 0))
    return np.concatenate(values, axis=1), np.concatenate(masks, axis=1)


def moving_source_text(g, axis, path):
    """replicascene.py's scene with its copies' scale and variation left at their defaults, and
    a translation item in the stack of the points' mesh (item 10) keyed along path on axis."""
    import replicascene as R
    import scenecases as SC
    import xformscene as xs
    text = re.sub(r'    <fenv item="c" chan="(baseScl|posRand\.X)">.*</fenv>\n', "", R.scene(g))
    item = text.count("  <item ") + 1
    text = xs.with_translation(text, "translation%03d" % item, item, 10)
    scene_action = ('  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
                    '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
    envelope = '    <fenv item="%x" chan="pos.%s">%s</fenv>\n' % (item, "XYZ"[axis], SC.linear_keys(path))
    return text.replace(scene_action, scene_action + envelope, 1)


def particle_velocities(F, g, s, axis, path):
    """Per pixel of frames 0 and 1 side by side, the particle velocity of the copy the camera ray
    meets over the shutter (blurLen of a frame about the frame's time): the move of the points'
    mesh from the shutter's open to its close, 0 where the ray meets the cube, the plane or
    nothing, NaN where what it meets changes over the shutter; and the pixels whose 3 x 3
    neighbourhood meets one thing over the whole shutter."""
    import replicascene as R
    import scenecases as SC
    width, height = int(s["polyRender"]["resX"]), int(s["polyRender"]["resY"])
    half = s["camera"]["blurLen"] / SC.FPS / 2
    step = np.eye(3)[axis]
    o, d = F.pixel_rays(g, s, width, height)
    t, _, _ = F.trace(g, o, d)
    values, masks = [], []
    for frame in (0, 1):
        at = frame / SC.FPS
        labels = []
        for u in np.linspace(at - half, at + half, 25):
            entries = [np.where(np.isfinite(t), t, np.inf)]  # the scene's own hit, then each copy's
            for p in R.POINTS:
                centre = np.array(p) + SC.along(path, u) * step
                enter, leave, _, _ = F.slabs(o, d, centre - R.HALF, centre + R.HALF)
                entries.append(np.where((enter < leave) & (enter > 0), enter, np.inf))
            labels.append(np.array(entries).argmin(axis=0))
        labels = np.array(labels)
        still = (labels == labels[0]).all(axis=0)
        move = (SC.along(path, at + half) - SC.along(path, at - half)) * step
        value = np.where((labels[0] > 0)[..., None], np.clip(move, 0.0, 1.0), 0.0)
        values.append(np.where(still[..., None], value, np.nan))
        masks.append(alike(np.where(still, labels[0], -1)) & still)
    return np.concatenate(values, axis=1), np.concatenate(masks, axis=1)[..., None].repeat(3, axis=-1)


def judge(F, g, s, outputs, images, check, eye=None, corners=None, driver=None, moved=None, fog=None, path=None,
          sphere=None):
    """The worst difference in levels over the judged pixels, their count, and by output name
    the saved image and its closed form (8-bit levels); of a stereo eye's images when eye is
    given (depths and normals)."""
    KEPT.clear()
    render = s["polyRender"]
    n = 2 ** int(render.get("aa", 3))
    kind_f = int(render.get("aaFilter", 2))
    offsets = sample_offsets(F, n)
    width, height = int(render["resX"]), int(render["resY"])
    centre = offsets[nearest_centre(F, n)]
    kind, normal, z, graze = hits(F, g, s, centre, eye)
    same = one_face(kind, normal)
    wants = {}
    worst, judged = 0.0, 0
    if check == "guides":
        return guides(F, g, s, dict(outputs[0][1])["denoise"], images, kind, normal, z, same, centre)
    if check in REFINEMENT_BOUND:
        return refinement(F, g, s, offsets, images["Final Color Output"][..., :3], check) + (wants,)
    if check in ("borders", "alpha_refine"):
        return refined_pixels(F, g, s, offsets, images, check) + (wants,)
    for effect, chans in outputs:
        c = dict(chans)
        if effect == "depth":
            value = np.where(kind != 0, 1.0 - np.clip(z / c["depthMax"], 0.0, 1.0), 0.0) ** (1 / c.get("gamma", 1))
            mask = same if c.get("antialias", 1) else ~graze
            got = images[effect][..., 0] if images[effect].ndim == 3 else images[effect]
            want = value * 255
        elif effect in ("geo.normal", "shade.normal"):
            value = np.where((kind != 0)[..., None], normal * 0.5 + 0.5 if c.get("remap") else normal, 0.0)
            mask = same[..., None].repeat(3, axis=-1)
            got, want = images[effect][..., :3], np.clip(value, 0.0, 1.0) * 255
        elif effect == "geo.uv" and check == "pathuv":
            # Path traced: the mean of the pixel's own samples, each its UV on the plane, 0 beyond.
            path = path_offsets(s)
            per_sample = [hits(F, g, s, o) for o in path]
            value = sum(np.where((h[0] == 2)[..., None], plane_uv(F, g, s, o, corners), 0.0)
                        for h, o in zip(per_sample, path)) / len(path)
            value = np.concatenate([value, np.zeros((height, width, 1))], axis=-1)
            mask = ~np.any([gr for _, _, _, gr in per_sample], axis=0)[..., None].repeat(3, axis=-1)
            got, want = images[effect][..., :3], np.clip(value, 0.0, 1.0) * 255
        elif effect in ("geo.dpdu", "geo.dpdv") and check in SPHERE_CASES:
            # Each sample's derivative on the sphere's mesh, 0 elsewhere, spread by the filter;
            # not judged where the filter spreads a pole's triangles, an outline or the seam.
            uvmap, turn = sphere
            got, want, mask = [], [], []
            for frame, angle in enumerate(turn or (0.0,)):
                per_sample = [sphere_samples(F, g, s, o, uvmap, angle) for o in offsets]
                value = np.stack([splat(F, [np.where(lab == 1, v[..., int(effect == "geo.dpdv"), k] * 0.5 + 0.5, 0.0)
                                            for lab, v in per_sample], offsets, kind_f, width, height)
                                  for k in range(3)], axis=-1)
                labels = np.array([lab for lab, _ in per_sample])
                bad = (labels != 1).any(axis=0) | ~np.all([alike(lab) for lab in labels], axis=0)
                # (the seam: neighbours whose derivatives part by over a quarter turn)
                dots = [(v[..., 0, :] * np.roll(v[..., 0, :], 1, axis=a)).sum(-1)
                        for _, v in per_sample for a in (0, 1)]
                bad |= np.any([dd < 0.7 for dd in dots], axis=0)
                mask.append(~spread(bad)[..., None].repeat(3, axis=-1))
                got.append(images[effect + ("#%d" % frame if frame else "")][..., :3])
                want.append(value * 255)
            if len(got) == 2:  # where the turn parts the frames' closed forms, it parts the renders
                apart = np.abs(want[1] - want[0]) > 3.0
                if apart.sum() < 20 or (np.abs(got[1] - got[0])[apart] > 0.5).mean() <= 0.99:
                    worst = np.inf
            got, want, mask = (np.concatenate(x, axis=1) for x in (got, want, mask))
        elif effect in ("geo.dpdu", "geo.dpdv"):
            # Each sample's derivative on the plane, 0 on a miss, spread by the filter; the cube
            # carries no UV map and is not judged, nor are the pixels the filter spreads it over.
            tangent = plane_tangents(corners)[effect == "geo.dpdv"]
            per_sample = [hits(F, g, s, o) for o in offsets]
            value = np.stack([splat(F, [np.where(h[0] == 2, tangent[k], 0.0) for h in per_sample], offsets, kind_f,
                                    width, height) for k in range(3)], axis=-1)
            mask = ~spread(np.any([gr | (k == 1) for k, _, _, gr in per_sample], axis=0))[..., None].repeat(3, axis=-1)
            got, want = images[effect][..., :3], value * 255
        elif effect == "geo.uv":
            # Each sample's UV on the plane (0 beyond it: the sky and the cube's faces, which
            # carry none, the third channel 0) spread by the filter like the coverage.
            per_sample = [hits(F, g, s, o) for o in offsets]
            value = np.stack([splat(F, [np.where(h[0] == 2, plane_uv(F, g, s, o, corners)[..., k], 0.0)
                                        for h, o in zip(per_sample, offsets)], offsets, kind_f, width, height)
                              for k in (0, 1)] + [np.zeros((height, width))], axis=-1)
            mask = ~spread(np.any([gr for _, _, _, gr in per_sample], axis=0))[..., None].repeat(3, axis=-1)
            got, want = images[effect][..., :3], np.clip(value, 0.0, 1.0) * 255
        elif check == "motion":
            value, mask = motion(F, g, s, c)
            got = np.concatenate([images[effect][..., :3], images[effect + "#1"][..., :3]], axis=1)
            want, mask = value * 255, mask[..., None].repeat(3, axis=-1)
        elif check == "moving":
            value, mask, share, least = moving(F, g, s, c)
            got = np.concatenate([images[effect][..., :3], images[effect + "#1"][..., :3]], axis=1)
            want, mask = value * 255, mask[..., None].repeat(3, axis=-1)
            # Where the cube covers a pixel for part of the shutter, its samples meet the cube at
            # some of their times: the n samples' times lie a share 1 / n of the shutter apart,
            # and a sample half a pixel off the centre sees the cube's edge pass a share 0.5 /
            # least of the shutter sooner or later; so a pixel whose centre it covers for more
            # than 1 / n + 1 / least (and the share's step) holds some motion.
            still = (np.abs(got[..., :2] - 127.5) <= 0.5).all(axis=-1)
            if (still & (share > 0) & (share < 1) & (share > 1.0 / n + 1.0 / least + 1.0 / 48)).any():
                worst = np.inf
        elif check == "position":
            # Each sample's hit in the world (the cube moved) or in its item's space (the cube's
            # points as the mesh holds them), 0 on a miss, spread by the filter.
            import xformscene as xs
            view = xs.moved_cube(g, moved)
            per_sample = [hits(F, view, s, o) for o in offsets]
            values = []
            for (k, _, _, _), o in zip(per_sample, offsets):
                ro, rd = F.pixel_rays(view, s, width, height, offset=o)
                t = F.trace(view, ro, rd)[0]
                p = ro + np.where(k != 0, t, 0.0)[..., None] * rd
                if effect == "geo.object":
                    p = p - np.where((k == 1)[..., None], np.array(moved), 0.0)
                values.append(np.where((k != 0)[..., None], p, 0.0))
            value = np.stack([splat(F, [v[..., j] for v in values], offsets, kind_f, width, height)
                              for j in range(3)], axis=-1)
            mask = ~spread(np.any([gr for _, _, _, gr in per_sample], axis=0))[..., None].repeat(3, axis=-1)
            got, want = images[effect][..., :3], np.clip(value, 0.0, 1.0) * 255
        elif check == "volume":
            # Beer-Lambert along the camera ray's chord through the cube: 1 - exp(-sigma chord),
            # sigma the density x (2 - 0.002) of fogbox.py's homogeneous fog (the march's steps
            # of 0.05 m keep it within three levels).
            o, d = F.pixel_rays(g, s, width, height)
            cube = np.array(g.CUBE_POINTS)
            enter, leave, _, _ = F.slabs(o, d, cube.min(axis=0), cube.max(axis=0))
            chord = np.clip(leave - np.maximum(enter, 0.0), 0.0, None)
            want = (1 - np.exp(-fog * (2 - 0.002) * chord)) * 255
            got, mask = images[effect][..., 0], alike((chord > 0).astype(int))
        elif check == "volume_depth":
            # The distance along the camera ray to the first step the fog's march keeps, which
            # begins within a stride (0.05 m) past where the ray enters the cube: judged against
            # the stride's middle (VOLUME_DEPTH_BOUND); a ray that meets no fog keeps none (0,
            # remapped or not).
            o, d = F.pixel_rays(g, s, width, height)
            cube = np.array(g.CUBE_POINTS)
            enter, leave, _, _ = F.slabs(o, d, cube.min(axis=0), cube.max(axis=0))
            near = np.maximum(enter, 0.0)
            met = leave > near
            got, mask = images[effect], alike(met.astype(int))
            if effect == "volume.scattering":
                got, want, mask = got[..., :3], np.zeros(got[..., :3].shape), mask[..., None].repeat(3, axis=-1)
            else:
                want = np.where(met, 1.0 - np.clip((near + 0.025) / c["depthMax"], 0.0, 1.0), 0.0) * 255
                got = got[..., 0] if got.ndim == 3 else got
        elif check == "particle":
            value, mask = particle_ids(F, g, s)
            got = np.concatenate([images[effect], images[effect + "#1"]], axis=1)
            got = got[..., 0] if got.ndim == 3 else got
            want = value * 255
        elif check == "particle_velocity":
            value, mask = particle_velocities(F, g, s, *path)
            got = np.concatenate([images[effect], images[effect + "#1"]], axis=1)
            if effect == "particle.age":
                got, value, mask = (got[..., 0] if got.ndim == 3 else got), np.zeros(mask.shape[:2]), mask[..., 0]
            else:
                got = got[..., :3]
            want = value * 255
        elif check == "driver":
            # The layer's value at every sample on a surface, 0 on a miss, spread by the filter.
            per_sample = [hits(F, g, s, o) for o in offsets]
            value = splat(F, [(k != 0) * driver for k, _, _, _ in per_sample], offsets, kind_f, width, height)
            mask = ~spread(np.any([gr for _, _, _, gr in per_sample], axis=0))
            got, want = images[effect][..., 0], np.clip(value, 0.0, 1.0) * 255
        elif check == "occlusion":
            want, mask = occlusion(F, g, s, centre, c["occlRange"], same)
            got = images[effect][..., 0]
            # Where something lies within the range the render's 256 rays scatter about the
            # closed form: held to their mean and spread, not pixel by pixel.
            near = mask & (want < 254.5)
            error = (got - want)[near] / 255
            scatter = np.sqrt(((want[near] / 255) * (1 - want[near] / 255)).mean() / c["occlRays"])
            if not (near.sum() > 50 and abs(error.mean()) < 0.01 and np.sqrt((error ** 2).mean()) < 1.5 * scatter):
                worst = np.inf
            judged += near.sum()
            mask = mask & ~near
        elif check == "through":
            want, mask = through(F, g, s, centre, graze)
            got = images["Final Color Output"][..., 3]
        elif check == "material":
            want = materials(F, g, s, centre)[effect] * 255
            got = images[effect][..., :3] if want.ndim == 3 else images[effect][..., 0]
            mask = same & one_light(F, g, s, centre)
            mask = mask if want.ndim == 2 else mask[..., None].repeat(3, axis=-1)
        elif check == "light":
            want = lights(F, g, s, centre)[effect] * 255
            got = images[effect][..., :3] if want.ndim == 3 else images[effect][..., 0]
            mask = same & one_light(F, g, s, centre)
            mask = mask if want.ndim == 2 else mask[..., None].repeat(3, axis=-1)
        elif effect == "shade.color" and not c.get("saveProcessed", 1):
            value, classes = closed(F, g, s, centre)
            got, want = images[effect][..., :3], np.clip(value, 0.0, 1.0) * 255
            mask = alike(classes)[..., None].repeat(3, axis=-1)
            wants["Final Color Output"] = (images["Final Color Output"][..., :3],
                                           F.encode(F.levels(value, s), g.GAMMA))
        elif effect == "shade.color":  # both colours, beside each other
            got = np.concatenate([images["Final Color Output"][..., :3], images[effect][..., :3]], axis=1)
            want, mask = colours(F, g, s, offsets, kind_f, width, height)
        else:  # the alpha, saved with the colour
            got = images["Final Color Output"][..., 3]
            if c.get("antialias", 1):
                per_sample = [hits(F, g, s, o) for o in offsets]
                value = splat(F, [(k != 0).astype(float) for k, _, _, _ in per_sample], offsets, kind_f, width,
                              height)
                mask = ~spread(np.any([gr for _, _, _, gr in per_sample], axis=0))
            else:
                value, mask = (kind != 0).astype(float), ~graze
            want = np.clip(value, 0.0, 1.0) * 255  # the cubic filters' lobes overshoot
        wants[effect] = (got, want)
        apart = np.abs(got - want)[mask]
        worst, judged = max(worst, apart.max()), judged + mask.sum()
    return worst, judged, wants


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import firstimage as F
    import make_first_scene as g
    earlier = {}  # by check, the last such case's images and closed forms
    for number, (name, render_settings, outputs, check) in enumerate(CASES):
        folder = os.path.join(work, "case%d" % number)
        corners = UV_CORNERS[check][[c[3] for c in CASES[:number]].count(check)] if check in UV_CORNERS else None
        driver = DRIVER_LAYERS[[c[3] for c in CASES[:number]].count("driver")] if check == "driver" else None
        if driver:
            import texturemaps as T
            base = T.text_of(g, "constant", [("value", driver[1]), ("effect", driver[0])], None)
        text = scene_text(g, render_settings, outputs, uv_scene(g, corners) if corners else base if driver else None)
        if check == "motion":  # the camera placed by a translation keyed along the shutter path
            import scenecases as SC
            text = SC.shutter_text(text)
        if check == "moving":
            text = moving_text(text)
        moved = CUBE_MOVES[[c[3] for c in CASES[:number]].count("position")] if check == "position" else None
        fog = FOG_DENSITIES[check][[c[3] for c in CASES[:number]].count(check)] if check in FOG_DENSITIES else None
        if check == "particle":
            import replicascene as R
            text = scene_text(g, render_settings, outputs, R.scene(g))
        path = SOURCE_PATHS[[c[3] for c in CASES[:number]].count(check)] if check == "particle_velocity" else None
        if path:
            text = scene_text(g, render_settings, outputs, moving_source_text(g, *path))
        if fog:  # fogbox.py's scene at the first image's size, the generator's constants kept
            import fogbox as FB
            kept = {k: getattr(g, k) for k in ("WIDTH", "HEIGHT", "INDIRECT", "ENVIRONMENT", "GAMMA")}
            try:
                text = scene_text(g, render_settings, outputs, FB.scene_text(g, fog, 1.0, 1, 1, g.WIDTH, g.HEIGHT))
            finally:
                for k, v in kept.items():
                    setattr(g, k, v)
        if moved:  # the cube placed by a translation item in its stack
            import xformscene as xs
            item = text.count("  <item ") + 1
            text = xs.with_translation(text, "translation%03d" % item, item, 3, stored=moved)
        sphere = SPHERE_CASES[check][[c[3] for c in CASES[:number]].count(check)] if check in SPHERE_CASES else None
        if sphere:
            text = sphere_text(g, text, *sphere)
        images, err = render(kaleidora, folder, text)
        if images is None:
            print("%s FAIL %s" % (name, err))
            continue
        # Each output saved (each eye's of a stereo pair), and by the saver its format names
        # (Targa by default).
        eyes = (("L", 0), ("R", 1)) if check == "stereo" else (("", None),)
        missing = [e for e, chans in outputs for tag, _ in eyes if e != "shade.alpha" and not os.path.exists(
            os.path.join(folder, "case%s%s0000.%s" % (e, tag, {"PNG": "png"}.get(dict(chans).get("format"), "tga"))))]
        if missing or not all("Final Color Output" + tag in images for tag, _ in eyes):
            print("%s FAIL images saved: %s" % (name, " ".join(sorted(images))))
            continue
        s = F.settings(os.path.join(folder, "case.ovx"))
        if check == "stereo":  # each eye against its own view, and the eyes apart where they part
            judged_eyes = [judge(F, g, s, outputs, {e: images[e + tag] for e in list(zip(*outputs))[0]}, check, eye)
                           for tag, eye in eyes]
            worst, judged = max(j[0] for j in judged_eyes), sum(j[1] for j in judged_eyes)
            wants = {}
        else:
            worst, judged, wants = judge(F, g, s, outputs, images, check, corners=corners,
                                         driver=driver[1] if driver else None, moved=moved, fog=fog, path=path,
                                         sphere=sphere)
        # (a fog's march takes steps; where the sphere's derivative by u changes by over four
        # levels a pixel, on its upper rings seen slanted, the render lies up to two levels off)
        bound = REFINEMENT_BOUND.get(check, {"volume": 3.0, "volume_depth": VOLUME_DEPTH_BOUND, "sphere": 2.5,
                                             "turned_sphere": 2.5}.get(check, 1.0))
        good = worst <= bound and \
            judged > {"occlusion": 500, "borders": 1000, "alpha_refine": 100}.get(check, 5000)
        # Against the case before it of the same check (the un-premultiplied colour against
        # the colour as it is): where the closed forms part by over three levels, so do the
        # renders by over half a level.
        pairs = []  # (render, closed form) of this case and of the one it is held against
        if check == "stereo":
            pairs = [judged_eyes[1][2][e] + judged_eyes[0][2][e] for e, _ in outputs]
        for effect, (got, want) in wants.items():
            if effect == "Final Color Output":
                continue
            if effect == "shade.color" and check == "colour":
                half = want.shape[1] // 2
                pairs.append((got[:, half:], want[:, half:], got[:, :half], want[:, :half]))
            elif effect == "shade.color":  # as it is against the colour output's levels and gamma
                pairs.append((got, want) + wants["Final Color Output"])
            elif effect == "shade.illumDir":
                pairs.append((got, want) + wants["shade.illumUns"])
            elif effect in earlier.get(check, {}):
                pairs.append((got, want) + earlier[check][effect])
        # (An output the change leaves alone, as the incidence under another albedo, is held
        # to its closed form alone; some output of the case parts at 20 pixels or more.)
        parted = 0
        for got, want, got_before, want_before in pairs:
            # (occlusion: where they part beyond the scatter of its rays)
            apart = np.abs(want - want_before) > (30.0 if check == "occlusion" else 3.0)
            parted = max(parted, apart.sum())
            if apart.any():
                good &= bool((np.abs(got - got_before)[apart] > 0.5).mean() > 0.99)
        good &= not pairs or parted >= 20
        earlier[check] = wants
        print("%s %s %.3f %d" % (name, "ok" if good else "FAIL", worst, judged))


if __name__ == "__main__":
    main()
