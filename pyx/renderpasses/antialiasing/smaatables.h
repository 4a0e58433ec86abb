// The lookup tables of subpixel morphological anti-aliasing, written into
// the library at build time by smaatables.py (which documents their
// layout): the 160 x 560 two-channel area table followed directly by the
// 64 x 16 one-channel search table.
#ifndef PYX_RENDERPASSES_SMAATABLES_H
#define PYX_RENDERPASSES_SMAATABLES_H

#include <cstddef>

namespace Velmont::Pyx {

constexpr std::size_t kSmaaAreaTableSize = 160 * 560 * 2;
constexpr std::size_t kSmaaSearchTableSize = 64 * 16;
constexpr std::size_t kSmaaLookupTablesSize = kSmaaAreaTableSize + kSmaaSearchTableSize;

extern const unsigned char kSmaaLookupTables[kSmaaLookupTablesSize];

}  // namespace Velmont::Pyx

#endif
