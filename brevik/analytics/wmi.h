/*
** The machine's management records, read from the Linux system's own files.
**
** The analytics read the operating system, the graphics adapters and the
** network adapters as property records of three classes, through one
** connection and one query per class, the way the management service of
** the original platform offers them.  Here the connection is a root folder
** ("/" normally, a fixture tree in tests) and each query builds its records
** from files below it:
**
**   "Win32_OperatingSystem": one record when etc/os-release (else
**       usr/lib/os-release) can be read: "Caption" = its PRETTY_NAME,
**       "Version" = its VERSION_ID, each only when the file sets it.
**   "Win32_VideoController": one record per sys/class/drm/card<N> (not the
**       connectors "card<N>-..."), in N order: "Name" = "vendor:device"
**       from device/vendor and device/device without their "0x";
**       "DriverVersion" = sys/module/<driver>/version, else the driver's
**       name (the link device/driver); "AdapterRAM" = the 64-bit number in
**       device/mem_info_vram_total, when it can be read.
**   "Win32_NetworkAdapter": one record per sys/class/net entry whose
**       address is neither empty nor all zero (the loopback's), in ifindex
**       order: "MACAddress" = the address in upper case.
**
** Any other class gives no enumerator at all (a failed query).
*/
#ifndef BREVIK_ANALYTICS_WMI_H
#define BREVIK_ANALYTICS_WMI_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velmont::Analytics {

/* The type of a property value, numbered as the management service numbers its variants. */
enum class WMIValueType : uint16_t { Empty = 0, Null = 1, I4 = 3, Text = 8, UI4 = 19, I8 = 20, UI8 = 21 };

struct WMIValue {
    WMIValueType type = WMIValueType::Empty;
    std::string text;  /* Text */
    uint64_t bits = 0; /* I4, UI4 (low 32 bits), I8, UI8 */
};

/* One record of a class: named property values. */
class WMIObject {
public:
    void put(const std::string &name, const WMIValue &value) { properties[name] = value; }
    /* The value of the property; false when the record has no such property. */
    bool get(const std::string &name, WMIValue *value) const;

private:
    std::map<std::string, WMIValue> properties;
};

/* Hands out the records of one query, one at a time. */
class WMIObjectEnumerator {
public:
    explicit WMIObjectEnumerator(std::vector<std::shared_ptr<WMIObject>> records) : records(std::move(records)) {}
    /* The next record; empty after the last. */
    std::shared_ptr<WMIObject> next();

private:
    std::vector<std::shared_ptr<WMIObject>> records;
    size_t position = 0;
};

/* The connection: the root folder the records are read below. */
class WMIConnection {
public:
    explicit WMIConnection(const std::string &root) : rootFolder(root) {}
    const std::string &root() const { return rootFolder; }
    /* The path of relative (no leading "/") below the root. */
    std::string path(const std::string &relative) const;

private:
    std::string rootFolder;
};

/* Releases what a holder of the management records holds (the holders' deleter). */
template <class T>
void ReleaseInterface(T *object)
{
    delete object;
}

/* A connection to the records below root; it does not fail here. */
std::unique_ptr<WMIConnection> ConnectWMI(const std::string &root = "/");

/* The records of className; an empty holder when there is no such class. */
std::shared_ptr<WMIObjectEnumerator> QueryWMI(const WMIConnection &connection, const std::string &className);

/* Reads a text property into value; false (value unchanged) when there is none. */
bool ReadStringProperty(const WMIObject &object, const std::string &name, std::string &value);

/* The total physical memory below the connection's root (proc/meminfo's MemTotal × 1024), 0 when unknown. */
uint64_t ReadTotalPhysicalMemory(const WMIConnection &connection);

} // namespace Velmont::Analytics

#endif
