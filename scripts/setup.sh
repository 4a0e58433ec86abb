#!/usr/bin/env bash
# Installs, from Debian's packages, every build and test dependency that is missing.
# Checks first, so a second run costs a dpkg query and nothing more.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache mold pkg-config
  # libraries the deliverables link
  qtbase5-dev libcurl4-openssl-dev
  # QGLWidget and QGLContext of the viewport widget (Qt 5.15 QtOpenGL)
  libqt5opengl5-dev
  # Qt's readers of TGA and TIFF textures (the image fallback of PyxGL)
  qt5-image-formats-plugins libsqlcipher-dev libssl-dev libexpat1-dev
  libboost-dev libfreetype-dev libasound2-dev
  libfontconfig-dev
  # the shader cache's entry checks
  zlib1g-dev
  # the viewport family's GL library: Khronos's GL headers, EGL, and Mesa's
  # software renderer (llvmpipe) behind EGL's surfaceless platform, which the
  # GL tests run on without a display
  libgl-dev libegl-dev libopengl-dev libegl-mesa0 libgl1-mesa-dri
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libabsl-dev libeigen3-dev liblcms2-dev uuid-dev sox libxml2-utils libtbb-dev libnanoflann-dev libembree-dev libmimalloc-dev
  # the baseline of the triangulation benchmark
  libcgal-dev
  # the subdivision tests' oracle (Catmull-Clark refinement)
  libosd-dev
  # the certificates of the HTTP client's loopback servers
  openssl
  # outside readers of the analytics' session databases
  sqlcipher python3-cryptography
  python3-numpy python3-scipy python3-shapely python3-ephem
  # the stand-in denoisers' oracle (OpenCV's bilateral and median filters)
  python3-opencv
  # a second triangulator the face triangulation tests compare areas with
  python3-mapbox-earcut python3-fonttools
  libsndfile1-dev
  libgeos-dev
  python3-pil
  python3-networkx
  # GL oracles: glxinfo on a private X server, the reference GLSL compiler,
  # and Graphviz for the render-graph dumps
  mesa-utils xvfb xauth glslang-tools graphviz
  imagemagick
  # texture-file oracles: OpenImageIO (its tools, Python module and, for the
  # Radiance benchmark's baseline, its library) and Arm's ASTC encoder
  openimageio-tools python3-openimageio libopenimageio-dev astcenc
  libpng-dev
  # the layered-image saver test module (OpenEXR's core library) and exrheader
  libopenexr-dev openexr
  # the PNG checker the stored-frame thumbnail test runs
  pngcheck
  # netpbm's Targa reader, a third reader of the rendered Targa files
  netpbm
  # the OBJ reader the mesh tests compare with
  python3-tinyobjloader
  libtinyobjloader-dev
  # the model import's second oracle (assimp info) and benchmark baseline
  libassimp-dev assimp-utils
  fonts-dejavu-core fontconfig locales xdg-user-dirs
  # fonts one family of which several foundries supply (the font-list test)
  fonts-urw-base35
  # the independent renderer the render tests compare with, and its include
  # files (which bring its fonts: the family "POV-Ray Logo" holds a "-")
  povray povray-includes
  # Type 1 fonts made and converted by the outline-font tests
  t1utils
  # the crash reporter's end-to-end test: lldb reads its dumps, xdotool
  # drives its dialog on a private X server
  lldb xdotool
  # fuzzing (scripts/fuzz.sh): clang with libFuzzer and its sanitizer runtimes
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
