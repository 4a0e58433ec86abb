// The multipart HTTPS upload of a crash report (libcurl).
#ifndef BREAKPAD_HTTP_UPLOAD_H
#define BREAKPAD_HTTP_UPLOAD_H

#include <atomic>
#include <map>
#include <string>

namespace breakpad {

class HTTPUpload {
 public:
  HTTPUpload() = delete;

  // POSTs a multipart/form-data body to url with the user agent
  // "Breakpad/1.0 (Windows)": one part per parameter (ascending name order),
  // then uploadFile under filePartName, then one part per entry of files
  // (part name -> path, ascending).  A file part's file name is its path as
  // given, its type "application/octet-stream" and its content the file's
  // bytes; a further file that cannot be read is sent empty.
  //
  // Texts are wide: a character below 256 is that byte, any other is sent
  // as UTF-8.  Only https is spoken, the peer's certificate and host name
  // always verified: the trust file "ca-bundle.crt" in the program's folder
  // when there is one, else the system's store (OpenSSL's SSL_CERT_FILE,
  // when set, names that store).  timeoutMs 0 sets no limit on the whole
  // exchange; a peer silent for 60 s ends it.
  //
  // *responseCode is 0 first, then the reply's status once a reply came, and
  // *responseBody the reply's body (each byte one character).  Nothing is
  // sent, and the code stays 0, when the url is not https, a part name is
  // empty or holds a character below 32 or above 127 or a '"', or
  // uploadFile cannot be read as a dump (ReadMinidumpFile: no link, a
  // regular file of the effective user).  True only for status 200.
  //
  // cancel, when given, is read at least once a second while the exchange
  // runs (from another thread's store): once it is true the exchange ends
  // at once, as a failure, unless the reply (of a known length) is whole.
  static bool SendRequest(const std::wstring &url,
                          const std::map<std::wstring, std::wstring> &parameters,
                          const std::wstring &uploadFile, const std::wstring &filePartName,
                          const std::map<std::wstring, std::wstring> &files, int timeoutMs,
                          std::wstring *responseBody, int *responseCode,
                          const std::atomic<bool> *cancel = nullptr);
};

}  // namespace breakpad

#endif
