// A C preprocessor for Cg sources that bounds its own work. glslang's
// preprocessor expands a macro before anyone can look at the result: a
// kilobyte of doubling macros would make billions of tokens. This one
// counts every token that expansion makes as it makes it, and stops the
// output at the first statement too long for the compiler, so such a
// source is refused after a few hundred thousand tokens of work. What it
// hands glslang has no directive left that glslang would expand.

#include "standins/cg/Preprocessor.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kivo {
namespace cg {

namespace {

enum class Kind { Identifier, Number, String, Punct, Other };

struct Token {
    Kind kind = Kind::Other;
    std::string text;
    int line = 0;
    bool first = false;   // first on its logical line
    bool space = false;   // white space before it
    bool painted = false; // names a macro that was being expanded when read: it never expands
};

bool is(const Token& token, const char* punct) {
    return token.kind == Kind::Punct && token.text == punct;
}

using Tokens = std::vector<Token>;

struct Macro {
    bool function = false;
    std::vector<std::string> parameters;
    std::shared_ptr<const Tokens> body;
    bool pastes = false; // has a `##`
    bool expanding = false;
};

using Macros = std::unordered_map<std::string, Macro>;

// Ends the run with a line of the listing.
struct Refusal {
    int line;
    std::string what, reason;
};

// The source as the preprocessor reads it: line ends (`\n`, `\r\n`, a lone
// `\r`) one `\n`, lines ended by a backslash joined. Lines are numbered as
// glslang numbers them, which counts `\n` only.
class Lexer {
public:
    explicit Lexer(const std::string& source) {
        _text.reserve(source.size());
        const std::size_t size = source.size();
        for (std::size_t i = 0; i < size; ++i) {
            const char c = source[i];
            const char next = i + 1 < size ? source[i + 1] : '\0';
            if (c == '\\' && (next == '\n' || next == '\r')) {
                const bool crlf = next == '\r' && i + 2 < size && source[i + 2] == '\n';
                if (next == '\n' || crlf)
                    _lineStarts.push_back(_text.size());
                i += crlf ? 2 : 1;
            } else if (c == '\n' || c == '\r') {
                _text.push_back('\n');
                if (c == '\n' || next == '\n')
                    _lineStarts.push_back(_text.size());
                i += c == '\r' && next == '\n';
            } else {
                _text.push_back(c);
            }
        }
    }

    bool next(Token& token) {
        if (_held) {
            _held = false;
            token = std::move(_heldToken);
            return true;
        }
        return read(token);
    }

    // The next token stays to be read.
    bool peek(const Token*& token) {
        if (!_held) {
            _held = read(_heldToken);
            if (!_held)
                return false;
        }
        token = &_heldToken;
        return true;
    }

    // One token of a text on its own (a `##` paste).
    static Tokens tokensOf(const std::string& text, int line) {
        Lexer lexer(text);
        Tokens tokens;
        Token token;
        while (lexer.read(token)) {
            token.line = line;
            token.first = false;
            tokens.push_back(std::move(token));
        }
        return tokens;
    }

private:
    bool read(Token& token) {
        const std::string& text = _text;
        const std::size_t size = text.size();
        bool space = false;
        for (;;) {
            if (_at >= size)
                return false;
            const char c = text[_at];
            const char next = _at + 1 < size ? text[_at + 1] : '\0';
            if (c == '\n') {
                _lineStart = true;
                space = true;
                ++_at;
            } else if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
                space = true;
                ++_at;
            } else if (c == '/' && next == '/') {
                const std::size_t end = text.find('\n', _at);
                _at = end == std::string::npos ? size : end;
                space = true;
            } else if (c == '/' && next == '*') {
                // One blank, whatever lines it spans.
                const std::size_t end = text.find("*/", _at + 2);
                _at = end == std::string::npos ? size : end + 2;
                space = true;
            } else {
                break;
            }
        }
        token.first = _lineStart;
        _lineStart = false;
        token.space = space;
        token.painted = false;
        while (_mark < _lineStarts.size() && _lineStarts[_mark] <= _at) {
            ++_mark;
            ++_line;
        }
        token.line = _line;
        const std::size_t start = _at;
        const auto at = [&](std::size_t i) { return i < size ? text[i] : '\0'; };
        const auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
        const char c = text[_at];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            while (_at < size && wordChar(text[_at]))
                ++_at;
            token.kind = Kind::Identifier;
        } else if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && std::isdigit(static_cast<unsigned char>(at(_at + 1))))) {
            for (++_at; _at < size;) {
                const char d = text[_at];
                if (std::strchr("eEpP", d) && (at(_at + 1) == '+' || at(_at + 1) == '-'))
                    _at += 2;
                else if (wordChar(d) || d == '.')
                    ++_at;
                else
                    break;
            }
            token.kind = Kind::Number;
        } else if (c == '"' || c == '\'') {
            for (++_at; _at < size && text[_at] != c && text[_at] != '\n'; ++_at)
                _at += text[_at] == '\\' && at(_at + 1) != '\n';
            _at += at(_at) == c;
            token.kind = Kind::String;
        } else {
            static const char* const kPunctuators[] = {"<<=", ">>=", "...", "##", "<<", ">>", "<=", ">=", "==",
                                                       "!=",  "&&",  "||",  "++", "--", "+=", "-=", "*=", "/=",
                                                       "%=",  "&=",  "^=",  "|=", "->", "::"};
            std::size_t length = 1;
            for (const char* punctuator : kPunctuators) {
                const std::size_t n = std::strlen(punctuator);
                if (text.compare(_at, n, punctuator) == 0) {
                    length = n;
                    break;
                }
            }
            _at += length;
            token.kind = std::isprint(static_cast<unsigned char>(c)) ? Kind::Punct : Kind::Other;
        }
        token.text.assign(text, start, _at - start);
        return true;
    }

    std::string _text;
    std::vector<std::size_t> _lineStarts; // where glslang's line number goes up by one
    std::size_t _mark = 0;
    int _line = 1;
    std::size_t _at = 0;
    bool _lineStart = true;
    bool _held = false;
    Token _heldToken;
};

