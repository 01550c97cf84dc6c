#include "plugins/qt4/SourceText.h"

#include "plugins/qt4/pythonerror.h"

#include <boost/python.hpp>

#include <QStringDecoder>
#include <QtGlobal>

namespace kivo {
namespace plugins {
namespace qt4 {

namespace {

// Python's tokenize module finds the codec as the compiler does (a BOM, a
// declaration on the first or second line, else UTF-8, and the same
// refusals); the codecs themselves are Python's, so every codec that the
// interpreter knows works here. Each function answers (True, result) or
// (False, why) instead of raising, so that the reason reads well.
const char* const helpers =
    "import codecs, io, tokenize\n"
    "def line(text, at, newline):\n"
    "    return text.count(newline, 0, at) + 1\n"
    "def codec(data):\n"
    "    try:\n"
    "        return tokenize.detect_encoding(io.BytesIO(data).readline)[0]\n"
    "    except SyntaxError:\n"
    "        if not data.startswith(codecs.BOM_UTF8):\n"
    "            raise\n"
    "    # Python's own words for this case are 'encoding problem: utf-8'.\n"
    "    declared = tokenize.detect_encoding(io.BytesIO(data[3:]).readline)[0]\n"
    "    raise SyntaxError('a UTF-8 mark and a coding declaration of ' + declared)\n"
    "def read(data):\n"
    "    try:\n"
    "        found, problem = codec(data), None\n"
    "    except SyntaxError as error:\n"
    "        # Also raised for first lines that are not UTF-8 when no\n"
    "        # declaration says otherwise; the decoding below tells where.\n"
    "        found, problem = 'utf-8', str(error)\n"
    "    try:\n"
    "        text = data.decode(found)\n"
    "    except UnicodeDecodeError as error:\n"
    "        hint = '; a script in another codec names it in a coding declaration' if found == 'utf-8' else ''\n"
    "        return False, 'line %d does not decode as %s: %s (byte 0x%02x)%s' % (\n"
    "            line(data, error.start, b'\\n'), found, error.reason, data[error.start], hint)\n"
    "    except LookupError as error:\n"
    "        return False, str(error)\n"
    "    if problem:\n"
    "        return False, problem\n"
    "    if '\\0' in text:\n"
    "        return False, 'line %d holds a zero byte' % line(text, text.index('\\0'), '\\n')\n"
    "    return True, (text, found == 'utf-8-sig')\n"
    "def declared(text, mark):\n"
    "    return codec((codecs.BOM_UTF8 if mark else b'') + text.encode('utf-8', 'surrogatepass'))\n"
    "def write(text, mark):\n"
    "    try:\n"
    "        found = declared(text, mark)\n"
    "    except SyntaxError as error:\n"
    "        return False, str(error)\n"
    "    try:\n"
    "        return True, text.encode(found)\n"
    "    except UnicodeEncodeError as error:\n"
    "        return False, 'line %d: %r cannot be encoded as %s' % (\n"
    "            line(text, error.start, '\\n'), text[error.start:error.end], found)\n"
    "    except LookupError as error:\n"
    "        return False, str(error)\n"
    // A codec that is not ASCII-compatible (a "utf-16" declaration, read
    // from ASCII bytes, gives other characters and no declaration) or that
    // writes a text in more than one way would have a save change a file
    // that nobody edited, or write one that does not read back.
    "def decode(data):\n"
    "    done, answer = read(data)\n"
    "    if done and write(*answer) != (True, data):\n"
    "        return False, 'its text in %s does not encode back to the same bytes, so a save would change the file' % (\n"
    "            codec(data))\n"
    "    return done, answer\n"
    "def encode(text, mark):\n"
    "    done, answer = write(text, mark)\n"
    "    if done:\n"
    "        back = read(answer)\n"
    "        if not back[0] or back[1][0] != text:\n"
    "            return False, 'in %s the text would not read back as it is' % declared(text, mark)\n"
    "    return done, answer\n"
    // Strings and comments are single tokens: the indentation of a line
    // inside them is no INDENT. Where the tokenizer stops at an error
    // before an INDENT, there is none to follow. Lines are read as the
    // compiler reads them, ending also at a bare CR: else a script of CR
    // lines was one line with no INDENT, and got spaces for its tabs.
    "def indentation(text):\n"
    "    try:\n"
    "        lines = io.StringIO(text, newline=None).readline\n"
    "        for token in tokenize.generate_tokens(lines):\n"
    "            if token.type == tokenize.INDENT:\n"
    "                return True, token.string\n"
    "    except (SyntaxError, tokenize.TokenError):\n"
    "        pass\n"
    "    return True, ''\n";

// Calls one of the helpers under the Python lock; its refusal becomes a
// SourceError, anything unforeseen a SourceError with Python's text.
template <class Answer>
Answer call(python::Python& python, const char* name, const boost::python::object& argument,
            const boost::python::object& more, Answer (*take)(const boost::python::object&)) {
    using namespace boost::python;
    python::PythonLock lock(python);
    dict space;
    // The helpers and their namespace refer to each other; cleared, they
    // go at once rather than at the next collection.
    struct Clear {
        dict& space;
        ~Clear() { PyDict_Clear(space.ptr()); }
    } clear{space};
    std::string refusal;
    try {
        space["__builtins__"] = import("builtins");
        exec(helpers, space, space);
        const object answer = more.is_none() ? space[name](argument) : space[name](argument, more);
        if (extract<bool>(answer[0]))
            return take(answer[1]);
        refusal = extract<std::string>(answer[1]);
    } catch (const error_already_set&) {
        refusal = takePythonError();
    }
    throw SourceError(refusal);
}

// Every character, a leading U+FEFF too: QString::fromUtf8 drops that one,
// and a file that has it after its UTF-8 mark would lose it on save.
QString toQString(const boost::python::object& text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8)
        boost::python::throw_error_already_set();
    QStringDecoder decode(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decode(QByteArrayView(utf8, size));
}

SourceText takeText(const boost::python::object& answer) {
    SourceText source;
    source.text = toQString(answer[0]);
    source.mark = boost::python::extract<bool>(answer[1]);
    return source;
}

std::string takeBytes(const boost::python::object& bytes) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0)
        boost::python::throw_error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

// The text as a Python str, under the Python lock: UTF-16 as QString holds
// it; a lone surrogate is kept, so that a codec refuses it rather than a
// conversion changing it unseen.
boost::python::object unicodeOf(const QString& text) {
    try {
        int order = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? -1 : 1;
        return boost::python::object(boost::python::handle<>(
            PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text.utf16()),
                                  static_cast<Py_ssize_t>(text.size()) * 2, "surrogatepass", &order)));
    } catch (const boost::python::error_already_set&) {
        throw SourceError(takePythonError());
    }
}

} // namespace

SourceText decodeSource(python::Python& python, const std::string& bytes) {
    python::PythonLock lock(python);
    boost::python::object data;
    try {
        data = boost::python::object(
            boost::python::handle<>(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()))));
    } catch (const boost::python::error_already_set&) {
        throw SourceError(takePythonError());
    }
    return call(python, "decode", data, boost::python::object(), &takeText);
}

std::string encodeSource(python::Python& python, const QString& text, bool mark) {
    python::PythonLock lock(python);
    return call(python, "encode", unicodeOf(text), boost::python::object(mark), &takeBytes);
}

QString firstIndentation(python::Python& python, const QString& text) {
    python::PythonLock lock(python);
    return call(python, "indentation", unicodeOf(text), boost::python::object(), &toQString);
}

} // namespace qt4
} // namespace plugins
} // namespace kivo
