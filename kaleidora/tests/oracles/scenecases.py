#!/usr/bin/env python3
"""Renders variants of the first-image scene through Kaleidora and judges each
against numpy's closed form of the same numbers.

Usage: scenecases.py <scripts folder> <Kaleidora> <work folder> <group>

Every case changes settings of the scene generator (scripts/make_first_scene.py)
away from their defaults, at two values, and may add channel values to the scene's
setup action; the scene is written, rendered, and each image Kaleidora saves is
compared with the closed form (kaleidora/tests/oracles/firstimage.py) of the
settings the scene file holds: every pixel whose 3 x 3 neighbourhood hits the same
thing in the same light within the dither's level.  A case also checks that its
image differs from the base scene's where the oracle says it should.

Some cases judge more than one image:
- "stereo": the left and the right eye's image, each against its own eye's view,
  and the two eyes apart where their views differ;
- "region": a full frame of the base scene renders first in the same folder; the
  case's render region then shows the case's settings, and the rest of the image
  the earlier frame, recalled from the frame it stored;
- "stereo_region": as "region" for both eyes: a full stereo frame of the base scene
  renders first, and each eye's image shows the case inside the region and that eye of
  the earlier frame around it (with a composite mode, as "composite" of those two);
- "composite": the right eye's image of a stereo frame, which joins both eyes by the
  camera's composite mode, against the two eyes' closed forms joined the same way;
- "frames": every frame of the render item's frame list, in order;
- "camera_keys": camera channels keyed (CAMERA_KEYS), one value at frame 0 and another at
  frame 1: each frame against the closed form of its own values;
- "lens": depth of field, over many frame passes: the render lies around the closed form's
  mean over points spread evenly on the aperture (the disk, or the iris blades' polygon),
  each ray through the pinhole ray's point at the focus distance (near_mean()); for a stereo
  pair, each eye's image about its own eye;
- "shutter": motion blur of a camera moving along a keyed straight line (or, for a "zoom",
  of its focal length keyed along one), over two frames
  (the second while the path ends inside its shutter): each frame around the closed form's
  mean over the shutter's interval, blurLen of a frame about the frame's time moved by
  blurOff of a frame (near_mean());
- "bent": as a plain case, and the refractive index moves at least 30 judged pixels by
  over three levels from the unbent closed form (so the render, within its level of the
  bent one, lies away from the unbent);
- "passes": one image of the same scene rendered in more frame passes, which
  moves no pixel;
- "glossy": a blurred mirror against the closed form's mean over its lobe: every pixel
  whose lobe sees only the sky as a plain case, and over the pixels whose lobe meets a
  surface (at least 200; with per-ray Fresnel every pixel on the scene, each ray tinted
  alike) the render lies around the mean by its sampling noise, within 2 levels on average
  and within half a level in the mean of each channel;
- "samples": a sized light sampled n times a point: over the lit pixels, in linear
  light, the render lies around the closed form's mean by the spread the oracle
  gives for n samples (its root mean square within 0.7 to 1.4 times that), and
  on average within three standard errors of it;
- "path_passes": path traced over frame passes: sample s of pass p is sample number
  n = p x 2 ^ "aa" + s of the pixel, placed at point n of the Poisson-disk table (its
  second value across, its first down, each less 0.5, about the pixel's centre); the
  render, one image a frame (of each eye, about the eye), is the closed form's mean over
  every sample's own position, each sample in its pixel alone whatever the filter; and where a sample of a later pass
  meets another face of the cube than the centre's, at least 20 judged pixels lie over
  three levels from the centre's closed form;
- "path_samples": a path-traced sized light at many samples a pixel: over the lit
  pixels short of white, in linear light, the mean lies within three standard errors
  (of the render's own spread) of the closed form;
- "environment": a uniform environment with indirect light on and the lamp dark: every
  background pixel is the environment's colour times its radiance, and every pixel of the
  cube's top, which sees nothing but the environment, the albedo times that; the frame's
  irradiance cache holds values exactly when the render item's switch is on; with a frame
  list, so is every frame's image and cache, in order;
- "environment_rate": as "environment", and the cache holds no more values than the
  pre-pass samples (every 4s-th pixel of every s-th row, s = 16, 8, 4, 2, each pixel once)
  that meet the scene, and fewer than the previous such case, at a lower rate;
- "closed_box": the camera inside the glowing cube, whose faces turn inwards: every pixel
  sees a wall, and every wall sends the same light, the glow plus the albedo times what it
  gathers, bounce by bounce to the render's limit (the ambient colour beyond it), under the
  shader's indirect multiplier and saturations; with a keyed glow, so is every frame;
  without the irradiance cache, every frame's statistics count the indirect rays the
  hemisphere sampler traces for the render's ray count and each camera sample's importance
  (one over the samples of a pixel, or the render's least importance above that), and the
  shader evaluations: each camera sample once, and each indirect ray once more (every one
  meets a wall), whether the rays went one by one or in batches;
- "box_shadings": inside the same cube, a road of rays other than the gather's: every
  ray but a shadow ray meets a wall, and every wall met is shaded once, as is each camera
  sample (one a pixel), so every frame's statistics count as many shader evaluations as
  camera, indirect, reflection and refraction rays together, with at least as many
  secondary rays as camera rays;
- "antialias": the samples of every pixel spread by the render's filter; the
  pixels along edges, where a sample grazing an edge may fall to either side,
  are held to a looser bound (every pixel within 6 levels, on average within
  one) than the rest.

Prints one line per case: its name, "ok" or "FAIL", the worst difference from the
closed form in 8-bit levels, the pixels judged and the share of judged pixels that
the setting changed (for "samples": the mean's margin below its bound, the lit
pixels judged and the ratio of the render's spread to the oracle's).
"""
import contextlib
import os
import re
import subprocess
import sys

import numpy as np
from PIL import Image

# The environment cases: indirect light on, the lamp dark.
SKY = {"INDIRECT": 1, "RADIANCE": 0.0}
# A uniform sky every ray that leaves the scene sees (the lamp still lights it; no indirect light).
SKYLIT = {"ENVIRONMENT": (0.4, 0.5, 0.7)}
# The camera channels the "camera_keys" cases key, each at frames 0 and 1.
CAMERA_KEYS = {
    "focal length and film offsets keyed over two frames": [("focalLen", 0.035, 0.07), ("offsetX", -0.004, 0.005),
                                                            ("offsetY", 0.003, -0.002)],
    "orthographic focus distance and film roll keyed over two frames": [("focusDist", 3.0, 5.0),
                                                                        ("filmRoll", 0.2, -0.35)],
}
# The "shutter" cases' camera: placed by a translation alone, looking level, moving along X
# in a straight line from -1 m a frame before frame 0 to 1 m a frame after it (and holding
# there), at the scene's 30 frames a second.
FPS = 30.0
SHUTTER_PATH = ((-1.0 / FPS, -1.0), (1.0 / FPS, 1.0))
SHUTTER_CAMERA = (0.3, 0.5)  # its height and its Z
# The "zoom" cases' focal length, keyed along a straight line the same way.
ZOOM_PATH = ((-1.0 / FPS, 0.03), (1.0 / FPS, 0.08))
# A linear gradient environment (type 1), from a blue nadir to a yellow zenith.
GRADIENT = [("envMaterial", "type", 1), ("envMaterial", "zenColor.R", 0.9), ("envMaterial", "zenColor.G", 0.7),
            ("envMaterial", "zenColor.B", 0.2), ("envMaterial", "nadColor.R", 0.1), ("envMaterial", "nadColor.G", 0.3),
            ("envMaterial", "nadColor.B", 0.8)]
# Inside the cube, its faces turned inwards: indirect light on, the lamp dark, the camera at the
# cube's centre looking level; the walls glow (GLOW) in the diffuse colour's albedo.
BOX = {"INDIRECT": 1, "RADIANCE": 0.0, "CAMERA": (0.0, -0.3, -4.0), "PITCH": 0.0, "DIFFUSE_AMOUNT": 1.0,
       "DIFFUSE_COLOR": (0.8, 0.5, 0.3), "CUBE_FACES": [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3),
                                                         (0, 4, 6, 2), (1, 3, 7, 5)]}
GLOW = [("material", "radiance", 0.2)]
# The indirect settings' box at a quarter of the frame: every pixel sees a wall in the same
# light and the ray counts follow the camera samples, so 32 x 24 pixels judge as many as 64 x 48.
BOX_SMALL = dict(BOX, WIDTH=32, HEIGHT=24)
# The cases whose glow colour ("lumiCol") is keyed: GLOW_KEYS at frames 0 and 1.
GLOW_KEYS = ((1.0, 0.55, 0.25), (0.3, 0.8, 0.65))
# The path-traced sized lights' frame: 40 x 30 pixels, over 700 of them lit and judged (the
# mean's bound is three standard errors of the render's own spread over those judged).
PATH_SMALL = {"WIDTH": 40, "HEIGHT": 30}
KEYED = ("inside the box, glow keyed over two frames, 2 bounces",
         "inside the box, glow keyed over two frames, 3 bounces, no irradiance cache")
