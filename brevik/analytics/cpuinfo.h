/*
** What the processor says about itself through CPUID, read once per
** process: vendor, brand text, family, model and stepping, the features the
** operating system lets programs use, and cache descriptors.
*/
#ifndef BREVIK_ANALYTICS_CPUINFO_H
#define BREVIK_ANALYTICS_CPUINFO_H

#include <stdint.h>
#include <stdio.h>

#include <array>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace Velmont::Analytics {

enum CacheLevel : int32_t { L1 = 0, L2 = 1, L3 = 2 };
enum CacheType : int32_t { Instruction = 0, Data = 1, Unified = 2 };
enum CacheAssociativity : int32_t { SetAssociative = 0, DirectMapped = 1, FullyAssociative = 2 };

/* One cache.  A default descriptor has level and type 3 (neither is known) and every other field 0. */
struct CacheInfo {
    CacheInfo() = default;
    /* A set-associative cache. */
    CacheInfo(CacheLevel level, CacheType type, int32_t size, int32_t linesPerTag, int32_t lineSize, int32_t ways)
        : level(level), type(type), size(size), linesPerTag(linesPerTag), lineSize(lineSize), ways(ways)
    {
    }

    CacheLevel level = CacheLevel(3);
    CacheType type = CacheType(3);
    int32_t size = 0;        /* bytes */
    int32_t linesPerTag = 0; /* 0 when the source does not say */
    int32_t lineSize = 0;    /* bytes */
    int32_t ways = 0;        /* when set-associative */
    CacheAssociativity associativity = SetAssociative;
};

/* "L1", "L2", "L3", else "Unknown Cache Level"; "Instruction", "Data", "Unified", else "Unknown Cache Type". */
const char *CacheLevelName(CacheLevel level);
const char *CacheTypeName(CacheType type);

class CPUInfo {
public:
    /* EAX, EBX, ECX and EDX of one CPUID leaf. */
    using Registers = std::array<uint32_t, 4>;
    using QueryFunction = std::function<Registers(uint32_t leaf)>;
    using XCRFunction = std::function<uint64_t(uint32_t index)>;

    /* The process-wide facts of this processor, read on the first call. */
    static const CPUInfo &Instance();

    /* The facts given by query (CPUID answers) and readXCR (XGETBV answers, asked only with "osxsave"). */
    CPUInfo(const QueryFunction &query, const XCRFunction &readXCR);

    /* CPUID of leaf, sub-leaf 0. */
    static Registers query(uint32_t leaf);
    /* The extended control register index (XGETBV). */
    static uint64_t readXCR(uint32_t index);

    const std::string &vendor() const { return vendorId; }
    /* Empty when the processor was not asked (highest leaf 0); "CPU" when it has no brand text. */
    const std::string &brand() const { return brandText; }
    int32_t family() const { return familyId; }
    int32_t model() const { return modelId; }
    int32_t stepping() const { return steppingId; }
    const std::set<std::string> &features() const { return featureNames; }
    const std::vector<CacheInfo> &caches() const { return cacheList; }

    /* Copies the first descriptor of that level and type into info; false when there is none. */
    bool findCache(CacheLevel level, CacheType type, CacheInfo &info) const;
    bool l1DataCache(CacheInfo &info) const { return findCache(L1, Data, info); }
    bool l1InstructionCache(CacheInfo &info) const { return findCache(L1, Instruction, info); }
    bool l2Cache(CacheInfo &info) const { return findCache(L2, Unified, info); }
    bool l3Cache(CacheInfo &info) const { return findCache(L3, Unified, info); }
    /* Sizes in bytes of the first descriptors, 0 when there is none. */
    int32_t l1DataCacheSize() const;
    int32_t l1InstructionCacheSize() const;
    int32_t l2CacheSize() const;

    /* Writes the plain-text report: identification, then the L1 data, L1 instruction, L2 and L3 caches. */
    void print(FILE *out) const;

private:
    void detect(const QueryFunction &query, const XCRFunction &readXCR);
    void readExtendedCaches(const QueryFunction &query);
    void readDescriptorCaches(const QueryFunction &query);
    void printCache(FILE *out, CacheLevel level, CacheType type) const;

    std::string vendorId = "Unknown";
    std::string brandText;
    int32_t familyId = 0;
    int32_t modelId = 0;
    int32_t steppingId = 0;
    std::set<std::string> featureNames;
    std::vector<CacheInfo> cacheList;
};

} // namespace Velmont::Analytics

#endif
