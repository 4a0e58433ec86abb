/*
** Processor facts from CPUID.
*/
#include "analytics/cpuinfo.h"

#include <cpuid.h>
#include <string.h>
#include <strings.h>

namespace Velmont::Analytics {

namespace {

/* Feature names by bit; an empty name gives no feature.  Names stand as they are, blanks included. */
const char *const kLeaf1ECX[32] = {
    "sse3",  "pclmuldq", "dtes64", "monitor", "ds-cpl", "vmx",    "smx",          "eist",
    "tm2",   "ssse3",    "cnxt-id ", "",      "fma",    "cx16",   "xtpr",         "pdcm",
    "",      "pcid",     "dca",    "sse41",   "sse42",  "x2apic", "movbe ",       "popcnt",
    "tsc-deadline", "aes", "xsave", "osxsave", "avx",   "f16c",   "rdrand",       "",
};
// A name's place in the list is its bit number, so the empty entries must stay where they are:
// "sse2" is entry 26 because it answers for bit 26. Removing a blank would shift every later name
// onto the wrong bit.
const char *const kLeaf1EDX[32] = {
    "fpu",  "vme",  "de",     "pse",  "tsc",  "msr",  "pae",  "mce",
    "cx8",  "apic", "",       "sep",  "mtrr", "pge",  "mca",  "cmov",
    "pat",  "pse-36", "psn",  "clfsh", "",    "ds",   "acpi", "mmx",
    "fxsr", "sse",  "sse2",   "ss",   "htt",  "tm",   "",     "pbe",
};

// One feature flag given by bit number. Leaf 7 uses so few bits here that a short list replaces a
// 32-entry table.
struct LeafBit {
    int bit;
    const char *name;
};
const LeafBit kLeaf7EBX[] = {{3, "bmi1"}, {5, "avx2"}, {8, "bmi2"}};

/* Features that need the system to save register state: the XCR0 bits each one needs. */
struct Gate {
    // Must match the spelling in the feature tables exactly, since the name is erased from the set
    // by string.
    const char *name;
    uint64_t mask;
};
// Mask 6 is bits 1 and 2, and both must be set. An XCR0 of 3 gives 3 & 6 = 2, which is not 6, so
// both names are dropped; an XCR0 of 7 keeps them.
const Gate kGates[] = {{"avx", 6}, {"avx2", 6}};

/* The leaf-2 descriptors (sizes in KiB; lines per tag 0, set-associative). */
struct Descriptor {
    // The byte value that leaf 2 reports for this cache.
    uint8_t code;
    CacheLevel level;
    CacheType type;
    // Kept in KiB and multiplied by 1024 when the cache is listed; the largest row, 16384, gives
    // 16777216 bytes, well within int32_t.
    int32_t kib;
    int32_t lineSize;
    int32_t ways;
};
// Each code may appear once only: the lookup does not stop at a match, so a repeated code would
// list its cache twice. The order of the rows has no effect on the result.
const Descriptor kDescriptors[] = {
    {0x06, L1, Instruction, 8, 32, 4},  {0x08, L1, Instruction, 16, 32, 4}, {0x0A, L1, Data, 8, 32, 2},
    {0x0C, L1, Data, 16, 32, 4},        {0x22, L3, Unified, 512, 64, 4},    {0x23, L3, Unified, 1024, 64, 8},
    {0x25, L3, Unified, 2048, 64, 8},   {0x29, L3, Unified, 4096, 64, 8},   {0x2C, L1, Data, 32, 64, 8},
    {0x30, L1, Instruction, 32, 64, 8}, {0x39, L2, Unified, 128, 64, 4},    {0x3A, L2, Unified, 192, 64, 6},
    {0x3B, L2, Unified, 128, 64, 2},    {0x3C, L2, Unified, 256, 64, 4},    {0x3D, L2, Unified, 384, 64, 6},
    {0x3E, L2, Unified, 512, 64, 4},    {0x41, L2, Unified, 128, 32, 4},    {0x42, L2, Unified, 256, 32, 4},
    {0x43, L2, Unified, 512, 32, 4},    {0x44, L2, Unified, 1024, 32, 4},   {0x45, L2, Unified, 2048, 32, 4},
    {0x46, L3, Unified, 4096, 64, 4},   {0x47, L3, Unified, 8192, 64, 8},   {0x49, L3, Unified, 4096, 64, 16},
    {0x4A, L3, Unified, 6144, 64, 12},  {0x4B, L3, Unified, 8192, 64, 16},  {0x4C, L3, Unified, 12288, 64, 12},
    {0x4D, L3, Unified, 16384, 64, 16}, {0x60, L1, Data, 16, 64, 8},        {0x66, L1, Data, 8, 64, 4},
    {0x67, L1, Data, 16, 64, 4},        {0x68, L1, Data, 32, 64, 4},        {0x78, L2, Unified, 1024, 64, 4},
    {0x79, L2, Unified, 128, 64, 8},    {0x7A, L2, Unified, 256, 64, 8},    {0x7B, L2, Unified, 512, 64, 8},
    {0x7C, L2, Unified, 1024, 64, 8},   {0x7D, L2, Unified, 2048, 64, 8},   {0x7F, L2, Unified, 512, 64, 2},
    {0x82, L2, Unified, 256, 32, 8},    {0x83, L2, Unified, 512, 32, 8},    {0x84, L2, Unified, 1024, 32, 8},
    {0x85, L2, Unified, 2048, 32, 8},   {0x86, L2, Unified, 512, 64, 4},    {0x87, L2, Unified, 1024, 64, 8},
};
// Adding or removing a row needs this count changed with it, which catches a row lost by accident.
static_assert(sizeof kDescriptors / sizeof kDescriptors[0] == 45);

/*
** The ways of an L2 cache's 4-bit associativity code on the extended path
** (codes 1, direct mapped, and 15, fully associative, are handled apart);
** 0 for the codes the processor's documentation leaves unused.
*/
int32_t WaysOfCode(uint32_t code)
{
    switch (code) {
    case 0x2: return 2;
    case 0x4: return 4;
    case 0x6: return 8;
    case 0x8: return 16;
    case 0xA: return 32;
    case 0xB: return 48;
    case 0xC: return 64;
    case 0xD: return 96;
    case 0xE: return 128;
    default: return 0;
    }
}

// Extracts the bits high down to low, both included, moved to the bottom: Bits(0x12345678, 15, 8)
// is 0x56. The field must be narrower than 32 bits, because shifting 1u by 32 is undefined; the
// widest field read here has 16.
uint32_t Bits(uint32_t value, int high, int low)
{
    return (value >> low) & ((1u << (high - low + 1)) - 1u);
}

// Adds the name of every set bit that has one. The names go into a set, so the two leaf-1
// registers can be added one after the other in either order.
void AddFeatures(std::set<std::string> &features, uint32_t reg, const char *const names[32])
{
    for (int bit = 0; bit < 32; bit++)
        if ((reg >> bit & 1u) && names[bit][0])
            features.insert(names[bit]);
}

// Indexes into Registers, in the order in which CPUInfo::query fills it. The leaf-2 loop also
// counts from EAX to EDX, so the values must stay consecutive.
enum { EAX, EBX, ECX, EDX };

} // namespace

// Returns string literals, which the caller must not free. The default case serves the value 3
// that a default CacheInfo carries.
const char *CacheLevelName(CacheLevel level)
{
    switch (level) {
    case L1: return "L1";
    case L2: return "L2";
    case L3: return "L3";
    default: return "Unknown Cache Level";
    }
}

const char *CacheTypeName(CacheType type)
{
    switch (type) {
    case Instruction: return "Instruction";
    case Data: return "Data";
    case Unified: return "Unified";
    default: return "Unknown Cache Type";
    }
}

// The sub-leaf is given explicitly because leaf 7 also reads ECX as input, and a leftover value
// there would select another sub-leaf. Nothing checks that the processor has the leaf: callers
// compare it with the highest supported one first.
CPUInfo::Registers CPUInfo::query(uint32_t leaf)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, 0, a, b, c, d);
    return {a, b, c, d};
}