# A sharp mirror of its own colour and amount.
SHARP = [("material", "reflSpec", 0), ("material", "reflBlur", 0)]
# The spot light aims from the light at the cube.
AT_CUBE = (-2.0, -3.5, -3.0)
# A checker layer in the render's shader tree writing the stencil: a clip map on every surface.
CLIP_MAP = [("stencil", "effect", ("string", "stencil")), ("stencil", "type", 1), ("stencil", "transWidth", 0.0)]
# (name, generator settings, extra setup values (item, channel, value), what is judged).
GROUPS = {
    "material": [
        ("diffuse amount 0.3", {"DIFFUSE_AMOUNT": 0.3}, [], None),
        ("diffuse amount 1.0", {"DIFFUSE_AMOUNT": 1.0}, [], None),
        ("diffuse colour green", {"DIFFUSE_COLOR": (0.2, 0.9, 0.5)}, [], None),
        ("diffuse colour red", {"DIFFUSE_COLOR": (1.0, 0.1, 0.1)}, [], None),
        # A rough Blinn highlight (exponent 3.4) shows over all of the lit plane (the mirror
        # keeps its own amount, 0, instead of the specular one).
        ("specular amount 0.3", {}, [("material", "specAmt", 0.3), ("material", "rough", 1.5),
                                     ("material", "reflSpec", 0)], None),
        ("specular amount 0.8", {}, [("material", "specAmt", 0.8), ("material", "rough", 1.5),
                                     ("material", "specCol.B", 0.4), ("material", "reflSpec", 0)], None),
        # A sharp mirror (no blur, no Fresnel weight) to the render's reflection depth.
        ("reflection amount 0.3", {}, [("material", "reflAmt", 0.3), ("material", "reflSpec", 0),
                                       ("material", "reflBlur", 0)], None),
        ("reflection amount 0.7", {}, [("material", "reflAmt", 0.7), ("material", "reflSpec", 0),
                                       ("material", "reflBlur", 0), ("material", "reflCol.G", 0.5)], None),
        # The ray clamp holds what one bounce of a mirror brings back under a bright light
        # (the camera's own hits are not clamped).
        ("ray clamp 0.08, one bounce", {"RADIANCE": 90.0},
         [("material", "reflAmt", 0.7), ("material", "reflSpec", 0), ("material", "reflBlur", 0),
          ("render", "reflDepth", 1), ("render", "rayClamp", 0.08)], None),
        ("ray clamp 0.2, one bounce", {"RADIANCE": 90.0},
         [("material", "reflAmt", 0.5), ("material", "reflSpec", 0), ("material", "reflBlur", 0),
          ("render", "reflDepth", 1), ("render", "rayClamp", 0.2)], None),
        # Unbent (refractive index 1): each surface passes its share of what lies behind it,
        # the cube's shadow too.
        ("transparency 0.5", {}, [("material", "tranAmt", 0.5)], None),
        ("transparency 0.3", {}, [("material", "tranAmt", 0.3)], None),
        # A transparency colour tints the light let in and the shadow at each crossing; a ray
        # leaving the cube passes the amount untinted.
        ("transparency 0.5 orange", {}, [("material", "tranAmt", 0.5), ("material", "tranCol.G", 0.5),
                                         ("material", "tranCol.B", 0.25)], None),
        ("transparency 0.5 sky blue", {}, [("material", "tranAmt", 0.5), ("material", "tranCol.R", 0.2),
                                           ("material", "tranCol.G", 0.8)], None),
        # A clip map: a space checker (cells of half a metre) writing the stencil of every
        # surface cuts away the hits where it reaches 0.5, camera and shadow rays alike; its
        # two tones swapped cut the other cells.  A second frame and a second frame pass cut
        # as the first.
        ("clip map, checker cuts its first tone", {}, CLIP_MAP + [("stencil", "value1", 0.8),
                                                                  ("stencil", "value2", 0.3)], None),
        ("clip map, checker cuts its second tone", {}, CLIP_MAP + [("stencil", "value1", 0.1),
                                                                   ("stencil", "value2", 0.5)], None),
        ("clip map, two frames", {}, [("render", "frmRange", ("+intrange", "3-4"))] + CLIP_MAP +
         [("stencil", "value1", 0.8), ("stencil", "value2", 0.3)], "frames"),
        ("clip map, two frame passes", {}, [("render", "frmPasses", 2)] + CLIP_MAP +
         [("stencil", "value1", 0.1), ("stencil", "value2", 0.5)], "passes"),
        # Bent: the plane seen through the cube moves as Snell's law says, at each face.
        ("refractive index 1.6, transparency 0.7", {"RADIANCE": 30.0},
         [("material", "tranAmt", 0.7), ("material", "refIndex", 1.6)], "bent"),
        ("refractive index 2.2, transparency 0.6", {"RADIANCE": 40.0},
         [("material", "tranAmt", 0.6), ("material", "refIndex", 2.2)], "bent"),
        ("luminous radiance 0.05", {}, [("material", "radiance", 0.05)], None),
        ("luminous radiance 0.3 blue", {}, [("material", "radiance", 0.3), ("material", "lumiCol.R", 0.2),
                                            ("material", "lumiCol.G", 0.4)], None),
    ],
    "light": [
        ("light radiance 15", {"RADIANCE": 15.0}, [], None),
        ("light radiance 90", {"RADIANCE": 90.0}, [], None),
        ("light colour orange", {}, [("lightmat", "lightCol.G", 0.5), ("lightmat", "lightCol.B", 0.2)], None),
        ("light colour sky", {}, [("lightmat", "lightCol.R", 0.3), ("lightmat", "lightCol.G", 0.6)], None),
        ("light falloff none", {"RADIANCE": 0.5}, [("light", "fallType", 0)], None),
        ("light falloff linear", {"RADIANCE": 6.0}, [("light", "fallType", 1)], None),
        # A point light of 0.4 m radius, each light sampled on its own: a sample's light
        # scatters as the oracle's spread says, the mean as its closed form.
        ("light samples 4", {}, [("light", "radius", 0.4), ("light", "samples", 4),
                                 ("render", "directSmps", 0)], "samples"),
        ("light samples 128", {}, [("light", "radius", 0.4), ("light", "samples", 128),
                                   ("render", "directSmps", 0)], "samples"),
        # A rectangle area light facing the cube, at few samples (more let a point stop early
        # once its first samples agree, which the spread here does not model).
        ("area light 1 x 0.5 m, 4 samples", {"LIGHT_KIND": "areaLight", "LIGHT_AIM": AT_CUBE, "RADIANCE": 150.0},
         [("light", "width", 1.0), ("light", "height", 0.5), ("light", "samples", 4), ("render", "directSmps", 0)],
         "samples"),
        ("area light 2 x 0.4 m, 2 samples", {"LIGHT_KIND": "areaLight", "LIGHT_AIM": AT_CUBE, "RADIANCE": 150.0},
         [("light", "width", 2.0), ("light", "height", 0.4), ("light", "samples", 2), ("render", "directSmps", 0)],
         "samples"),
        # A cylinder light lying along X: its side shines as an area light's face does.
        ("cylinder light 0.1 m by 1.5 m, 4 samples", {"LIGHT_KIND": "cylinderLight", "LIGHT_AIM": (1.0, 0.0, 0.0),
                                                      "RADIANCE": 60.0},
         [("light", "radius", 0.1), ("light", "length", 1.5), ("light", "samples", 4), ("render", "directSmps", 0)],
         "samples"),
        ("cylinder light 0.3 m by 0.6 m, 2 samples", {"LIGHT_KIND": "cylinderLight", "LIGHT_AIM": (1.0, 0.0, 0.0),
                                                      "RADIANCE": 60.0},
         [("light", "radius", 0.3), ("light", "length", 0.6), ("light", "samples", 2), ("render", "directSmps", 0)],
         "samples"),
        # A dome light: each sample a direction of the half of the sky above, its radiance
        # unattenuated; the cube hides part of the sky from the plane.
        ("dome light radiance 3, 4 samples", {"LIGHT_KIND": "domeLight", "RADIANCE": 3.0},
         [("light", "samples", 4), ("render", "directSmps", 0)], "samples"),
        ("dome light radiance 5 orange, 2 samples", {"LIGHT_KIND": "domeLight", "RADIANCE": 5.0},
         [("light", "samples", 2), ("lightmat", "lightCol.B", 0.3), ("render", "directSmps", 0)], "samples"),
        # A turned dome: its half of the sky about its own Y, which the plane hides below the horizon.
        ("dome light turned 40 degrees away, 4 samples", {"LIGHT_KIND": "domeLight", "RADIANCE": 3.0,
                                                          "LIGHT_AIM": (0.0, -0.6427876, -0.7660444)},
         [("light", "samples", 4), ("render", "directSmps", 0)], "samples"),
        ("dome light turned 65 degrees to the right, 8 samples", {"LIGHT_KIND": "domeLight", "RADIANCE": 4.0,
                                                                  "LIGHT_AIM": (0.4226183, -0.9063078, 0.0)},
         [("light", "samples", 8), ("lightmat", "lightCol.G", 0.5), ("render", "directSmps", 0)], "samples"),
        ("spot cone 20 degrees", {"LIGHT_KIND": "spotLight", "LIGHT_AIM": AT_CUBE},
         [("light", "cone", 0.3490658503988659), ("light", "edge", 0.12)], None),
        ("spot cone 50 degrees", {"LIGHT_KIND": "spotLight", "LIGHT_AIM": AT_CUBE},
         [("light", "cone", 0.8726646259971648), ("light", "edge", 0.2)], None),
        # "outside" lets a spot shine past its cone, unattenuated (a dimmer light than the base
        # scene's, which it would match).
        ("spot cone 20 degrees, lit outside it", {"LIGHT_KIND": "spotLight", "LIGHT_AIM": AT_CUBE, "RADIANCE": 25.0},
         [("light", "cone", 0.3490658503988659), ("light", "edge", 0.12), ("light", "outside", 1)], None),
        # A spot of a radius: a disc across its aim, each point's light through the cone.
        ("spot of 0.3 m radius, cone 40 degrees, 4 samples", {"LIGHT_KIND": "spotLight", "LIGHT_AIM": AT_CUBE},
         [("light", "radius", 0.3), ("light", "cone", 0.6981317007977318), ("light", "edge", 0.1),
          ("light", "samples", 4), ("render", "directSmps", 0)], "samples"),
        ("spot of 0.6 m radius, cone 20 degrees, 16 samples", {"LIGHT_KIND": "spotLight", "LIGHT_AIM": AT_CUBE},
         [("light", "radius", 0.6), ("light", "cone", 0.3490658503988659), ("light", "edge", 0.05),
          ("light", "samples", 16), ("render", "directSmps", 0)], "samples"),
        # An ellipse inside the rectangle of the same width and height.
        ("ellipse area light 1 x 0.5 m, 4 samples", {"LIGHT_KIND": "areaLight", "LIGHT_AIM": AT_CUBE,
                                                     "RADIANCE": 150.0},
         [("light", "shape", 1), ("light", "width", 1.0), ("light", "height", 0.5), ("light", "samples", 4),
          ("render", "directSmps", 0)], "samples"),
        ("ellipse area light 2 x 0.4 m, 2 samples", {"LIGHT_KIND": "areaLight", "LIGHT_AIM": AT_CUBE,
                                                     "RADIANCE": 150.0},
         [("light", "shape", 1), ("light", "width", 2.0), ("light", "height", 0.4), ("light", "samples", 2),
          ("render", "directSmps", 0)], "samples"),
        # A sun: parallel light along its aim, without falloff.
        ("sun aimed at the cube, radiance 2", {"LIGHT_KIND": "sunLight", "LIGHT_AIM": AT_CUBE, "RADIANCE": 2.0},
         [], None),
        ("sun from high on the left, radiance 1.2", {"LIGHT_KIND": "sunLight", "LIGHT_AIM": (-0.3, -1.0, -0.2),
                                                     "RADIANCE": 1.2}, [], None),
        # The light's "dissolve" takes its share of the radiance; no shadow type, no shadow.
        ("light dissolve 0.4", {}, [("light", "dissolve", 0.4)], None),
        ("spot dissolve 0.75", {"LIGHT_KIND": "spotLight", "LIGHT_AIM": AT_CUBE}, [("light", "dissolve", 0.75)],
         None),
        ("light without shadows", {}, [("light", "shadType", 0)], None),
        ("spot without shadows, cone 50 degrees", {"LIGHT_KIND": "spotLight", "LIGHT_AIM": AT_CUBE},
         [("light", "shadType", 0), ("light", "cone", 0.8726646259971648)], None),
    ],
    "reflection": [
        # Inside the cube, a rough mirror's 256 rays go through the ray batch and each meets a
        # wall the shader shades (at 40 x 36 pixels: as at 64 x 48, four of the default 32 x 32
        # buckets, two of them partial, each pixel's rays counted alike).
        ("glossy walls inside the box, rough 1, 256 rays", dict(BOX, WIDTH=40, HEIGHT=36),
         GLOW + [("render", "globLimit", 0), ("render", "irrCache", 0), ("render", "coarseRate", 0.0),
                 ("material", "reflSpec", 0),
                 ("material", "reflAmt", 0.5), ("render", "reflDepth", 1), ("material", "rough", 1.0),
                 ("render", "reflSmps", 0), ("material", "reflRays", 256)], "box_shadings"),
        # A Fresnel amount moves a sharp mirror's colour towards white by the amount times
        # the rough Schlick term of the view cosine (0.7 x the roughness), or with "useRefIdx"
        # by the normalised dielectric reflectance of the refractive index; the sky shows it.
        ("Fresnel mirror 0.8 over amount 0.2", SKYLIT, SHARP + [("material", "reflAmt", 0.2),
                                                             ("material", "reflFres", 0.8)], None),
        ("Fresnel mirror 0.6 over amount 0.3 yellow, rough 1.5", SKYLIT,
         SHARP + [("material", "reflAmt", 0.3), ("material", "reflCol.B", 0.2), ("material", "reflFres", 0.6),
                  ("material", "rough", 1.5)], None),
        ("Fresnel mirror by refractive index 1.5", SKYLIT,
         SHARP + [("material", "reflFres", 1.0), ("material", "useRefIdx", 1), ("material", "refIndex", 1.5)], None),
        ("Fresnel mirror by refractive index 2.5, rough 0", SKYLIT,
         SHARP + [("material", "reflFres", 0.7), ("material", "useRefIdx", 1), ("material", "refIndex", 2.5),
                  ("material", "rough", 0.0)], None),
        # "reflSpec": the mirror takes the specular colour, amount and Fresnel amount.
        ("mirror from the specular 0.3, Fresnel 0.5", SKYLIT,
         [("material", "reflBlur", 0), ("material", "specAmt", 0.3), ("material", "specFres", 0.5),
          ("material", "rough", 1.5)], None),
        ("Fresnel mirror 0.8, two frames", SKYLIT,
         [("render", "frmRange", ("+intrange", "3-4"))] + SHARP + [("material", "reflAmt", 0.2),
                                                                   ("material", "reflFres", 0.8)], "frames"),
        ("Fresnel mirror 0.6 by index 1.5, two frame passes", SKYLIT,
         [("render", "frmPasses", 2)] + SHARP + [("material", "reflFres", 0.6), ("material", "useRefIdx", 1),
                                                 ("material", "refIndex", 1.5)], None),
        # The Ashikhmin class keeps the energy: its diffuse colour loses the largest channel of
        # the mirror's colour, and blends towards its grazing form by the Fresnel amount.
        ("Ashikhmin class under a mirror 0.7 orange", SKYLIT,
         SHARP + [("material", "brdfType", 1), ("material", "reflAmt", 0.7), ("material", "reflCol.G", 0.5),
                  ("material", "reflCol.B", 0.2)], None),
        ("Ashikhmin class under a Fresnel mirror 0.5 over 0.2", SKYLIT,
         SHARP + [("material", "brdfType", 1), ("material", "reflAmt", 0.2), ("material", "reflFres", 0.5)], None),
        # Glass without mirror rays: what a surface lets through loses its Fresnel share, the
        # light to the plane too at each crossing of the cube; the colour tints what enters.
        ("transparency 0.6 losing its Fresnel share 1", SKYLIT,
         [("render", "reflDepth", 0), ("material", "reflSpec", 0), ("material", "tranAmt", 0.6),
          ("material", "reflFres", 1.0)], None),
        ("refractive index 1.6, transparency 0.7 orange, Fresnel 0.6", dict(SKYLIT, RADIANCE=30.0),
         [("render", "reflDepth", 0), ("material", "reflSpec", 0), ("material", "tranAmt", 0.7),
          ("material", "refIndex", 1.6), ("material", "reflFres", 0.6), ("material", "tranCol.G", 0.5),
          ("material", "tranCol.B", 0.25)], "bent"),
        # Coloured glass, bent: the colour tints what enters the cube, at two indices.
        ("refractive index 1.6, transparency 0.7 orange", {"RADIANCE": 30.0},
         [("material", "tranAmt", 0.7), ("material", "refIndex", 1.6), ("material", "tranCol.G", 0.5),
          ("material", "tranCol.B", 0.25)], "bent"),
        ("refractive index 2.2, transparency 0.6 sky blue", {"RADIANCE": 40.0},
         [("material", "tranAmt", 0.6), ("material", "refIndex", 2.2), ("material", "tranCol.R", 0.2),
          ("material", "tranCol.G", 0.8)], "bent"),
        # The physically based class (the material's default) without mirror rays: its
        # diffuse light brightens towards grazing by the roughness, its GGX highlight takes the
        # Fresnel-tinted specular colour, and the diffuse colour loses the highlight's largest
        # channel.
        ("physically based, specular 0.04, Fresnel 1, rough 0.25", {"SHADING_MODEL": 2, "SPECULAR_AMOUNT": 0.04,
                                                                     "SPECULAR_FRESNEL": 1.0},
         [("render", "reflDepth", 0), ("material", "rough", 0.25)], None),
        ("physically based, rough 0.7, specular 0.3 green, Fresnel 0.5",
         {"SHADING_MODEL": 2, "SPECULAR_AMOUNT": 0.3, "SPECULAR_FRESNEL": 0.5},
         [("render", "reflDepth", 0), ("material", "rough", 0.7), ("material", "specCol.R", 0.5),
          ("material", "specCol.B", 0.5)], None),
        # A blurred mirror, one bounce deep: rays spread over the highlight's lobe (narrow at
        # roughness 0.4, wide at 1), the render's 64 of them or the material's 256.
        ("glossy mirror 0.6, rough 0.4", SKYLIT,
         [("material", "reflSpec", 0), ("material", "reflAmt", 0.6), ("render", "reflDepth", 1),
          ("material", "rough", 0.4)], "glossy"),
        ("glossy mirror 0.5 cyan, rough 1, 256 rays", SKYLIT,
         [("material", "reflSpec", 0), ("material", "reflAmt", 0.5), ("material", "reflCol.R", 0.3),
          ("render", "reflDepth", 1), ("material", "rough", 1.0), ("render", "reflSmps", 0),
          ("material", "reflRays", 256)], "glossy"),
        ("glossy Fresnel mirror 0.8 over 0.2, rough 0.4, two frame passes", SKYLIT,
         [("render", "frmPasses", 2), ("material", "reflSpec", 0), ("material", "reflAmt", 0.2),
          ("material", "reflFres", 0.8), ("render", "reflDepth", 1), ("material", "rough", 0.4)], "glossy"),
        # Per-ray Fresnel: each ray of the lobe takes its own tint, and a ray below the surface
        # counts as a black sample instead of being dropped.
        ("per-ray Fresnel mirror 1 over 0.1, rough 1, 256 rays", SKYLIT,
         [("material", "reflSpec", 0), ("render", "reflDepth", 1), ("material", "perRayFres", 1),
          ("material", "reflFres", 1.0), ("material", "reflAmt", 0.1), ("material", "rough", 1.0),
          ("render", "reflSmps", 0), ("material", "reflRays", 256)], "glossy"),
        ("per-ray Fresnel mirror 0.6 over 0.3 yellow, rough 0.6, 256 rays", SKYLIT,
         [("material", "reflSpec", 0), ("render", "reflDepth", 1), ("material", "perRayFres", 1),
          ("material", "reflFres", 0.6), ("material", "reflAmt", 0.3), ("material", "reflCol.B", 0.2),
          ("material", "rough", 0.6), ("render", "reflSmps", 256)], "glossy"),
        # Physically based glass: what the surface lets through, on the camera's path and the
        # light's, first gives up the highlight's largest channel, then its Fresnel share.
        ("physically based glass 0.7, specular 0.5 green, Fresnel 0.5",
         dict(SKYLIT, SHADING_MODEL=2, SPECULAR_AMOUNT=0.5, SPECULAR_FRESNEL=0.5),
         [("render", "reflDepth", 0), ("material", "tranAmt", 0.7), ("material", "specCol.R", 0.4),
          ("material", "specCol.B", 0.4)], None),
        ("physically based glass 0.6, index 2.2, specular 0.6 blue, Fresnel 0.6, rough 0.7",
         dict(SKYLIT, SHADING_MODEL=2, SPECULAR_AMOUNT=0.6, SPECULAR_FRESNEL=0.6, RADIANCE=40.0),
         [("render", "reflDepth", 0), ("material", "tranAmt", 0.6), ("material", "refIndex", 2.2),
          ("material", "rough", 0.7), ("material", "specCol.R", 0.3), ("material", "specCol.G", 0.6)], "bent"),
    ],
    "camera": [
        ("resolution 40 x 40", {"WIDTH": 40, "HEIGHT": 40}, [], None),
        ("resolution 80 x 30", {"WIDTH": 80, "HEIGHT": 30}, [], None),
        ("pixel aspect 0.75", {}, [("render", "pAspect", 0.75)], None),
        ("pixel aspect 1.5", {}, [("render", "pAspect", 1.5)], None),
        ("focal length 0.035", {}, [("camera", "focalLen", 0.035)], None),
        ("focal length 0.07", {}, [("camera", "focalLen", 0.07)], None),
        ("film 24 x 18 mm", {}, [("camera", "apertureX", 0.024), ("camera", "apertureY", 0.018)], None),
        ("film 50 x 20 mm", {}, [("camera", "apertureX", 0.05), ("camera", "apertureY", 0.02)], None),
        # A wide lens sees the plane from 2.2 m along the view, the cube from 3.6 m: the near
        # clip takes the plane's nearest rows away, leaving the cube whole.
        ("near clip at 3 m", {}, [("camera", "focalLen", 0.02), ("camera", "clipping", 1),
                                  ("camera", "clipDist", 3.0)], None),
        ("near clip at 3.4 m", {}, [("camera", "focalLen", 0.02), ("camera", "clipping", 1),
                                    ("camera", "clipDist", 3.4)], None),
        ("film offset 4 mm right", {}, [("camera", "offsetX", 0.004)], None),
        ("film offset 5 mm left, 3 mm up", {}, [("camera", "offsetX", -0.005), ("camera", "offsetY", 0.003)], None),
        ("film squeezed 1.3", {}, [("camera", "squeeze", 1.3)], None),
        ("film squeezed 0.8", {}, [("camera", "squeeze", 0.8)], None),
        ("film rolled 0.3", {}, [("camera", "filmRoll", 0.3)], None),
        ("film rolled -0.5", {}, [("camera", "filmRoll", -0.5)], None),
        # The film fit: which of the film's sides gives way to the frame's aspect, for a film
        # wider than the frame (36 x 24 mm on 4:3) and a square one.
        ("film fit horizontal", {}, [("camera", "filmFit", 1)], None),
        ("film fit overscan", {}, [("camera", "filmFit", 3)], None),
        ("square film filled", {}, [("camera", "apertureX", 0.024)], None),
        ("square film 30 mm fit vertical", {}, [("camera", "apertureX", 0.03), ("camera", "apertureY", 0.03),
                                              ("camera", "filmFit", 2)], None),
        ("lens distortion 0.1", {}, [("camera", "distort", 0.1)], None),
        ("lens distortion -0.15 about a film offset", {}, [("camera", "distort", -0.15), ("camera", "offsetY", -0.003)],
         None),
        ("orthographic at focus distance 4", {}, [("camera", "projType", 1), ("camera", "focusDist", 4.0)], None),
        ("orthographic at focus distance 7, offset", {}, [("camera", "projType", 1), ("camera", "focusDist", 7.0),
                                                          ("camera", "offsetX", 0.003)], None),
        ("cylindrical at focus distance 2", {}, [("camera", "projType", 2), ("camera", "focusDist", 2.0)], None),
        ("cylindrical ahead at focus distance 3", {}, [("camera", "projType", 3), ("camera", "focusDist", 3.0)], None),
        ("spherical", {}, [("camera", "projType", 4)], None),
        ("spherical ahead", {}, [("camera", "projType", 5)], None),
        # A sky brightening towards the zenith behind a rolled or distorted film: the sky each
        # pixel shows turns and bends with the rest of the image.
        ("gradient sky, film rolled 0.5", SKYLIT, GRADIENT + [("camera", "filmRoll", 0.5)], None),
        ("gradient sky, film rolled -0.3, offset", SKYLIT, GRADIENT + [("camera", "filmRoll", -0.3),
                                                                       ("camera", "offsetY", 0.002)], None),
        ("gradient sky, lens distortion 0.2 about a film offset", SKYLIT,
         GRADIENT + [("camera", "distort", 0.2), ("camera", "offsetX", 0.006)], None),
    ],
    "output_passes": [
        ("output gamma 1.0", {"GAMMA": 1.0}, [], None),
        ("output gamma 1.8", {"GAMMA": 1.8}, [], None),
        ("output levels 0.1 to 0.9", {}, [("output", "outputBlackLevel", 0.1),
                                         ("output", "outputWhiteLevel", 0.9)], None),
        ("output levels 0 to 0.6", {}, [("output", "outputWhiteLevel", 0.6)], None),
        # The finishing before the output levels; a colorization blends the background's
        # black towards its target too.
        ("colorization 0.3 towards cyan", {}, [("output", "colorization", 0.3), ("output", "targetColor.R", 0.2)],
         None),
        ("colorization 0.7 towards yellow", {}, [("output", "colorization", 0.7), ("output", "targetColor.B", 0.1)],
         None),
        ("exposure white 0.6, input gray 1.5", {}, [("output", "white", 0.6), ("output", "inputGrayLevel", 1.5)],
         None),
        ("exposure white 2, tone mapped 0.8 by channel", {}, [("output", "white", 2.0), ("output", "toneAmt", 0.8),
                                                               ("output", "toneMap", 1)], None),
        ("hue offset 1, saturation 0.4", {}, [("output", "hueOffset", 1.0), ("output", "saturation", 0.4)], None),
        ("hue offset 4, saturation 1.5, tone mapped 0.5", {}, [("output", "hueOffset", 4.0),
                                                                ("output", "saturation", 1.5),
                                                                ("output", "toneAmt", 0.5)], None),
        # Lines where the surface seen changes, in the contour colour, at two widths.
        ("contour lines 2 pixels wide, green", {}, [("output", "contour", 1), ("output", "contWid", 2.0),
                                                     ("output", "contCol.G", 0.9), ("output", "contCol.B", 0.3)],
         "contour"),
        ("contour lines 4 pixels wide, violet", {}, [("output", "contour", 1), ("output", "contWid", 4.0),
                                                      ("output", "contCol.R", 0.6), ("output", "contCol.B", 1.0)],
         "contour"),
        ("output clamp 0.2 under a bright light", {"RADIANCE": 90.0},
         [("output", "clamp", 1), ("output", "clampThr", 0.2)], None),
        ("output clamp 0.35 at exposure white 2, antialiased", {"RADIANCE": 90.0},
         [("output", "clamp", 1), ("output", "clampThr", 0.35), ("output", "white", 2.0), ("render", "aa", 2),
          ("render", "aaFilter", 1)], "antialias"),
        ("two frame passes", {}, [("render", "frmPasses", 2)], "passes"),
        ("three frame passes", {}, [("render", "frmPasses", 3)], "passes"),
        ("antialiasing 4 samples, triangle filter", {}, [("render", "aa", 2), ("render", "aaFilter", 1)],
         "antialias"),
        ("antialiasing 16 samples, catmull-rom filter", {}, [("render", "aa", 4), ("render", "aaFilter", 3)],
         "antialias"),
    ],
    "eyes_frames_regions": [
        ("stereo pair 0.3 m apart", {}, [("camera", "stereo", 1), ("camera", "ioDist", 0.3)], "stereo"),
        ("stereo pair 0.6 m apart meeting at 6 m", {}, [("camera", "stereo", 1), ("camera", "ioDist", 0.6),
                                                        ("camera", "convDist", 6.0)], "stereo"),
        ("region after a full frame", {"DIFFUSE_AMOUNT": 0.3},
         [("render", "region", 1), ("render", "regX0", 0.25), ("render", "regX1", 0.6),
          ("render", "regY0", 0.3), ("render", "regY1", 0.8)], "region"),
        ("region after a full frame, brighter light", {"RADIANCE": 70.0},
         [("render", "region", 1), ("render", "regX0", 0.5), ("render", "regX1", 1.0),
          ("render", "regY0", 0.0), ("render", "regY1", 0.45)], "region"),
        # A stereo region over an earlier stereo frame: each eye shows the case inside the
        # region and its own eye of the earlier frame around it.
        ("stereo region after a full stereo frame", {"DIFFUSE_AMOUNT": 0.3},
         [("camera", "stereo", 1), ("camera", "ioDist", 0.3), ("render", "region", 1), ("render", "regX0", 0.25),
          ("render", "regX1", 0.6), ("render", "regY0", 0.3), ("render", "regY1", 0.8)], "stereo_region"),
        ("stereo region after a full stereo frame, eyes 0.6 m apart meeting at 6 m, crossed side by side",
         {"RADIANCE": 70.0},
         [("camera", "stereo", 1), ("camera", "ioDist", 0.6), ("camera", "convDist", 6.0), ("camera", "stereoComp", 9),
          ("render", "region", 1), ("render", "regX0", 0.5), ("render", "regX1", 1.0), ("render", "regY0", 0.0),
          ("render", "regY1", 0.45)], "stereo_region"),
        # The right eye's save of a stereo frame joins both eyes by the camera's composite.
        ("stereo red-cyan anaglyph", {}, [("camera", "stereo", 1), ("camera", "ioDist", 0.3),
                                          ("camera", "stereoComp", 1)], "composite"),
        ("stereo crossed side by side at full width, meeting at 6 m", {},
         [("camera", "stereo", 1), ("camera", "ioDist", 0.6), ("camera", "convDist", 6.0),
          ("camera", "stereoComp", 9)], "composite"),
        ("five frames", {}, [("render", "frmRange", ("+intrange", "0-4"))], "frames"),
        ("two frames, two frame passes", {}, [("render", "frmRange", ("+intrange", "3-4")),
                                              ("render", "frmPasses", 2)], "frames"),
        # The eyes of an orthographic and of a panoramic camera.
        ("stereo orthographic pair 0.3 m apart at focus distance 4", {},
         [("camera", "stereo", 1), ("camera", "ioDist", 0.3), ("camera", "projType", 1), ("camera", "focusDist", 4.0)],
         "stereo"),
        ("stereo spherical pair 0.5 m apart", {}, [("camera", "stereo", 1), ("camera", "ioDist", 0.5),
                                                   ("camera", "projType", 5)], "stereo"),
        # Camera channels keyed: each frame of the two as its own values say.
        ("focal length and film offsets keyed over two frames", {}, [], "camera_keys"),
        ("orthographic focus distance and film roll keyed over two frames", {}, [("camera", "projType", 1)],
         "camera_keys"),
    ],
    # A camera's lens and shutter: each image the mean of the closed form over the lens, or
    # over the shutter while the camera moves.
    "lens_shutter": [
        ("depth of field, focus at 4 m, f-stop 0.5", {}, [("camera", "dof", 1), ("camera", "focusDist", 4.0),
                                                         ("camera", "fStop", 0.5), ("render", "frmPasses", 64)],
         "lens"),
        ("depth of field, focus at 2.5 m, f-stop 1", {}, [("camera", "dof", 1), ("camera", "focusDist", 2.5),
                                                         ("camera", "fStop", 1.0), ("render", "frmPasses", 64)],
         "lens"),
        ("depth of field, three blades turned 0.4, focus at 2 m", {},
         [("camera", "dof", 1), ("camera", "focusDist", 2.0), ("camera", "fStop", 0.4), ("camera", "irisBlades", 3),
          ("camera", "irisRot", 0.4), ("render", "frmPasses", 64)], "lens"),
        ("depth of field in a stereo pair 0.4 m apart, focus at 3 m", {},
         [("camera", "dof", 1), ("camera", "focusDist", 3.0), ("camera", "fStop", 0.5), ("camera", "stereo", 1),
          ("camera", "ioDist", 0.4), ("render", "frmPasses", 64)], "lens"),
        ("depth of field under a gradient sky, film rolled 0.4, focus at 2.5 m", SKYLIT,
         GRADIENT + [("camera", "dof", 1), ("camera", "focusDist", 2.5), ("camera", "fStop", 0.4),
                     ("camera", "filmRoll", 0.4), ("render", "frmPasses", 64)], "lens"),
        ("depth of field, iris bias 0.9 to the rim, focus at 3 m", {},
         [("camera", "dof", 1), ("camera", "focusDist", 3.0), ("camera", "fStop", 0.5), ("camera", "irisBias", 0.9),
          ("render", "frmPasses", 64)], "lens"),
        ("motion blur, shutter 0.5 of a frame, two frames", {},
         [("camera", "motionBlur", 1), ("camera", "blurLen", 0.5), ("render", "frmPasses", 32)], "shutter"),
        ("motion blur, shutter 1 frame offset 0.3, two frames", {},
         [("camera", "motionBlur", 1), ("camera", "blurLen", 1.0), ("camera", "blurOff", 0.3),
          ("render", "frmPasses", 32)], "shutter"),
        ("motion blur of a zoom, shutter 1 frame, two frames", {},
         [("camera", "motionBlur", 1), ("camera", "blurLen", 1.0), ("render", "frmPasses", 32)], "shutter"),
    ],
    # The path-traced render type: a camera hit scatters once (indirect light is off),
    # and its light sample is the lamp's direct light, exactly, for a point light.
    "path_tracing": [
        # Inside the glowing cube every path's vertex is a wall the path tracer shades.
        ("path traced inside the box, two frame passes", BOX,
         GLOW + [("render", "rendType", 3), ("render", "coarseRate", 0.0), ("render", "frmPasses", 2)],
         "box_shadings"),
        ("path traced, diffuse amount 0.3", {"DIFFUSE_AMOUNT": 0.3}, [("render", "rendType", 3)], None),
        ("path traced, diffuse colour green", {"DIFFUSE_COLOR": (0.2, 0.9, 0.5)}, [("render", "rendType", 3)],
         None),
        ("path traced, light radiance 15", {"RADIANCE": 15.0}, [("render", "rendType", 3)], None),
        ("path traced, light radiance 90", {"RADIANCE": 90.0}, [("render", "rendType", 3)], None),
        ("path traced, light falloff linear", {"RADIANCE": 6.0}, [("render", "rendType", 3),
                                                                 ("light", "fallType", 1)], None),
        ("path traced, spot cone 50 degrees", {"LIGHT_KIND": "spotLight", "LIGHT_AIM": AT_CUBE},
         [("render", "rendType", 3), ("light", "cone", 0.8726646259971648), ("light", "edge", 0.2)], None),
        # The path's light choice knows no cone for a spot lit outside it.
        ("path traced, spot cone 20 degrees, lit outside it", {"LIGHT_KIND": "spotLight", "LIGHT_AIM": AT_CUBE,
                                                               "RADIANCE": 25.0},
         [("render", "rendType", 3), ("light", "cone", 0.3490658503988659), ("light", "outside", 1)], None),
        ("path traced, spot cone 30 degrees, lit outside it, radius 0.1", dict(PATH_SMALL, LIGHT_KIND="spotLight",
                                                                               LIGHT_AIM=AT_CUBE),
         [("render", "rendType", 3), ("render", "aa", 4), ("light", "cone", 0.5235987755982988),
          ("light", "outside", 1), ("light", "radius", 0.1)], "path_samples"),
        # A point light of 0.4 m radius at 16 samples a pixel: its light comes from the light
        # samples and, where the render weighs the two by their densities ("directMIS"), also
        # from the diffuse bounces that meet its sphere; either way the mean is the closed form.
        ("path traced, sized light, light weighting", PATH_SMALL,
         [("render", "rendType", 3), ("render", "aa", 4), ("light", "radius", 0.4)], "path_samples"),
        ("path traced, sized light, no light weighting", PATH_SMALL,
         [("render", "rendType", 3), ("render", "aa", 4), ("render", "directMIS", 0), ("light", "radius", 0.4)],
         "path_samples"),
        # Over frame passes each pass's samples take the next sample numbers' points, so a
        # pixel across the edge of the cube's top mixes its two faces.
        ("path traced, two frame passes, diffuse colour green", {"DIFFUSE_COLOR": (0.2, 0.9, 0.5)},
         [("render", "rendType", 3), ("render", "frmPasses", 2)], "path_passes"),
        ("path traced, three frame passes of two samples, gaussian filter, light radiance 90", {"RADIANCE": 90.0},
         [("render", "rendType", 3), ("render", "frmPasses", 3), ("render", "aa", 1), ("render", "aaFilter", 2)],
         "path_passes"),
        ("path traced, two frames, two frame passes, spot cone 50 degrees", {"LIGHT_KIND": "spotLight",
                                                                           "LIGHT_AIM": AT_CUBE},
         [("render", "rendType", 3), ("render", "frmPasses", 2), ("render", "frmRange", ("+intrange", "3-4")),
          ("light", "cone", 0.8726646259971648), ("light", "edge", 0.2)], "path_passes"),
        # The right eye goes on in the left eye's frame buffer: each eye blends its own samples.
        ("path traced, stereo pair 0.3 m apart, two frame passes", {},
         [("render", "rendType", 3), ("render", "frmPasses", 2), ("camera", "stereo", 1), ("camera", "ioDist", 0.3)],
         "path_passes"),
    ],
    # A uniform environment lights the scene through indirect light, gathered through the
    # irradiance cache (the default) at settings away from their defaults, or without it.
    "environment": [
        ("environment blue", dict(SKY, ENVIRONMENT=(0.25, 0.5, 0.75)), [], "environment"),
        ("environment orange, radiance 1.5", dict(SKY, ENVIRONMENT=(0.6, 0.3, 0.15)),
         [("environment", "radiance", 1.5)], "environment"),
        ("ray traced, irradiance cache of 64 rays at rate 5", dict(SKY, ENVIRONMENT=(0.25, 0.5, 0.75)),
         [("render", "rendType", 2), ("render", "irrRays", 64), ("render", "irrRate", 5.0)], "environment"),
        ("ray traced, irradiance cache of 512 rays at ratio 2, 3 bounces", dict(SKY, ENVIRONMENT=(0.7, 0.7, 0.4)),
         [("render", "rendType", 2), ("render", "irrRays", 512), ("render", "irrRatio", 2.0),
          ("render", "globLimit", 3)], "environment"),
        # The rate is the cache's least spacing in pixel footprints: a value answers for the
        # pre-pass samples within it, so a wider rate leaves fewer values.
        ("ray traced, irradiance cache at rate 1", dict(SKY, ENVIRONMENT=(0.25, 0.5, 0.75)),
         [("render", "rendType", 2), ("render", "irrRays", 64), ("render", "irrRate", 1.0)], "environment_rate"),
        ("ray traced, irradiance cache at rate 12", dict(SKY, ENVIRONMENT=(0.25, 0.5, 0.75)),
         [("render", "rendType", 2), ("render", "irrRays", 64), ("render", "irrRate", 12.0)], "environment_rate"),
        ("environment, no irradiance cache", dict(SKY, ENVIRONMENT=(0.25, 0.5, 0.75)),
         [("render", "irrCache", 0)], "environment"),
        ("environment, no irradiance cache, 16 rays", dict(SKY, ENVIRONMENT=(0.3, 0.6, 0.3)),
         [("render", "irrCache", 0), ("render", "globRays", 16)], "environment"),
        # Every frame pass and every frame sets up its workers' environments and sample vectors
        # again: the second pass and the second frame see the environment as the first did.
        ("environment orange, two frame passes", dict(SKY, ENVIRONMENT=(0.6, 0.3, 0.15)),
         [("render", "frmPasses", 2)], "environment"),
        ("environment blue, two frames, no irradiance cache", dict(SKY, ENVIRONMENT=(0.25, 0.5, 0.75)),
         [("render", "frmRange", ("+intrange", "0-1")), ("render", "irrCache", 0)], "environment"),
        ("environment green, two frames, two frame passes", dict(SKY, ENVIRONMENT=(0.3, 0.6, 0.3)),
         [("render", "frmRange", ("+intrange", "0-1")), ("render", "frmPasses", 2)], "environment"),
    ],
    # Inside the glowing cube, every wall alike: each bounce up to the render's limit adds the
    # glow times the albedo to the power of its depth, and the shader's indirect settings act
    # on the light gathered (saturation, and the multiplier at camera hits) and on the light a
    # wall sends to gather rays (its outgoing saturation).
    "indirect_settings": [
        ("inside the box, 0 bounces", BOX_SMALL, GLOW + [("render", "globLimit", 0)], "closed_box"),
        ("inside the box, 2 bounces", BOX_SMALL, GLOW + [("render", "globLimit", 2)], "closed_box"),
        ("inside the box, 4 bounces", BOX_SMALL, GLOW + [("render", "globLimit", 4)], "closed_box"),
        ("inside the box, 3 bounces, no irradiance cache", BOX_SMALL,
         GLOW + [("render", "globLimit", 3), ("render", "irrCache", 0)], "closed_box"),
        ("inside the box, 2 bounces, no irradiance cache, 16 rays", BOX_SMALL,
         GLOW + [("render", "globLimit", 2), ("render", "irrCache", 0), ("render", "globRays", 16)], "closed_box"),
        ("inside the box, 3 bounces, no irradiance cache, 100 rays", BOX_SMALL,
         GLOW + [("render", "globLimit", 3), ("render", "irrCache", 0), ("render", "globRays", 100)], "closed_box"),
        # Four samples a pixel each shaded on its own (coarse rate 0) at the importance of a
        # quarter, raised to the least importance 0.5 and 0.75: a camera hit gathers that share
        # of the rays.
        ("inside the box, 1 bounce, no irradiance cache, 4 samples at least half important", BOX_SMALL,
         GLOW + [("render", "globLimit", 1), ("render", "irrCache", 0), ("render", "aa", 2),
                 ("render", "coarseRate", 0.0), ("render", "aaImpMin", 0.5)], "closed_box"),
        ("inside the box, 1 bounce, no irradiance cache, 4 samples at least three quarters important", BOX_SMALL,
         GLOW + [("render", "globLimit", 1), ("render", "irrCache", 0), ("render", "aa", 2),
                 ("render", "coarseRate", 0.0), ("render", "aaImpMin", 0.75)], "closed_box"),
        ("inside the box, 2 bounces, two frame passes", BOX_SMALL,
         GLOW + [("render", "globLimit", 2), ("render", "frmPasses", 2)], "closed_box"),
        # A camera hit gathers its rays one by one below 16 (8 rays: N = 5, drawn on to the
        # most the adaptive count allows, 9) and in the ray batch from 16 up (32 rays: 18);
        # every wall a ray meets is shaded either way, in each frame pass.
        ("inside the box, 1 bounce, no irradiance cache, 8 rays, two frame passes", BOX_SMALL,
         GLOW + [("render", "globLimit", 1), ("render", "irrCache", 0), ("render", "globRays", 8),
                 ("render", "coarseRate", 0.0), ("render", "frmPasses", 2)], "closed_box"),
        ("inside the box, 2 bounces, no irradiance cache, 32 rays, two frame passes", BOX_SMALL,
         GLOW + [("render", "globLimit", 2), ("render", "irrCache", 0), ("render", "globRays", 32),
                 ("render", "coarseRate", 0.0), ("render", "frmPasses", 2)], "closed_box"),
        # A keyed glow: every frame gathers its own light (the cache of one frame is not the next's).
        ("inside the box, glow keyed over two frames, 2 bounces", BOX_SMALL, GLOW + [("render", "globLimit", 2)],
         "closed_box"),
        ("inside the box, glow keyed over two frames, 3 bounces, no irradiance cache", BOX_SMALL,
         GLOW + [("render", "globLimit", 3), ("render", "irrCache", 0)], "closed_box"),
        # The ambient colour where the gathering stops: with indirect light off, and at the limit.
        ("inside the box, no indirect light, ambient 0.4", dict(BOX_SMALL, INDIRECT=0), GLOW + [("render", "ambRad", 0.4)],
         "closed_box"),
        ("inside the box, 2 bounces, ambient 0.25 orange", BOX_SMALL,
         GLOW + [("render", "globLimit", 2), ("render", "ambRad", 0.25), ("render", "ambColor.G", 0.6),
                 ("render", "ambColor.B", 0.2)], "closed_box"),
        ("inside the box, 2 bounces, indirect multiplier 0.5", BOX_SMALL,
         GLOW + [("render", "globLimit", 2), ("shader", "indMult", 0.5)], "closed_box"),
        ("inside the box, 3 bounces, indirect multiplier 1.6", BOX_SMALL,
         GLOW + [("render", "globLimit", 3), ("shader", "indMult", 1.6)], "closed_box"),
        ("inside the box, 2 bounces, indirect saturation 0", BOX_SMALL,
         GLOW + [("render", "globLimit", 2), ("shader", "indSat", 0.0)], "closed_box"),
        ("inside the box, 3 bounces, indirect saturation 0.3", BOX_SMALL,
         GLOW + [("render", "globLimit", 3), ("shader", "indSat", 0.3)], "closed_box"),
        ("inside the box, 2 bounces, outgoing saturation 0.2", BOX_SMALL,
         GLOW + [("render", "globLimit", 2), ("shader", "indSatOut", 0.2)], "closed_box"),
        ("inside the box, 3 bounces, saturation 0.6 in and 2 out, no irradiance cache", BOX_SMALL,
         GLOW + [("render", "globLimit", 3), ("shader", "indSat", 0.6), ("shader", "indSatOut", 2.0),
                 ("render", "irrCache", 0)], "closed_box"),
    ],
}
# Every case renders small.
SMALL = {"WIDTH": 64, "HEIGHT": 48}
ITEMS = {"render": 1, "output": 2, "camera": 5, "light": 6, "shader": 7, "material": 8, "lightmat": 9,
         "environment": 11, "envMaterial": 12}


