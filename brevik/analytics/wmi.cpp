/*
** The management records of wmi.h, built from os-release, sysfs and procfs
** files below the connection's root.
*/
#include "analytics/wmi.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <tuple>

namespace Velmont::Analytics {

namespace {

const char kWhiteSpace[] = " \t\n\v\f\r";

/* The whole file, or nothing when it cannot be read. */
std::optional<std::string> ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return text.str();
}

std::string Trim(const std::string &s)
{
    size_t first = s.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos)
        return std::string();
    return s.substr(first, s.find_last_not_of(kWhiteSpace) + 1 - first);
}

/* The first line of a small system file, trimmed; nothing when it cannot be read. */
std::optional<std::string> ReadLine(const std::string &path)
{
    std::optional<std::string> text = ReadText(path);
    if (!text)
        return std::nullopt;
    return Trim(text->substr(0, text->find('\n')));
}

/* The names in a folder, "." and ".." left out; none when it cannot be read. */
std::vector<std::string> FolderNames(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return names;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

/* A decimal number made only of digits (white space around it allowed). */
std::optional<uint64_t> ParseUnsigned(const std::string &text)
{
    std::string t = Trim(text);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    errno = 0;
    unsigned long long v = strtoull(t.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return std::nullopt;
    return (uint64_t)v;
}

/*
** The value a KEY=value line of os-release text gives key: unquoted, or in
** double quotes (backslash escapes "\"", "\\", "\$" and "\`") or single
** quotes; the last such line counts.  Nothing when no line sets it.
*/
std::optional<std::string> OsReleaseField(const std::string &text, const std::string &key)
{
    std::optional<std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != '=')
            continue;
        std::string raw = line.substr(key.size() + 1), value;
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            char quote = raw[0];
            for (size_t i = 1; i < raw.size() && raw[i] != quote; i++) {
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size() &&
                    std::string("\"\\$`").find(raw[i + 1]) != std::string::npos)
                    i++;
                value += raw[i];
            }
        } else {
            value = Trim(raw);
        }
        found = value;
    }
    return found;
}

WMIValue TextValue(const std::string &text)
{
    WMIValue v;
    v.type = WMIValueType::Text;
    v.text = text;
    return v;
}

std::vector<std::shared_ptr<WMIObject>> OperatingSystemRecords(const WMIConnection &connection)
{
    std::optional<std::string> text = ReadText(connection.path("etc/os-release"));
    if (!text)
        text = ReadText(connection.path("usr/lib/os-release"));
    if (!text)
        return {};
    auto record = std::shared_ptr<WMIObject>(new WMIObject, ReleaseInterface<WMIObject>);
    if (std::optional<std::string> caption = OsReleaseField(*text, "PRETTY_NAME"))
        record->put("Caption", TextValue(*caption));
    if (std::optional<std::string> version = OsReleaseField(*text, "VERSION_ID"))
        record->put("Version", TextValue(*version));
    return {record};
}

/* A sysfs identifier ("0x1af4") without its "0x". */
std::string WithoutHexPrefix(const std::string &id)
{
    if (id.size() >= 2 && id[0] == '0' && (id[1] == 'x' || id[1] == 'X'))
        return id.substr(2);
    return id;
}

std::vector<std::shared_ptr<WMIObject>> VideoControllerRecords(const WMIConnection &connection)
{
    const std::string drm = connection.path("sys/class/drm");
    std::vector<std::pair<unsigned long, std::string>> cards;
    for (const std::string &name : FolderNames(drm)) {
        if (name.size() <= 4 || name.compare(0, 4, "card") != 0)
            continue;
        std::string number = name.substr(4);
        if (number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9)
            continue;
        cards.emplace_back(strtoul(number.c_str(), nullptr, 10), name);
    }
    std::sort(cards.begin(), cards.end());

    std::vector<std::shared_ptr<WMIObject>> records;
    for (const auto &card : cards) {
        const std::string device = drm + "/" + card.second + "/device";
        auto record = std::shared_ptr<WMIObject>(new WMIObject, ReleaseInterface<WMIObject>);
        std::optional<std::string> vendor = ReadLine(device + "/vendor");
        std::optional<std::string> product = ReadLine(device + "/device");
        if (vendor && product && !vendor->empty() && !product->empty())
            record->put("Name", TextValue(WithoutHexPrefix(*vendor) + ":" + WithoutHexPrefix(*product)));
        char target[PATH_MAX];
        ssize_t n = readlink((device + "/driver").c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = 0;
            std::string driver = target;
            driver = driver.substr(driver.find_last_of('/') + 1);
            std::optional<std::string> version = ReadLine(connection.path("sys/module/" + driver + "/version"));
            if (!driver.empty())
                record->put("DriverVersion", TextValue(version && !version->empty() ? *version : driver));
        }
        if (std::optional<std::string> vram = ReadLine(device + "/mem_info_vram_total")) {
            if (std::optional<uint64_t> bytes = ParseUnsigned(*vram)) {
                WMIValue v;
                v.type = WMIValueType::UI8;
                v.bits = *bytes;
                record->put("AdapterRAM", v);
            }
        }
        records.push_back(record);
    }
    return records;
}

