// Test support for the media unit: its start-up on the null sink, and RIFF
// WAVE files put together chunk by chunk.
#ifndef BREVIK_TESTS_MEDIASUPPORT_H
#define BREVIK_TESTS_MEDIASUPPORT_H

#include <stdint.h>

#include <string>

// MediaStartup with the default device on the null sink (the variable
// BREVIK_AUDIO_SINK is set for the call only); 1 when the first start
// answered 0, for AddStartedEnvironment.
int32_t StartMediaOnNullSink();

// A chunk: identifier, little-endian size, body, and the pad byte after an
// odd body unless pad is false.
std::string RiffChunk(const char *id, const std::string &body, bool pad = true);
// The body of a "fmt " chunk of 16 bytes.
std::string WaveFormat(uint16_t tag, uint16_t channels, uint32_t frequency, uint16_t bits);
// "RIFF", the size of what follows, "WAVE", then the chunks.
std::string Riff(const std::string &chunks);

#endif
