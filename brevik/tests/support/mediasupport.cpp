// Test support for the media unit.
#include "mediasupport.h"

#include <stdlib.h>

#include <brevik/audioclip.h>

int32_t StartMediaOnNullSink() {
  // The sink must be named before MediaStartup runs.
  setenv("BREVIK_AUDIO_SINK", "null", 1);
  int32_t code = MediaStartup();
  unsetenv("BREVIK_AUDIO_SINK");
  return code == 0;
}

namespace {

// Lowest byte first: 0x0102 in 2 bytes becomes 02 01.
std::string LE(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; i++)
    out += (char)(value >> (8 * i) & 0xFF);
  return out;
}

}  // namespace

std::string RiffChunk(const char *id, const std::string &body, bool pad) {
  // The size leaves the pad byte out: a 3-byte body is recorded as 3 but takes 12 bytes in all.
  std::string out = std::string(id, 4) + LE((uint32_t)body.size(), 4) + body;
  if (pad && body.size() % 2)
    out += '\0';
  return out;
}

std::string WaveFormat(uint16_t tag, uint16_t channels, uint32_t frequency, uint16_t bits) {
  // Bytes per frame: 2 channels of 16 bits give 4, so 44100 Hz means 176400 bytes per second.
  uint32_t align = channels * bits / 8;
  return LE(tag, 2) + LE(channels, 2) + LE(frequency, 4) + LE(frequency * align, 4) +
         LE(align, 2) + LE(bits, 2);
}

std::string Riff(const std::string &chunks) {
  return "RIFF" + LE((uint32_t)(chunks.size() + 4), 4) + "WAVE" + chunks;
}
