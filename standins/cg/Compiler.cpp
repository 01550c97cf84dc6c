// Cg source -> glslang's HLSL front end (DX9-compatible) -> SPIR-V ->
// SPIRV-Cross -> GLSL 4.50 compatibility for one separable stage.
//
// Two things the SPIR-V route loses are recovered here: the parameter list
// (taken from glslang's syntax tree, so parameters the compiler dropped are
// still there) and varying matching between separately compiled stages
// (every varying goes through the compatibility built-ins chosen by its
// semantic, which also gives both fixed-function fallbacks).

#include "standins/cg/Compiler.h"
#include "standins/cg/Preprocessor.h"

#include <glslang/Include/intermediate.h>
#include <glslang/MachineIndependent/localintermediate.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv_cross/spirv_cross_c.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>

#include <pthread.h>

namespace kivo {
namespace cg {

namespace {

// The values of all of one program's parameters together. The runtime keeps
// each value (an array's too), and GL holds far fewer in one stage (Mesa
// 16384), so a program beyond this could never load; refusing it at compile
// also keeps a declared size from overflowing the table's arithmetic. The
// program's other arrays and structures count too: glslang makes a node per
// element of each (also of one without an initializer), and the GL driver
// allocates them all.
constexpr long long kMaxParameterValues = 65536;

// glslang's parser recurses once per level of bracket nesting, and it, its
// tree walks and the SPIR-V generator once per level of the expression tree,
// which one statement can make as deep as it has tokens, and once per level
// of a type (a structure in a structure). Sources past these are refused
// before glslang sees them.
constexpr int kMaxNesting = 256;
constexpr int kMaxStatementTokens = 10000;
// SPIRV-Cross recurses once per structured block, and even blocks in a row
// nest in its walk: each `if`, loop, `switch` or `case` of a program (of the
// whole program, since every function is inlined into the entry) costs up
// to 16 kB of the compiler thread's stack (below), which holds some
// thousands. The GL driver's own compile is what bounds the rest: it unrolls
// loops and turns each `case` into a test of all before it, so a thousand
// of either takes it 10 to 25 s; and its parser gives up on control flow
// nested a couple of thousand deep (an `else if` chain nests).
constexpr int kMaxControlFlow = 2048;
constexpr int kMaxLoopsAndCases = 512;
constexpr int kMaxFlowNesting = 1024;
// The optimiser's inlining and the front end's symbol handling grow faster
// than the program: 10,000 functions calling each other, or as many
// declarations, take minutes. Real programs have dozens of each.
constexpr int kMaxFunctions = 1024;
constexpr int kMaxCallDepth = 64;
constexpr int kMaxDeclarations = 4096;
// Macros can make far more text than they take: a kilobyte of doubling
// macros makes billions of tokens. Expansion stops once it has made this
// many (25 statements of the longest kind; real programs make a few
// thousand), a fraction of a second of its work.
constexpr long long kMaxMacroTokens = 250000;
// Array sizes the pre-scan cannot read are folded by glslang, each from a
// parse of the text before it. Real programs have a few.
constexpr int kMaxFoldedSizes = 16;

// Sources past any of these, and sources that use the preprocessor (whose
// expansion the text does not show), compile on a thread of their own with
// a stack that the deepest source within the limits fits many times over,
// since the caller's thread may have a stack of any size. Real programs
// stay well below them and compile on the caller's thread: a thread per
// compile would cost more than the time it takes to start, as its memory
// comes from an allocator arena of its own.
constexpr int kDeepNesting = 32;
constexpr int kLongStatement = 1000;
constexpr int kMuchControlFlow = 32;

const char* const kKeywordPrefix = "cg_kw_";
const char* const kVaryingPrefix = "cg_io_";
const char* const kGlobalsName = "cg_globals";

// Words that HLSL reserves but Cg lets a program use as names.
const char* const kHlslOnlyKeywords[] = {
    "texture", "point", "line", "linear", "shared", "string", "vector", "matrix", "triangle", "lineadj",
    "triangleadj", "centroid", "nointerpolation", "noperspective", "sample", "precise", "groupshared",
    "cbuffer", "tbuffer", "snorm", "unorm", "dword", "globallycoherent",
};

const std::string& preamble() {
    static const std::string text = [] {
        std::ostringstream out;
        // Cg's fixed-point types run as float here.
        out << "#define fixed float\n";
        for (int n = 1; n <= 4; ++n) {
            out << "#define fixed" << n << " float" << n << "\n";
            for (int m = 1; m <= 4; ++m)
                out << "#define fixed" << n << "x" << m << " float" << n << "x" << m << "\n";
        }
        for (const char* word : kHlslOnlyKeywords)
            out << "#define " << word << " " << kKeywordPrefix << word << "\n";
        return out.str();
    }();
    return text;
}

void initialiseGlslang() {
    static std::once_flag once;
    std::call_once(once, [] { glslang::InitializeProcess(); });
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The name a program declared, before the keyword renaming.
std::string declaredName(const std::string& name) {
    return startsWith(name, kKeywordPrefix) ? name.substr(std::char_traits<char>::length(kKeywordPrefix)) : name;
}

struct Declaration {
    std::string name; // as glslang sees it
    const glslang::TType* type;
    int line;
    bool fileScope; // not a parameter of the entry
};

glslang::TIntermAggregate* treeRoot(const glslang::TIntermediate& intermediate) {
    return intermediate.getTreeRoot() ? intermediate.getTreeRoot()->getAsAggregate() : nullptr;
}

// The uniform parameters of the program's own entry function (glslang keeps
// it as "@<entry>(" and wraps it), each with the line of the function: the
// members of a structure that the front end split have no line of their own.
// False when the program has no such function.
bool entryUniforms(glslang::TIntermAggregate* root, const std::string& entry,
                   std::vector<std::pair<glslang::TIntermSymbol*, int>>& found) {
    bool hasEntry = false;
    const std::string function = "@" + entry + "(";
    for (TIntermNode* node : root->getSequence()) {
        glslang::TIntermAggregate* aggregate = node->getAsAggregate();
        if (!aggregate || aggregate->getOp() != glslang::EOpFunction ||
            !startsWith(aggregate->getName().c_str(), function))
            continue;
        hasEntry = true;
        for (TIntermNode* part : aggregate->getSequence()) {
            glslang::TIntermAggregate* parameters = part->getAsAggregate();
            if (!parameters || parameters->getOp() != glslang::EOpParameters)
                continue;
            for (TIntermNode* parameter : parameters->getSequence()) {
                glslang::TIntermSymbol* symbol = parameter->getAsSymbolNode();
                if (symbol && symbol->getType().getQualifier().storage == glslang::EvqUniform)
                    found.push_back({symbol, aggregate->getLoc().line});
            }
        }
    }
    return hasEntry;
}

// Every uniform the program declares, in declaration order: the entry
// function's uniform parameters first, then file-scope uniforms. False when
// the program has no such entry function.
bool declaredUniforms(const glslang::TIntermediate& intermediate, const std::string& entry,
                      std::vector<Declaration>& found) {
    std::set<std::string> seen;
    bool fileScope = false;
    auto add = [&](const std::string& name, const glslang::TType& type, int line) {
        if (seen.insert(name).second)
            found.push_back({name, &type, line, fileScope});
    };
    glslang::TIntermAggregate* root = treeRoot(intermediate);
    std::vector<std::pair<glslang::TIntermSymbol*, int>> parameters;
    if (!root || !entryUniforms(root, entry, parameters))
        return false;
    for (const auto& parameter : parameters)
        add(parameter.first->getName().c_str(), parameter.first->getType(), parameter.first->getLoc().line);
    fileScope = true;
    for (TIntermNode* node : root->getSequence()) {
        glslang::TIntermAggregate* aggregate = node->getAsAggregate();
        if (!aggregate || aggregate->getOp() != glslang::EOpLinkerObjects)
            continue;
        for (TIntermNode* object : aggregate->getSequence()) {
            glslang::TIntermSymbol* symbol = object->getAsSymbolNode();
            if (!symbol || symbol->getType().getQualifier().storage != glslang::EvqUniform)
                continue;
            const glslang::TType& type = symbol->getType();
            if (type.getBasicType() == glslang::EbtBlock) {
                // File-scope uniforms (and the entry's, again) live in one block.
                for (const glslang::TTypeLoc& member : *type.getStruct())
                    add(member.type->getFieldName().c_str(), *member.type, member.loc.line);
            } else {
                add(symbol->getName().c_str(), type, symbol->getLoc().line);
            }
        }
    }
    return true;
}

// Fills the Cg view of one declared type; returns an empty text when the
// type is supported, else why not.
std::string describe(const glslang::TType& declared, ParameterInfo& info) {
    const glslang::TType* type = &declared;
    std::unique_ptr<glslang::TType> element;
    if (declared.isArray()) {
        if (declared.getArraySizes()->getNumDims() != 1 || !declared.isSizedArray())
            return "only one-dimensional arrays of a fixed size are supported";
        element.reset(new glslang::TType(declared, 0));
        type = element.get();
        info.arraySize = declared.getOuterArraySize();
        if (type->isMatrix() || type->getBasicType() == glslang::EbtSampler || type->isStruct())
            return "arrays of matrices, samplers or structures are not supported";
    }
    if (type->isStruct())
        return "structure parameters are not supported";
    const int size = type->getVectorSize();
    switch (type->getBasicType()) {
    case glslang::EbtSampler: {
        const glslang::TSampler& sampler = type->getSampler();
        if (!sampler.isCombined() || sampler.shadow || sampler.arrayed || sampler.ms ||
            (sampler.dim != glslang::Esd1D && sampler.dim != glslang::Esd2D))
            return "only sampler1D and sampler2D are supported";
        info.kind = ValueKind::Sampler;
        info.type = sampler.dim == glslang::Esd1D ? CG_SAMPLER1D : CG_SAMPLER2D;
        info.textureTarget = sampler.dim == glslang::Esd1D ? 0x0DE0u /* GL_TEXTURE_1D */ : 0x0DE1u /* GL_TEXTURE_2D */;
        return {};
    }
    case glslang::EbtFloat:
        if (type->isMatrix()) {
            if (type->getMatrixCols() != 4 || type->getMatrixRows() != 4)
                return "float4x4 is the only matrix type supported";
            info.kind = ValueKind::Matrix;
            info.type = CG_FLOAT4x4;
            info.components = 16;
            return {};
        }
        info.kind = ValueKind::Float;
        info.type = static_cast<CGtype>(CG_FLOAT + size - 1);
        info.components = size;
        return {};
    case glslang::EbtInt:
        if (type->isMatrix())
            return "integer matrices are not supported";
        info.kind = ValueKind::Int;
        info.type = size == 1 ? CG_INT : static_cast<CGtype>(CG_INT + size);
        info.components = size;
        return {};
    case glslang::EbtBool:
        if (type->isMatrix())
            return "bool matrices are not supported";
        info.kind = ValueKind::Bool;
        info.type = size == 1 ? CG_BOOL : static_cast<CGtype>(CG_BOOL + size);
        info.components = size;
        return {};
    default:
        return std::string("type '") + type->getCompleteString().c_str() + "' is not supported";
    }
}

// In glslang's format; line 0 when the place is not known.
std::string errorLine(const std::string& sourceName, int line, const std::string& what, const std::string& reason) {
    const std::string where = line > 0 ? sourceName + ":" + std::to_string(line) : sourceName;
    return "ERROR: " + where + ": '" + what + "' : " + reason + "\n";
}

// Constructs that glslang takes but its SPIR-V generator or the optimiser
// crash on: a bool matrix built from values that are not constants (a
// constant one is folded before), and a uniform structure parameter that
// the front end split into its members (it does so for one that holds a
// sampler). Each found is named in `found`, by line.
class CrashingConstructs : public glslang::TIntermTraverser {
public:
    // Split parameters by name, with the line that declares each.
    explicit CrashingConstructs(const std::map<std::string, int>& splitParameters) : _split(splitParameters) {}

    std::map<int, std::pair<std::string, std::string>> found;

    bool visitAggregate(glslang::TVisit, glslang::TIntermAggregate* node) override {
        const glslang::TType& type = node->getType();
        if (node->isConstructor() && type.getBasicType() == glslang::EbtBool && type.isMatrix())
            // glslang keeps an HLSL boolRxC with rows and columns swapped.
            found.emplace(node->getLoc().line,
                          std::make_pair("bool" + std::to_string(type.getMatrixCols()) + "x" +
                                             std::to_string(type.getMatrixRows()),
                                         "a bool matrix built from values that are not constants is not supported"));
        return true;
    }

    void visitSymbol(glslang::TIntermSymbol* node) override {
        const std::string name = node->getName().c_str();
        const std::string structure = name.substr(0, name.find('.'));
        const auto split = _split.find(structure);
        if (split != _split.end())
            found.emplace(node->getLoc().line > 0 ? node->getLoc().line : split->second,
                          std::make_pair(declaredName(structure), "structure parameters are not supported"));
    }

private:
    const std::map<std::string, int>& _split;
};

// Refuses what CrashingConstructs finds in the program's functions.
bool refuseCrashingConstructs(const glslang::TIntermediate& intermediate, const std::string& entry,
                              const std::string& sourceName, std::string& listing) {
    glslang::TIntermAggregate* root = treeRoot(intermediate);
    std::vector<std::pair<glslang::TIntermSymbol*, int>> parameters;
    if (!root || !entryUniforms(root, entry, parameters))
        return true;
    std::map<std::string, int> split;
    for (const auto& parameter : parameters) {
        const std::string name = parameter.first->getName().c_str();
        if (name.find('.') != std::string::npos)
            split.emplace(name.substr(0, name.find('.')), parameter.second);
    }
    CrashingConstructs constructs(split);
    for (TIntermNode* node : root->getSequence()) {
        glslang::TIntermAggregate* aggregate = node->getAsAggregate();
        // glslang's wrapper of the entry (named as the entry) passes every
        // parameter on, read or not.
        if (!aggregate || aggregate->getOp() != glslang::EOpFunction || aggregate->getName() == (entry + "(").c_str())
            continue;
        // Only the body: the parameters are declarations, not reads.
        for (TIntermNode* part : aggregate->getSequence()) {
            glslang::TIntermAggregate* parameters = part->getAsAggregate();
            if (!parameters || parameters->getOp() != glslang::EOpParameters)
                part->traverse(&constructs);
        }
    }
    // Left unread, a split parameter still crashes the optimiser beside
    // almost any other parameter of the entry: refused like every other
    // structure parameter, at the line that declares it.
    for (const auto& parameter : split) {
        const std::string name = declaredName(parameter.first);
        const bool read = std::any_of(constructs.found.begin(), constructs.found.end(),
                                      [&](const auto& construct) { return construct.second.first == name; });
        if (!read)
            constructs.found.emplace(parameter.second, std::make_pair(name, "structure parameters are not supported"));
    }
    for (const auto& construct : constructs.found)
        listing += errorLine(sourceName, construct.first, construct.second.first, construct.second.second);
    return constructs.found.empty();
}

// glslang's own remark about legalisation, which we always run, is noise.
std::string cleanLog(const std::string& log) {
    std::istringstream in(log);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.find("need to transform to legalize") != std::string::npos)
            continue;
        if (!line.empty())
            out += line + "\n";
    }
    return out;
}

struct Shape {
    bool unreadSize = false; // the scan met an array size it cannot read, and stopped
    int nesting = 0;     // the deepest nesting of brackets
    int statement = 0;   // the most tokens in one statement
    int controlFlow = 0; // `if`, `for`, `while`, `do`, `switch` and `case`
    long long values = 0; // of the arrays and structures besides the parameters
};

bool fitsTheCallersThread(const Shape& shape) {
    return shape.nesting <= kDeepNesting && shape.statement <= kLongStatement && shape.controlFlow <= kMuchControlFlow;
}

// The text as the preprocessor reads it: every line end (`\n`, `\r\n` or a
// lone `\r`) one `\n`, and a backslash before a line end joining the two
// lines. `joins` gets the place of each joint, for line numbers. The text
// itself when it needs neither (as real programs do).
const std::string& logicalText(const std::string& text, std::string& copy, std::vector<std::size_t>& joins) {
    if (text.find('\r') == std::string::npos && text.find("\\\n") == std::string::npos)
        return text;
    copy.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool lineEnd = c == '\n' || c == '\r';
        const std::size_t after = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1;
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
            joins.push_back(copy.size());
            i = (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n') ? i + 2 : i + 1;
            continue;
        }
        copy.push_back(lineEnd ? '\n' : c);
        i = lineEnd ? after - 1 : i;
    }
    return copy;
}

constexpr int kMaxExpressionDepth = 32;

// The value of a constant expression of literals, names in `constants`,
// brackets, casts to and constructors of scalar types, `max`, `min`, `?:`
// and the arithmetic, bit, comparison and logical operators; false when
// the text is anything else.
class ConstantExpression {
public:
    ConstantExpression(const std::string& text, const std::map<std::string, double>& constants)
        : _text(text), _constants(constants) {}