// The tokens of the text up to the next directive.
class TextSource {
public:
    explicit TextSource(Lexer& lexer) : _lexer(lexer) {}

    bool next(Token& token) {
        const Token* peeked = nullptr;
        if (!_lexer.peek(peeked) || (peeked->first && is(*peeked, "#")))
            return false;
        return _lexer.next(token);
    }

private:
    Lexer& _lexer;
};

// The work of one run, shared by every expansion in it.
struct Budget {
    const PreprocessorBounds& bounds;
    long long tokens = 0;
    long long bytes = 0;

    // Tokens are copied whole: a long name costs as much as its length.
    void spend(Tokens::const_iterator from, Tokens::const_iterator to, int line, const std::string& macro) {
        tokens += to - from;
        for (; from != to; ++from)
            bytes += static_cast<long long>(from->text.size());
        if (tokens > bounds.macroTokens)
            throw Refusal{line, macro, "macros expand to more than " + std::to_string(bounds.macroTokens) + " tokens"};
        if (bytes > bounds.macroTokens * kBytesPerToken)
            throw Refusal{line, macro,
                          "macros expand to more than " + std::to_string(bounds.macroTokens * kBytesPerToken) +
                              " bytes"};
    }

    static constexpr long long kBytesPerToken = 32;
};

// Expands the macros of a stream of tokens lazily: a replacement is read
// from a stack of frames as it is needed, as in C's rescanning, and a
// macro does not expand inside its own replacement. Arguments are expanded
// before they replace their parameters, each by an Expander of its own.
class Expander {
public:
    Expander(Macros& macros, Budget& budget, int depth, TextSource* text, const Tokens* tokens, int line,
             const std::string& called = std::string())
        : _macros(macros), _budget(budget), _depth(depth), _text(text), _line(line), _called(called) {
        if (tokens)
            _frames.push_back({std::shared_ptr<const Tokens>(std::shared_ptr<const Tokens>(), tokens), 0, nullptr});
        _ownFrames = _frames.size();
        if (depth > budget.bounds.nesting)
            throw Refusal{line, "(", "macro calls nested deeper than " + std::to_string(budget.bounds.nesting) +
                                         " in the arguments of macro calls"};
    }

    ~Expander() {
        for (Frame& frame : _frames)
            if (frame.macro)
                frame.macro->expanding = false;
    }

    // The line of the text that the last token came from: the text's own
    // tokens are where they are, what a macro made is where it was called.
    int line() const { return _line; }

    // Reads an `#if`'s expression: the operand of `defined` is a name, not
    // a macro to expand, also when a macro's replacement made the `defined`
    // (as GCC reads it; arguments are expanded before, by other Expanders).
    void readCondition() { _condition = true; }

