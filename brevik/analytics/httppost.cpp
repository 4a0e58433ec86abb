/*
** The multipart form POST.  It is built with curl_formadd and sent with
** CURLOPT_HTTPPOST, the form interface that libcurl now marks deprecated;
** this file alone is compiled without those warnings.
*/
#define CURL_DISABLE_DEPRECATION 1

#include "analytics/http.h"

namespace HTTP {

POSTRequest::~POSTRequest()
{
    if (formFirst)
        curl_formfree(formFirst);
}

void POSTRequest::prepare(CURL *handle)
{
    /* Adds one entry; on a refusal frees the partial form and throws. */
    auto add = [this](const char *what, const std::string &name, CURLformoption kind, const std::string &value) {
        CURLFORMcode code = curl_formadd(&formFirst, &formLast, CURLFORM_COPYNAME, name.c_str(), kind,
                                         value.c_str(), CURLFORM_END);
        if (code == CURL_FORMADD_OK)
            return;
        curl_formfree(formFirst);
        formFirst = formLast = nullptr;
        throw Exception(std::string("Failed to prepare form ") + what + " '" + name + "' (" +
                        std::to_string((int)code) + ")");
    };
    for (const auto &[name, value] : fields)
        add("field", name, CURLFORM_COPYCONTENTS, value);
    for (const auto &[name, path] : files)
        add("file", name, CURLFORM_FILE, path);
    curl_easy_setopt(handle, CURLOPT_HTTPPOST, formFirst);
}

void POSTRequest::finish(CURL *)
{
    curl_formfree(formFirst);
    formFirst = formLast = nullptr;
}

} // namespace HTTP