    bool evaluate(double& value) {
        return conditional(value) && (skipBlanks(), _at == _text.size()) && std::isfinite(value);
    }

private:
    void skipBlanks() {
        while (_at < _text.size() && std::isspace(static_cast<unsigned char>(_text[_at])))
            ++_at;
    }
    bool take(const char* token) {
        skipBlanks();
        const std::size_t n = std::strlen(token);
        if (_text.compare(_at, n, token) != 0)
            return false;
        // `<` is not `<<`, `|` not `||`.
        if (n == 1 && _at + 1 < _text.size() && _text[_at + 1] == token[0] && std::strchr("<>&|", token[0]))
            return false;
        _at += n;
        return true;
    }
    // Each level of brackets, `?:` or unary operators takes a dozen frames
    // of the caller's stack: deeper ones are left to glslang, which folds
    // them on the compiler's thread.
    struct Level {
        explicit Level(int& depth) : _depth(++depth) {}
        ~Level() { --_depth; }
        bool tooDeep() const { return _depth > kMaxExpressionDepth; }
        int& _depth;
    };

    bool conditional(double& value) {
        const Level level(_depth);
        if (level.tooDeep() || !binary(0, value))
            return false;
        if (!take("?"))
            return true;
        double chosen = 0, other = 0;
        if (!conditional(value != 0 ? chosen : other) || !take(":") || !conditional(value != 0 ? other : chosen))
            return false;
        value = chosen;
        return true;
    }
    // Precedence levels, loosest first.
    bool binary(int level, double& value) {
        static const char* const kLevels[][4] = {
            {"||", nullptr}, {"&&", nullptr}, {"|", nullptr},      {"^", nullptr},     {"&", nullptr},
            {"==", "!="},    {"<=", ">=", "<", ">"}, {"<<", ">>"}, {"+", "-"},         {"*", "/", "%"}};
        constexpr int kUnary = sizeof kLevels / sizeof kLevels[0];
        if (level == kUnary)
            return unary(value);
        if (!binary(level + 1, value))
            return false;
        for (;;) {
            const char* op = nullptr;
            for (const char* candidate : kLevels[level])
                if (candidate && !op && take(candidate))
                    op = candidate;
            if (!op)
                return true;
            double right = 0;
            if (!binary(level + 1, right))
                return false;
            const long long a = static_cast<long long>(value), b = static_cast<long long>(right);
            const bool small = std::fabs(value) < 1e15 && std::fabs(right) < 1e15;
            switch (op[0] * 256 + op[1]) {
            case '|' * 256 + '|': value = value != 0 || right != 0; break;
            case '&' * 256 + '&': value = value != 0 && right != 0; break;
            case '|' * 256: value = small ? double(a | b) : HUGE_VAL; break;
            case '^' * 256: value = small ? double(a ^ b) : HUGE_VAL; break;
            case '&' * 256: value = small ? double(a & b) : HUGE_VAL; break;
            case '=' * 256 + '=': value = value == right; break;
            case '!' * 256 + '=': value = value != right; break;
            case '<' * 256 + '=': value = value <= right; break;
            case '>' * 256 + '=': value = value >= right; break;
            case '<' * 256: value = value < right; break;
            case '>' * 256: value = value > right; break;
            case '<' * 256 + '<': value = value * std::pow(2.0, std::min(right, 4096.0)); break;
            case '>' * 256 + '>': value = std::floor(value / std::pow(2.0, std::min(right, 4096.0))); break;
            case '+' * 256: value += right; break;
            case '-' * 256: value -= right; break;
            case '*' * 256: value *= right; break;
            case '/' * 256: value = right == 0 ? HUGE_VAL : std::trunc(value / right); break;
            default: value = right == 0 || !small ? HUGE_VAL : double(a % b); break;
            }
        }
    }
    // A scalar type's name, as `(int)` casts and `int(...)` constructs to it.
    static bool scalarType(const std::string& word, bool& integer) {
        integer = word == "int" || word == "uint" || word == "dword" || word == "bool";
        return integer || word == "float" || word == "half" || word == "double";
    }
    bool unary(double& value) {
        const Level level(_depth);
        if (level.tooDeep())
            return false;
        if (take("-"))
            return unary(value) && (value = -value, true);
        if (take("+"))
            return unary(value);
        if (take("~"))
            return unary(value) && (value = -value - 1, true);
        if (take("!"))
            return unary(value) && (value = value == 0, true);
        if (take("(")) {
            const std::size_t afterBracket = _at;
            bool integer = false;
            if (scalarType(word(), integer) && take(")"))
                return unary(value) && (value = integer ? std::trunc(value) : value, true);
            _at = afterBracket;
            return conditional(value) && take(")");
        }
        const std::string name = word();
        if (name.empty())
            return false;
        if (std::isdigit(static_cast<unsigned char>(name[0])) || name[0] == '.') {
            char* end = nullptr;
            const bool hex = name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X');
            value = hex ? static_cast<double>(std::strtoull(name.c_str(), &end, 16)) : std::strtod(name.c_str(), &end);
            const std::string suffix = end;
            return suffix.find_first_not_of("uUlLfFhH") == std::string::npos;
        }
        bool integer = false;
        if (scalarType(name, integer))
            return take("(") && conditional(value) && take(")") && (value = integer ? std::trunc(value) : value, true);
        if (name == "max" || name == "min") {
            double other = 0;
            if (!take("(") || !conditional(value) || !take(",") || !conditional(other) || !take(")"))
                return false;
            value = name == "max" ? std::max(value, other) : std::min(value, other);
            return true;
        }
        if (name == "true" || name == "false") {
            value = name == "true";
            return true;
        }
        const auto constant = _constants.find(name);
        if (constant == _constants.end())
            return false;
        value = constant->second;
        return true;
    }
    // A name or a number, or "".
    std::string word() {
        skipBlanks();
        const std::size_t start = _at;
        while (_at < _text.size() && (std::isalnum(static_cast<unsigned char>(_text[_at])) || _text[_at] == '_' ||
                                      _text[_at] == '.'))
            ++_at;
        return _text.substr(start, _at - start);
    }

