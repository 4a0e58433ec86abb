// The first image is right: Kaleidora's render of the generator's scene (a cube on a plane
// under a point light) against POV-Ray's render of the same numbers and against numpy's
// closed form rho / pi x I x cos / d^2 of every pixel's camera ray, through the colour
// output's gamma (kaleidora/tests/oracles/firstimage.py says how each oracle is built).
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testfiles.h"

namespace {

// Runs the oracle script kaleidora/tests/oracles/<name>.py with the scripts folder, Kaleidora
// and a scratch folder of its own; the script prints one line per case it judged, with " ok "
// in it when the case holds, and `cases` lines are expected.
void ExpectEveryLineJudgedOk(const char *name, int cases) {
  ScratchDir dir{name};
  const std::string judged =
      RunCommand("/usr/bin/python3 '" + SourcePath(("kaleidora/tests/oracles/" + std::string(name) + ".py").c_str()) +
                 "' '" + SourcePath("scripts") + "' '" + ProgramDir() + "/Kaleidora' '" + dir.path() + "'");
  std::istringstream in(judged);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    lines++;
    EXPECT_NE(line.find(" ok "), std::string::npos) << line;
  }
  EXPECT_EQ(lines, cases) << judged;
}

TEST(FirstImage, MatchesPovRayAndTheClosedFormWithItsShadowAndSilhouette) {
  ScratchDir dir{"firstimage"};
  const std::string scene = dir.Path("first.ovx");
  ASSERT_EQ(RunCommand("/usr/bin/python3 '" + SourcePath("scripts/make_first_scene.py") + "' '" + scene +
                       "' >/dev/null && echo ok"),
            "ok\n");
  const std::string tga = RunCommand("cd '" + dir.path() + "' && '" + ProgramDir() +
                                     "/Kaleidora' first.ovx 2>err | grep '\\.tga$'");
  ASSERT_FALSE(tga.empty()) << RunCommand("cat '" + dir.Path("err") + "'");
  const std::string judged =
      RunCommand("/usr/bin/python3 '" + SourcePath("kaleidora/tests/oracles/firstimage.py") + "' '" +
                 SourcePath("scripts") + "' '" + tga.substr(0, tga.size() - 1) + "' '" + dir.path() + "'");
  std::istringstream in(judged);
  double nearPov = 0, povWorst = 0, worst = 0;
  long count = 0, lightInShadow = 0, cube = 0, lit = 0, shadow = 0, background = 0;
  in >> nearPov >> povWorst >> count >> worst >> lightInShadow >> cube >> lit >> shadow >> background;
  ASSERT_FALSE(in.fail()) << judged;
  // POV-Ray: all but a few pixels along the edges a ray grazes within 2 levels.
  EXPECT_GE(nearPov, 0.995) << "worst " << povWorst;
  // numpy: every pixel away from an edge within the dither's level (float rounding beside).
  EXPECT_GT(count, 15000);
  EXPECT_LE(worst, 1.25);
  // Black where the cube shadows the plane and where rays miss, lit elsewhere: each part of
  // the picture is there in strength.
  EXPECT_EQ(lightInShadow, 0);
  EXPECT_GT(cube, 3000);
  EXPECT_GT(lit, 6000);
  EXPECT_GT(shadow, 500);
  EXPECT_GT(background, 3000);
}

// Each setting a user sets in the scene, away from its default at two values, renders as
// numpy's closed form of the same numbers says, and moves the pixels the closed form moves;
// a stereo pair, its eyes joined by a composite, a region over an earlier frame (of both
// eyes for a stereo pair) and a frame list save every image they should, each as its
// closed form says; so does the path-traced render type of the scene's direct light
// (over frame passes, as the mean over each pass's own sample points), a uniform
// environment seen directly and through indirect light, and the inside of the glowing
// cube lit by its own bounces under the render's and the shader's indirect settings (its
// statistics count a shading for each camera sample and each gathered, reflected or path
// ray, every one meeting a wall, batched or not); a camera's depth of field and its motion blur render as the closed form's mean over the
// lens or over the shutter
// (kaleidora/tests/oracles/scenecases.py lists the cases of each group).
class SceneSettings : public testing::TestWithParam<const char *> {};

TEST_P(SceneSettings, RenderAsTheClosedFormSays) {
  const char *group = GetParam();
  ScratchDir dir{group};
  const std::string judged =
      RunCommand("/usr/bin/python3 '" + SourcePath("kaleidora/tests/oracles/scenecases.py") + "' '" +
                 SourcePath("scripts") + "' '" + ProgramDir() + "/Kaleidora' '" + dir.path() + "' " + group);
  std::istringstream in(judged);
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    cases++;
    EXPECT_NE(line.find(" ok "), std::string::npos) << group << ": " << line;
  }
  EXPECT_GE(cases, 6) << judged;
}

