// Cg source -> glslang's HLSL front end (DX9-compatible) -> SPIR-V ->
// SPIRV-Cross -> GLSL 4.50 compatibility for one separable stage.
//
// Two things the SPIR-V route loses are recovered here: the parameter list
// (taken from glslang's syntax tree, so parameters the compiler dropped are
// still there) and varying matching between separately compiled stages
// (every varying goes through the compatibility built-ins chosen by its
// semantic, which also gives both fixed-function fallbacks).

#include "standins/cg/Compiler.h"

#include <glslang/Include/intermediate.h>
#include <glslang/MachineIndependent/localintermediate.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv_cross/spirv_cross_c.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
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
// also keeps a declared size from overflowing the table's arithmetic.
constexpr long long kMaxParameterValues = 65536;

// glslang's parser recurses once per level of bracket nesting, and it, its
// tree walks and the SPIR-V generator once per level of the expression tree,
// which one statement can make as deep as it has tokens. Sources past these
// are refused before glslang sees them.
constexpr int kMaxNesting = 256;
constexpr int kMaxStatementTokens = 10000;
// SPIRV-Cross recurses once per structured block, and even blocks in a row
// nest in its walk: each `if`, loop or `switch` of a program (of the whole
// program, since every function is inlined into the entry) costs up to
// 16 kB of stack. (The GL driver takes seconds to compile a few hundred
// loops, too.)
constexpr int kMaxControlFlow = 256;

// Sources past any of these, and sources with macros (whose expansion the
// text does not show), compile on a thread of their own with a stack that
// the deepest source within the limits fits many times over (it needs about
// 4 MB in the sanitizer build), since the caller's thread may have a stack
// of any size. Real programs stay well below them and compile on the
// caller's thread: a thread per compile would cost more than the time it
// takes to start, as its memory comes from an allocator arena of its own.
constexpr int kDeepNesting = 32;
constexpr int kLongStatement = 1000;
constexpr int kMuchControlFlow = 32;
constexpr std::size_t kCompilerStackBytes = std::size_t(64) << 20;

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
};

// Every uniform the program declares, in declaration order: the entry
// function's uniform parameters first, then file-scope uniforms. False when
// the program has no such entry function.
bool declaredUniforms(const glslang::TIntermediate& intermediate, const std::string& entry,
                      std::vector<Declaration>& found) {
    bool hasEntry = false;
    std::set<std::string> seen;
    auto add = [&](const std::string& name, const glslang::TType& type, int line) {
        if (seen.insert(name).second)
            found.push_back({name, &type, line});
    };
    glslang::TIntermAggregate* root = intermediate.getTreeRoot() ? intermediate.getTreeRoot()->getAsAggregate() : nullptr;
    if (!root)
        return false;
    // glslang keeps the program's own entry function as "@<entry>(" and wraps it.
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
                    add(symbol->getName().c_str(), symbol->getType(), symbol->getLoc().line);
            }
        }
    }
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
    return hasEntry;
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
    int nesting = 0;     // the deepest nesting of brackets
    int statement = 0;   // the most tokens in one statement
    int controlFlow = 0; // `if`, `for`, `while`, `do` and `switch` statements
    bool macros = false; // whether the text defines any
};