    const std::string& _text;
    const std::map<std::string, double>& _constants;
    std::size_t _at = 0;
    int _depth = 0;
};

// Refuses what glslang, the SPIR-V tools, SPIRV-Cross or the GL driver
// could not take, reading the text the way the front end would, only
// cheaply: comments, strings and directive lines are skipped.
//
// - Brackets nesting deeper than kMaxNesting, and types: a structure
//   counts one level more than the deepest type among its members.
// - A statement of more than kMaxStatementTokens tokens. A block ends the
//   statement that holds it; an initializer list counts as one token of its
//   statement and each of its elements on its own, since glslang keeps those
//   flat.
// - More than kMaxControlFlow `if`, `for`, `while`, `do`, `switch` and `case`
//   in all, more than kMaxLoopsAndCases loops and `case` labels, and control
//   flow nested more than kMaxFlowNesting deep without braces (`if (a) if
//   (b) ...`, and an `else if` chain, where each `else` continues the
//   statement before it).
// - Arrays and structures (other than the parameters, which are counted
//   exactly after the parse) holding more than kMaxValues values together.
//   A size the scan cannot read is folded by glslang, from a probe that
//   ends at the declaration (nothing after it can make glslang build an
//   element), or without a folder the scan stops and says so.
// - More than kMaxFunctions functions, calls nested more than kMaxCallDepth
//   deep, more than kMaxDeclarations declarations.
class ShapeScan {
public:
    // Gives glslang's value of an array size from a probe source; false
    // when glslang did not fold one, with its messages in `log`.
    using SizeFolder = std::function<bool(const std::string& probe, double& size, std::string& log)>;

    ShapeScan(const std::string& text, const std::string& sourceName, std::string& listing,
              const SizeFolder* fold = nullptr)
        : _source(text), _sourceName(sourceName), _listing(listing), _fold(fold) {}

    bool run(Shape& shape);

private:
    enum Kind { Word, Number, Punct, String };
    struct Open {
        char bracket;
        bool initializer; // a `{` that opens an initializer list
        int tokens;       // of the statement around a `{`
        int flow;         // control flow nesting of the statement around a `{`
        int structure;    // index into _structures of the structure it opens, or -1
        bool dimension;   // a `[` that gives an array's size
        std::size_t start;
        double elements;   // of an initializer list whose array is unsized, or < 0
        double perElement; // the values of one of those elements
        std::string name;  // the array's
        std::size_t statementStart; // of the statement around a `{`
        bool doBlock;               // a `{` after `do`
    };
    struct Structure {
        std::string name;
        int depth;
        double values;
    };
    struct Declaration {
        bool active = false;
        std::string type, name;
        std::size_t level = 0;
        bool counted = false; // toward the program's values
        bool typedefed = false;
        bool constant = false;
        double elementValues = 1, dims = 1;
        bool array = false, unsized = false;
        std::size_t valueStart = 0; // of a constant's initializer
        bool awaitingValue = false;
    };

