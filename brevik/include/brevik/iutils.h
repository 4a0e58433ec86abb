/*
** Image utilities (unit iutils): compositing one image over another and
** drawing lines into images, through the images' pixel interfaces (see
** image.h).
*/
#ifndef BREVIK_IUTILS_H
#define BREVIK_IUTILS_H

#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/image.h"

BREVIK_BEGIN_DECLS

/*
** ImageComposite: the source laid over the destination with its top-left
** corner at (params[0], params[1]) (truncated to whole pixels), by the
** "over" rule on byte channels, through the destination's writable
** interface.  Nothing is written where the source lies outside.  0, or the
** code of a failure caught in its own frame (pixels written before stay).
*/
BREVIK_API KxResult ImageComposite(Image destination, Image source, const float *params);

/*
** ImageDrawLine: a line from (from[0], from[1]) to (to[0], to[1]) (end
** points truncated) in the colour (four floats, 1.0 full; each channel
** x 255, truncated and held to 0..255), set with ImageSetPixel in
** IMAGE_RGBA; pixels outside the image are left out.  0, or the failure.
*/
BREVIK_API KxResult ImageDrawLine(Image image, const float *from, const float *to,
                                  const float *colour);

BREVIK_END_DECLS

#endif