INSTANTIATE_TEST_SUITE_P(FirstImage, SceneSettings,
                         testing::Values("material", "reflection", "light", "camera", "output_passes",
                                         "eyes_frames_regions", "path_tracing", "environment",
                                         "indirect_settings", "lens_shutter"));

// A floor under a glowing ceiling, one bounce: indirect rays longer than the render's range
// see nothing, so every pixel is the glow plus the albedo times the glow over the share
// 1 - 1 / R^2 of a cosine-weighted gather, at two ranges, with the cache's values from
// either sampler (the cell-grid one refining its contrasted cells, also at two bounces) and
// without the cache;
// the cache saved at a frame's end holds, by Python's struct, the frame's values on the two
// planes at the closed form's irradiance and loads into a render of the same image; kept
// across a walk-through's frames it grows only where the moved camera sees new ground, and
// starts afresh each frame otherwise (kaleidora/tests/oracles/gatherrange.py lists the cases).
TEST(FirstImage, IndirectRangeCacheFileAndWalkThroughMatchTheClosedForm) {
  ExpectEveryLineJudgedOk("gatherrange", 10);
}

// Runs the box-room oracle (kaleidora/tests/oracles/roomlights.py) with its arguments in
// a folder of its own: every line it prints must be "ok", and it prints lines of them.
void ExpectRoomOracleOk(const char *folder, const std::string &args, int lines) {
  ScratchDir dir{folder};
  const std::string judged = RunCommand("/usr/bin/python3 '" + SourcePath("kaleidora/tests/oracles/roomlights.py") +
                                        "' '" + SourcePath("") + "' '" + ProgramDir() + "/Kaleidora' '" +
                                        dir.path() + "' " + args);
  std::istringstream in(judged);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    EXPECT_NE(line.find(" ok "), std::string::npos) << line;
  }
  EXPECT_EQ(n, lines) << judged;
}

// The path tracer's box room lit by 1 and by 10 point lights, direct light only: each
// path takes one light chosen by the lights' weights at its hit, and over a patch of each
// wall the mean is POV-Ray's within 2 %.
TEST(FirstImage, PathTracedRoomOfManyLightsMatchesPovRay) { ExpectRoomOracleOk("roomlights", "1 10", 6); }

// The same room under one light hung at mid-height, with one and with two indirect bounces:
// the light each bounce adds to the image is what numpy's path tracer of the room gives
// that bounce, within 4 %.
TEST(FirstImage, PathTracedRoomsBouncesMatchNumpy) { ExpectRoomOracleOk("roombounces", "bounces 1 2", 2); }

// A rectangle light in the camera's view shows its own surface at its radiance where
// numpy's projection of the rectangle says (IoU 0.98), at two radiances, only with "visCam"
// on; in a mirror it shows where numpy's mirrored rays meet it, with "visRefl" on or while
// reflections sample it by multiple importance, and not otherwise; behind a cube of clear
// glass it shows through the cube at its radiance, at two radiances, only with "visRefr" on;
// a sun's disc shows towards the sun at its radiance over the disc's solid angle, at two
// spreads, with and without an environment, only with "visCam" on, and in a mirror with
// "visRefl" on; a point light's sphere, a spot light's disc and a photometric light's ellipse
// show at their radiance over the area they show head-on, an ellipse area light's ellipse and
// a cylinder light's tube at their radiance, each at two sizes
// (kaleidora/tests/oracles/visiblelights.py lists the cases).
TEST(FirstImage, ALightsSurfaceShowsToTheRaysItIsVisibleTo) {
  ExpectEveryLineJudgedOk("visiblelights", 24);
}

// A mesh light's square lights the plane as numpy's form factor of the square says, within
// its sampling noise: at two sizes and radiances (one render in two frame passes), placed by
// a turned light or by its own mesh item ("useSrcXfrm" off and on), under each falloff, and
// not at all facing away; its surface shows to the camera only with "visCam" on
// (kaleidora/tests/oracles/meshlights.py lists the cases).
TEST(FirstImage, AMeshLightLightsThePlaneByItsFormFactor) { ExpectEveryLineJudgedOk("meshlights", 10); }

// A light linked to a group lights only the group's surfaces (link mode "include") or all but
// them ("exclude"), and a surface it does not reach casts no shadow in its light, also path
// traced; a keyed link mode or switch changes that from one frame to the next; the shader's
// own links take only its group's lights or all but them; each image as numpy's closed form
// of the surfaces lit (kaleidora/tests/oracles/lightlinks.py lists the cases).
TEST(FirstImage, LinkedLightsReachOnlyTheSurfacesTheirLinksAdmit) {
  ExpectEveryLineJudgedOk("lightlinks", 11);
}

