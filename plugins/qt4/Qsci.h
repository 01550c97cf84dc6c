#pragma once

// The one place that includes QScintilla. The module is built without Qt's
// bare keywords (Python's headers use "slots" as a name), but QScintilla's
// headers still write "slots" and "signals"; they get the two words for the
// length of the include only.

#ifndef slots
#define slots Q_SLOTS
#define KIVO_QT4_QSCI_SLOTS
#endif
#ifndef signals
#define signals Q_SIGNALS
#define KIVO_QT4_QSCI_SIGNALS
#endif

#include <Qsci/qscilexerpython.h>
#include <Qsci/qsciscintilla.h>

#ifdef KIVO_QT4_QSCI_SLOTS
#undef slots
#undef KIVO_QT4_QSCI_SLOTS
#endif
#ifdef KIVO_QT4_QSCI_SIGNALS
#undef signals
#undef KIVO_QT4_QSCI_SIGNALS
#endif
