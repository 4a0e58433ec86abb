/*
** The machine facts of an analytics session: the operating system and its
** memory, one record per graphics adapter and one per network hardware
** address.  Hardware addresses never leave the machine in the clear: only
** their SHA-256 digest is stored.
**
** The collection runs on one thread over one connection (wmi.h):
** ConnectWMI, then CollectMachineInfo, CollectGPUs and CollectMACAddresses;
** missing data never fails, it leaves a field empty or 0.
*/
#ifndef BREVIK_ANALYTICS_MACHINEINFO_H
#define BREVIK_ANALYTICS_MACHINEINFO_H

#include <stdint.h>

#include <string>
#include <vector>

#include "analytics/wmi.h"

namespace Velmont::Analytics {

class MachineInfo {
public:
    MachineInfo() = default;
    MachineInfo(const std::string &os, const std::string &osVersion, const std::string &model, uint64_t ram)
        : osName(os), version(osVersion), machineModel(model), memory(ram)
    {
    }
    std::string os() const { return osName; }
    std::string osVersion() const { return version; }
    /* Always empty: nothing fills it. */
    std::string model() const { return machineModel; }
    /* Total physical memory in bytes. */
    uint64_t ram() const { return memory; }

private:
    std::string osName;
    std::string version;
    std::string machineModel;
    uint64_t memory = 0;
};

class GPUInfo {
public:
    GPUInfo() = default;
    GPUInfo(const std::string &model, const std::string &opengl, int64_t ram, const std::string &driver)
        : adapter(model), glVersion(opengl), memory(ram), driverVersion(driver)
    {
    }
    std::string model() const { return adapter; }
    /* Always empty: nothing fills it. */
    std::string opengl() const { return glVersion; }
    /* The adapter's memory in bytes, 0 when unknown. */
    int64_t ram() const { return memory; }
    std::string driver() const { return driverVersion; }

private:
    std::string adapter;
    std::string glVersion;
    int64_t memory = 0;
    std::string driverVersion;
};

/*
** A network hardware address.  Its digest is computed on the first call and
** kept (copies carry it); a record is used by one thread at a time.
*/
class MACAddress {
public:
    explicit MACAddress(const std::string &address) : text(address) {}
    std::string address() const { return text; }
    /*
    ** SHA-256 of the address's bytes followed by one zero byte, as 64
    ** lower-case hexadecimal digits.
    */
    std::string digest() const;

private:
    std::string text;
    mutable std::string cachedDigest;
};

/* The operating system (from "Win32_OperatingSystem", else the kernel's name and version) and the memory. */
MachineInfo CollectMachineInfo(const WMIConnection &connection);
/* One record per graphics adapter, in the query's order. */
std::vector<GPUInfo> CollectGPUs(const WMIConnection &connection);
/* One record per adapter that reports an address, in the query's order; not deduplicated. */
std::vector<MACAddress> CollectMACAddresses(const WMIConnection &connection);

/* The first three numbers in a kernel release ("6.1.0-18-amd64" gives "6.1.0"), joined by ".". */
std::string KernelVersionNumbers(const std::string &release);

} // namespace Velmont::Analytics

#endif