// XGETBV raises an invalid-opcode fault unless the system has enabled it, which the "osxsave"
// feature reports, so detect() tests that name before it calls this. The result comes in two
// halves, EDX above EAX.
uint64_t CPUInfo::readXCR(uint32_t index)
{
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return (uint64_t)hi << 32 | lo;
}

const CPUInfo &CPUInfo::Instance()
{
    /* Built once, on the first call, whichever thread makes it. */
    static const CPUInfo instance(query, readXCR);
    return instance;
}

// The parameters hide the static members of the same names, so an object can be built from any
// register values, not only from those of the running processor.
CPUInfo::CPUInfo(const QueryFunction &query, const XCRFunction &readXCR)
{
    detect(query, readXCR);
}

void CPUInfo::detect(const QueryFunction &query, const XCRFunction &readXCR)
{
    Registers leaf0 = query(0);
    const uint32_t highest = leaf0[EAX];
    char vendorText[13];
    // The vendor text lies in EBX, EDX, ECX, in that order: "Genu", "ineI", "ntel" make
    // "GenuineIntel". The registers hold no terminating zero, so %.4s stops each read after four
    // bytes; twelve characters and the terminator fill the buffer.
    snprintf(vendorText, sizeof vendorText, "%.4s%.4s%.4s", reinterpret_cast<const char *>(&leaf0[EBX]),
             reinterpret_cast<const char *>(&leaf0[EDX]), reinterpret_cast<const char *>(&leaf0[ECX]));
    vendorId = vendorText;
    // Without leaf 1 there is nothing more to ask: the vendor is set, while the brand stays empty,
    // the numbers 0 and the lists empty.
    if (highest == 0)
        return;

    brandText = "CPU";
    // Leaf 0x80000000 answers with the highest extended leaf. The brand text takes three leaves,
    // 0x80000002 to 0x80000004, so the last must be present.
    if (query(0x80000000)[EAX] >= 0x80000004u) {
        // Three leaves of 16 bytes fill 48; the 49th byte stays zero and ends the text even when
        // the processor uses all 48.
        char buffer[49] = {};
        for (uint32_t i = 0; i < 3; i++) {
            Registers r = query(0x80000002u + i);
            memcpy(buffer + 16 * i, r.data(), 16);
        }
        brandText = buffer;
    }

    Registers leaf1 = query(1);
    // These are the base fields only; the extended family and model in the higher bits are not
    // added. An EAX of 0x000906EA gives family 6, model 14 and stepping 10.
    familyId = (int32_t)Bits(leaf1[EAX], 11, 8);
    modelId = (int32_t)Bits(leaf1[EAX], 7, 4);
    steppingId = (int32_t)Bits(leaf1[EAX], 3, 0);
    AddFeatures(featureNames, leaf1[ECX], kLeaf1ECX);
    AddFeatures(featureNames, leaf1[EDX], kLeaf1EDX);
    // Asking for a leaf above the highest one can return another leaf's data, which would read as
    // false features.
    if (highest >= 7) {
        uint32_t ebx = query(7)[EBX];
        for (const LeafBit &f : kLeaf7EBX)
            if (ebx >> f.bit & 1u)
                featureNames.insert(f.name);
    }
    // Runs after all names are in the set, since a gate can only erase what has already been
    // added.
    if (featureNames.count("osxsave")) {
        uint64_t xcr0 = readXCR(0);
        for (const Gate &g : kGates)
            if ((xcr0 & g.mask) != g.mask)
                featureNames.erase(g.name);
    }

    // One of the two sources is used, never both, so their entries do not mix in the list. The
    // length is tested because a zero byte in a register would shorten the vendor text.
    if (vendorId.size() == 12 && strncasecmp(vendorId.c_str(), "AuthenticAMD", 12) == 0 && modelId != 0)
        readExtendedCaches(query);
    else if (highest >= 2)
        readDescriptorCaches(query);
}