    bool next(Token& token) {
        for (;;) {
            if (!raw(token))
                return false;
            if (_condition && definedOperand(token))
                return true;
            if (token.kind != Kind::Identifier || token.painted)
                return true;
            const auto found = _macros.find(token.text);
            if (found == _macros.end())
                return true;
            Macro& macro = found->second;
            if (macro.expanding) {
                token.painted = true;
                return true;
            }
            // A refusal names the macro that the text called.
            if (_depth == 0 && _frames.size() == _ownFrames)
                _called = token.text;
            if (!macro.function && !macro.pastes) {
                _budget.spend(macro.body->begin(), macro.body->end(), _line, _called);
                push(macro.body, macro);
                continue;
            }
            if (!macro.function) {
                push(std::make_shared<const Tokens>(replace(macro, {})), macro);
                continue;
            }
            const Token* open = nullptr;
            if (!peek(open) || !is(*open, "("))
                return true;
            Token name = std::move(token);
            raw(token); // the `(`
            std::vector<Tokens> arguments = collect(name);
            if (arguments.size() == 1 && arguments[0].empty() && macro.parameters.empty())
                arguments.clear();
            if (arguments.size() != macro.parameters.size())
                throw Refusal{_line, name.text,
                              "macro takes " + std::to_string(macro.parameters.size()) + " arguments, given " +
                                  std::to_string(arguments.size())};
            push(std::make_shared<const Tokens>(replace(macro, arguments)), macro);
        }
    }

private:
    struct Frame {
        std::shared_ptr<const Tokens> tokens;
        std::size_t at;
        Macro* macro; // enabled again when its replacement is read
    };

    // True for `defined`, its `(` and its name, which stay as they are.
    bool definedOperand(const Token& token) {
        const int after = _afterDefined;
        _afterDefined = 0;
        if (token.kind == Kind::Identifier && token.text == "defined") {
            _afterDefined = 1;
            return true;
        }
        if (after == 1 && is(token, "(")) {
            _afterDefined = 2;
            return true;
        }
        return after != 0 && token.kind == Kind::Identifier;
    }

    void push(std::shared_ptr<const Tokens> tokens, Macro& macro) {
        macro.expanding = true;
        _frames.push_back({std::move(tokens), 0, &macro});
    }

    bool raw(Token& token) {
        if (_held) {
            _held = false;
            token = std::move(_heldToken);
            _line = _heldLine;
            return true;
        }
        while (!_frames.empty()) {
            Frame& frame = _frames.back();
            if (frame.at < frame.tokens->size()) {
                token = (*frame.tokens)[frame.at++];
                return true;
            }
            if (frame.macro)
                frame.macro->expanding = false;
            _frames.pop_back();
        }
        if (!_text || !_text->next(token))
            return false;
        _line = token.line;
        return true;
    }

    // The line stays that of the token before.
    bool peek(const Token*& token) {
        if (!_held) {
            const int line = _line;
            _held = raw(_heldToken);
            _heldLine = _line;
            _line = line;
            if (!_held)
                return false;
        }
        token = &_heldToken;
        return true;
    }

    std::vector<Tokens> collect(const Token& name) {
        std::vector<Tokens> arguments(1);
        int depth = 0;
        Token token;
        for (;;) {
            if (!raw(token))
                throw Refusal{_line, name.text, "the arguments of the macro call do not end before a directive or "
                                                "the end of the source"};
            if (is(token, "(")) {
                ++depth;
            } else if (is(token, ")")) {
                if (depth-- == 0)
                    return arguments;
            } else if (is(token, ",") && depth == 0) {
                arguments.emplace_back();
                continue;
            }
            arguments.back().push_back(std::move(token));
            _budget.spend(arguments.back().end() - 1, arguments.back().end(), _line, _called);
        }
    }

    Tokens expanded(const Tokens& argument) {
        Tokens out;
        Expander inner(_macros, _budget, _depth + 1, nullptr, &argument, _line, _called);
        Token token;
        while (inner.next(token))
            out.push_back(std::move(token));
        return out;
    }

