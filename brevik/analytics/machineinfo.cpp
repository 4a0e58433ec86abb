/*
** Collection of the machine facts, and the digest of hardware addresses.
*/
#include "analytics/machineinfo.h"

#include <ctype.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/utsname.h>

namespace Velmont::Analytics {

std::string MACAddress::digest() const
{
    if (!cachedDigest.empty())
        return cachedDigest;
    unsigned char hash[SHA256_DIGEST_LENGTH];
    /* The text's zero byte is hashed too: a 17-character address is 18 bytes of input. */
    SHA256(reinterpret_cast<const unsigned char *>(text.c_str()), text.size() + 1, hash);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; i++)
        snprintf(hex + 2 * i, 3, "%02x", hash[i]);
    cachedDigest = hex;
    return cachedDigest;
}

std::string KernelVersionNumbers(const std::string &release)
{
    std::string numbers;
    int count = 0;
    for (size_t i = 0; i < release.size() && count < 3;) {
        if (!isdigit((unsigned char)release[i])) {
            i++;
            continue;
        }
        size_t end = release.find_first_not_of("0123456789", i);
        if (end == std::string::npos)
            end = release.size();
        if (count++ > 0)
            numbers += '.';
        numbers += release.substr(i, end - i);
        i = end;
    }
    return numbers;
}

MachineInfo CollectMachineInfo(const WMIConnection &connection)
{
    uint64_t ram = ReadTotalPhysicalMemory(connection);
    std::string os, osVersion;
    std::shared_ptr<WMIObjectEnumerator> systems = QueryWMI(connection, "Win32_OperatingSystem");
    std::shared_ptr<WMIObject> system = systems ? systems->next() : nullptr;
    if (system) {
        /* A property that cannot be read leaves its field empty: no fallback then. */
        ReadStringProperty(*system, "Caption", os);
        ReadStringProperty(*system, "Version", osVersion);
    } else {
        struct utsname name = {};
        uname(&name);
        os = name.sysname;
        osVersion = KernelVersionNumbers(name.release);
    }
    return MachineInfo(os, osVersion, std::string(), ram);
}

std::vector<GPUInfo> CollectGPUs(const WMIConnection &connection)
{
    std::vector<GPUInfo> gpus;
    std::shared_ptr<WMIObjectEnumerator> adapters = QueryWMI(connection, "Win32_VideoController");
    while (std::shared_ptr<WMIObject> adapter = adapters ? adapters->next() : nullptr) {
        std::string model, driver;
        ReadStringProperty(*adapter, "Name", model);
        ReadStringProperty(*adapter, "DriverVersion", driver);
        /* Each adapter starts from 0; a 32-bit value is unsigned, never negative. */
        int64_t ram = 0;
        WMIValue memory;
        if (adapter->get("AdapterRAM", &memory)) {
            switch (memory.type) {
            case WMIValueType::I4:
            case WMIValueType::UI4:
                ram = (int64_t)(uint32_t)memory.bits;
                break;
            case WMIValueType::I8:
            case WMIValueType::UI8:
                ram = (int64_t)memory.bits;
                break;
            default:
                break;
            }
        }
        gpus.emplace_back(model, std::string(), ram, driver);
    }
    return gpus;
}

std::vector<MACAddress> CollectMACAddresses(const WMIConnection &connection)
{
    std::vector<MACAddress> addresses;
    std::shared_ptr<WMIObjectEnumerator> adapters = QueryWMI(connection, "Win32_NetworkAdapter");
    while (std::shared_ptr<WMIObject> adapter = adapters ? adapters->next() : nullptr) {
        std::string address;
        if (ReadStringProperty(*adapter, "MACAddress", address))
            addresses.emplace_back(address);
    }
    return addresses;
}

} // namespace Velmont::Analytics