// A photometric light naming a luminaire file shines as a point light times the luminaire's
// intensity over its mean in each direction: along its aim, back from it, or by the angle about
// it from the light's Y axis (over half the way round, or all the way, of which it shows the
// first half on both sides), as numpy's interpolation of the file's table says
// (kaleidora/tests/oracles/luminaires.py writes the files and judges the images).
TEST(FirstImage, APhotometricLightShinesByItsLuminairesTable) { ExpectEveryLineJudgedOk("luminaires", 4); }

// A fog sphere in front of a uniform sky dims every pixel by exp(-tau), tau numpy's integral
// of the sphere's density along the pixel's camera ray, at two densities and two strides
// (the second render in two frame passes), and leaves the sky around it as it is
// (kaleidora/tests/oracles/fogscene.py builds the scene and judges both renders).
TEST(FirstImage, AFogSphereDimsTheSkyByItsOpticalDepthAlongEachRay) {
  ExpectEveryLineJudgedOk("fogscene", 2);
}

// A fog sphere without falloff is a homogeneous medium up to its rim: every pixel inside its
// silhouette is the sky dimmed by exp(-sigma x chord), numpy's chord of the pixel's camera
// ray, at two densities and radii (the second render in two frame passes), and none is lost
// to black at the rim (kaleidora/tests/oracles/fogchord.py builds the scene and judges).
TEST(FirstImage, AFogSphereWithoutFalloffDimsTheSkyByItsChordAlongEachRay) {
  ExpectEveryLineJudgedOk("fogchord", 2);
}

// A fog bounded by the cube's mesh hides the cube and dims what lies behind it by
// exp(-sigma x chord), numpy's chord of each camera ray through the box, and the plane it
// shades from the light by the same law along the way to the light, only with shadowMode on;
// at two densities and two falloffs (which a bounded fog without a surface falloff radius
// does not feel), the second render in two frame passes
// (kaleidora/tests/oracles/fogbox.py builds the scene and judges the three renders).
TEST(FirstImage, AFogBoundedByAMeshDimsWhatLiesBehindItAndItsShadowByItsChords) {
  ExpectEveryLineJudgedOk("fogbox", 3);
}

// The environment material's fog blends every hit toward the environment's colour along its
// camera ray as numpy's law of the fog type says: exponential (Beer-Lambert) at two densities,
// the second in two frame passes, and past a start; linear over two spans; the per-channel
// wavelength law; the height law at two densities and falloffs; a density keyed over two
// frames; and no fog at all with the type "none".  A default shader's own fog wins over the
// environment's, in its own colour or in the environment's along the ray
// (kaleidora/tests/oracles/envfog.py builds the scenes and judges every image).
TEST(FirstImage, TheEnvironmentsFogBlendsEachHitTowardTheSkyByItsLaw) {
  ExpectEveryLineJudgedOk("envfog", 13);
}

// A bump layer (a gradient of |x| on a line of known slope) tilts the plane's shading normal
// as the lifted surface's normal says, each pixel numpy's Lambert term of that normal under
// the point light: at two amplitudes, two slopes and a negative amplitude, in two frame passes,
// with the amplitude keyed over two frames, and on the plane turned by a rotation item
// (kaleidora/tests/oracles/bumpplane.py builds the scenes and judges every image).
TEST(FirstImage, ABumpLayerTiltsThePlanesNormalAsItsHeightsSlopeSays) {
  ExpectEveryLineJudgedOk("bumpplane", 7);
}

// Rounded edges blend the neighbouring faces' normals into the cube's and the plane's by the
// probes' distance to them, each pixel numpy's Lambert term of the blended normal: at two
// widths (the second in two frame passes), with the width keyed over two frames, and flat
// faces under a rounding angle wider than the cube's right angles
// (kaleidora/tests/oracles/roundedges.py builds the scenes and judges every image).
TEST(FirstImage, RoundedEdgesBlendTheNeighbouringFacesNormalsByTheirDistance) {
  ExpectEveryLineJudgedOk("roundedges", 5);
}

// A displacement layer (a gradient of |x| on a line of known slope) moves the plane to the
// crease y = floor + A c |x|, each pixel where numpy's ray meets the crease, lit by numpy's
// Lambert term of its slope: at two distances (the second in two frame passes), with the
// distance keyed over two frames, and a flat plane with the render item's displacement off
// (kaleidora/tests/oracles/displaceplane.py builds the scenes and judges every image).
TEST(FirstImage, ADisplacementLayerMovesThePlaneToItsHeights) {
  ExpectEveryLineJudgedOk("displaceplane", 5);
}