    bool refuse(std::size_t at, const std::string& what, const std::string& reason);
    static bool isStatementWord(const std::string& w);
    bool token(Kind kind, std::size_t start, std::size_t end, Shape& shape);
    bool word(const std::string& w, std::size_t start, Shape& shape);
    bool declare(const std::string& type, const std::string& name, char next, std::size_t at);
    bool finishDeclaration(std::size_t at);
    bool addValues(double values, const std::string& name, std::size_t at);
    double valuesOf(const std::string& type) const;
    bool callDepth();
    bool foldSize(const std::string& size, std::size_t at, double& value);

    const std::string& _source;
    std::string _copy;
    std::vector<std::size_t> _joins;
    const std::string* _text = nullptr;
    const std::string& _sourceName;
    std::string& _listing;

    std::vector<Open> _open;
    int _tokens = 0;    // of the statement being read
    int _ended = 0;     // of the statement that ended last
    int _flow = 0;      // control flow nesting of the statement being read
    int _endedFlow = 0; // of the statement that ended last
    char _previous = 0; // the last punctuation token, 0 after any other
    int _loopsAndCases = 0;
    // The last two tokens, when words (identifiers or keywords).
    std::string _word1, _word2;
    Kind _kind1 = Punct, _kind2 = Punct;
    bool _sawUniform = false, _sawStatic = false, _sawConst = false, _sawTypedef = false, _sawStruct = false;
    bool _structPending = false;
    std::string _structName;
    std::vector<Structure> _structures;
    std::map<std::string, int> _typeDepth;
    std::map<std::string, double> _typeValues;
    std::map<std::string, double> _constants;
    Declaration _declaration;
    bool _afterDimension = false;
    std::string _pendingUnsizedName;
    double _pendingPerElement = -1;
    double _values = 0;
    int _declarations = 0;
    // Functions by name, with the functions each calls.
    std::map<std::string, std::vector<std::string>> _functions;
    std::string _function;          // whose body is being read
    std::string _functionCandidate; // declared last at file scope
    std::string _functionType, _functionCandidateType; // what they return
    std::map<std::string, std::size_t> _functionPlace;
    bool _closedStructure = false;
    bool _expectDimension = false;
    const SizeFolder* _fold;
    std::size_t _statementStart = 0; // of the statement being read
    bool _statementFresh = true;     // the next token starts a statement
    int _folded = 0;                 // sizes glslang folded
    bool _unread = false;            // stopped at a size it cannot read
};

bool ShapeScan::refuse(std::size_t at, const std::string& what, const std::string& reason) {
    const std::string& text = *_text;
    const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n')) +
                     static_cast<int>(std::lower_bound(_joins.begin(), _joins.end(), at + 1) - _joins.begin());
    _listing += errorLine(_sourceName, line, what, reason);
    return false;
}

double ShapeScan::valuesOf(const std::string& type) const {
    const auto structure = _typeValues.find(type);
    if (structure != _typeValues.end())
        return structure->second;
    // float4, int3, half2x3, ...: the components of a vector or matrix.
    std::size_t digits = type.size();
    while (digits > 0 && (std::isdigit(static_cast<unsigned char>(type[digits - 1])) || type[digits - 1] == 'x'))
        --digits;
    const std::string shape = type.substr(digits);
    if (shape.size() == 1 && shape[0] >= '1' && shape[0] <= '4')
        return shape[0] - '0';
    if (shape.size() == 3 && shape[1] == 'x' && shape[0] >= '1' && shape[0] <= '4' && shape[2] >= '1' && shape[2] <= '4')
        return (shape[0] - '0') * (shape[2] - '0');
    return 1;
}

bool ShapeScan::addValues(double values, const std::string& name, std::size_t at) {
    if (!_structures.empty()) {
        _structures.back().values += values;
        return true;
    }
    _values += values;
    if (_values > kMaxParameterValues)
        return refuse(at, name,
                      "the program's arrays and structures hold more than " + std::to_string(kMaxParameterValues) +
                          " values (" + (_values < 1e18 ? std::to_string(static_cast<long long>(_values)) : "far more") +
                          " with this one)");
    return true;
}

// `type name` followed by `next`: a declaration.
bool ShapeScan::declare(const std::string& type, const std::string& name, char next, std::size_t at) {
    if (next == '(') {
        if (_open.empty()) {
            if (_functions.size() >= static_cast<std::size_t>(kMaxFunctions) && !_functions.count(name))
                return refuse(at, name, "more than " + std::to_string(kMaxFunctions) + " functions");
            _functions[name];
            _functionPlace.emplace(name, at);
            _functionCandidate = name;
            _functionCandidateType = type;
        }
        return true;
    }
    if (++_declarations > kMaxDeclarations)
        return refuse(at, name, "more than " + std::to_string(kMaxDeclarations) + " declarations");
    Declaration& d = _declaration;
    d = Declaration();
    d.active = true;
    d.type = type;
    d.name = name;
    d.level = _open.size();
    d.typedefed = _sawTypedef;
    d.constant = _sawConst;
    // File-scope variables are uniform unless static; the parameters are
    // counted after the parse.
    d.counted = !_sawUniform && !(_open.empty() && !_sawStatic && !_sawTypedef);
    d.elementValues = valuesOf(type);
    _expectDimension = next == '[';
    return next == '[' ? true : finishDeclaration(at);
}

bool ShapeScan::finishDeclaration(std::size_t at) {
    Declaration& d = _declaration;
    const double values = d.elementValues * d.dims;
    if (d.typedefed) {
        if (_typeDepth.count(d.type))
            _typeDepth[d.name] = _typeDepth[d.type];
        if (d.array || _typeValues.count(d.type))
            _typeValues[d.name] = values;
        return true;
    }
    const bool structure = _typeValues.count(d.type) > 0;
    if (d.unsized) {
        _pendingUnsizedName = d.name;
        _pendingPerElement = d.counted ? d.elementValues * d.dims : -1;
        return true;
    }
    if (!_structures.empty() && d.level > 0 && _open.size() == d.level && _open.back().structure >= 0)
        return addValues(values, d.name, at); // a member: the structure's size
    if (d.counted && (d.array || structure))
        return addValues(values, d.name, at);
    return true;
}

bool ShapeScan::callDepth() {
    // Longest chain of calls, by a walk without recursion; a cycle (which
    // the compiler refuses) ends its walk.
    std::map<std::string, int> depth;
    for (const auto& root : _functions) {
        if (depth.count(root.first))
            continue;
        std::vector<std::pair<const std::string*, std::size_t>> stack{{&root.first, 0}};
        std::set<std::string> onStack{root.first};
        while (!stack.empty()) {
            auto& top = stack.back();
            const std::vector<std::string>& callees = _functions[*top.first];
            if (top.second < callees.size()) {
                const std::string& callee = callees[top.second++];
                if (!depth.count(callee) && !onStack.count(callee) && _functions.count(callee)) {
                    onStack.insert(callee);
                    stack.push_back({&_functions.find(callee)->first, 0});
                }
                continue;
            }
            int deepest = 0;
            for (const std::string& callee : callees) {
                const auto found = depth.find(callee);
                if (found != depth.end())
                    deepest = std::max(deepest, found->second);
            }
            depth[*top.first] = deepest + 1;
            if (deepest + 1 > kMaxCallDepth)
                return refuse(_functionPlace[*top.first], *top.first, "calls nested deeper than " + std::to_string(kMaxCallDepth));
            onStack.erase(*top.first);
            stack.pop_back();
        }
    }
    return true;
}

// glslang's value of the array size `size` (the text at `at`) of the
// declaration being read. The probe is the text before the statement that
// declares it (before the outermost structure, for a member), then an
// array of that size in the same scope, then the blocks still open closed:
// what follows the declaration is left out, so glslang builds no element
// of it, and what precedes it has been counted.
bool ShapeScan::foldSize(const std::string& size, std::size_t at, double& value) {
    const std::string& name = _declaration.name;
    if (++_folded > kMaxFoldedSizes)
        return refuse(at, name,
                      "more than " + std::to_string(kMaxFoldedSizes) + " array sizes that only the compiler can read");
    std::size_t cut = _statementStart;
    for (const Open& open : _open)
        if (open.structure >= 0) {
            cut = open.statementStart;
            break;
        }
    std::string closers;
    for (const Open& open : _open)
        if (open.start <= cut)
            closers = (open.doBlock ? "} while (false);" : "}") + closers;
    // The function the probe ends must return a value.
    const std::string end = closers.empty()           ? ""
                            : _functionType == "void" ? "return;"
                                                      : "return (" + _functionType + ")0;";
    const std::string probe = _text->substr(0, cut) + (closers.empty() ? "void cg_size_probe() " : "") +
                              "{ float cg_size_probe[" + size + "]; cg_size_probe[0] = 0; }" + end + closers + "\n";
    std::string log;
    if ((*_fold)(probe, value, log))
        return true;
    _listing += log;
    return refuse(at, name, "the size of an array must be a constant integer expression");
}

// Words after which a word is no declared name.
bool ShapeScan::isStatementWord(const std::string& w) {
    static const std::set<std::string> words = {"return", "else", "case", "do", "goto", "break", "continue",
                                                "discard", "if", "for", "while", "switch", "struct", "default"};
    return words.count(w) > 0;
}

bool ShapeScan::word(const std::string& w, std::size_t start, Shape& shape) {
    // glslang keeps its built-ins under this prefix, and a structure named
    // after one (`gl_InstanceID` in a vertex program) makes it read freed
    // memory. The front end lets HLSL read none of them, so a name of the
    // program with it is refused wherever it appears: where it is declared,
    // and where it is read, which could only be an unknown name.
    if (startsWith(w, "gl_"))
        return refuse(start, w, "names beginning with gl_ are reserved");
    const bool loop = w == "for" || w == "while" || w == "do";
    if (loop || w == "if" || w == "switch" || w == "case") {
        if (++shape.controlFlow > kMaxControlFlow)
            return refuse(start, w,
                          "more than " + std::to_string(kMaxControlFlow) +
                              " if, for, while, do and switch statements and case labels");
        if ((loop || w == "case") && ++_loopsAndCases > kMaxLoopsAndCases)
            return refuse(start, w, "more than " + std::to_string(kMaxLoopsAndCases) + " loops and case labels");
        if (w != "case" && ++_flow > kMaxFlowNesting)
            return refuse(start, w, "control flow nested deeper than " + std::to_string(kMaxFlowNesting));
    } else if (w == "else") {
        _flow = _endedFlow; // a chain of them nests
    } else if (w == "uniform") {
        _sawUniform = true;
    } else if (w == "static") {
        _sawStatic = true;
    } else if (w == "const") {
        _sawConst = true;
    } else if (w == "typedef") {
        _sawTypedef = true;
    } else if (w == "struct") {
        _structPending = true;
        _structName.clear();
    } else if (_structPending && _structName.empty()) {
        _structName = w;
    } else if (!_structures.empty()) {
        const auto type = _typeDepth.find(w);
        if (type != _typeDepth.end()) {
            Structure& structure = _structures.back();
            structure.depth = std::max(structure.depth, type->second + 1);
            if (structure.depth > kMaxNesting)
                return refuse(start, structure.name, "types nested deeper than " + std::to_string(kMaxNesting));
        }
    }
    return true;
}

bool ShapeScan::token(Kind kind, std::size_t start, std::size_t end, Shape& shape) {
    const std::string& text = *_text;
    const char c = kind == Punct ? text[start] : 0;
    Declaration& d = _declaration;
    if (_statementFresh) {
        _statementStart = start;
        _statementFresh = false;
    }
    if (_afterDimension) {
        _afterDimension = false;
        if (c != '[' && !finishDeclaration(start))
            return false;
    }
    if (kind == Punct) {
        if (_kind1 == Word && _kind2 == Word && !isStatementWord(_word1) && !isStatementWord(_word2)) {
            if (!declare(_word2, _word1, c, start))
                return false;
        } else if (_kind1 == Word && _kind2 == Punct && _word2 == "," && d.active && _open.size() == d.level &&
                   !isStatementWord(_word1)) {
            // A further name of the same declaration.
            const Declaration first = d;
            const bool uniform = _sawUniform, isStatic = _sawStatic, typedefed = _sawTypedef, constant = _sawConst;
            _sawUniform = !first.counted;
            _sawStatic = true;
            _sawTypedef = first.typedefed;
            _sawConst = first.constant;
            const bool ok = declare(first.type, _word1, c, start);
            _sawUniform = uniform, _sawStatic = isStatic, _sawTypedef = typedefed, _sawConst = constant;
            if (!ok)
                return false;
        } else if (_kind1 == Word && c == '(' && !_function.empty() && _functions.count(_word1)) {
            _functions[_function].push_back(_word1);
        }
        _closedStructure = false;
        _sawUniform = _sawStatic = _sawConst = _sawTypedef = false;
    }

    bool ends = false; // the token ends the statement
    if (kind == Punct) {
        switch (c) {
        case '(':
        case '[':
        case '{': {
            if (_open.size() == static_cast<std::size_t>(kMaxNesting))
                return refuse(start, std::string(1, c), "brackets nested deeper than " + std::to_string(kMaxNesting));
            const bool initializer = c == '{' && (_previous == '=' || ((_previous == ',' || _previous == '{') &&
                                                                       !_open.empty() && _open.back().initializer));
            Open open = {c, initializer, _tokens, _flow, -1, false, end, -1, 0, {}, _statementStart,
                         _kind1 == Word && _word1 == "do"};
            if (c == '[' && d.active && d.level == _open.size() && _expectDimension)
                open.dimension = true;
            _expectDimension = false;
            if (c == '{' && _structPending) {
                open.structure = static_cast<int>(_structures.size());
                _structures.push_back({_structName.empty() ? "struct" : _structName, 1, 0});
                _structPending = false;
            } else if (c == '{' && initializer && _pendingPerElement >= 0) {
                open.elements = 1;
                open.perElement = _pendingPerElement;
                open.name = _pendingUnsizedName;
                _pendingPerElement = -1;
            } else if (c == '{' && _open.empty() && !_functionCandidate.empty()) {
                _function = _functionCandidate;
                _functionType = _functionCandidateType;
            }
            _open.push_back(open);
            shape.nesting = std::max(shape.nesting, static_cast<int>(_open.size()));
            if (c == '{') {
                _tokens = 0;
                _flow = 0;
                if (!initializer) {
                    d.active = false;
                    _statementFresh = true;
                }
            }
            break;
        }
        case ')':
        case ']':
        case '}': {
            if (_open.empty())
                break;
            const Open open = _open.back();
            _open.pop_back();
            if (c == '}') {
                _tokens = open.tokens;
                _flow = open.flow;
                ends = !open.initializer;
                if (open.structure >= 0) {
                    const Structure structure = _structures.back();
                    _structures.pop_back();
                    _typeDepth[structure.name] = structure.depth;
                    _typeValues[structure.name] = structure.values;
                    if (!_structures.empty()) {
                        Structure& outer = _structures.back();
                        outer.depth = std::max(outer.depth, structure.depth + 1);
                        if (outer.depth > kMaxNesting)
                            return refuse(start, outer.name, "types nested deeper than " + std::to_string(kMaxNesting));
                    }
                    _closedStructure = true;
                }
                if (open.elements >= 0 && !addValues(open.elements * open.perElement, open.name, start))
                    return false;
                if (_open.empty()) {
                    _function.clear();
                    _functionCandidate.clear();
                }
            } else if (open.dimension) {
                const std::string size = text.substr(open.start, start - open.start);
                double value = 0;
                if (size.find_first_not_of(" \t\n") == std::string::npos) {
                    d.unsized = true;
                } else if (!ConstantExpression(size, _constants).evaluate(value)) {
                    if (!_fold) {
                        _unread = true;
                        return false;
                    }
                    if (!foldSize(size, open.start, value))
                        return false;
                    d.dims *= std::max(value, 0.0);
                } else {
                    d.dims *= std::max(value, 0.0);
                }
                d.array = true;
                _afterDimension = true;
                _expectDimension = true;
            }
            break;
        }
        case ';':
        case ',':
            if (d.active && d.awaitingValue && _open.size() == d.level) {
                double value = 0;
                if (ConstantExpression(text.substr(d.valueStart, start - d.valueStart), _constants).evaluate(value))
                    _constants[d.name] = value;
                d.awaitingValue = false;
            }
            if (c == ',') {
                // The next element of an initializer list starts afresh (the
                // comma is none of its tokens).
                if (!_open.empty() && _open.back().initializer) {
                    _tokens = -1;
                    if (_open.back().elements >= 0)
                        ++_open.back().elements;
                }
                break;
            }
            ends = true;
            if (_open.size() <= d.level)
                d.active = false;
            _pendingPerElement = -1;
            if (_open.empty())
                _functionCandidate.clear();
            break;
        case '=':
            if (d.active && d.constant && _open.size() == d.level && !d.array) {
                d.awaitingValue = true;
                d.valueStart = end;
            }
            break;
        default:
            break;
        }
        _previous = c;
        if (c != '[')
            _expectDimension = _expectDimension && c == ']';
    } else {
        if (kind == Word && !word(text.substr(start, end - start), start, shape))
            return false;
        _previous = 0;
    }
    if (kind == Punct)
        _structPending = false; // `struct S;`, `struct S s;`

    _word2 = _word1;
    _kind2 = _kind1;
    _word1 = kind == Punct ? std::string(1, c) : kind == Word ? text.substr(start, end - start) : std::string();
    _kind1 = kind;

    if (ends) {
        _ended = _tokens;
        _tokens = 0;
        // `;` inside brackets (of a `for`) does not end its control flow.
        if (c != ';' || _open.empty() || _open.back().bracket == '{') {
            _endedFlow = _flow;
            _flow = 0;
            _statementFresh = true;
        }
        return true;
    }
    shape.statement = std::max(shape.statement, ++_tokens);
    if (_tokens > kMaxStatementTokens)
        return refuse(start, text.substr(start, std::min<std::size_t>(end - start, 32)),
                      "a statement of more than " + std::to_string(kMaxStatementTokens) + " tokens");
    return true;
}

bool ShapeScan::run(Shape& shape) {
    _text = &logicalText(_source, _copy, _joins);
    const std::string& text = *_text;
    bool lineStart = true;
    const std::size_t size = text.size();
    const auto at = [&](std::size_t i) { return i < size ? text[i] : '\0'; };
    const auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::size_t i = 0; i < size;) {
        const char c = text[i];
        if (c == '\n') {
            lineStart = true;
            ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (c == '/' && at(i + 1) == '/') {
            while (i < size && text[i] != '\n')
                ++i;
            continue;
        }
        if (c == '/' && at(i + 1) == '*') {
            for (i += 2; i < size && !(text[i] == '*' && at(i + 1) == '/'); ++i) {
            }
            i += 2;
            continue;
        }
        if (lineStart && c == '#') {
            while (i < size && text[i] != '\n')
                ++i;
            continue;
        }
        lineStart = false;

        const std::size_t start = i;
        Kind kind = Punct;
        if (c == '"') {
            for (++i; i < size && text[i] != '"' && text[i] != '\n'; ++i)
                i += text[i] == '\\';
            i += at(i) == '"';
            kind = String;
        } else if (wordChar(c) || (c == '.' && std::isdigit(static_cast<unsigned char>(at(i + 1))))) {
            const bool number = std::isdigit(static_cast<unsigned char>(c)) || c == '.';
            const bool hex = c == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X');
            for (++i; i < size; ++i) {
                const char d = text[i];
                const bool exponentSign =
                    number && !hex && (d == '+' || d == '-') && (text[i - 1] == 'e' || text[i - 1] == 'E');
                if (!wordChar(d) && !(number && d == '.') && !exponentSign)
                    break;
            }
            kind = number ? Number : Word;
        } else {
            ++i;
        }
        if (!token(kind, start, std::min(i, size), shape)) {
            shape.unreadSize = _unread;
            return _unread;
        }
    }
    shape.values = static_cast<long long>(_values);
    return callDepth();
}

// ---------------------------------------------------------------- varyings

struct Builtin {
    std::string name;
    int size;
};

// The compatibility built-in that carries a varying with this semantic.
bool builtinFor(Stage stage, bool input, const std::string& semantic, Builtin& builtin, int& fragmentOutput) {
    std::string upper;
    for (char c : semantic)
        upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    std::size_t digits = upper.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(upper[digits - 1])))
        --digits;
    const std::string base = upper.substr(0, digits);
    if (upper.size() - digits > 2)
        return false; // no semantic has an index that large
    const int index = digits < upper.size() ? std::stoi(upper.substr(digits)) : 0;
    const std::string n = std::to_string(index);
    fragmentOutput = -1;
    if (stage == Stage::Vertex && input) {
        if (base == "POSITION" && index == 0)
            builtin = {"gl_Vertex", 4};
        else if (base == "NORMAL" && index == 0)
            builtin = {"gl_Normal", 3};
        else if (base == "COLOR" && index <= 1)
            builtin = {index == 0 ? "gl_Color" : "gl_SecondaryColor", 4};
        else if (base == "TEXCOORD" && index < 8)
            builtin = {"gl_MultiTexCoord" + n, 4};
        else
            return false;
    } else if (stage == Stage::Vertex) {
        if (base == "POSITION" && index == 0)
            builtin = {"gl_Position", 4};
        else if (base == "COLOR" && index <= 1)
            builtin = {index == 0 ? "gl_FrontColor" : "gl_FrontSecondaryColor", 4};
        else if (base == "TEXCOORD" && index < 8)
            builtin = {"gl_TexCoord[" + n + "]", 4};
        else
            return false;
    } else if (input) {
        if (base == "TEXCOORD" && index < 8)
            builtin = {"gl_TexCoord[" + n + "]", 4};
        else if (base == "COLOR" && index <= 1)
            builtin = {index == 0 ? "gl_Color" : "gl_SecondaryColor", 4};
        else if ((base == "POSITION" || base == "WPOS") && index == 0)
            builtin = {"gl_FragCoord", 4};
        else
            return false;
    } else {
        if (base != "COLOR" || index >= 8)
            return false;
        fragmentOutput = index;
    }
    return true;
}

