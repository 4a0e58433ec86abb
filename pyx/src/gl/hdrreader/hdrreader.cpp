// The Radiance HDR recogniser (see pyx/gl/hdrreader.h).  Not yet complete:
// it refuses all data until the reader is built.
#include <pyx/gl/hdrreader.h>

namespace Velmont::Pyx {

TextureLoader *HDRRecogniser::recognise(Memory *, const QString &) const {
  return nullptr;
}

}  // namespace Velmont::Pyx
