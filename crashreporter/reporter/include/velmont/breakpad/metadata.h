// A crash report's description apart from the dump: the product facts, the
// start and stop times, and the named field items (short texts, sent as
// form fields) and file items (paths, sent as attachments) that travel with
// the dump.  Eight names are reserved for what the upload sends itself.
#ifndef VELMONT_BREAKPAD_METADATA_H
#define VELMONT_BREAKPAD_METADATA_H

#include <cstdint>
#include <map>
#include <string>

class QString;

namespace Velmont::Breakpad {

class MinidumpMetaData {
 public:
  using Items = std::map<std::string, std::string>;

  // The names callers may not use, in the upload's order.
  static constexpr const char *reservedMetaDataNames[8] = {
      "VlProductName", "VlProductVersion", "VlTargetOS", "VlBuildDateTime",
      "VlStartTime",   "VlStopTime",       "BreakpadVersion", "minidump-file"};

  // Copies the four facts (stored unchanged, never parsed); start and stop
  // time are both now, in whole seconds; no items.
  MinidumpMetaData(const std::string &productName, const std::string &productVersion,
                   const std::string &targetOS, const std::string &buildDateTime);

  const std::string &productName() const { return productName_; }
  const std::string &productVersion() const { return productVersion_; }
  const std::string &targetOS() const { return targetOS_; }
  const std::string &buildDateTime() const { return buildDateTime_; }
  // Seconds since 1970-01-01 UTC.
  int64_t startTime() const { return startTime_; }
  int64_t stopTime() const { return stopTime_; }
  const Items &fieldMetaDataItems() const { return fieldItems_; }
  const Items &fileMetaDataItems() const { return fileItems_; }

  // Stores (or replaces) an item; false, with a Warning line logged and
  // nothing stored, for a reserved name.  A file item's path is not
  // examined here.
  bool setFieldMetaDataItem(const std::string &name, const std::string &text);
  bool setFileMetaDataItem(const std::string &name, const std::string &path);
  void setStopTime(int64_t seconds);
  // The stop time becomes now: a dump has arrived.
  void stampStopTime();

  // An exact, case-sensitive match of a reserved name.
  static bool isReservedName(const std::string &name);
  // The UTC time of seconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ", as a byte
  // string (isoUtcTime(t)) or a Qt string (isoUtcTime<QString>(t)); "" for
  // a time the calendar cannot hold.
  template <class Text = std::string>
  static Text isoUtcTime(int64_t seconds);

 private:
  std::string productName_;
  std::string productVersion_;
  std::string targetOS_;
  std::string buildDateTime_;
  int64_t startTime_;
  int64_t stopTime_;
  Items fieldItems_;
  Items fileItems_;
};

template <>
std::string MinidumpMetaData::isoUtcTime<std::string>(int64_t seconds);
template <>
QString MinidumpMetaData::isoUtcTime<QString>(int64_t seconds);

}  // namespace Velmont::Breakpad

#endif
