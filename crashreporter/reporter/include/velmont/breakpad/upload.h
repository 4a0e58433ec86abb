// Uploading a crash report: the dump and its metadata as one multipart
// HTTPS POST, and the verdict read from the service's JSON reply.
//
// The endpoint is "VL_BREAKPAD_UPLOAD_MINIDUMP_TO" when set, else
// kDefaultUploadURL.  The verdict is success exactly when the reply is JSON
// whose top-level object has an "errors" entry that is not a non-empty
// list; the HTTP status takes no part in it.  Every step is logged at level
// Message (the URL with any "user:password@" shown as "***@").
#ifndef VELMONT_BREAKPAD_UPLOAD_H
#define VELMONT_BREAKPAD_UPLOAD_H

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <velmont/breakpad/metadata.h>

namespace Velmont::Breakpad {

// The crash-report service used when the environment names none.
extern const char kDefaultUploadURL[];

struct MinidumpUploadResult {
  bool succeeded = true;
  int32_t responseCode = 200;  // 0: no reply
  std::vector<std::string> errorMessages;  // the reply's "errors", in order
  bool cancelled = false;  // ended by the cancel flag (succeeded is then false)
};

// Up to three attempts, one right after the other; the result of the last
// attempt made (the first that succeeds ends them).  Never throws for a
// failed upload.  Once cancel (when given) turns true, the attempt running
// ends at once unless its reply has come, and no other is made: the result
// is cancelled, logged as "Minidump upload cancelled", and the dump stays
// where it is.  An attempt whose reply came keeps its outcome: a success
// (or the third failure) ends the upload as it is; after an earlier failure
// no other attempt is made and the result is cancelled, with that reply's
// code and errors.
MinidumpUploadResult uploadMinidump(const std::string &minidumpPath,
                                    const MinidumpMetaData &metaData,
                                    const std::atomic<bool> *cancel = nullptr);
// One attempt.  It is cancelled when it ended without a reply while cancel
// was true.
MinidumpUploadResult uploadMinidumpOnce(const std::string &minidumpPath,
                                        const MinidumpMetaData &metaData,
                                        const std::atomic<bool> *cancel = nullptr);

// The POST itself (each byte of the texts one wide character): the fields,
// then the dump under dumpPartName, then the files (name -> path) that have
// a path.  Fills
// the reply body and status (0 without a reply); true only for status 200.
bool sendMultipartRequest(const std::string &url, const std::map<std::string, std::string> &fields,
                          const std::string &dumpPath, const std::string &dumpPartName,
                          const std::map<std::string, std::string> &files, std::string &replyBody,
                          int &statusCode, const std::atomic<bool> *cancel = nullptr);

// The form fields of one attempt, in the service's order of precedence:
// product facts, "BreakpadVersion", the times, "VlSessionID" and the build
// names from the environment, the metadata's field items, then
// "VL_BREAKPAD_NONINTERACTIVE_METADATA" as "VlNonInteractiveInfo".
std::map<std::string, std::string> uploadFormFields(const MinidumpMetaData &metaData);

// url with the user information of its authority ("user:password@") shown
// as "***@".
std::string redactedURL(const std::string &url);

}  // namespace Velmont::Breakpad

#endif
