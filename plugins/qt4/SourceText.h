#pragma once

// Private to the library: Python source text between a script's bytes and
// the editors, which hold it as QString.

#include "plugins/python/Python.h"

#include <QString>

#include <stdexcept>
#include <string>

namespace kivo {
namespace plugins {
namespace qt4 {

// Bytes that are no text in their codec, or text that its codec cannot
// write; what() says which line and why.
struct SourceError : std::runtime_error {
    explicit SourceError(const std::string& message) : std::runtime_error(message) {}
};

// A script's text as Python reads its file: decoded with the codec that a
// coding declaration in its first two lines names, else as UTF-8; mark is
// whether a UTF-8 byte order mark led it (the text leaves it out).
struct SourceText {
    QString text;
    bool mark = false;
};

// Decodes a script's bytes with Python's own rules and codecs. Throws
// SourceError for bytes that are no text in their codec, an unknown or
// contradicted declaration, a zero byte (no editor shows past it, and
// Python refuses it anyway), and a text that would not encode back to the
// same bytes, so that saving it unedited always keeps the file.
SourceText decodeSource(python::Python& python, const std::string& bytes);

// The bytes that Python reads as text: encoded with the codec its own
// coding declaration names (else UTF-8), after a UTF-8 mark when mark is
// set. Python decodes them, from a file or a string, back to exactly text.
// Throws SourceError for a character that codec cannot write, an unknown
// or contradicted declaration, or bytes that would not read back as text.
std::string encodeSource(python::Python& python, const QString& text, bool mark = false);

// The white space before the first INDENT token of the text, as Python's
// tokenizer finds it (so never a line inside a string or a bracket); empty
// when there is none before the end or the first error.
QString firstIndentation(python::Python& python, const QString& text);

} // namespace qt4
} // namespace plugins
} // namespace kivo