    // `macro`'s replacement with `arguments` in place of its parameters.
    Tokens replace(const Macro& macro, const std::vector<Tokens>& arguments) {
        const Tokens& body = *macro.body;
        std::vector<std::unique_ptr<Tokens>> expandedArguments(arguments.size());
        Tokens result;
        result.reserve(body.size());
        bool paste = false;     // a `##` waits for its right operand
        bool leftEmpty = false; // the `##`'s left operand made no token
        const auto append = [&](Tokens::const_iterator from, Tokens::const_iterator to) {
            _budget.spend(from, to, _line, _called);
            if (paste && from != to && !leftEmpty) {
                Token& left = result.back();
                const std::string joined = left.text + from->text;
                Tokens pasted = Lexer::tokensOf(joined, left.line);
                result.pop_back();
                for (Token& token : pasted)
                    result.push_back(std::move(token));
                ++from;
            }
            const bool empty = from == to && (!paste || leftEmpty);
            result.insert(result.end(), from, to);
            leftEmpty = paste && from == to ? leftEmpty : empty;
            paste = false;
        };
        const auto parameter = [&](const Token& token) -> int {
            if (token.kind != Kind::Identifier)
                return -1;
            for (std::size_t i = 0; i < macro.parameters.size(); ++i)
                if (macro.parameters[i] == token.text)
                    return static_cast<int>(i);
            return -1;
        };
        for (std::size_t i = 0; i < body.size(); ++i) {
            const Token& token = body[i];
            if (is(token, "##")) {
                paste = true;
                continue;
            }
            if (macro.function && is(token, "#") && i + 1 < body.size() && parameter(body[i + 1]) >= 0) {
                const Tokens& argument = arguments[static_cast<std::size_t>(parameter(body[++i]))];
                _budget.spend(argument.begin(), argument.end(), _line, _called);
                Token text;
                text.kind = Kind::String;
                text.line = token.line;
                text.text = "\"";
                for (const Token& part : argument) {
                    if (part.space && &part != &argument.front())
                        text.text += ' ';
                    for (char c : part.text) {
                        if (part.kind == Kind::String && (c == '"' || c == '\\'))
                            text.text += '\\';
                        text.text += c;
                    }
                }
                text.text += '"';
                const Tokens one{text};
                append(one.begin(), one.end());
                continue;
            }
            const int index = parameter(token);
            if (index < 0) {
                append(body.begin() + static_cast<long>(i), body.begin() + static_cast<long>(i) + 1);
                continue;
            }
            const std::size_t at = static_cast<std::size_t>(index);
            if (paste || (i + 1 < body.size() && is(body[i + 1], "##"))) {
                append(arguments[at].begin(), arguments[at].end());
                continue;
            }
            if (!expandedArguments[at])
                expandedArguments[at].reset(new Tokens(expanded(arguments[at])));
            append(expandedArguments[at]->begin(), expandedArguments[at]->end());
        }
        return result;
    }

    Macros& _macros;
    Budget& _budget;
    int _depth;
    TextSource* _text;
    int _line;
    std::string _called;
    std::vector<Frame> _frames;
    std::size_t _ownFrames = 0; // the tokens it was given, no macro's
    bool _held = false;
    Token _heldToken;
    int _heldLine = 0;
    bool _condition = false;
    int _afterDefined = 0; // 1 after `defined`, 2 after `defined (`
};

// The value of an `#if`: C's integer arithmetic in intmax_t and
// uintmax_t, with C's usual arithmetic conversions (`-1 > 0u` holds),
// character constants as GCC reads them (a `char` is signed), names that
// are no macro count 0 (but the front end's `__LINE__` and `__VERSION__`),
// and an operand that is not evaluated (`0 && 1 / 0`) is not an error.
class Condition {
public:
    // `line` names the place in a refusal, `logicalLine` is `__LINE__`.
    Condition(const Tokens& tokens, int line, int logicalLine, int nesting, std::vector<Refusal>& warnings)
        : _tokens(tokens), _line(line), _logicalLine(logicalLine), _nesting(nesting), _warnings(warnings) {}

    bool evaluate() {
        const Value value = conditional(0, true);
        if (_at < _tokens.size())
            fail(_tokens[_at].text, "unexpected in #if");
        return value.bits != 0;
    }

private:
    struct Value {
        unsigned long long bits;
        bool isUnsigned;
        long long signedValue() const { return static_cast<long long>(bits); }
    };

    [[noreturn]] void fail(const std::string& what, const std::string& reason) {
        throw Refusal{_line, what, reason};
    }

    void enter(int depth) {
        if (depth > _nesting)
            fail("#if", "an expression nested deeper than " + std::to_string(_nesting));
    }

    bool take(const char* punct) {
        if (_at < _tokens.size() && is(_tokens[_at], punct)) {
            ++_at;
            return true;
        }
        return false;
    }

    // `live` is false in an operand that C does not evaluate.
    Value conditional(int depth, bool live) {
        enter(depth);
        const Value test = binary(0, depth, live);
        if (!take("?"))
            return test;
        const Value yes = conditional(depth + 1, live && test.bits != 0);
        if (!take(":"))
            fail("#if", "'?' without ':'");
        const Value no = conditional(depth + 1, live && test.bits == 0);
        const Value chosen = test.bits != 0 ? yes : no;
        return {chosen.bits, yes.isUnsigned || no.isUnsigned};
    }

    Value binary(int level, int depth, bool live) {
        static const char* const kLevels[][4] = {
            {"||"}, {"&&"}, {"|"}, {"^"}, {"&"}, {"==", "!="}, {"<", ">", "<=", ">="}, {"<<", ">>"}, {"+", "-"},
            {"*", "/", "%"}};
        if (level == 10)
            return unary(depth, live);
        Value value = binary(level + 1, depth, live);
        for (;;) {
            const char* op = nullptr;
            for (const char* candidate : kLevels[level])
                if (candidate && !op && take(candidate))
                    op = candidate;
            if (!op)
                return value;
            // The right operand of `&&` and `||` is evaluated only when the
            // left one does not decide.
            const bool rightLive = live && (level == 0 ? value.bits == 0 : level == 1 ? value.bits != 0 : true);
            const Value right = binary(level + 1, depth, rightLive);
            value = apply(op, value, right, rightLive);
        }
    }