// Material layers over the first scene's material blend its parameters by their opacity and
// blend mode, each pixel numpy's closed form of the blended albedo: "normal" at two opacities
// (the second in two frame passes), the opacity keyed over two frames, "multiply" and
// "screen", and three layers stacked in order
// (kaleidora/tests/oracles/materiallayers.py builds the scenes and judges every image).
TEST(FirstImage, MaterialLayersBlendTheirParametersByOpacityAndMode) {
  ExpectEveryLineJudgedOk("materiallayers", 7);
}

// A gradient environment shows behind the scene as numpy's gradient of each camera ray's
// rise says: the four-colour gradient at two pairs of sky and ground exponents (the second in
// two frame passes) and with its sky exponent keyed over two frames, the two-colour gradient
// and the overcast sky
// (kaleidora/tests/oracles/envgradient.py builds the scenes and judges every image).
TEST(FirstImage, AGradientEnvironmentShowsItsColoursByEachRaysRise) {
  ExpectEveryLineJudgedOk("envgradient", 6);
}

// A sun placed by its place and moment lights the scene from where NOAA's solar calculator puts
// the sun, its cube's faces and shadow numpy's closed form of that direction: both hemispheres,
// summer time (before 01:00 the evening of the day before, and of the year before), "north"
// turned, two frame passes, and the time of day keyed over two frames; with the scene's up axis
// Z, from that sun turned into the Z-up frame, not mirrored (one with the time keyed); hung under
// a locator turned about Z and about X, from that sun turned by the locator with its world
// transform used and from the sun alone without (two frame passes in one), and with the turn keyed
// over two frames; its light is numpy's colour of sunlight through the air from the published
// colour-matching functions, at a low and a high sun (keyed over two frames, one in two frame
// passes) and two hazes, with "thinning" and "gamma", and at the strength "clamp" and "none" give
// (kaleidora/tests/oracles/sunposition.py builds the scenes and judges every image).
TEST(FirstImage, ASunPlacedByItsPlaceAndMomentLightsFromWhereTheSunStands) {
  ExpectEveryLineJudgedOk("sunposition", 23);
}

// A sun's disc straight ahead, far out of focus, shows the iris: the polygon of its blades at
// its rotation, scaled by the focal length over the focus distance, as numpy's geometry of the
// aperture says (five blades at two rotations, six blades, six with the rotation keyed over two
// frames; each image's best-fitting rotation and blade count the set ones)
// (kaleidora/tests/oracles/bokeh.py builds the scenes and judges every image).
TEST(FirstImage, AnOutOfFocusSunShowsTheIrisPolygonAtItsRotation) {
  ExpectEveryLineJudgedOk("bokeh", 5);
}

// A plane under a constant sky sampled as a light is the albedo times the sky whatever share
// environment weighting gives the light's samples and the gathers: at envMIS 1 and 2, with the
// irradiance cache's values from either sampler (one in two frame passes) and without the cache
// (kaleidora/tests/oracles/envshare.py builds the scenes and judges every image).
TEST(FirstImage, ASkySampledAsALightLightsThePlaneInFullWhateverItsWeighting) {
  ExpectEveryLineJudgedOk("envshare", 5);
}

// An environment projected on a sphere shows, at every pixel, its colour in the direction from
// the sphere's centre to where the camera ray leaves it (black where the ray misses it), and with
// the ground flattened the colour where the ray meets the ground: spheres about places away from
// the eye (one in two frame passes), the eye outside a small sphere, grounds at two heights and
// sizes, the ground height keyed over two frames, and spheres turned by the environment's texture
// locator (about X, about Z in two frame passes, with the ground, under a turned locator, and the
// turn keyed over two frames), against numpy's projection of the rays
// (kaleidora/tests/oracles/envsphere.py builds the scenes and judges every image).
TEST(FirstImage, AnEnvironmentOnASphereIsLookedUpWhereEachRayLeavesIt) {
  ExpectEveryLineJudgedOk("envsphere", 13);
}

// A camera turning about its Y axis under motion blur smears a sun's disc on the horizon into a
// streak along the image's rows, each pixel the disc's radiance times the share of the shutter
// it sees the disc, as numpy's mean over the shutter says (two shutter lengths and offsets, each
// over two frames, the turn ending inside the second frame's shutter); the turn the other way
// and a shorter shutter lie far from it
// (kaleidora/tests/oracles/yawblur.py builds the scenes and judges every image).
TEST(FirstImage, ATurningCameraSmearsTheSunsDiscAlongItsTurn) {
  ExpectEveryLineJudgedOk("yawblur", 4);
}

