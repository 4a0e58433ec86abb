// The multipart HTTPS upload through libcurl's mime API.
#include <breakpad/http_upload.h>

#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>

#include <breakpad/minidump_writer.h>

namespace breakpad {

namespace {

// Builds one multipart form in memory and posts it over https, blocking the calling thread until
// libcurl finishes. The request is checked and the dump read before libcurl is touched, so bad
// input costs no network traffic. Texts and paths go through one narrowing step, and form parts
// through one helper. While the transfer runs, libcurl calls back into two functions here: one
// gathers the reply into a string local to the request, up to this limit, and the other watches
// the cancel flag.
constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;

// Characters below 0x100 stay single bytes so that a path held one byte per character comes back
// unchanged; U+00E9 gives E9, not C3 A9. From 0x100 on the result is UTF-8: U+0141 gives C5 81.
std::string Narrow(const std::wstring &text) {
  std::string bytes;
  for (wchar_t c : text) {
    uint32_t u = static_cast<uint32_t>(c);
    if (u < 0x100) {
      bytes += static_cast<char>(u);
    } else if (u < 0x800) {
      bytes += static_cast<char>(0xC0 | (u >> 6));
      bytes += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      bytes += static_cast<char>(0xE0 | (u >> 12));
      bytes += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      if (u > 0x10FFFF)
        u = 0xFFFD;
      bytes += static_cast<char>(0xF0 | (u >> 18));
      bytes += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return bytes;
}

bool ValidPartName(const std::wstring &name) {
  if (name.empty())
    return false;
  for (wchar_t c : name) {
    // Control characters and quotes are refused because the name is sent inside a quoted header
    // field. A space (32) passes.
    if (c < 32 || c > 127 || c == L'"')
      return false;
  }
  return true;
}

// "ca-bundle.crt" beside the running program, or "" when there is none.
std::string ProgramTrustFile() {
  char exe[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0)
    return std::string();
  std::string path(exe, static_cast<size_t>(n));
  // Keeps the slash: "/opt/app/crash" becomes "/opt/app/".
  path.erase(path.rfind('/') + 1);
  path += "ca-bundle.crt";
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

size_t Collect(char *data, size_t size, size_t count, void *userdata) {
  std::string *body = static_cast<std::string *>(userdata);
  size_t total = size * count;
  // The body never grows past the limit, so the subtraction cannot wrap. With 16777000 bytes held,
  // 216 more fit and 217 fail; returning a count other than total makes libcurl abort the
  // transfer.
  if (total > kMaxReplyBytes - body->size())
    return 0;
  try {
    body->append(data, total);
  } catch (...) {
    return 0;  // no exception crosses libcurl's frames: the transfer fails
  }
  return total;
}

// Ends the exchange once the cancel flag is set, unless the reply's whole
// body is in: libcurl calls once more as it finishes, and a reply that came
// is the exchange's outcome.
int Progress(void *cancel, curl_off_t replyTotal, curl_off_t replyNow, curl_off_t, curl_off_t) {
  const auto *flag = static_cast<const std::atomic<bool> *>(cancel);
  // With no announced length replyTotal is 0, so such a reply can still be cancelled at its very
  // end.
  if (replyTotal > 0 && replyNow >= replyTotal)
    return 0;
  return flag && flag->load() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct MimeDeleter {
  void operator()(curl_mime *mime) const { curl_mime_free(mime); }
};

bool AddPart(curl_mime *mime, const std::string &name, const std::string &data,
             const std::string *fileName) {
  // The explicit size lets zero bytes in a dump through. A null fileName makes a plain form field.
  // After a failure the half-set part stays in the form, so the caller must drop the whole form.
  curl_mimepart *part = curl_mime_addpart(mime);
  if (!part || curl_mime_name(part, name.c_str()) != CURLE_OK ||
      curl_mime_data(part, data.data(), data.size()) != CURLE_OK)
    return false;
  if (fileName && (curl_mime_filename(part, fileName->c_str()) != CURLE_OK ||
                   curl_mime_type(part, "application/octet-stream") != CURLE_OK))
    return false;
  return true;
}

}  // namespace

bool HTTPUpload::SendRequest(const std::wstring &url,
                             const std::map<std::wstring, std::wstring> &parameters,
                             const std::wstring &uploadFile, const std::wstring &filePartName,
                             const std::map<std::wstring, std::wstring> &files, int timeoutMs,
                             std::wstring *responseBody, int *responseCode,
                             const std::atomic<bool> *cancel) {
  // Set before the checks so that every early return leaves 0.
  if (responseCode)
    *responseCode = 0;
  std::string target = Narrow(url);
  if (strncasecmp(target.c_str(), "https://", 8) != 0)
    return false;
  if (!ValidPartName(filePartName))
    return false;
  for (const auto &[name, value] : parameters) {
    if (!ValidPartName(name))
      return false;
  }
  for (const auto &[name, path] : files) {
    if (!ValidPartName(name))
      return false;
  }
  std::string dumpPath = Narrow(uploadFile);
  std::string dump;
  if (!ReadMinidumpFile(dumpPath, dump))
    return false;

  // Runs once per process, even with several threads uploading; a failure is remembered and not
  // retried.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised)
    return false;
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  if (!easy)
    return false;
  // Declared after the easy handle, so it is destroyed first, while that handle still exists.
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(easy.get()));
  if (!mime)
    return false;
  for (const auto &[name, value] : parameters) {
    if (!AddPart(mime.get(), Narrow(name), Narrow(value), nullptr))
      return false;
  }
  if (!AddPart(mime.get(), Narrow(filePartName), dump, &dumpPath))
    return false;
  dump.clear();
  for (const auto &[name, wide] : files) {
    std::string path = Narrow(wide), bytes;
    if (!ReadRegularFile(path, bytes))
      bytes.clear();
    // An unreadable extra file loses just its content, but a part that cannot be built gives up
    // the request.
    if (!AddPart(mime.get(), Narrow(name), bytes, &path))
      return false;
  }

  std::string body;
  CURL *h = easy.get();
  // The chain stops at the first option libcurl refuses, and then nothing is performed. The form
  // and the body are passed by pointer and must live until the transfer ends.
  bool set = curl_easy_setopt(h, CURLOPT_URL, target.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_USERAGENT, "Breakpad/1.0 (Windows)") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs)) == CURLE_OK;
  // libcurl leaves progress calls off by default, so without NOPROGRESS set to 0 the flag would
  // never be read.
  if (set && cancel)
    set = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_XFERINFODATA, cancel) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  std::string trust = ProgramTrustFile();
  if (trust.empty()) {
    const char *store = getenv("SSL_CERT_FILE");
    if (store && store[0])
      trust = store;
  }
  // The trust file alone: the system's certificate folder is not consulted.
  if (set && !trust.empty())
    set = curl_easy_setopt(h, CURLOPT_CAINFO, trust.c_str()) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  if (!set || curl_easy_perform(h) != CURLE_OK)
    return false;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (responseCode)
    *responseCode = static_cast<int>(status);
  // Filled for any completed reply, an error status included, and left untouched when the transfer
  // fails. The unsigned loop variable keeps byte 0xE9 at 233 instead of a negative character.
  if (responseBody) {
    responseBody->clear();
    for (unsigned char c : body)
      *responseBody += static_cast<wchar_t>(c);
  }
  return status == 200;
}

}  // namespace breakpad