std::string swizzle(int components) {
    return std::string("xyzw").substr(0, static_cast<std::size_t>(components));
}

// A read of the built-in as the declared type; integers arrive as floats
// and are rounded, since interpolation may leave them a hair off.
std::string readExpression(const Builtin& builtin, int components, bool integer) {
    std::string value;
    if (components == builtin.size) {
        value = builtin.name;
    } else if (components < builtin.size) {
        value = builtin.name + "." + swizzle(components);
    } else {
        value = "vec" + std::to_string(components) + "(" + builtin.name;
        for (int i = builtin.size; i < components; ++i)
            value += i + 1 == components ? ", 1.0" : ", 0.0";
        value += ")";
    }
    if (integer)
        value = (components == 1 ? "int(round(" : "ivec" + std::to_string(components) + "(round(") + value + "))";
    return "(" + value + ")";
}

// A write to the built-in: it must stay an lvalue, and GLSL converts an
// integer value on assignment.
std::string writeExpression(const Builtin& builtin, int components) {
    return components == builtin.size ? builtin.name : builtin.name + "." + swizzle(components);
}

struct SpvcContext {
    spvc_context context = nullptr;
    SpvcContext() { spvc_context_create(&context); }
    ~SpvcContext() {
        if (context)
            spvc_context_destroy(context);
    }
};