std::vector<std::shared_ptr<WMIObject>> NetworkAdapterRecords(const WMIConnection &connection)
{
    const std::string net = connection.path("sys/class/net");
    /* (ifindex, name, address); an entry without a readable ifindex sorts last. */
    std::vector<std::tuple<uint64_t, std::string, std::string>> adapters;
    for (const std::string &name : FolderNames(net)) {
        std::optional<std::string> address = ReadLine(net + "/" + name + "/address");
        if (!address || address->find_first_not_of("0:") == std::string::npos)
            continue; /* none, empty, or all zero */
        std::optional<std::string> index = ReadLine(net + "/" + name + "/ifindex");
        std::optional<uint64_t> number = index ? ParseUnsigned(*index) : std::nullopt;
        std::string upper = *address;
        for (char &c : upper)
            c = (char)toupper((unsigned char)c);
        adapters.emplace_back(number ? *number : UINT64_MAX, name, upper);
    }
    std::sort(adapters.begin(), adapters.end());

    std::vector<std::shared_ptr<WMIObject>> records;
    for (const auto &adapter : adapters) {
        auto record = std::shared_ptr<WMIObject>(new WMIObject, ReleaseInterface<WMIObject>);
        record->put("MACAddress", TextValue(std::get<2>(adapter)));
        records.push_back(record);
    }
    return records;
}

} // namespace

bool WMIObject::get(const std::string &name, WMIValue *value) const
{
    auto it = properties.find(name);
    if (it == properties.end())
        return false;
    *value = it->second;
    return true;
}

std::shared_ptr<WMIObject> WMIObjectEnumerator::next()
{
    if (position >= records.size())
        return nullptr;
    return records[position++];
}

std::string WMIConnection::path(const std::string &relative) const
{
    if (!rootFolder.empty() && rootFolder.back() == '/')
        return rootFolder + relative;
    return rootFolder + "/" + relative;
}

std::unique_ptr<WMIConnection> ConnectWMI(const std::string &root)
{
    return std::make_unique<WMIConnection>(root);
}

std::shared_ptr<WMIObjectEnumerator> QueryWMI(const WMIConnection &connection, const std::string &className)
{
    std::vector<std::shared_ptr<WMIObject>> records;
    if (className == "Win32_OperatingSystem")
        records = OperatingSystemRecords(connection);
    else if (className == "Win32_VideoController")
        records = VideoControllerRecords(connection);
    else if (className == "Win32_NetworkAdapter")
        records = NetworkAdapterRecords(connection);
    else
        return nullptr;
    return std::shared_ptr<WMIObjectEnumerator>(new WMIObjectEnumerator(std::move(records)),
                                                ReleaseInterface<WMIObjectEnumerator>);
}

bool ReadStringProperty(const WMIObject &object, const std::string &name, std::string &value)
{
    WMIValue v;
    if (!object.get(name, &v) || v.type != WMIValueType::Text)
        return false;
    value = v.text;
    return true;
}

uint64_t ReadTotalPhysicalMemory(const WMIConnection &connection)
{
    std::optional<std::string> text = ReadText(connection.path("proc/meminfo"));
    if (!text)
        return 0;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 9, "MemTotal:") != 0)
            continue;
        std::string number = Trim(line.substr(9));
        number = number.substr(0, number.find_first_not_of("0123456789"));
        std::optional<uint64_t> kib = ParseUnsigned(number);
        return kib && *kib <= UINT64_MAX / 1024 ? *kib * 1024 : 0;
    }
    return 0;
}

} // namespace Velmont::Analytics
