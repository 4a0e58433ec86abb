// Throwing base-layer exceptions with their throw site.
//
//   VL_BASE_THROW(Exceptions::OSException(text), "Velmont::Base::Function");
//
// adds, in this order, "ThrowFile" (the source file's name), "ThrowLine",
// "ThrowFunction" (the qualified name given) and "ExceptionClass" (the
// cleaned class name of the exception), then throws it through
// boost::enable_current_exception, so a handler can capture it with
// boost::current_exception and rethrow a copy.  It is caught as its own type
// or any of its bases.
#ifndef VELMONT_BASE_THROW_H
#define VELMONT_BASE_THROW_H

#include <boost/exception/enable_current_exception.hpp>

#include <velmont/base/exception.h>

namespace Velmont::Base {

// Adds the throw-site items to e and throws it; see VL_BASE_THROW.
template <class E>
[[noreturn]] void ThrowWithSite(E e, const char *file, int line, const char *function) {
  e << ExceptionInfo<std::string>("ThrowFile", file) << ExceptionInfo<int>("ThrowLine", line)
    << ExceptionInfo<std::string>("ThrowFunction", function)
    << ExceptionInfo<std::string>("ExceptionClass", GetExceptionClassName(e));
  throw boost::enable_current_exception(e);
}

}  // namespace Velmont::Base

#define VL_BASE_THROW(exception, function) \
  ::Velmont::Base::ThrowWithSite((exception), __FILE_NAME__, __LINE__, (function))

#endif