def scene_text(g, settings, extra):
    """The generator's scene with its settings and the extra setup values."""
    saved = {k: getattr(g, k) for k in list(SMALL) + list(settings)}
    try:
        for k, v in list(SMALL.items()) + list(settings.items()):
            setattr(g, k, v)
        text = g.scene()
    finally:
        for k, v in saved.items():
            setattr(g, k, v)
    items = dict(ITEMS)
    if any(item == "stencil" for item, _, _ in extra):  # the checker layer, numbered after the rest
        items["stencil"] = text.count("  <item ") + 1
        last = text.rindex("  <item ")
        last = text.index("\n", last) + 1
        text = text[:last] + '  <item id="checker%03d" type="checker" name="Clip Map"/>\n' % items["stencil"] + \
            text[last:]
        text = text.replace("  </graph>\n", "    <link>%x 1</link>\n  </graph>\n" % items["stencil"], 1)
    lines = ""
    for item, chan, value in extra:
        if isinstance(value, tuple):
            lines += '    <chan item="%x" chan="%s" type="%s">%s</chan>\n' % (items[item], chan, value[0], value[1])
        else:
            lines += '    <fval item="%x" chan="%s" val="%r"/>\n' % (items[item], chan, value)
    return text.replace('    <chan item="5" chan="wposMatrix"', lines + '    <chan item="5" chan="wposMatrix"', 1)