// Refuses text whose brackets nest deeper than kMaxNesting, one of whose
// statements has more than kMaxStatementTokens tokens or which has more than
// kMaxControlFlow control-flow statements, reading it the way
// the front end would, only cheaply: comments, strings and directive lines
// are skipped. A block ends the statement that holds it; an `else`
// continues the statement before it, since a chain of them nests; an
// initializer list counts as one token of its statement and each of its
// elements on its own, since glslang keeps those flat.
bool checkShape(const std::string& text, const std::string& sourceName, Shape& shape, std::string& listing) {
    struct Open {
        char bracket;
        bool initializer; // a `{` that opens an initializer list
        int tokens;       // of the statement around a `{`
    };
    std::vector<Open> open;
    int tokens = 0;    // of the statement being read
    int ended = 0;     // of the statement that ended last
    char previous = 0; // the last punctuation token, 0 after any other
    int line = 1;
    bool lineStart = true;
    const std::size_t size = text.size();
    const auto at = [&](std::size_t i) { return i < size ? text[i] : '\0'; };
    const auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::size_t i = 0; i < size;) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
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
            for (i += 2; i < size && !(text[i] == '*' && at(i + 1) == '/'); ++i)
                line += text[i] == '\n';
            i += 2;
            continue;
        }
        if (lineStart && c == '#') {
            std::size_t word = i + 1;
            while (at(word) == ' ' || at(word) == '\t')
                ++word;
            shape.macros = shape.macros || text.compare(word, 6, "define") == 0;
            for (; i < size && text[i] != '\n'; ++i)
                if (text[i] == '\\' && at(i + 1) == '\n')
                    ++i, ++line;
            continue;
        }
        lineStart = false;

        const std::size_t start = i;
        bool ends = false; // the token ends the statement
        if (c == '"') {
            for (++i; i < size && text[i] != '"' && text[i] != '\n'; ++i)
                i += text[i] == '\\';
            i += at(i) == '"';
            previous = 0;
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
            const std::string word = text.substr(start, std::min<std::size_t>(i - start, 8));
            if (word == "else")
                tokens = ended;
            if ((word == "if" || word == "for" || word == "while" || word == "do" || word == "switch") &&
                ++shape.controlFlow > kMaxControlFlow) {
                listing += errorLine(sourceName, line, word,
                                     "more than " + std::to_string(kMaxControlFlow) +
                                         " if, for, while, do and switch statements");
                return false;
            }
            previous = 0;
        } else {
            ++i;
            switch (c) {
            case '(':
            case '[':
            case '{': {
                if (open.size() == static_cast<std::size_t>(kMaxNesting)) {
                    listing += errorLine(sourceName, line, std::string(1, c),
                                         "brackets nested deeper than " + std::to_string(kMaxNesting));
                    return false;
                }
                const bool initializer = c == '{' && (previous == '=' || ((previous == ',' || previous == '{') &&
                                                                          !open.empty() && open.back().initializer));
                open.push_back({c, initializer, tokens});
                shape.nesting = std::max(shape.nesting, static_cast<int>(open.size()));
                if (c == '{')
                    tokens = 0;
                break;
            }
            case ')':
            case ']':
            case '}':
                if (open.empty())
                    break;
                if (c == '}') {
                    tokens = open.back().tokens;
                    ends = !open.back().initializer;
                }
                open.pop_back();
                break;
            case ';':
                ends = true;
                break;
            case ',':
                // The next element of an initializer list starts afresh (the
                // comma is none of its tokens).
                if (!open.empty() && open.back().initializer)
                    tokens = -1;
                break;
            default:
                break;
            }
            previous = c;
        }
        if (ends) {
            ended = tokens;
            tokens = 0;
            continue;
        }
        shape.statement = std::max(shape.statement, ++tokens);
        if (tokens > kMaxStatementTokens) {
            listing += errorLine(sourceName, line, text.substr(start, std::min<std::size_t>(i - start, 32)),
                                 "a statement of more than " + std::to_string(kMaxStatementTokens) + " tokens");
            return false;
        }
    }
    return true;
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

bool compileHere(const std::string& source, const std::string& sourceName, const std::string& entry, Stage stage,
                 bool macros, CompiledProgram& program, std::string& listing) {
    initialiseGlslang();
    const EShLanguage language = stage == Stage::Vertex ? EShLangVertex : EShLangFragment;
    const EShMessages messages = kMessages;
    const char* text = source.c_str();
    const int length = static_cast<int>(source.size());
    const char* name = sourceName.c_str();
    // Macros can build what the text does not show: check what they expand
    // to. (Sources without macros of their own expand to what they show.)
    if (macros) {
        glslang::TShader expanded(language);
        setUp(expanded, &text, &length, &name, entry, language);
        glslang::TShader::ForbidIncluder includer;
        std::string output;
        Shape shape;
        if (expanded.preprocess(GetDefaultResources(), 100, ENoProfile, false, false, messages, &output, includer) &&
            !checkShape(output, sourceName, shape, listing))
            return false;
    }
    glslang::TShader shader(language);
    setUp(shader, &text, &length, &name, entry, language);
    const bool parsed = shader.parse(GetDefaultResources(), 100, false, messages);
    listing += cleanLog(shader.getInfoLog());
    if (!parsed)
        return false;

    // The parameter table, with units for the samplers.
    program.parameters.clear();
    int samplers = 0;
    long long values = 0;
    bool ok = true;
    std::vector<Declaration> uniforms;
    if (!declaredUniforms(*shader.getIntermediate(), entry, uniforms)) {
        listing += "ERROR: " + sourceName + ": entry function '" + entry + "' not found\n";
        return false;
    }
    for (const Declaration& uniform : uniforms) {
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
                                 "the program's parameters hold more than " + std::to_string(kMaxParameterValues) +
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
    if (!ok)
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
    options.validate = true;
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
    bool macros;
    CompiledProgram& program;
    std::string& listing;
    bool ok;
    std::exception_ptr failure;
};

void* runCompileJob(void* data) {
    CompileJob& job = *static_cast<CompileJob*>(data);
    try {
        job.ok = compileHere(job.source, job.sourceName, job.entry, job.stage, job.macros, job.program, job.listing);
    } catch (...) {
        job.failure = std::current_exception();
    }
    return nullptr;
}

} // namespace

bool compile(const std::string& source, const std::string& sourceName, const std::string& entry, Stage stage,
             CompiledProgram& program, std::string& listing) {
    listing.clear();
    if (source.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        listing += "ERROR: " + sourceName + ": the program text is larger than 2 GB\n";
        return false;
    }
    Shape shape;
    if (!checkShape(source, sourceName, shape, listing))
        return false;
    if (shape.nesting <= kDeepNesting && shape.statement <= kLongStatement &&
        shape.controlFlow <= kMuchControlFlow && !shape.macros)
        return compileHere(source, sourceName, entry, stage, false, program, listing);

    CompileJob job = {source, sourceName, entry, stage, shape.macros, program, listing, false, nullptr};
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

} // namespace cg
} // namespace kivo