struct Varying {
    std::string name;
    std::string expression;
};

// Removes the declarations of the routed varyings and defines their names
// as the built-ins instead.
std::string rewrite(const std::string& glsl, const std::vector<Varying>& varyings) {
    std::istringstream in(glsl);
    std::string line, body, version;
    bool first = true;
    while (std::getline(in, line)) {
        if (first) {
            first = false;
            if (startsWith(line, "#version")) {
                version = "#version 450 compatibility\n";
                continue;
            }
        }
        bool drop = false;
        if (!line.empty() && !std::isspace(static_cast<unsigned char>(line[0])) &&
            (line.find("in ") != std::string::npos || line.find("out ") != std::string::npos)) {
            for (const Varying& varying : varyings) {
                const std::string ending = " " + varying.name + ";";
                if (line.size() > ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
                    drop = true;
            }
        }
        if (!drop)
            body += line + "\n";
    }
    std::string defines;
    for (const Varying& varying : varyings)
        defines += "#define " + varying.name + " " + varying.expression + "\n";
    return (version.empty() ? "#version 450 compatibility\n" : version) + defines + body;
}

class CrossCompiler {
public:
    CrossCompiler(const std::vector<unsigned>& spirv, Stage stage, const std::string& sourceName)
        : _stage(stage), _sourceName(sourceName) {
        spvc_parsed_ir ir = nullptr;
        if (!_spvc.context ||
            spvc_context_parse_spirv(_spvc.context, spirv.data(), spirv.size(), &ir) != SPVC_SUCCESS ||
            spvc_context_create_compiler(_spvc.context, SPVC_BACKEND_GLSL, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP,
                                         &_compiler) != SPVC_SUCCESS)
            _compiler = nullptr;
    }

    bool run(std::vector<ParameterInfo>& parameters, std::string& glsl, std::string& listing) {
        if (!_compiler)
            return fail(listing, "SPIR-V could not be read");
        spvc_resources resources = nullptr;
        if (spvc_compiler_create_shader_resources(_compiler, &resources) != SPVC_SUCCESS)
            return fail(listing, "SPIR-V resources could not be read");

        // Numeric uniforms: one block, emitted as a plain uniform struct.
        struct Member {
            spvc_type_id type;
            unsigned index;
        };
        std::map<std::string, Member> members;
        spvc_variable_id globals = 0;
        for (const spvc_reflected_resource& block : list(resources, SPVC_RESOURCE_TYPE_UNIFORM_BUFFER)) {
            globals = block.id;
            spvc_compiler_set_name(_compiler, block.id, kGlobalsName);
            spvc_type type = spvc_compiler_get_type_handle(_compiler, block.base_type_id);
            for (unsigned i = 0; i < spvc_type_get_num_member_types(type); ++i)
                members[spvc_compiler_get_member_name(_compiler, block.base_type_id, i)] = {block.base_type_id, i};
        }
        // Samplers: each on its own unit.
        std::map<std::string, spvc_variable_id> samplers;
        for (const spvc_reflected_resource& image : list(resources, SPVC_RESOURCE_TYPE_SAMPLED_IMAGE))
            samplers[spvc_compiler_get_name(_compiler, image.id)] = image.id;
        for (const ParameterInfo& parameter : parameters) {
            auto sampler = samplers.find(parameter.glName);
            if (parameter.kind == ValueKind::Sampler && sampler != samplers.end())
                spvc_compiler_set_decoration(_compiler, sampler->second, SpvDecorationBinding,
                                             static_cast<unsigned>(parameter.samplerUnit));
        }

        std::vector<Varying> varyings;
        const bool inputsRouted = route(resources, SPVC_RESOURCE_TYPE_STAGE_INPUT, true, varyings, listing);
        const bool outputsRouted = route(resources, SPVC_RESOURCE_TYPE_STAGE_OUTPUT, false, varyings, listing);
        if (!inputsRouted || !outputsRouted)
            return false;

        spvc_compiler_options options = nullptr;
        spvc_compiler_create_compiler_options(_compiler, &options);
        spvc_compiler_options_set_uint(options, SPVC_COMPILER_OPTION_GLSL_VERSION, 450);
        spvc_compiler_options_set_bool(options, SPVC_COMPILER_OPTION_GLSL_ES, SPVC_FALSE);
        spvc_compiler_options_set_bool(options, SPVC_COMPILER_OPTION_GLSL_EMIT_UNIFORM_BUFFER_AS_PLAIN_UNIFORMS,
                                       SPVC_TRUE);
        spvc_compiler_install_compiler_options(_compiler, options);
        const char* source = nullptr;
        if (spvc_compiler_compile(_compiler, &source) != SPVC_SUCCESS || !source)
            return fail(listing, std::string("GLSL could not be generated: ") +
                                     spvc_context_get_last_error_string(_spvc.context));

        // GL names only now: the compile renames what GLSL reserves.
        const std::string globalsName = globals ? spvc_compiler_get_name(_compiler, globals) : "";
        for (ParameterInfo& parameter : parameters) {
            const std::string original = parameter.glName;
            parameter.glName.clear();
            if (parameter.kind == ValueKind::Sampler) {
                auto sampler = samplers.find(original);
                if (sampler != samplers.end())
                    parameter.glName = spvc_compiler_get_name(_compiler, sampler->second);
            } else {
                auto member = members.find(original);
                if (member != members.end())
                    parameter.glName = globalsName + "." +
                                       spvc_compiler_get_member_name(_compiler, member->second.type,
                                                                     member->second.index);
            }
            if (!parameter.glName.empty() && parameter.arraySize)
                parameter.glName += "[0]";
        }
        glsl = rewrite(source, varyings);
        return true;
    }

private:
    std::vector<spvc_reflected_resource> list(spvc_resources resources, spvc_resource_type kind) {
        const spvc_reflected_resource* items = nullptr;
        size_t count = 0;
        spvc_resources_get_resource_list_for_type(resources, kind, &items, &count);
        return std::vector<spvc_reflected_resource>(items, items + count);
    }

    bool route(spvc_resources resources, spvc_resource_type kind, bool input, std::vector<Varying>& varyings,
               std::string& listing) {
        bool ok = true;
        for (const spvc_reflected_resource& resource : list(resources, kind)) {
            if (spvc_compiler_has_decoration(_compiler, resource.id, SpvDecorationBuiltIn))
                continue;
            const char* semanticText =
                spvc_compiler_get_decoration_string(_compiler, resource.id, SpvDecorationHlslSemanticGOOGLE);
            const std::string semantic = semanticText ? semanticText : "";
            // glslang calls the entry's return value "@entryPointOutput".
            std::string name = resource.name;
            if (startsWith(name, "@entryPointOutput"))
                name = "return value" + name.substr(std::char_traits<char>::length("@entryPointOutput"));
            const std::string what = std::string(input ? "input " : "output ") + name;
            spvc_type type = spvc_compiler_get_type_handle(_compiler, resource.type_id);
            const spvc_basetype base = spvc_type_get_basetype(type);
            const int components = static_cast<int>(spvc_type_get_vector_size(type));
            Builtin builtin;
            int fragmentOutput = -1;
            if (semantic.empty()) {
                listing += errorLine(_sourceName, 0, what, "a varying needs a semantic");
                ok = false;
            } else if (spvc_type_get_columns(type) > 1 || spvc_type_get_num_array_dimensions(type) > 0 ||
                       (base != SPVC_BASETYPE_FP32 && base != SPVC_BASETYPE_INT32)) {
                listing += errorLine(_sourceName, 0, what, "varyings must be float or int scalars or vectors");
                ok = false;
            } else if (!builtinFor(_stage, input, semantic, builtin, fragmentOutput)) {
                listing += errorLine(_sourceName, 0, what, "semantic " + semantic + " is not supported here");
                ok = false;
            } else if (fragmentOutput >= 0) {
                spvc_compiler_set_decoration(_compiler, resource.id, SpvDecorationLocation,
                                             static_cast<unsigned>(fragmentOutput));
            } else if (builtin.name == "gl_Position" && components != 4) {
                listing += errorLine(_sourceName, 0, what, "POSITION must be a float4");
                ok = false;
            } else {
                const std::string name = kVaryingPrefix + std::to_string(resource.id);
                spvc_compiler_set_name(_compiler, resource.id, name.c_str());
                varyings.push_back({name, input ? readExpression(builtin, components, base == SPVC_BASETYPE_INT32)
                                                : writeExpression(builtin, components)});
            }
        }
        return ok;
    }

    bool fail(std::string& listing, const std::string& reason) {
        listing += "ERROR: " + _sourceName + ": " + reason + "\n";
        return false;
    }

    SpvcContext _spvc;
    spvc_compiler _compiler = nullptr;
    Stage _stage;
    std::string _sourceName;
};

} // namespace