def run(kaleidora, folder, name, text):
    """Writes the scene and renders it in folder: the saved Targas in order, or an error."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w") as f:
        f.write(text)
    done = subprocess.run([kaleidora, name], cwd=folder, capture_output=True, text=True)
    tga = [l for l in done.stdout.splitlines() if l.endswith(".tga")]
    if done.returncode != 0 or not tga:
        return None, "exit %d: %s" % (done.returncode, done.stderr.strip()[-300:])
    return tga, ""


def load(path):
    return np.asarray(Image.open(path).convert("RGB")).astype(float)


def want(F, g, s, eye=None):
    """The closed form's 8-bit image and hit classes for the settings s."""
    value, kind = F.closed_form(g, s=s, eye=eye)
    return F.encode(F.levels(value, s), s["renderOutput"]["gamma"]), kind


def judged(kind):
    """The pixels whose 3 x 3 neighbourhood is of one hit class (class -1 is never judged)."""
    same = kind != -1
    pad = np.pad(kind, 1, mode="edge")
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            same &= pad[1 + dy:1 + dy + kind.shape[0], 1 + dx:1 + dx + kind.shape[1]] == kind
    return same


def worst(ours, expected, same):
    if ours.shape != expected.shape:
        return np.inf
    return np.abs(ours - expected).max(axis=-1)[same].max()