void CPUInfo::readExtendedCaches(const QueryFunction &query)
{
    const uint32_t highest = query(0x80000000)[EAX];
    if (highest >= 0x80000005u) {
        Registers r = query(0x80000005u);
        // ECX describes the data cache and EDX the instruction cache, with the same layout: KiB,
        // ways, lines per tag, line size, one byte each from the top. A value of 0x40020140 means
        // 65536 bytes, 2 ways, 1 line per tag and 64 bytes per line.
        for (int reg : {ECX, EDX}) {
            uint32_t v = r[reg];
            CacheInfo cache(L1, reg == ECX ? Data : Instruction, (int32_t)(Bits(v, 31, 24) * 1024),
                            (int32_t)Bits(v, 15, 8), (int32_t)Bits(v, 7, 0), (int32_t)Bits(v, 23, 16));
            if (Bits(v, 23, 16) == 0xFF) { /* the documentation's code for fully associative */
                cache.ways = 0;
                cache.associativity = FullyAssociative;
            }
            cacheList.push_back(cache);
        }
    }
    if (highest >= 0x80000006u) {
        // The L2 layout differs from L1: 16 bits of KiB, then a 4-bit associativity code, 4 bits
        // of lines per tag and 8 of line size. A value of 0x02006140 means 512 KiB, code 6 (8
        // ways), 1 line per tag and 64-byte lines.
        uint32_t v = query(0x80000006u)[ECX];
        uint32_t code = Bits(v, 15, 12);
        CacheInfo cache(L2, Unified, (int32_t)(Bits(v, 31, 16) * 1024), (int32_t)Bits(v, 11, 8),
                        (int32_t)Bits(v, 7, 0), WaysOfCode(code));
        // For these two codes WaysOfCode() has already given 0 ways, so only the kind of
        // associativity remains to be set.
        if (code == 1)
            cache.associativity = DirectMapped;
        else if (code == 15)
            cache.associativity = FullyAssociative;
        cacheList.push_back(cache);
    }
}

