/*
** The multipart form POST, built with libcurl's mime interface and sent
** with CURLOPT_MIMEPOST.
*/
#include "analytics/http.h"

namespace HTTP {

namespace {

struct MimeFree {
    void operator()(curl_mime *mime) const { curl_mime_free(mime); }
};

} // namespace

POSTRequest::~POSTRequest()
{
    curl_mime_free(mime);
}

void POSTRequest::prepare(CURL *handle)
{
    std::unique_ptr<curl_mime, MimeFree> form(curl_mime_init(handle));
    if (!form)
        throw Exception("Failed to prepare form (out of memory)");
    /* Adds one part; throws (the partial form freed) when libcurl refuses it. */
    auto add = [&form](const char *what, const std::string &name, const std::string &value, bool file) {
        curl_mimepart *part = curl_mime_addpart(form.get());
        CURLcode code = part ? curl_mime_name(part, name.c_str()) : CURLE_OUT_OF_MEMORY;
        /* A file part takes the file's base name and a type from its
           extension (application/octet-stream when none fits). */
        if (code == CURLE_OK)
            code = file ? curl_mime_filedata(part, value.c_str())
                        : curl_mime_data(part, value.data(), value.size());
        if (code == CURLE_OK)
            return;
        throw Exception(std::string("Failed to prepare form ") + what + " '" + name + "' (" +
                        std::to_string((int)code) + ")");
    };
    for (const auto &[name, value] : fields)
        add("field", name, value, false);
    for (const auto &[name, path] : files)
        add("file", name, path, true);
    CURLcode code = curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
    if (code != CURLE_OK)
        throw Exception(std::string("Failed to prepare form (") + std::to_string((int)code) + ")");
    curl_mime_free(mime);
    mime = form.release();
}

void POSTRequest::finish(CURL *)
{
    curl_mime_free(mime);
    mime = nullptr;
}

} // namespace HTTP
