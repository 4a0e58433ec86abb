// Crash report metadata: product facts, times, items and reserved names.
#include <velmont/breakpad/metadata.h>

#include <time.h>

#include <QString>

#include <velmont/log.h>

namespace Velmont::Breakpad {

// The stop time starts equal to the start time, so a run whose stop is never recorded has length
// zero. Members are initialised in the order the class declares them, so startTime_ has to be
// declared before stopTime_.
MinidumpMetaData::MinidumpMetaData(const std::string &productName,
                                   const std::string &productVersion,
                                   const std::string &targetOS, const std::string &buildDateTime)
    : productName_(productName),
      productVersion_(productVersion),
      targetOS_(targetOS),
      buildDateTime_(buildDateTime),
      startTime_(static_cast<int64_t>(time(nullptr))),
      stopTime_(startTime_) {}

// The match is exact, so a name differing in case alone is not reserved.
bool MinidumpMetaData::isReservedName(const std::string &name) {
  for (const char *reserved : reservedMetaDataNames) {
    if (name == reserved)
      return true;
  }
  return false;
}

namespace {

// Stores value under name unless the name is reserved, which setter's
// Warning line reports.
bool Store(MinidumpMetaData::Items &items, const char *setter, const std::string &name,
           const std::string &value) {
  if (MinidumpMetaData::isReservedName(name)) {
    Log::Line(Log::Warning, 0) << "WARNING: MinidumpMetaData::" << setter
                               << "() called with reserved name '" << name << "'.";
    return false;
  }
  // A second call with the same name replaces the earlier value; a refused name has returned above
  // and leaves the map as it was.
  items[name] = value;
  return true;
}

}  // namespace

bool MinidumpMetaData::setFieldMetaDataItem(const std::string &name, const std::string &text) {
  return Store(fieldItems_, "setFieldMetaDataItem", name, text);
}

// Files and fields live in separate maps, so one name may stand in both.
bool MinidumpMetaData::setFileMetaDataItem(const std::string &name, const std::string &path) {
  return Store(fileItems_, "setFileMetaDataItem", name, path);
}

void MinidumpMetaData::setStopTime(int64_t seconds) {
  stopTime_ = seconds;
}

void MinidumpMetaData::stampStopTime() {
  stopTime_ = static_cast<int64_t>(time(nullptr));
}

// Example: 0 gives "1970-01-01T00:00:00Z".
template <>
std::string MinidumpMetaData::isoUtcTime<std::string>(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  // Fails when the year does not fit tm's int; the caller then gets an empty text.
  if (!gmtime_r(&t, &utc))
    return std::string();
  // Room for years beyond four digits: a cut text would name another time.
  char text[64];
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the length
  // comes from n.
  size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

template <>
QString MinidumpMetaData::isoUtcTime<QString>(int64_t seconds) {
  return QString::fromStdString(isoUtcTime<std::string>(seconds));
}

}  // namespace Velmont::Breakpad