void CPUInfo::readDescriptorCaches(const QueryFunction &query)
{
    Registers r = query(2);
    // The low byte of EAX says how many times leaf 2 must be queried to get all descriptors; 0 is
    // taken as 1, so the answer already read is still used.
    uint32_t rounds = r[EAX] & 0xFFu;
    if (rounds == 0)
        rounds = 1;
    for (uint32_t round = 0; round < rounds; round++) {
        if (round > 0)
            r = query(2);
        for (int reg = EAX; reg <= EDX; reg++) {
            if (r[reg] >> 31)
                continue; /* no descriptors in this register */
            // Byte 0 of EAX is the query count, not a descriptor, so it is skipped. Codes that the
            // table lacks, among them the null descriptor 0, add nothing.
            for (int byte = reg == EAX ? 1 : 0; byte < 4; byte++) {
                uint8_t code = (uint8_t)(r[reg] >> (8 * byte));
                for (const Descriptor &d : kDescriptors)
                    if (d.code == code)
                        cacheList.emplace_back(d.level, d.type, d.kib * 1024, 0, d.lineSize, d.ways);
            }
        }
    }
}

// Entries are searched in the order of detection. On a miss info is left untouched, so callers
// must test the result before they read it.
bool CPUInfo::findCache(CacheLevel level, CacheType type, CacheInfo &info) const
{
    for (const CacheInfo &cache : cacheList) {
        if (cache.level == level && cache.type == type) {
            info = cache;
            return true;
        }
    }
    return false;
}

int32_t CPUInfo::l1DataCacheSize() const
{
    CacheInfo info;
    return l1DataCache(info) ? info.size : 0;
}

int32_t CPUInfo::l1InstructionCacheSize() const
{
    CacheInfo info;
    return l1InstructionCache(info) ? info.size : 0;
}

int32_t CPUInfo::l2CacheSize() const
{
    CacheInfo info;
    return l2Cache(info) ? info.size : 0;
}

void CPUInfo::printCache(FILE *out, CacheLevel level, CacheType type) const
{
    CacheInfo c;
    if (!findCache(level, type, c)) {
        fprintf(out, "No details for %s %s Cache\n", CacheLevelName(level), CacheTypeName(type));
        return;
    }
    fprintf(out, "%s %s Cache:\n\t%d bytes\n\t%d lines per tag\n\t%d bytes per line\n", CacheLevelName(c.level),
            CacheTypeName(c.type), c.size, c.linesPerTag, c.lineSize);
    // The number of ways is printed only for set-associative caches; for the other kinds it
    // carries no meaning.
    switch (c.associativity) {
    case SetAssociative: fprintf(out, "\t%d-way set associative\n", c.ways); break;
    case DirectMapped: fprintf(out, "\tDirect mapped\n"); break;
    case FullyAssociative: fprintf(out, "\tFully Associative\n"); break;
    default: break;
    }
}

void CPUInfo::print(FILE *out) const
{
    fprintf(out, "Manufacturer ID: %s\nCPU Family: %d\nCPU Model: %d\nCPU Stepping: %d\n", vendorId.c_str(),
            familyId, modelId, steppingId);
    printCache(out, L1, Data);
    printCache(out, L1, Instruction);
    printCache(out, L2, Unified);
    printCache(out, L3, Unified);
}

} // namespace Velmont::Analytics
