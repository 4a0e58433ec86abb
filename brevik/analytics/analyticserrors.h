/*
** The analytics component's failures: one exception type per place where a
** failure arises (libcurl, an HTTP transfer, each of the two upload reply
** parsers, the session database, each of the two upload steps).
**
** Every type derives from std::exception directly and from nothing else, so
** a handler for one never catches another (a handler for HTTP::Exception
** lets an HTTP::CURLException pass).  Each carries one message, copied from
** its constructor's argument and returned by what() for as long as the
** object lives.  Lower layers throw the narrow types; the uploader turns
** them into the two step types.
*/
#ifndef BREVIK_ANALYTICS_ANALYTICSERRORS_H
#define BREVIK_ANALYTICS_ANALYTICSERRORS_H

#include <exception>
#include <string>

/* Declares one analytics exception type: a message and what(). */
#define ANALYTICS_EXCEPTION_TYPE(Name)                                   \
    class Name : public std::exception {                                 \
    public:                                                              \
        explicit Name(const std::string &message) : message(message) {}  \
        const char *what() const noexcept override                       \
        {                                                                \
            return message.c_str();                                      \
        }                                                                \
                                                                         \
    private:                                                             \
        std::string message;                                             \
    }

namespace HTTP {

/* A request could not be made, or its transfer failed. */
ANALYTICS_EXCEPTION_TYPE(Exception);
/* libcurl gave no easy handle. */
ANALYTICS_EXCEPTION_TYPE(CURLException);

} // namespace HTTP

namespace Velmont::Analytics {

/* A storage service's error reply could not be read. */
ANALYTICS_EXCEPTION_TYPE(S3ErrorResponseParserException);
/* An upload-signing service's reply could not be read. */
ANALYTICS_EXCEPTION_TYPE(AnalyticsUploadRequestResponseParserException);
/* A statement or call of the session database failed. */
ANALYTICS_EXCEPTION_TYPE(AnalyticsSerialiserException);

/*
** The two steps of an upload, thrown only by the uploader: asking for a
** pre-signed address, and sending the file there.
*/
ANALYTICS_EXCEPTION_TYPE(RequestForPreSignedURLFailed);
ANALYTICS_EXCEPTION_TYPE(AnalyticsUploadFailed);

} // namespace Velmont::Analytics

#undef ANALYTICS_EXCEPTION_TYPE

#endif