// A physical sky linked to a sun placed by its place and moment draws the sun's disc where
// NOAA's solar calculator puts the sun, in the sky's own frame: a winter noon in the south, the
// midnight sun of the day before at 00:30 in summer time with "north" turned (two frame
// passes), the time keyed over two frames, each at its own disc size; and without the place and
// moment, against the sun light's own aim; and with the scene's up axis Z, at that sun turned
// into the Z-up frame where the sun light shines from (an afternoon, the time keyed over two
// frames, and the light's own aim). Without the disc, every pixel of the sky over the horizon
// is the Hosek-Wilkie sky cooked from the published tables, at two sun elevations and two
// turbidities (one in two frame passes)
// (kaleidora/tests/oracles/skysun.py builds the scenes and judges every image).
TEST(FirstImage, APhysicalSkyDrawsItsSunsDiscWhereTheSunStands) {
  ExpectEveryLineJudgedOk("skysun", 12);
}

// A tangent-space normal map through the plane's UV map turns the plane's shading normal to
// x T + y B + z N of its tone, T and B the UV map's directions on the plane, each pixel numpy's
// Lambert term of that normal: tilts along T, along B (in two frame passes, its handedness
// checked) and along both; two groups masked to two regions of the plane, each a material with
// a normal map of its own, light each region through its own map's normal at two pairs of
// tilts (the first in two frame passes); an upper map at two opacities (the second in two frame
// passes) turns the normal to the normalised mix of the two maps' normals
// (kaleidora/tests/oracles/normalmap.py builds the scenes and judges every image).
TEST(FirstImage, ANormalMapTurnsThePlanesNormalInItsUVMapsFrame) {
  ExpectEveryLineJudgedOk("normalmap", 7);
}

// Two bump layers lift the plane by the height the upper one's opacity and blend mode leave of
// the two, each plane pixel lit as numpy's Lambert term of that summed height's slope: "normal",
// "add" and "subtract" at two opacities each (some in two frame passes) and the opacity keyed
// over two frames; two groups masked to two regions of the plane, each a material with a bump
// layer of its own, light each region through its own group's slope, at two pairs of slopes (in
// two frame passes) and with one amplitude keyed over two frames
// (kaleidora/tests/oracles/bumplayers.py builds the scenes and judges every image).
TEST(FirstImage, TwoBumpLayersLiftThePlaneByTheirBlendedHeight) {
  ExpectEveryLineJudgedOk("bumplayers", 12);
}

// A Unity and a glTF material layer in place of the first scene's material shade each pixel
// as numpy's closed form of their lobes under the point light says: the Unity albedo,
// metallic, smoothness, dielectric level and emission, the glTF base colour, metalness,
// roughness, emission and unlit model, each at two values (some in two frame passes, one of
// each keyed over two frames); a Unity material without a detail map keeps its albedo; a
// tangent-space normal map under each, decoded by the material's own rule at two scales; a
// Unity and a glTF material in two groups masked to two regions, each region shaded through
// its own group's map at two pairs of scales (in two frame passes); an upper map at two
// opacities under each material mixes its value into the shading normal read back below it
// (kaleidora/tests/oracles/gamematerials.py builds the scenes and judges every image).
TEST(FirstImage, UnityAndGltfMaterialsShadeAsTheirLobesSay) {
  ExpectEveryLineJudgedOk("gamematerials", 32);
}

// A volumetric light seen from the side in an empty dark frame lights the pixels whose camera
// rays cross its light volume, as numpy projects the solid: a hard-edged spot's cone at two
// cone angles and heights, a sun's cylinder from its place along its aim at two radii and
// heights, a point light's sphere (the second spot and sun in two frame passes)
// (kaleidora/tests/oracles/spotcone.py builds the scenes and judges the renders).
TEST(FirstImage, AVolumetricLightLightsThePixelsWhoseRaysCrossItsVolume) {
  ExpectEveryLineJudgedOk("spotcone", 5);
}

// A light shadowing through its deep shadow map darkens the plane as numpy's model of the map
// says, pixel by pixel: each map pixel's ray traced through the scene into its visibility curve,
// read bilinearly around the point's projection past the bias.  Under a spot, the cube's shadow
// at two map resolutions (the second in two frame passes) and two softnesses (jittered lookups
// within half the softness in pixels), and a card 70 % and 40 % transparent letting 0.7 and 0.4
// of the light through (the second in two frame passes); under a sun's parallel window and a
// point light's cube of six faces, two resolutions each (the second in two frame passes), and the
// point light moved by a keyed translation between two frames, each frame through the map of the
// light where it then stands; each apart from a traced shadow's image
// (kaleidora/tests/oracles/deepshadow.py builds the scenes and judges the renders).
TEST(FirstImage, ADeepShadowMapShadowsThePlaneAsItsPixelsAndFilterSay) {
  ExpectEveryLineJudgedOk("deepshadow", 12);
}