    static Value shifted(Value a, bool left, unsigned long long count, bool countNegative) {
        // A negative count shifts the other way, as GCC does.
        if (countNegative) {
            left = !left;
            count = 0ull - count;
        }
        if (left)
            return {count >= 64 ? 0 : a.bits << count, a.isUnsigned};
        if (a.isUnsigned)
            return {count >= 64 ? 0 : a.bits >> count, true};
        const long long value = a.signedValue();
        return {static_cast<unsigned long long>(count >= 64 ? (value < 0 ? -1 : 0) : value >> count), false};
    }

    Value apply(const std::string& op, Value a, Value b, bool live) {
        const auto truth = [](bool value) { return Value{value ? 1ull : 0ull, false}; };
        if (op == "||") return truth(a.bits || b.bits);
        if (op == "&&") return truth(a.bits && b.bits);
        if (op == "<<" || op == ">>")
            return shifted(a, op == "<<", b.bits, !b.isUnsigned && b.signedValue() < 0);
        // The usual arithmetic conversions: unsigned if either is.
        const bool u = a.isUnsigned || b.isUnsigned;
        const unsigned long long x = a.bits, y = b.bits;
        const long long sx = a.signedValue(), sy = b.signedValue();
        if (op == "==") return truth(x == y);
        if (op == "!=") return truth(x != y);
        if (op == "<") return truth(u ? x < y : sx < sy);
        if (op == ">") return truth(u ? x > y : sx > sy);
        if (op == "<=") return truth(u ? x <= y : sx <= sy);
        if (op == ">=") return truth(u ? x >= y : sx >= sy);
        // Wrapping, as the front end's preprocessor computes.
        if (op == "|") return {x | y, u};
        if (op == "^") return {x ^ y, u};
        if (op == "&") return {x & y, u};
        if (op == "+") return {x + y, u};
        if (op == "-") return {x - y, u};
        if (op == "*") return {x * y, u};
        if (y == 0) {
            if (live)
                fail("#if", "division by zero");
            return {0, u};
        }
        if (u)
            return {op == "/" ? x / y : x % y, true};
        if (sx == LLONG_MIN && sy == -1)
            return {op == "/" ? x : 0, false};
        return {static_cast<unsigned long long>(op == "/" ? sx / sy : sx % sy), false};
    }

    Value unary(int depth, bool live) {
        enter(depth);
        if (take("-")) {
            const Value value = unary(depth + 1, live);
            return {0ull - value.bits, value.isUnsigned};
        }
        if (take("+"))
            return unary(depth + 1, live);
        if (take("~")) {
            const Value value = unary(depth + 1, live);
            return {~value.bits, value.isUnsigned};
        }
        if (take("!"))
            return {unary(depth + 1, live).bits == 0 ? 1ull : 0ull, false};
        if (take("(")) {
            const Value value = conditional(depth + 1, live);
            if (!take(")"))
                fail("#if", "missing ')'");
            return value;
        }
        if (_at == _tokens.size())
            fail("#if", "an expression ends early");
        const Token& token = _tokens[_at++];
        // The front end's own names keep the values it gives them in the
        // text (its HLSL is version 500).
        if (token.kind == Kind::Identifier)
            return {static_cast<unsigned long long>(token.text == "__LINE__"      ? _logicalLine
                                                    : token.text == "__VERSION__" ? 500
                                                                                  : 0),
                    false};
        if (token.kind == Kind::String && token.text[0] == '\'')
            return character(token);
        if (token.kind != Kind::Number)
            fail(token.text, "unexpected in #if");
        std::string digits = token.text;
        bool isUnsigned = false;
        while (!digits.empty() && std::strchr("uUlL", digits.back())) {
            isUnsigned = isUnsigned || digits.back() == 'u' || digits.back() == 'U';
            digits.pop_back();
        }
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(digits.c_str(), &end, 0);
        if (digits.empty() || *end || errno == ERANGE || !std::isdigit(static_cast<unsigned char>(digits[0])))
            fail(token.text, "not an integer the preprocessor can read");
        // What does not fit intmax_t is a uintmax_t.
        return {value, isUnsigned || value > static_cast<unsigned long long>(LLONG_MAX)};
    }

