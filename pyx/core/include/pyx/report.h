// Reports of the viewport family: failed checks and plain diagnostics,
// written as Qt messages so that the host's message handler sees them.
//
// Every report is one line "[<file>:<line>] <text>", <file> being the part
// of the compiled-in path after its last "/".  A report never stops the
// program: the operation that made it returns its failure value or goes on.
#ifndef PYX_REPORT_H
#define PYX_REPORT_H

#include <QtGlobal>
#include <QString>

#include <pyx/export.h>

namespace Velmont::Pyx {

// Writes a failed check as one critical-level message whose text is
// "[ !! ] Assertion '<condition>' failed: <message>", every "%" of the
// condition written as "\%".
PYXCORE_EXPORT void pyxAssertReport(const char *file, int line, const char *condition,
                                    const QString &message);

// Writes text at the given level.  A fatal level is written as critical:
// reports never end the program.
PYXCORE_EXPORT void pyxReport(QtMsgType level, const char *file, int line, const QString &text);

}  // namespace Velmont::Pyx

// Tests cond; when it is false, reports it (as written) with message and
// yields false.  Yields true otherwise.
#define PYX_ASSERT(cond, message)                                                   \
  ((cond) ? true                                                                     \
          : (::Velmont::Pyx::pyxAssertReport(__FILE__, __LINE__, #cond, (message)), \
             false))

#endif
