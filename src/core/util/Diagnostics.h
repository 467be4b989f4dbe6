#pragma once

#include <QString>
#include <QStringList>

namespace lectaro::util {

// Diagnostic lines quote what was heard and asked, so they are printed only when the user asks for
// them: started from the desktop, standard output ends up in the system journal.

// True when the command line holds `--debug` or the environment's LECTARO_DEBUG is "1".
bool diagnosticsRequested(const QStringList& arguments, const QString& debugVariable);

// Switches the diagnostic lines on or off for the whole process (off at start).
void setDiagnostics(bool on);
bool diagnosticsOn();

// Writes one line to standard output in one write (lines of different threads do not mix), only
// while diagnostics are on.
void debugLine(const QString& line);

} // namespace lectaro::util