// An occlusion layer of the "hemisphere" type mixes its tones on the plane beside the cube by
// numpy's quadrature of its measure, 1 - the mean distance to the cube over its cone of rays,
// held to its distance, divided by it: within two distances (the second in two frame passes),
// over a narrower cone and with fewer rays, each pixel within its rays' scatter; with its corner
// cache on, a gridded plane's pixels blend the measures at their square's corners, within two
// distances (the second in two frame passes); the "thickness" type on the cube's faces by the
// distances its inward cone's rays travel to leave the cube, within two distances (the second
// in two frame passes); the "concavity" type on the plane beside the cube's foot by numpy's
// draw of the cavity measure of that right-angled hollow, within two distances (the second in
// two frame passes)
// (kaleidora/tests/oracles/occlusionlayer.py builds the scenes and judges the renders).
TEST(FirstImage, AnOcclusionLayerMixesItsTonesByTheShareOfItsConeTheCubeCloses) {
  ExpectEveryLineJudgedOk("occlusionlayer", 10);
}

// The caustic a mirror throws onto a ceiling under a light that sends photons alone: every
// pixel is scipy's nearest-photon estimate over numpy's model of the light's photons, at two
// caustic multipliers (two photon totals), two local photon counts (a smaller count
// estimates higher), and over two frames with the light twice as bright or moved in the
// second, traced afresh each frame and, with the walk on, kept from the first; each frame's
// "numPhotons" is the model's count of photons that meet the mirror
// (kaleidora/tests/oracles/causticscene.py builds the scenes and judges every frame).
TEST(FirstImage, AMirrorsCausticLightsTheCeilingAsItsPhotonsSay) {
  ExpectEveryLineJudgedOk("causticscene", 7);
}

// A ceiling lit only by a sunlit floor below it (its shader casts no shadow) is the closed
// form of two infinite planes, a term per two bounces the limit allows, with the irradiance
// cache at the camera's hits only and at the first bounce only, its first-bounce values
// holding the direct light and not, and at the bounce limit 1 with the cache named for the
// first bounce alone; the statistics count values only in the sets that are used
// (kaleidora/tests/oracles/sunplanes.py builds the scenes and judges every render).
TEST(FirstImage, ASunlitFloorLightsTheCeilingAsTwoInfinitePlanesSayWhateverTheCacheHolds) {
  ExpectEveryLineJudgedOk("sunplanes", 6);
}

// A sheet under a sun, every pixel against numpy's closed form: a sun behind it lights it
// through its back side as a Lambert surface of the subsurface colour, by the light's
// subsurface weight, and the ambient light reaches that side too, all times the subsurface
// amount (two amounts, two colours, two weights, in two frame passes, the amount keyed over
// two frames), a sun in front lights the front alone, and under a gradient sky with indirect
// light on the back side gathers the sky below it exactly when the render lets indirect light
// reach subsurface light (two settings); the Ashikhmin highlight at two roughnesses (in two
// frame passes) and the Ashikhmin and Blinn highlights at two anisotropies of opposite sign
// along the UV map's directions; the Oren-Nayar diffuse of the Blinn and the Ashikhmin
// classes at two roughnesses (one in two frame passes); under a cube's top face the
// subsurface sampler's mean over its rays of the light on the faces they leave through, by
// two depths (in two frame passes), a weight, an absorbing colour, a sun on a side, an exit
// limit and an outward phase (kaleidora/tests/oracles/sheetlight.py builds the scenes and
// judges every image).
TEST(FirstImage, ASheetsTranslucencyHighlightsAndRoughDiffuseAndACubesScatteredLightAreTheClosedForms) {
  ExpectEveryLineJudgedOk("sheetlight", 22);
}

// A replicator's copies of its prototype render where its particles put them, at its base
// scale, as POV-Ray renders the same cubes; the scale (0.7, then 1.4) and the position
// variation (none, then 0.6 m along X) are animated, and the second frame, rendered by the
// same render context, shows the copies at their new size and moved where a model of the
// keyed variation puts them (kaleidora/tests/oracles/replicascene.py builds the scene and
// judges both frames).
TEST(FirstImage, ReplicasRenderAsPovRaySeesTheSameCubesInBothFrames) {
  ExpectEveryLineJudgedOk("replicascene", 2);
}

// Items placed by translation transforms render where the translation puts them, as POV-Ray
// renders the same geometry moved: the cube by a stored translation at two values and by a
// keyed one in both frames of one run, the light and the camera by a translation alone (no
// stored world placement) at two values each, the light by a keyed one in both frames of one
// run, a replicator's copies by a keyed translation of their particle source in both frames,
// and by a translation of their prototype (with and without the replicator's source
// transform) at two values in both frames (kaleidora/tests/oracles/xformscene.py builds the
// scenes and judges every image, moved pixels on their own too).
TEST(FirstImage, TranslatedItemsRenderWherePovRaySeesThemMoved) {
  ExpectEveryLineJudgedOk("xformscene", 16);
}