namespace {

// For compileHere: the scan has not counted the values yet.
constexpr long long kValuesNotCounted = -1;

const EShMessages kMessages = static_cast<EShMessages>(EShMsgReadHlsl | EShMsgSpvRules | EShMsgHlslDX9Compatible |
                                                       EShMsgHlslLegalization);

// The front end's view of one source: our preamble, HLSL for OpenGL 4.5,
// SPIR-V 1.0. `text`, `length` and `name` must outlive the shader.
void setUp(glslang::TShader& shader, const char* const* text, const int* length, const char* const* name,
           const std::string& entry, EShLanguage language) {
    shader.setStringsWithLengthsAndNames(text, length, name, 1);
    shader.setPreamble(preamble().c_str());
    shader.setEntryPoint(entry.c_str());
    shader.setEnvInput(glslang::EShSourceHlsl, language, glslang::EShClientOpenGL, 100);
    shader.setEnvClient(glslang::EShClientOpenGL, glslang::EShTargetOpenGL_450);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
    shader.setEnvTargetHlslFunctionality1();
    shader.setAutoMapLocations(true);
    shader.setAutoMapBindings(true);
}

// The size of the array that a probe of ShapeScan::foldSize declares.
class ProbedSize : public glslang::TIntermTraverser {
public:
    int size = 0;
    void visitSymbol(glslang::TIntermSymbol* node) override {
        const glslang::TType& type = node->getType();
        if (node->getName() == "cg_size_probe" && type.isSizedArray())
            size = type.getOuterArraySize();
    }
};

bool foldArraySize(const std::string& probe, const std::string& sourceName, const std::string& entry,
                   EShLanguage language, double& value, std::string& log) {
    const char* text = probe.c_str();
    const int length = static_cast<int>(probe.size());
    const char* name = sourceName.c_str();
    glslang::TShader shader(language);
    setUp(shader, &text, &length, &name, entry, language);
    const bool parsed = shader.parse(GetDefaultResources(), 100, false, kMessages);
    ProbedSize probed;
    if (parsed && shader.getIntermediate()->getTreeRoot())
        shader.getIntermediate()->getTreeRoot()->traverse(&probed);
    value = probed.size;
    if (probed.size > 0)
        return true;
    log = cleanLog(shader.getInfoLog());
    return false;
}

bool compileHere(const std::string& source, const std::string& sourceName, const std::string& entry, Stage stage,
                 bool large, long long values, CompiledProgram& program, std::string& listing) {
    initialiseGlslang();
    const EShLanguage language = stage == Stage::Vertex ? EShLangVertex : EShLangFragment;
    const EShMessages messages = kMessages;
    const char* text = source.c_str();
    int length = static_cast<int>(source.size());
    const char* name = sourceName.c_str();
    const ShapeScan::SizeFolder fold = [&](const std::string& probe, double& size, std::string& log) {
        return foldArraySize(probe, sourceName, entry, language, size, log);
    };
    // The preprocessor can build what the text does not show, and hide what
    // it does: glslang gets and the checks read what it leaves. (Sources
    // without a `#` are what they show, and were checked.)
    Preprocessed expanded;
    if (source.find('#') != std::string::npos) {
        if (!preprocess(source, preamble(), sourceName, {kMaxMacroTokens, kMaxStatementTokens, kMaxNesting}, expanded,
                        listing))
            return false;
        Shape shape;
        if (!ShapeScan(expanded.text, sourceName, listing, &fold).run(shape))
            return false;
        if (expanded.stoppedAt) {
            listing += errorLine(sourceName, expanded.stoppedAt, "macro",
                                 "a statement of more than " + std::to_string(kMaxStatementTokens) + " tokens");
            return false;
        }
        values = shape.values;
        large = !fitsTheCallersThread(shape);
        text = expanded.text.c_str();
        length = static_cast<int>(expanded.text.size());
    } else if (values == kValuesNotCounted) {
        // A size the scan on the caller's thread could not read: glslang
        // reads it here, with the stack for the text before it.
        Shape shape;
        if (!ShapeScan(source, sourceName, listing, &fold).run(shape))
            return false;
        values = shape.values;
        large = !fitsTheCallersThread(shape);
    }
    const long long otherValues = values;
    glslang::TShader shader(language);
    setUp(shader, &text, &length, &name, entry, language);
    const bool parsed = shader.parse(GetDefaultResources(), 100, false, messages);
    listing += cleanLog(shader.getInfoLog());
    if (!parsed)
        return false;

    // The parameter table, with units for the samplers.
    program.parameters.clear();
    int samplers = 0;
    bool ok = true;
    std::vector<Declaration> uniforms;
    if (!declaredUniforms(*shader.getIntermediate(), entry, uniforms)) {
        listing += "ERROR: " + sourceName + ": entry function '" + entry + "' not found\n";
        return false;
    }
    std::set<std::string> splitStructures;
    for (const Declaration& uniform : uniforms) {
        // The front end splits a file-scope uniform structure that holds a
        // sampler (globals are uniforms, with or without the word) into its
        // members, "s.t" and "s.c", or "s[0].c" for an array; its values
        // never reach the program, which draws black. Refused like the
        // other uniform structures, once, by the structure's name (its
        // members keep no line).
        const std::size_t split = uniform.name.find_first_of(".[");
        if (uniform.fileScope && split != std::string::npos) {
            const std::string structure = uniform.name.substr(0, split);
            if (splitStructures.insert(structure).second)
                listing += errorLine(sourceName, uniform.line, declaredName(structure),
                                     "structure parameters are not supported");
            ok = false;
            continue;
        }
        ParameterInfo info;
        info.name = declaredName(uniform.name);
        info.glName = uniform.name; // the SPIR-V name until the cross compile
        const std::string reason = describe(*uniform.type, info);
        if (!reason.empty()) {
            listing += errorLine(sourceName, uniform.line, info.name, reason);
            ok = false;
            continue;
        }
        values += static_cast<long long>(info.elements()) * info.components;
        if (values > kMaxParameterValues) {
            listing += errorLine(sourceName, uniform.line, info.name,
                                 std::string(otherValues ? "the program's parameters, arrays and structures"
                                                         : "the program's parameters") +
                                     " hold more than " + std::to_string(kMaxParameterValues) +
                                     " values (" + std::to_string(values) + " with this one)");
            return false;
        }
        if (info.kind == ValueKind::Sampler) {
            if (samplers == kSamplerUnitsPerStage) {
                listing += errorLine(sourceName, uniform.line, info.name,
                                     "more than " + std::to_string(kSamplerUnitsPerStage) + " samplers");
                ok = false;
                continue;
            }
            info.samplerUnit = (stage == Stage::Vertex ? kVertexSamplerUnit : kFragmentSamplerUnit) + samplers++;
        }
        program.parameters.push_back(info);
    }
    if (!ok || !refuseCrashingConstructs(*shader.getIntermediate(), entry, sourceName, listing))
        return false;

    glslang::TProgram linked;
    linked.addShader(&shader);
    if (!linked.link(messages)) {
        listing += cleanLog(linked.getInfoLog());
        return false;
    }
    std::vector<unsigned> spirv;
    spv::SpvBuildLogger logger;
    glslang::SpvOptions options;
    options.disableOptimizer = false; // legalisation of HLSL needs the optimizer
    // The validator's structural checks grow with the cube of the control
    // flow's nesting (an `else if` chain of 1,000 takes it half a minute);
    // the sources that fit the caller's thread are small enough.
    options.validate = !large;
    glslang::GlslangToSpv(*linked.getIntermediate(language), spirv, &logger, &options);
    const std::string spirvMessages = logger.getAllMessages();
    if (spirvMessages.find("error") != std::string::npos || spirv.empty()) {
        listing += "ERROR: " + sourceName + ": SPIR-V generation failed\n" + spirvMessages;
        return false;
    }

    CrossCompiler cross(spirv, stage, sourceName);
    return cross.run(program.parameters, program.glsl, listing);
}

struct CompileJob {
    const std::string& source;
    const std::string& sourceName;
    const std::string& entry;
    Stage stage;
    bool large;
    long long values;
    CompiledProgram& program;
    std::string& listing;
    bool ok;
    std::exception_ptr failure;
};

void* runCompileJob(void* data) {
    CompileJob& job = *static_cast<CompileJob*>(data);
    try {
        job.ok = compileHere(job.source, job.sourceName, job.entry, job.stage, job.large, job.values, job.program, job.listing);
    } catch (...) {
        job.failure = std::current_exception();
    }
    return nullptr;
}

bool compileChecked(const std::string& source, const std::string& sourceName, const std::string& entry, Stage stage,
                    bool onCompilerStack, CompiledProgram& program, std::string& listing) {
    listing.clear();
    if (source.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        listing += "ERROR: " + sourceName + ": the program text is larger than 2 GB\n";
        return false;
    }
    // Anything the preprocessor reads (it has no other use for `#`) is
    // checked as it expands, on the compiler's thread.
    const bool preprocessor = source.find('#') != std::string::npos;
    Shape shape;
    if (!preprocessor) {
        if (!ShapeScan(source, sourceName, listing).run(shape))
            return false;
        if (!shape.unreadSize && fitsTheCallersThread(shape))
            return compileHere(source, sourceName, entry, stage, false, shape.values, program, listing);
    }

    const long long values = shape.unreadSize ? kValuesNotCounted : shape.values;
    if (onCompilerStack)
        return compileHere(source, sourceName, entry, stage, true, values, program, listing);
    CompileJob job = {source, sourceName, entry, stage, true, values, program, listing, false, nullptr};
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (!error) {
        error = pthread_attr_setstacksize(&attributes, kCompilerStackBytes);
        pthread_t thread;
        if (!error)
            error = pthread_create(&thread, &attributes, &runCompileJob, &job);
        pthread_attr_destroy(&attributes);
        if (!error)
            pthread_join(thread, nullptr);
    }
    if (error) {
        listing += "ERROR: " + sourceName + ": the compiler's thread could not start: " + std::strerror(error) + "\n";
        return false;
    }
    // As if the compile had run on this thread.
    if (job.failure)
        std::rethrow_exception(job.failure);
    return job.ok;
}

} // namespace

bool compile(const std::string& source, const std::string& sourceName, const std::string& entry, Stage stage,
             CompiledProgram& program, std::string& listing) {
    return compileChecked(source, sourceName, entry, stage, false, program, listing);
}

bool compileOnCompilerStack(const std::string& source, const std::string& sourceName, const std::string& entry,
                            Stage stage, CompiledProgram& program, std::string& listing) {
    return compileChecked(source, sourceName, entry, stage, true, program, listing);
}

} // namespace cg
} // namespace kivo