def moved(ours, base, expected, base_expected, same):
    """The share of the pixels the oracle moves by over three levels that the render moved
    (by over half a level: each image lies within 1.25 levels of its closed form)."""
    if ours.shape != base.shape:
        return 1.0, 1
    expect = (np.abs(expected - base_expected).max(axis=-1) > 3.0) & same
    n = expect.sum()
    return ((np.abs(ours - base).max(axis=-1)[expect] > 0.5).mean() if n else 1.0), n


def keys_text(text, item, chan, values):
    """The scene with the colour channel chan of item keyed to values, one a frame, over the
    frame list 0-1 (lightkeys.py keys a light's colour the same way)."""
    import lightkeys
    return lightkeys.with_keys(text, item, chan, values)


def two_frames(text, envelopes):
    """The scene with the envelopes in its scene action and the frame list 0-1."""
    scene_action = ('  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
                    '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
    setup = '    <fval item="1" chan="resX"'
    if scene_action not in text or setup not in text or "frmRange" in text:
        raise SystemExit("FAIL the scene changed its layout")
    text = text.replace(scene_action, scene_action + envelopes)
    return text.replace(setup, '    <chan item="1" chan="frmRange" type="+intrange">0-1</chan>\n' + setup)


def camera_keys_text(text, keys):
    """The scene with the camera's channels keyed, one value at frame 0 and the other from a
    moment later on (frame 1), as lightkeys.py keys a colour."""
    envelopes = "".join('    <fenv item="%x" chan="%s">%s</fenv>\n'
                        % (ITEMS["camera"], chan, "".join("<key>%r 0 6 %r 0 0</key>" % k
                                                          for k in zip((0.0, 0.001), (v0, v1))))
                        for chan, v0, v1 in keys)
    return two_frames(text, envelopes)


def keyed_settings(s, keys, frame):
    return dict(s, camera=dict(s["camera"], **{chan: (v0, v1)[frame] for chan, v0, v1 in keys}))


def shutter_text(text):
    """The scene with its camera placed by a translation item alone (xformscene.py's), keyed
    along SHUTTER_PATH: each key's slope is the path's, so the curve between them is the
    straight line."""
    import xformscene as xs
    item = text.count("  <item ") + 1
    text = xs.with_translation(xs.unplaced(text, ITEMS["camera"]), "translation%03d" % item, item, ITEMS["camera"])
    (t0, _), (t1, _) = SHUTTER_PATH
    paths = [SHUTTER_PATH] + [((t0, v), (t1, v)) for v in SHUTTER_CAMERA]
    envelopes = "".join('    <fenv item="%x" chan="pos.%s">%s</fenv>\n' % (item, axis, linear_keys(path))
                        for axis, path in zip("XYZ", paths))
    return two_frames(text, envelopes)


def along(path, t):
    """The value of a straight-line key path ((t0, v0), (t1, v1)) at time t, held beyond it."""
    (t0, v0), (t1, v1) = path
    return v0 + (v1 - v0) * min(max((t - t0) / (t1 - t0), 0.0), 1.0)


def linear_keys(path):
    """The keys of the path, each with the line's slope."""
    (t0, v0), (t1, v1) = path
    slope = (v1 - v0) / (t1 - t0)
    return "".join("<key>%r 0 0 %r %r 0</key>" % (t, v, slope) for t, v in path)


def zoom_text(text):
    """The scene with the camera's focal length keyed along ZOOM_PATH."""
    return two_frames(text, '    <fenv item="%x" chan="focalLen">%s</fenv>\n' % (ITEMS["camera"], linear_keys(ZOOM_PATH)))


def shutter_camera(g, t):
    """The scene generator's constants with the camera where SHUTTER_PATH has it at time t."""
    import xformscene as xs
    return xs.view_of(g, CAMERA=(along(SHUTTER_PATH, t), SHUTTER_CAMERA[0], SHUTTER_CAMERA[1]), PITCH=0.0)


def lens_points(s, rings=12, spokes=24):
    """Points spread evenly over the camera's aperture: the disk of radius focal length / (2 x
    f-stop), or the regular polygon of its iris blades inscribed in it, its corners at the iris
    rotation plus multiples of 2 pi / blades (angles from the camera's up axis towards its
    right), each blade's triangle from the centre taking its share evenly along its edge.  The
    iris bias b moves the squared radius q of an even spread to q / ((1 / b - 2)(1 - q) + 1):
    towards the rim above 0.5, towards the centre below."""
    c = s["camera"]
    R = c.get("focalLen", 0.05) * 0.5 / c["fStop"]
    n, turn = int(c.get("irisBlades", 0)), c.get("irisRot", 0.0)
    bias = min(max(c.get("irisBias", 0.5), 0.0001), 0.9999)
    out = []
    for i in range(rings):
        q = (i + 0.5) / rings
        r = np.sqrt(q / ((1 / bias - 2) * (1 - q) + 1))
        for j in range(spokes):
            u = (j + 0.5) / spokes
            if n >= 3:
                blade, along = divmod(u * n, 1.0)
                a, b = (turn + 2 * np.pi * (blade + k) / n for k in (0, 1))
                x, y = (1 - along) * np.sin(a) + along * np.sin(b), (1 - along) * np.cos(a) + along * np.cos(b)
            else:
                x, y = np.sin(2 * np.pi * u + turn), np.cos(2 * np.pi * u + turn)
            out.append((R * r * x, R * r * y))
    return out


def mean_image(F, s, sharp, views, eye=None):
    """The 8-bit image of the mean linear light of the closed form over (generator, settings)
    views, and that of the unblurred view sharp, of the stereo eye (None: no eye)."""
    encode = lambda v: F.encode(F.levels(v, s), s["renderOutput"]["gamma"])
    values, kept = [], {}  # a view listed again (the same object) is the same closed form
    for v in views:
        if id(v) not in kept:
            kept[id(v)] = F.closed_form(v[0], s=v[1], eye=eye)[0]
        values.append(kept[id(v)])
    return encode(sum(values) / len(values)), encode(F.closed_form(sharp[0], s=sharp[1], eye=eye)[0])


def near_mean(image, mean, sharp):
    """Whether a render of a blur lies around the closed form's mean by its sampling noise:
    over the pixels the blur moves by over 3 levels from the unblurred image (at least 60),
    within 3 levels of the mean on average, and over the whole image within a level.  Also
    the first average and the count."""
    apart = np.abs(image - mean).max(axis=-1)
    blurred = np.abs(mean - sharp).max(axis=-1) > 3.0
    near = apart[blurred].mean() if blurred.any() else np.inf
    good = near <= 3.0 and blurred.sum() >= 60 and apart.mean() <= 1.0
    return good, near, int(blurred.sum())


# The first points of the renderer's fixed Poisson-disk table (sample numbers 0 to 7).
POISSON = ((0.5, 0.5), (0.985300004, 0.879589975), (0.420830011, 0.896520019), (0.979260027, 0.415459991),
           (0.603690028, 0.160520002), (0.294230014, 0.164399996), (0.73901999, 0.68629998),
           (0.189009994, 0.695909977))


def pass_mean(F, g, s, eye=None):
    """The closed form of a path-traced render over its frame passes (of the eye): the mean
    over every sample of every pass, each at the table's point of its sample number, and the
    hit classes where every sample of a pixel meets the class of its centre (-1 elsewhere)."""
    r = s["polyRender"]
    numbers = 2 ** int(r.get("aa", 0)) * int(r.get("frmPasses", 1))
    if numbers > len(POISSON):
        raise SystemExit("FAIL %d samples a pixel, past the table's points here" % numbers)
    total, classes = 0.0, None
    for first, second in POISSON[:numbers]:
        value, kind = F.closed_form(g, s=s, eye=eye, offset=(second - 0.5, first - 0.5))
        total = total + value / numbers
        classes = kind if classes is None else np.where(kind == classes, classes, -1)
    return total, classes


def region_mask(s):
    """The pixels inside the render region of the settings s."""
    w, h = int(s["polyRender"]["resX"]), int(s["polyRender"]["resY"])
    r = s["polyRender"]
    x0, x1 = int(np.floor(r["regX0"] * (w - 1) + 0.5)), int(np.floor(r["regX1"] * (w - 1) + 0.5))
    y0, y1 = int(np.floor(r["regY0"] * (h - 1) + 0.5)), int(np.floor(r["regY1"] * (h - 1) + 0.5))
    inside = np.zeros((h, w), bool)
    inside[y0:y1 + 1, x0:x1 + 1] = True
    return inside


def composed(mode, left, right):
    """The 8-bit image and hit classes of two eyes' (image, classes) joined by a composite
    mode: 1 red from the left eye, green and blue from the right; 9 the right eye, then the
    left, side by side.  A joined pixel is judged where its eye's pixels are."""
    (l, kl), (r, kr) = left, right
    kl, kr = np.where(judged(kl), kl, -1), np.where(judged(kr), kr, -1)
    if mode == 1:
        both = (kl != -1) & (kr != -1)
        return np.concatenate([l[..., :1], r[..., 1:]], axis=-1), np.where(both, kl * 64 + kr, -1)
    return np.concatenate([r, l], axis=1), np.concatenate([kr, kl], axis=1)


@contextlib.contextmanager
def light_sums_once(F):
    """Within it F.from_light_points() sums a sized light's points over the same hits once: the
    closed form's mean and the spread of one sample (light_sample_spread()) trace the same
    camera rays, so the second asks for the very sums the first made (a copy of them each
    time, as either may change its arrays in place)."""
    real, memo = F.from_light_points, {}

    def shared(g, s, P, normal, view, kind, points, normals, scale):
        key = tuple(np.ascontiguousarray(a).tobytes() for a in (P, normal, view, kind, points)) + \
            (P.shape, None if normals[0] is None else np.ascontiguousarray(normals).tobytes(), repr(scale))
        if key not in memo:
            memo[key] = real(g, s, P, normal, view, kind, points, normals, scale)
        return tuple(a.copy() for a in memo[key])
    F.from_light_points = shared
    try:
        yield
    finally:
        F.from_light_points = real


def values_of(extra):
    """The extra setup values of a case by (item, channel)."""
    return dict(((i, c), v) for i, c, v in extra)


def desaturated(light, saturation):
    """A colour with its saturation scaled: moved towards its luminance by one less it."""
    lum = (np.asarray(light) * np.array([0.3, 0.59, 0.11])).sum()
    return light + (lum - light) * (1.0 - saturation)


def prepass_hits(kind):
    """The irradiance pre-pass samples, levels of spacing 16 down to 2, that meet the scene
    (kind is the hit class of every pixel, 0 a miss)."""
    h, w = kind.shape
    sampled = np.zeros((h, w), bool)
    for s in (16, 8, 4, 2):
        for y in range(0, h, s):
            sampled[y, (2 * s if y & s else 0)::4 * s] = True
    return int((sampled & (kind != 0)).sum())


def main():
    scripts, kaleidora, work, group = sys.argv[1:5]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import firstimage as F
    import make_first_scene as g
    folder = os.path.join(work, "base")
    base_text = scene_text(g, {}, [])
    tga, err = run(kaleidora, folder, "case.ovx", base_text)
    if tga is None:
        print("base FAIL", err)
        return
    base = load(tga[0])
    last_rate = None  # (rate, cache values) of the last "environment_rate" case
    base_s = F.settings(os.path.join(folder, "case.ovx"))
    base_want, base_kind = want(F, g, base_s)
    for n, (name, settings, extra, check) in enumerate(GROUPS[group]):
        folder = os.path.join(work, "case%d" % n)
        text = scene_text(g, settings, extra)
        if name in KEYED:
            text = keys_text(text, ITEMS["material"], "lumiCol", GLOW_KEYS)
        if check == "camera_keys":
            text = camera_keys_text(text, CAMERA_KEYS[name])
        if check == "shutter":
            text = shutter_text(text) if "zoom" not in name else zoom_text(text)
        if check in ("region", "stereo_region"):  # the full frame the region renders over
            eyes_only = [e for e in extra if e[0] == "camera"]
            first_text = scene_text(g, {}, eyes_only) if check == "stereo_region" else base_text
            first, err = run(kaleidora, folder, "case.ovx", first_text)
            if first is None:
                print("%s FAIL full frame: %s" % (name, err))
                continue
        tga, err = run(kaleidora, folder, "case.ovx", text)
        if tga is None:
            print("%s FAIL %s" % (name, err))
            continue
        s = F.settings(os.path.join(folder, "case.ovx"))
        # (a blurred mirror has its own closed form, below; the box's shadings are judged by count,
        # a sized light's samples by their spread)
        expected, kind = want(F, g, s) if check not in ("glossy", "box_shadings", "samples") else (None, None)
        images = [load(p) for p in tga]
        frame_list = dict(((i, c), v) for i, c, v in extra).get(("render", "frmRange"))
        ok = len(images) == 1
        if check in ("stereo", "stereo_region"):
            eyes = [[p for p in tga if re.search("%s[0-9]{4}[.]tga$" % e, p)] for e in "LR"]
            ok = len(tga) == 2 and all(len(e) == 1 for e in eyes)
            images = [load(e[0]) for e in eyes] if ok else images
            wants = [want(F, g, s, eye) for eye in (0, 1)]
            if check == "stereo_region":
                # Inside the region each eye's view of the case, outside its own view of the
                # full frame.
                inside = region_mask(s)
                with open(os.path.join(folder, "full.ovx"), "w") as f:
                    f.write(first_text)
                full_s = F.settings(os.path.join(folder, "full.ovx"))
                wants = [(np.where(inside[..., None], w_case, w_full), np.where(inside, k_case, k_full))
                         for (w_case, k_case), (w_full, k_full) in zip(wants, [want(F, g, full_s, e) for e in (0, 1)])]
                mode = values_of(extra).get(("camera", "stereoComp"))
                if mode:  # the right eye's save joins both eyes of the frame buffer
                    images, wants = images[1:], [composed(mode, *wants)]
        elif check == "composite":
            eyes = [[p for p in tga if re.search("%s[0-9]{4}[.]tga$" % e, p)] for e in "LR"]
            ok = len(tga) == 2 and all(len(e) == 1 for e in eyes)
            images = [load(eyes[1][0])] if ok else images
            wants = [composed(values_of(extra)[("camera", "stereoComp")],
                              *[want(F, g, s, eye) for eye in (0, 1)])]
        elif check == "camera_keys":
            ok = len(tga) == len(set(tga)) == 2
            wants = [want(F, g, keyed_settings(s, CAMERA_KEYS[name], f)) for f in (0, 1)]
        elif check in ("lens", "shutter"):
            # Over the lens: through each lens point to the pinhole ray's point at the focus
            # distance.  Over the shutter: the camera at even steps of the shutter's interval,
            # blurLen of a frame about the frame's time moved by blurOff of a frame.
            c = s["camera"]
            eyes = [None]
            if check == "lens":
                views = [((g, s), [(g, dict(s, lens=p)) for p in lens_points(s)])]
                if c["stereo"]:  # each eye's lens about the eye, the left eye's image first
                    tga, views, eyes = sorted(tga), views * 2, [0, 1]
            else:
                path = ZOOM_PATH if "zoom" in name else SHUTTER_PATH
                if "zoom" in name:  # the generator's camera, its focal length at time t
                    view = lambda t: (g, dict(s, camera=dict(c, focalLen=along(ZOOM_PATH, t))))
                else:
                    view = lambda t: (shutter_camera(g, t), s)
                # Beyond its keys the path holds: every moment there shares the view of the
                # path's end (along() gives the same value for them).
                held = {}

                def at(t):
                    t = min(max(t, path[0][0]), path[1][0])
                    if t not in held:
                        held[t] = view(t)
                    return held[t]
                views = []
                for frame in range(len(tga)):
                    mid = (frame + c["blurOff"]) / FPS
                    views.append((at(mid), [at(mid + c["blurLen"] / FPS * ((k + 0.5) / 64 - 0.5)) for k in range(64)]))
            ok = len(tga) == len(set(tga)) == len(views)
            results = [near_mean(load(p), *mean_image(F, s, *v, eye=e)) for p, v, e in zip(tga, views, eyes * len(tga))]
            results = results if ok else []
            good = ok and all(r[0] for r in results)
            print("%s %s %s" % (name, "ok" if good else "FAIL", " ".join("%.3f %d" % r[1:] for r in results)))
            continue
        elif check == "path_passes":
            eyes = [0, 1] if s["camera"].get("stereo") else [None]
            if eyes[0] is not None:  # the left eye's image first
                tga = [p for e in "LR" for p in tga if re.search("%s[0-9]{4}[.]tga$" % e, p)]
                images = [load(p) for p in tga]
            ok = len(tga) == len(set(tga)) == len(eyes) * (2 if frame_list else 1)
            wants = [(F.encode(F.levels(v, s), s["renderOutput"]["gamma"]), k)
                     for v, k in (pass_mean(F, g, s, e) for e in eyes)] * (len(images) // len(eyes))
            expected = want(F, g, s, eyes[0])[0]  # the first image's centres
        elif check == "frames":
            ok = len(tga) == len(set(tga)) and len(tga) == {"0-4": 5, "3-4": 2}[extra[0][2][1]]
            wants = [(expected, kind)] * len(images)
        elif check == "antialias":
            value, classes = F.antialiased(g, s)
            # The frame's border of two pixels misses the samples beyond the frame, and the
            # filter reaches two pixels: a pixel is judged when its 5 x 5 neighbourhood is of
            # one class.
            classes = np.where(judged(classes), classes, -1)
            classes[:2, :] = classes[-2:, :] = classes[:, :2] = classes[:, -2:] = -1
            wants = [(F.encode(F.levels(value, s), s["renderOutput"]["gamma"]), classes)]
        elif check == "glossy":
            value, classes, _ = F.glossy(g, s)
            wants = [(F.encode(F.levels(value, s), s["renderOutput"]["gamma"]), classes)]
        elif check == "contour":
            value, classes = F.contoured(g, s)
            wants = [(F.encode(F.levels(value, s), s["renderOutput"]["gamma"]), classes)]
        elif check == "region":
            inside = region_mask(s)
            # Inside the region the case's settings, outside the earlier frame's.
            mixed = np.where(inside[..., None], expected, base_want)
            classes = np.where(inside, kind, base_kind)
            wants = [(mixed, classes)]
        elif check == "closed_box":
            ok = len(tga) == len(set(tga)) == (2 if name in KEYED else 1)
        elif check == "environment" and frame_list:
            ok = len(tga) == len(set(tga)) == {"0-1": 2}[frame_list[1]]
            wants = [(expected, kind)] * len(images)
        else:
            wants = [(expected, kind)]
        if not ok:
            print("%s FAIL images saved: %s" % (name, " ".join(tga)))
            continue
        if check == "samples":
            n = s["light"]["samples"]
            linear = (images[0] / 255.0) ** s["renderOutput"]["gamma"]
            with light_sums_once(F):
                value, classes = F.closed_form(g, s=s)
                spread = F.light_sample_spread(g, s) / np.sqrt(n)
            lit = judged(classes) & (classes != 0)
            error, expected = (linear - np.clip(value, 0.0, 1.0))[lit], spread[lit]
            ratio = np.sqrt((error ** 2).mean() / (expected ** 2).mean())
            bias = abs(error.mean()) - 3 * np.sqrt((expected ** 2).mean() / error.size) - 0.004
            good = 0.7 <= ratio <= 1.4 and bias <= 0
            print("%s %s %.3f %d %.3f" % (name, "ok" if good else "FAIL", bias, lit.sum(), ratio))
            continue
        if check in ("environment", "environment_rate"):
            # Linear colour of the environment as the render should show it, and of the cube's
            # top (albedo times the environment: its hemisphere is all environment).
            radiance = dict(((i, c), v) for i, c, v in extra).get(("environment", "radiance"), 1.0)
            sky = np.array(settings["ENVIRONMENT"]) * radiance
            top = F.albedo(os.path.join(folder, "case.ovx")) * sky
            _, classes = F.closed_form(g, s=s)
            eye_position, forward, right, up = F.camera(g, s)
            h, w = classes.shape
            xs, ys = np.meshgrid(np.arange(w), np.arange(h))
            d = forward + 0.5 * (2 * (xs + 0.5) / w - 1)[..., None] * right + \
                0.5 * (1 - 2 * (ys + 0.5) / h)[..., None] * up
            d /= np.linalg.norm(d, axis=-1, keepdims=True)
            _, kind, normal = F.trace(g, np.broadcast_to(eye_position, d.shape), d)
            kind = np.where((kind == 1) & (normal[..., 1] > 0.5), 4, kind)
            gamma = s["renderOutput"]["gamma"]
            bad, count = 0.0, 0
            for image in images:
                for k, colour in ((0, sky), (4, top)):
                    where = judged(kind) & (kind == k)
                    expected_k = F.encode(F.levels(np.broadcast_to(colour, image.shape), s), gamma)
                    bad = max(bad, np.abs(image - expected_k).max(axis=-1)[where].max() if where.any() else np.inf)
                    count += int(where.sum())
            good = bad <= 1.25 and (judged(kind) & (kind == 4)).sum() > 20 and count > 0.2 * kind.size * len(images)
            # The statistics of each frame (one record each, in order) tell whether the
            # irradiance cache gathered the light.
            cached = s["polyRender"].get("irrCache", 1) != 0
            with open(os.path.join(folder, "frame0000-stats.xml")) as f:
                frames = f.read().split("<frame>")[1:]
            good = good and len(frames) == len(images)
            for record in frames:
                held = re.search(r'numIrradianceCacheValues1" type="integer">([0-9]+)', record)
                values = int(held.group(1)) if held else 0
                good = good and (values > 0) == cached
            if check == "environment_rate":
                rate = dict(((i, c), v) for i, c, v in extra)[("render", "irrRate")]
                good = good and values <= prepass_hits(kind) + 2
                if last_rate is not None:
                    good = good and rate > last_rate[0] and values < last_rate[1]
                last_rate = (rate, values)
            print("%s %s %.3f %d %d" % (name, "ok" if good else "FAIL", bad, count, values))
            continue
        if check == "box_shadings":
            with open(os.path.join(folder, "frame0000-stats.xml")) as f:
                frames = f.read().split("<frame>")[1:]
            good, found = len(images) == 1 and len(frames) == 1, []
            for record in frames:
                count = dict(re.findall(r'num(Camera|Indirect|Reflection|Refraction)Rays" type="integer">([0-9]+)',
                                        record))
                evals = re.search(r'numShaderEvals" type="integer">([0-9]+)', record)
                rays = sum(int(c) for c in count.values())
                found.append("%s/%d" % (evals.group(1) if evals else "-", rays))
                good = good and len(count) == 4 and int(count["Camera"]) == images[0].size // 3 and \
                    rays >= 2 * int(count["Camera"]) and evals is not None and int(evals.group(1)) == rays
            print("%s %s 0 %d %s" % (name, "ok" if good else "FAIL", images[0].size // 3, " ".join(found)))
            continue
        if check == "closed_box":
            # Every pixel sees a wall: its light, in the render's levels, is the closed form's.
            v, bad = values_of(extra), 0.0
            rho = np.array(settings["DIFFUSE_COLOR"]) * settings["DIFFUSE_AMOUNT"]
            limit = int(v.get(("render", "globLimit"), 1)) if settings.get("INDIRECT", 0) else 0
            amb = v.get(("render", "ambRad"), 0.0) * np.array([v.get(("render", "ambColor." + c), 1.0) for c in "RGB"])
            for f, image in enumerate(images):
                glow = v.get(("material", "radiance"), 0.0) * np.array(GLOW_KEYS[f] if name in KEYED else (1, 1, 1))
                # Every wall alike: a hit at indirect depth d sends L_d = glow + rho I_d, I_d the
                # light it gathers; below the limit I_d is L_{d+1} as the gather rays see it (its
                # grey share by the outgoing saturation), then by the incoming one (and the
                # multiplier at a camera hit); at the limit (or with indirect light off) the
                # render's ambient colour.
                L = glow + rho * amb
                for d in range(limit - 1, -1, -1):
                    I = desaturated(desaturated(L, v.get(("shader", "indSatOut"), 1.0)),
                                    v.get(("shader", "indSat"), 1.0))
                    L = glow + rho * I * (v.get(("shader", "indMult"), 1.0) if d == 0 else 1.0)
                expected_k = F.encode(F.levels(np.broadcast_to(L, image.shape), s), s["renderOutput"]["gamma"])
                bad = max(bad, np.abs(image - expected_k).max())
            # Without the cache a camera hit gathers N = round(rays x its importance x the albedo's
            # luminance) rays and stops when its odd samples agree with the rest (at once for an
            # even N, or one over N within the sampling threshold 0.1, else at 2 N, or at the
            # adaptive count's most, trunc((4 t + 1 - t) N) with t = min(N / 16, 1), when that
            # comes first); every deeper hit, one ray.  A camera sample shaded on its own weighs
            # one over the samples of a pixel, or the render's least importance above that.
            # Each camera sample is shaded once (the default coarse rate merges none of one
            # sample a pixel), and so is every wall an indirect ray meets.
            rays, evals, good = 0, [], bad <= 1.25
            if v.get(("render", "irrCache"), 1) == 0 and limit > 0:
                samples = 2 ** int(v.get(("render", "aa"), 0))
                importance = max(1.0 / samples, v.get(("render", "aaImpMin"), 0.0))
                n = int(np.floor(v.get(("render", "globRays"), 64) * importance * (rho * [0.3, 0.59, 0.11]).sum() +
                                 0.5))
                most = int((4 * min(n / 16.0, 1.0) + 1 - min(n / 16.0, 1.0)) * n)
                n = n if n % 2 == 0 or 1.0 / n < 0.1 else min(2 * n, most)
                with open(os.path.join(folder, "frame0000-stats.xml")) as f:
                    record = f.read()
                counts = re.findall(r'numIndirectRays" type="integer">([0-9]+)', record)
                evals = re.findall(r'numShaderEvals" type="integer">([0-9]+)', record)
                camera = images[0].shape[0] * images[0].shape[1] * samples
                rays = camera * limit * n
                good = good and counts == [str(rays)] * len(images) and evals == [str(camera + rays)] * len(images)
            print("%s %s %.3f %d %d %s" % (name, "ok" if good else "FAIL", bad, images[0].size // 3, rays,
                                           "/".join(evals)))
            continue
        if check == "path_samples":
            # Over the lit pixels short of white, in linear light, the mean lies within three
            # standard errors (of the render's own spread) of the closed form.
            linear = (images[0] / 255.0) ** s["renderOutput"]["gamma"]
            value, classes = F.closed_form(g, s=s)
            lit = judged(classes) & (classes != 0) & (value.max(axis=-1) < 0.7)
            error = (linear - value)[lit]
            bias = abs(error.mean()) - 3 * error.std() / np.sqrt(error.size) - 0.004
            good = bias <= 0 and lit.sum() > 200
            print("%s %s %.3f %d %.3f" % (name, "ok" if good else "FAIL", bias, lit.sum(), error.mean()))
            continue
        bad, count, share, movers = 0.0, 0, 1.0, 0
        for image, (expected_i, kind_i) in zip(images, wants):
            same = kind_i == 0 if check == "contour" else judged(kind_i)  # each pixel judged alone
            bad = max(bad, worst(image, expected_i, same))
            count += int(same.sum())
            c, m = moved(image, base, expected_i, base_want,
                         same & judged(base_kind) if image.shape == base.shape else same)
            share, movers = min(share, c), movers + m
        if check == "antialias":  # the edges, but for the frame's border of two pixels
            edges = ~judged(wants[0][1])
            edges[:3, :] = edges[-3:, :] = edges[:, :3] = edges[:, -3:] = False
            apart = np.abs(images[0] - wants[0][0]).max(axis=-1)[edges]
            if apart.size and (apart.max() > 6.0 or apart.mean() > 1.0):
                bad = max(bad, 99.0)
            # Antialiasing moves the edges: where the filtered samples move them, the render must.
            c, m = moved(images[0], base, wants[0][0], base_want, edges)
            share, movers = min(share, c), movers + m
        if check == "glossy":  # where the lobe meets a surface, around the mean by the noise
            noisy = wants[0][1] == -1
            count += int(noisy.sum())
            apart = (images[0] - wants[0][0])[noisy]
            if noisy.sum() < 200 or np.abs(apart).max(axis=-1).mean() > 2.0 or np.abs(apart.mean(axis=0)).max() > 0.5:
                bad = max(bad, 99.0)
        if check == "bent":  # the bending shows: it moves at least 30 judged pixels
            unbent = {k: dict(v) if isinstance(v, dict) else v for k, v in s.items()}
            unbent["advancedMaterial"]["refIndex"] = 1.0
            bends = judged(wants[0][1]) & (np.abs(wants[0][0] - want(F, g, unbent)[0]).max(axis=-1) > 3.0)
            if bends.sum() < 30:
                share = 0.0
        if check == "path_passes":  # a later pass's samples show across the cube's face edges
            edges = judged(wants[0][1]) & (np.abs(wants[0][0] - expected).max(axis=-1) > 3.0)
            if edges.sum() < 20:
                share = 0.0
        # The eyes see the scene from two places.
        if check in ("stereo", "stereo_region") and len(images) == 2:
            c, m = moved(images[1], images[0], wants[1][0], wants[0][0], judged(wants[0][1]) & judged(wants[1][1]))
            share, movers = min(share, c), movers + m
        # A clip map's cell edges, cuts and the cell borders on faces leave fewer pixels of one class.
        least = 0.35 if "checker" in s else 0.5
        good = bad <= 1.25 and count > least * sum(k.size for _, k in wants) and share >= 0.99 and \
            (movers > 0 or check in ("frames", "passes") or images[0].shape != base.shape)
        print("%s %s %.3f %d %.3f" % (name, "ok" if good else "FAIL", bad, count, share))


if __name__ == "__main__":
    main()
