/*
** A stand-in for OpenGL in the texture harnesses, which run without a GL
** context: the exported entry points that texture loading reaches are
** pointed at stubs.  The upload stubs copy every byte GL would read (from
** the size, pixel format, type and unpack alignment, or the compressed
** size), so the sanitizer sees a read past a block, and record each range;
** shader stages never compile, so the texture transforms stop early; the
** one extension listed is "GL_KHR_texture_compression_astc_ldr"; every
** other call does nothing, and glGetError answers no error.
*/
#ifndef ORVAN_FUZZ_GLSTUB_H
#define ORVAN_FUZZ_GLSTUB_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct FuzzUpload {
  const uint8_t *data;
  size_t size;
};

/* Points the entry points at the stubs (once) and clears the record. */
void FuzzInstallGLStubs(void);

/* The ranges uploaded since the last install. */
const std::vector<FuzzUpload> &FuzzUploads(void);

/* The harness start-up of the texture harnesses: FuzzStartup, and Qt's
** messages (the readers' warnings on bad input) silenced. */
void FuzzTextureStartup(void);

/* A new[] copy of the input for a reader that takes ownership of its block
** (at least one byte, so an empty input is a valid block too). */
unsigned char *FuzzCopyInput(const uint8_t *data, size_t size);

#endif