    // A character constant: a signed `char`, or an `int` of several
    // characters, the first in the highest byte (GCC's value, with its
    // warning).
    Value character(const Token& token) {
        const std::string& text = token.text;
        if (text.size() < 3 || text.back() != '\'')
            fail(text, "not a character constant the preprocessor can read");
        std::vector<unsigned char> bytes;
        for (std::size_t i = 1; i + 1 < text.size();) {
            if (text[i] != '\\') {
                bytes.push_back(static_cast<unsigned char>(text[i++]));
                continue;
            }
            const char c = text[++i];
            static const char kSimple[] = "'\"?\\abfnrtv";
            static const char kValues[] = "'\"?\\\a\b\f\n\r\t\v";
            if (const char* simple = c ? std::strchr(kSimple, c) : nullptr) {
                bytes.push_back(static_cast<unsigned char>(kValues[simple - kSimple]));
                ++i;
            } else if (c >= '0' && c <= '7') {
                unsigned value = 0;
                for (int n = 0; n < 3 && text[i] >= '0' && text[i] <= '7'; ++n)
                    value = value * 8 + static_cast<unsigned>(text[i++] - '0');
                if (value > 255)
                    fail(text, "an escape out of the range of a character");
                bytes.push_back(static_cast<unsigned char>(value));
            } else if (c == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
                unsigned long value = 0;
                for (++i; std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
                    value = value * 16 + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(text[i]))
                                                                         ? text[i] - '0'
                                                                         : std::tolower(text[i]) - 'a' + 10);
                    if (value > 255)
                        fail(text, "an escape out of the range of a character");
                }
                bytes.push_back(static_cast<unsigned char>(value));
            } else {
                fail(text, "an unknown escape in a character constant");
            }
        }
        if (bytes.size() == 1)
            return {static_cast<unsigned long long>(static_cast<long long>(static_cast<signed char>(bytes[0]))), false};
        if (bytes.size() > 4)
            fail(text, "a character constant too long for its type");
        _warnings.push_back({_line, text, "multi-character character constant"});
        std::uint32_t value = 0;
        for (unsigned char byte : bytes)
            value = value << 8 | byte;
        return {static_cast<unsigned long long>(static_cast<long long>(static_cast<std::int32_t>(value))), false};
    }

    const Tokens& _tokens;
    int _line;
    int _logicalLine;
    int _nesting;
    std::vector<Refusal>& _warnings;
    std::size_t _at = 0;
};

class Preprocessor {
public:
    Preprocessor(const PreprocessorBounds& bounds, Preprocessed& result) : _budget{bounds, 0, 0}, _result(result) {}

    // What C's preprocessor warns of, in the order met.
    const std::vector<Refusal>& warnings() const { return _warnings; }

    // Runs `source`; only its definitions stay when `emit` is false.
    void run(const std::string& source, bool emit) {
        Lexer lexer(source);
        TextSource text(lexer);
        std::vector<Group> groups;
        for (;;) {
            if (groups.empty() || groups.back().active) {
                Expander expander(_macros, _budget, 0, &text, nullptr, 1);
                Token token;
                while (expander.next(token))
                    if (emit && !write(token, expander.line()))
                        return;
            } else {
                Token token;
                while (text.next(token)) {
                }
            }
            Token hash;
            if (!lexer.next(hash))
                break;
            Tokens directive;
            const Token* next = nullptr;
            while (lexer.peek(next) && !next->first) {
                directive.emplace_back();
                lexer.next(directive.back());
            }
            const bool endCounted = !lexer.peek(next) || next->line > hash.line;
            this->directive(hash, directive, groups, emit, endCounted);
        }
        if (!groups.empty())
            throw Refusal{groups.back().line, "#if", "no #endif"};
    }

private:
    struct Group {
        int line;
        bool active;       // its text is read
        bool parentActive; // the group around it is read
        bool taken;        // one of its branches was read
        bool sawElse;
    };