// The light material's colour keyed to one colour at frame 0 and another at frame 1, both
// frames rendered by one run: each frame is lit by its own colour as POV-Ray renders the
// scene under that light colour, the pixels the colour changes judged on their own too
// (kaleidora/tests/oracles/lightkeys.py builds the scene and judges both frames).
TEST(FirstImage, AKeyedLightColourLightsEachFrameAsPovRaySeesIt) {
  ExpectEveryLineJudgedOk("lightkeys", 2);
}

// A procedural layer over the material's diffuse colour, placed by a texture locator, shows
// its tones where numpy's model of the locator and the pattern puts them: every projection
// of a scaled, turned and moved locator, "cubic" and "box" on a turned cube (the face taken
// in the object's frame, then the locator's), the repeat counts, the tile modes, occlusion,
// the UV transform and rotation, "front" through the camera, from the light and from a second
// camera (perspective and parallel), a UV map with its rotation about either pivot, object or
// world positions of a moved cube, the checker's, grid's and dots' own settings, the soft
// checker edge through bias and gain, the locator's falloff, a gradient layer's input (its
// default, the slope, against Y up in a scene without a scene item), and values keyed over
// two frames, the second camera's focal length among them
// (kaleidora/tests/oracles/texturemaps.py lists the cases).
TEST(FirstImage, ProceduralLayersShowTheirPatternWhereTheirLocatorMapsIt) {
  ExpectEveryLineJudgedOk("texturemaps", 55);
}

// The weave, ripples, grid, dots, wood and cellular layers, the per-cell tone variation of the
// checker, dots, grid and cellular layers, a mesh-part variation layer and tension layers, each
// driving the luminous colour (or amount) of a plane seen straight from above, read pixel by
// pixel against numpy's model coded from the patterns' formulas (Perlin's published permutation
// for the wood's noise, Worley's published counts for the cellular field, the minimal standard
// generator for the jitter table and the cell variation): each pattern's own settings away from
// their defaults at two values, placed by a scaled, turned and moved texture locator, in two
// frame passes and with the ripples' phase keyed over two frames, and settings beyond their
// range as their nearest bound (kaleidora/tests/oracles/patternlayers.py lists the cases).
TEST(FirstImage, PatternLayersShowTheirValuesPixelByPixel) {
  ExpectEveryLineJudgedOk("patternlayers", 33);
}

// A cube of subdivision polygons renders as numpy's model of the drawn surface (one Catmull-Clark
// step, then a biquadratic patch over each of its quads) tessellated at the level in force, as
// POV-Ray renders it: the default render level, adaptive subdivision at two rates (levels 1 and 3,
// also keyed over two frames of one run), every edge creased (the plain cube), a second frame of
// one run, with its top face split into two triangles, its top edges weighted at two weights, and a
// checker through its texture map on the surface where the UVs of the model's quads put it; a cube
// of multiresolution polygons renders as the cage refined by Catmull-Clark steps, at the default
// render level, adaptive at two rates (also keyed over two frames), with the split top, with a
// semi-sharp rim at two weights and with the checker; spline patches over straight sides render the
// plain cube (kaleidora/tests/oracles/subdscene.py builds the scenes and judges every image, the
// pixels a wrong level or shape changes on their own).
TEST(FirstImage, SubdividedCubesRenderTheirSurfaceAtTheLevelInForce) { ExpectEveryLineJudgedOk("subdscene", 22); }

// Proxy items render what they show where they stand: the first scene's cube and plane, moved
// away in a file of their own and shown there by two proxy items placed back, render within
// one level of the first scene itself, and ImageMagick counts no pixel apart by more than 0.5 %
// (kaleidora/tests/oracles/proxyscene.py builds both scenes).
TEST(FirstImage, ProxiesRenderWhatTheyShowWhereTheyStand) {
  ScratchDir dir{"proxyscene"};
  const std::string judged =
      RunCommand("/usr/bin/python3 '" + SourcePath("kaleidora/tests/oracles/proxyscene.py") + "' '" +
                 SourcePath("scripts") + "' '" + ProgramDir() + "/Kaleidora' '" + dir.path() + "'");
  std::istringstream in(judged);
  int worst = -1, apart = -1;
  std::string ae;
  double mean = 0;
  in >> worst >> apart >> ae >> mean;
  ASSERT_FALSE(in.fail()) << judged;
  EXPECT_LE(worst, 1) << judged;
  EXPECT_EQ(apart, 0) << judged;
  EXPECT_EQ(ae, "0") << judged;
  EXPECT_GT(mean, 20.0) << "the scene is lit: " << judged;
}

