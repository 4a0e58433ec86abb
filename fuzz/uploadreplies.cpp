/*
** Fuzzing harness: the XML replies of an analytics upload.  The input is a
** reply body.  Both reply parsers read it (the upload-signing reply with its
** percent-decoded address, and the storage error reply); they share expat,
** so they must agree: both read it, or both fail with the same expat text.
** A decoded address holds no zero byte, and only the parsers' own exception
** types may leave them.
*/
#include <string.h>

#include <string>

#include "analytics/replyparsers.h"
#include "fuzz.h"

using namespace Velmont::Analytics;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  bool uploadRead = false, storageRead = false;
  std::string uploadFailure, storageFailure;
  try {
    AnalyticsUploadRequestResponse r = AnalyticsUploadRequestResponseParser().parse(text);
    uploadRead = true;
    if (memchr(r.url().data(), 0, r.url().size()))
      FuzzFail("a decoded address holds a zero byte");
  } catch (const AnalyticsUploadRequestResponseParserException &e) {
    uploadFailure = e.what();
  }
  try {
    S3ErrorResponseParser().parse(text);
    storageRead = true;
  } catch (const S3ErrorResponseParserException &e) {
    storageFailure = e.what();
  }
  if (uploadRead != storageRead || uploadFailure != storageFailure)
    FuzzFail("the two reply parsers disagree on one document");
  if (!uploadRead && uploadFailure.empty())
    FuzzFail("a failed parse carries no text");
  return 0;
}