    void directive(const Token& hash, Tokens& tokens, std::vector<Group>& groups, bool emit, bool endCounted) {
        if (tokens.empty())
            return; // `#` alone
        const std::string& name = tokens.front().text;
        const int line = hash.line;
        const bool active = groups.empty() || groups.back().active;
        if (name == "if" || name == "ifdef" || name == "ifndef") {
            bool value = false;
            if (active)
                value = name == "if" ? condition(tokens, line) : defined(tokens, line) == (name == "ifdef");
            groups.push_back({line, value, active, value, false});
            return;
        }
        if (name == "elif" || name == "else" || name == "endif") {
            if (groups.empty())
                throw Refusal{line, "#" + name, "no #if before it"};
            Group& group = groups.back();
            if (name != "elif" && group.parentActive)
                extraTokens(tokens, 1, line);
            if (name == "endif") {
                groups.pop_back();
                return;
            }
            if (group.sawElse)
                throw Refusal{line, "#" + name, "after #else"};
            group.sawElse = name == "else";
            group.active = group.parentActive && !group.taken && (name == "else" || condition(tokens, line));
            group.taken = group.taken || group.active;
            return;
        }
        if (!active)
            return;
        if (name == "define") {
            define(tokens, line);
        } else if (name == "undef") {
            if (tokens.size() < 2 || tokens[1].kind != Kind::Identifier)
                throw Refusal{line, "#undef", "needs one macro name"};
            extraTokens(tokens, 2, line);
            _macros.erase(tokens[1].text);
        } else if (emit) {
            // `#line`'s numbers may come from macros; the rest reads no macro.
            Tokens words(tokens.begin(), tokens.begin() + 1);
            const Tokens rest(tokens.begin() + 1, tokens.end());
            const bool lineDirective = name == "line";
            const Tokens expandedRest = lineDirective ? expanded(rest, line) : rest;
            words.insert(words.end(), expandedRest.begin(), expandedRest.end());
            if (lineDirective && !expandedRest.empty())
                renumber(expandedRest.front(), tokens.back().line);
            passOn(words, line, endCounted, !lineDirective);
        }
    }

    // After `#line N` on a directive that ends on line `last`, the next
    // line is N: `__LINE__` in an `#if` counts from there, as the front end
    // does for the text it is handed (the directive goes on to it).
    void renumber(const Token& number, int last) {
        if (number.kind != Kind::Number ||
            number.text.find_first_not_of("0123456789") != std::string::npos || number.text.size() > 9)
            return; // the front end reports it
        _lineOffset = std::atoi(number.text.c_str()) - (last + 1);
    }

    // C's preprocessor takes what follows the name of `#ifdef`, `#ifndef`,
    // `#undef`, `#else` and `#endif` with a warning (shader collections
    // write `#ifdef P;`).
    void extraTokens(const Tokens& tokens, std::size_t used, int line) {
        if (tokens.size() > used)
            _warnings.push_back({line, "#" + tokens[0].text,
                                 "extra tokens at end of #" + tokens[0].text + " directive"});
    }

    Tokens expanded(const Tokens& tokens, int line) {
        Expander expander(_macros, _budget, 0, nullptr, &tokens, line);
        Tokens out;
        Token token;
        while (expander.next(token))
            out.push_back(std::move(token));
        return out;
    }

    bool defined(const Tokens& tokens, int line) {
        if (tokens.size() < 2 || tokens[1].kind != Kind::Identifier)
            throw Refusal{line, "#" + tokens[0].text, "needs one macro name"};
        extraTokens(tokens, 2, line);
        return _macros.count(tokens[1].text) > 0;
    }

    bool condition(const Tokens& tokens, int line) {
        if (tokens.size() < 2)
            throw Refusal{line, "#" + tokens[0].text, "needs an expression"};
        // The macros expand first, leaving the operands of `defined` as they
        // are, also where a macro made the `defined`.
        const Tokens rest(tokens.begin() + 1, tokens.end());
        Expander expander(_macros, _budget, 0, nullptr, &rest, line);
        expander.readCondition();
        Tokens expandedRest;
        Token token;
        while (expander.next(token))
            expandedRest.push_back(std::move(token));
        Tokens values;
        for (std::size_t i = 0; i < expandedRest.size(); ++i) {
            if (expandedRest[i].kind != Kind::Identifier || expandedRest[i].text != "defined") {
                values.push_back(expandedRest[i]);
                continue;
            }
            const bool bracket = i + 1 < expandedRest.size() && is(expandedRest[i + 1], "(");
            const std::size_t at = i + (bracket ? 2 : 1);
            if (at >= expandedRest.size() || expandedRest[at].kind != Kind::Identifier ||
                (bracket && (at + 1 >= expandedRest.size() || !is(expandedRest[at + 1], ")"))))
                throw Refusal{line, "defined", "needs a macro name"};
            Token value = expandedRest[i];
            value.kind = Kind::Number;
            value.text = _macros.count(expandedRest[at].text) ? "1" : "0";
            values.push_back(value);
            i = at + (bracket ? 1 : 0);
        }
        if (values.empty())
            throw Refusal{line, "#" + tokens[0].text, "needs an expression"};
        return Condition(values, line, line + _lineOffset, _budget.bounds.nesting, _warnings).evaluate();
    }