// Render outputs besides the colour, each saved as an image: a depth remapped to 6 m and to 12 m
// (the second at gamma 2, in two frame passes) is 1 - z / depthMax of numpy's distance along the
// camera's view, through its gamma, and so is one saved as PNG beside a colour saved without its
// gamma and levels, and with output masking on (each output weighing a sample by its layer's
// opacity) beside such a colour, and each eye's of a stereo pair along its own rays; geometric and
// shading normals are the faces' world normals, raw and remapped; the alpha is the samples'
// coverage spread by the box, mitchell and gaussian filters at 4, 8 and 2 samples (the cubic one
// over its weights bucket by bucket); an alpha and a depth with their antialiasing off hold the one
// sample nearest each pixel's centre; a colour un-premultiplied is the filtered colour over the
// coverage along the silhouette; the direct diffuse light, the incidence and the material's diffuse
// colour and albedo at diffuse amounts 0.4 and 0.9 hold theirs; the alpha of a material 70 and 40 %
// transparent holds that of the surfaces behind it; the ambient occlusion within 0.5 and 2 m is the
// share of numpy's hemisphere rays that meet nothing that near (about it by its rays' scatter where
// something does); the light outputs (in two frame passes) hold the light's illumination with and
// without the cube's shadow, the unshadowed diffuse light and the shadow's share; coarsely shaded
// samples refined at fine rates 0.1, 0.25 and 0.00001 where neighbours part by 2 and 10 % are each
// sample's closed form, and left unrefined at fine rate 0.5 they part from it along the shadow's
// edge alone; merged over 9 and 21 pixels at the shader's rate 2, left unrefined they part from it
// only in pixels beside the edge, and refined (the first at 16 samples under a gaussian filter, the
// second in two frame passes) they are each sample's closed form filtered, the pixels beside the
// refined ones keeping their groups' values; with bucket refinement, over buckets of 32 x 32 and
// 16 x 24 pixels (the second in two frame passes), every border pixel on a surface shades each of
// its samples, and with adaptive refinement every pixel at the sky's edge over a black plane, where
// without them few do; the texture coordinates of the plane's UV map, at two layouts, are each
// sample's UV filtered, a sample off the plane adding none, and path traced the mean of each
// pixel's own samples at their points of the Poisson-disk table; the UV derivatives of the plane's
// map, skewed two ways, are the plane's directions in which u alone and v alone grow, and those
// of a UV-mapped sphere's map, at two layouts and with the sphere turned by a rotation keyed over
// two frames, numpy's finite differences of its triangles averaged at each point and weighed at
// each sample's hit; the motion
// vectors of a moving camera without motion blur, over shutters of 0.5 and 1 frame remapped to 100
// and 60 pixels, are each hit's move in pixels from the frame's time on, in both frames, weighed by
// the output's opacity 0.8 and 0.4 with output masking on; those of a cube moving under motion
// blur, over shutters of 0.5 and 1 frame remapped to 24 and 40 pixels, are its points' moves where
// it covers a pixel over the whole shutter and the still plane's elsewhere, and a pixel it covers
// for part of the shutter holds none only where it covers less than its samples' times lie apart;
// the drivers a and c a constant layer writes at 0.3, 0.7 and 0.45 are its value at each sample on
// a surface, filtered; the world and object positions of a cube moved by two translations are each
// sample's hit in the world and in the cube's own space, filtered; denoiser selections 2 and 4 on
// the colour bring the guides they need (albedo, normal and depth; normal, depth and surface), each
// its closed form; the opacity of a fog of density 0.4 and 1.0 filling the cube is Beer-Lambert's
// along each camera ray's chord through it, and the depth of a fog of density 0.7 and 1.5,
// remapped to 6 and 10 m (the second in two frame passes), the distance along each camera ray to
// where it enters the fog, its scattering none; a replicator's copies hold their points' particle ids over two frames,
// and, their points' mesh moving along X and along Z under shutters of 0.5 and 1 frame, the
// mesh's move over the shutter as their particle velocity in both frames, and an age of 0
// (kaleidora/tests/oracles/outputs.py lists the cases).
TEST(FirstImage, RenderOutputsBesidesTheColourHoldTheClosedFormsOfTheirEffects) {
  ExpectEveryLineJudgedOk("outputs", 62);
}

}  // namespace

// Each eye of a stereo pair and each frame of a frame list saves a file of its own whose
// image is its own closed form's; a file name pattern that gives two of them one file fails
// the run with status 2, naming both saves, and the file keeps the earlier one's image (the
// later would have shown another); a frame list of 20 frames lists every one of its files.
// A pattern that names folders not there yet, or climbs out of one with "..", saves the file
// where its path reads, making only the folders it names; a save that would land on the scene
// file fails the run before anything renders and the scene keeps every byte
// (kaleidora/tests/oracles/savenames.py lists the cases).
TEST(FirstImage, EveryEyeAndFrameSavesItsOwnFileOrTheRunFailsKeepingTheEarlier) {
  ExpectEveryLineJudgedOk("savenames", 11);
}