    void define(const Tokens& tokens, int line) {
        if (tokens.size() < 2 || tokens[1].kind != Kind::Identifier)
            throw Refusal{line, "#define", "needs a macro name"};
        const std::string& name = tokens[1].text;
        if (name == "defined")
            throw Refusal{line, name, "cannot be a macro"};
        Macro macro;
        std::size_t at = 2;
        if (at < tokens.size() && is(tokens[at], "(") && !tokens[at].space) {
            macro.function = true;
            ++at;
            if (at < tokens.size() && is(tokens[at], ")")) {
                ++at;
            } else {
                for (;;) {
                    if (at < tokens.size() && is(tokens[at], "..."))
                        throw Refusal{line, name, "macros with a variable number of arguments are not supported"};
                    if (at >= tokens.size() || tokens[at].kind != Kind::Identifier)
                        throw Refusal{line, name, "a macro's parameters must be names"};
                    macro.parameters.push_back(tokens[at++].text);
                    if (at < tokens.size() && is(tokens[at], ")")) {
                        ++at;
                        break;
                    }
                    if (at >= tokens.size() || !is(tokens[at], ","))
                        throw Refusal{line, name, "a macro's parameters must be names"};
                    ++at;
                }
            }
        }
        auto body = std::make_shared<Tokens>(tokens.begin() + static_cast<long>(at), tokens.end());
        if (!body->empty() && (is(body->front(), "##") || is(body->back(), "##")))
            throw Refusal{line, name, "'##' cannot begin or end a macro"};
        for (const Token& token : *body)
            macro.pastes = macro.pastes || is(token, "##");
        macro.body = std::move(body);
        const auto old = _macros.find(name);
        if (old != _macros.end() && !same(old->second, macro))
            throw Refusal{line, name, "macro redefined with another replacement"};
        _macros[name] = std::move(macro);
    }

    static bool same(const Macro& a, const Macro& b) {
        if (a.function != b.function || a.parameters != b.parameters || a.body->size() != b.body->size())
            return false;
        for (std::size_t i = 0; i < a.body->size(); ++i)
            if ((*a.body)[i].text != (*b.body)[i].text)
                return false;
        return true;
    }

    // Puts the output where glslang numbers `line`.
    void moveTo(int line) {
        for (; _outLine < line; ++_outLine) {
            _result.text += '\n';
            _midLine = false;
        }
    }

    bool write(const Token& token, int line) {
        if (token.kind == Kind::Punct && (token.text == "#" || token.text == "##"))
            throw Refusal{line, token.text, "a '#' outside a directive"};
        moveTo(line);
        if (_midLine)
            _result.text += ' ';
        _result.text += token.text;
        _midLine = true;
        if (token.kind == Kind::Punct && token.text.size() == 1 && std::strchr(";,{}", token.text[0])) {
            _statement = 0;
        } else if (++_statement > _budget.bounds.statementTokens) {
            _result.stoppedAt = line;
            return false;
        }
        return true;
    }

    // `sourceSpacing`: a blank between two tokens only where the source had
    // one, so `#include <Name.h>` reaches the front end (and its listing)
    // as written.
    void passOn(const Tokens& tokens, int line, bool endCounted, bool sourceSpacing) {
        moveTo(line);
        // A lone `\r` ends a line for glslang but does not count.
        if (_midLine)
            _result.text += '\r';
        _result.text += '#';
        for (const Token& token : tokens)
            _result.text += (&token == &tokens.front() || (sourceSpacing && !token.space && &token != &tokens[1]) ? ""
                                                                                                          : " ") +
                            token.text;
        _result.text += endCounted ? '\n' : '\r';
        _outLine += endCounted;
        _midLine = false;
    }

    Macros _macros;
    std::vector<Refusal> _warnings;
    Budget _budget;
    Preprocessed& _result;
    int _outLine = 1;
    int _lineOffset = 0; // the numbers of `#line` less the lines they name
    bool _midLine = false;
    int _statement = 0;
};

} // namespace

bool preprocess(const std::string& source, const std::string& predefined, const std::string& sourceName,
                const PreprocessorBounds& bounds, Preprocessed& result, std::string& listing) {
    result = Preprocessed();
    Preprocessor preprocessor(bounds, result);
    const auto line = [&](const char* severity, const Refusal& refusal) {
        const std::string where = refusal.line > 0 ? sourceName + ":" + std::to_string(refusal.line) : sourceName;
        return std::string(severity) + ": " + where + ": '" + refusal.what + "' : " + refusal.reason + "\n";
    };
    try {
        preprocessor.run(predefined, false);
        preprocessor.run(source, true);
    } catch (const Refusal& refusal) {
        for (const Refusal& warning : preprocessor.warnings())
            listing += line("WARNING", warning);
        listing += line("ERROR", refusal);
        return false;
    }
    for (const Refusal& warning : preprocessor.warnings())
        listing += line("WARNING", warning);
    return true;
}

} // namespace cg
} // namespace kivo
