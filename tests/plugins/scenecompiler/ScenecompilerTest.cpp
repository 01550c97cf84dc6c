// The scene compiler loaded by name through a real core, and the rendering
// stack it shares with the renderer.

#include "core/Core.h"
#include "core/LogLevel.h"
#include "plugins/scenecompiler/Factory.h"
#include "plugins/scenecompiler/RenderingStack.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunFolder.h"

#include <gtest/gtest.h>

#include <log4cpp/Category.hh>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sc = kivo::plugins::scenecompiler;
namespace scene = kivo::plugins::scene;
using namespace kivo::test;

namespace {

// A stack with nodes on it, as a compiler would leave it.
struct FilledStack : sc::RenderingStack {
    // Fills the protected _nodes directly, so a test can put nodes on a stack without running a
    // compiler; capacity exposes the vector's reserved room, which the base class does not show.
    explicit FilledStack(const std::vector<boost::shared_ptr<scene::GeometryNode>>& nodes) { _nodes = nodes; }
    size_t capacity() const { return _nodes.capacity(); }
};

// Inherits every RenderingStack constructor, so the test can try both the default one and the one
// taking a count on the same type.
struct EmptyStack : sc::RenderingStack {
    using sc::RenderingStack::RenderingStack;
    size_t capacity() const { return _nodes.capacity(); }
};

// __cxa_demangle hands back a malloc'd buffer, which unique_ptr frees with std::free; when status
// is nonzero (for instance a plain C name) the raw name is returned unchanged.
std::string demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && text ? text.get() : name;
}

// What a shared library exports, read from its dynamic symbol table: the
// defined global symbols of default visibility, demangled.
std::set<std::string> exportedSymbols(const std::string& file) {
    // A file that cannot be opened gives an empty image, and the size check below then returns an
    // empty set.
    std::ifstream in(file, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> symbols;
    Elf64_Ehdr header;
    if (image.size() < sizeof header)
        return symbols;
    std::memcpy(&header, image.data(), sizeof header);
    // Headers are copied out with memcpy rather than cast in place, because the string's buffer
    // carries no alignment for the ELF structs; the layout read is the 64-bit one.
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type != SHT_DYNSYM)
            continue;
        // A dynamic symbol table's sh_link names its string table, and each symbol's st_name is an
        // offset into that table.
        const char* names = image.data() + sections[section.sh_link].sh_offset;
        for (std::size_t offset = 0; offset < section.sh_size; offset += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + section.sh_offset + offset, sizeof symbol);
            const int binding = ELF64_ST_BIND(symbol.st_info);
            // Keeps symbols defined here (not SHN_UNDEF), global or weak, with default visibility:
            // the ones another object can bind to. Local and hidden symbols are dropped, and so is
            // entry 0, the undefined null symbol.
            if (symbol.st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK) &&
                ELF64_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT)
                symbols.insert(demangled(names + symbol.st_name));
        }
    }
    return symbols;
}

// A library's own rendering-stack functions, found in it alone.
struct StackFunctions {
    // Member functions written as plain functions with the object address passed first, which is
    // how the Itanium C++ ABI passes this; the test calls them on raw storage.
    typedef sc::RenderingStack::Nodes::iterator Iterator;
    void (*construct)(void* self, unsigned int n);
    Iterator (*begin)(void* self);
    Iterator (*end)(void* self);
    void (*destroy)(void* self);
};

// Returns the symbol only if dladdr places it in the file at path itself, so a definition reached
// through a dependency or the test program yields null. The comparison is on the path string, so
// it must match the form the loader reports.
template <typename F>
F own(void* library, const std::string& path, const char* name) {
    void* address = dlsym(library, name);
    Dl_info info = {};
    if (!address || !dladdr(address, &info) || path != info.dli_fname)
        return nullptr;
    return reinterpret_cast<F>(address);
}

StackFunctions stackFunctionsOf(const std::string& path) {
    // RTLD_LOCAL keeps this library's symbols out of the global scope, so opening the second
    // library does not bind to the first one's copies. The handle stays open, so the returned
    // pointers stay valid.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    StackFunctions f = {};
    if (!library)
        return f;
    f.construct = own<decltype(f.construct)>(library, path, "_ZN4kivo7plugins13scenecompiler14RenderingStackC1Ej");
    f.begin = own<decltype(f.begin)>(library, path, "_ZN4kivo7plugins13scenecompiler14RenderingStack5beginEv");
    f.end = own<decltype(f.end)>(library, path, "_ZN4kivo7plugins13scenecompiler14RenderingStack3endEv");
    f.destroy = own<decltype(f.destroy)>(library, path, "_ZN4kivo7plugins13scenecompiler14RenderingStackD1Ev");
    return f;
}

} // namespace

TEST(ScenecompilerTest, LoadsByNameAloneAndHandsOutNewCompilers) {
    RunFolder folder;
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    LogCapture log;

    // Asking by name makes the core load the library; the typed lookup that follows must then
    // return that same instance.
    boost::shared_ptr<sc::Factory> factory = boost::dynamic_pointer_cast<sc::Factory>(core->plugin("kivo.plugins.scenecompiler"));
    ASSERT_TRUE(factory);
    EXPECT_EQ(core->plugin<sc::Factory>(), factory);
    EXPECT_TRUE(log4cpp::Category::exists("kivo.plugins.scenecompiler.compilerimpl"));

    // Nothing else was loaded (no Python plug-in, so nothing registered or
    // published), and the plug-in logged nothing itself.
    std::vector<std::string> loads;
    // rfind(prefix, 0) == 0 is a starts-with test, so only the core's load requests are gathered.
    for (const std::string& m : log.messages("kivo.Core"))
        if (m.rfind("request for unknown plugin", 0) == 0)
            loads.push_back(m);
    EXPECT_EQ(loads, std::vector<std::string>{"request for unknown plugin 'kivo.plugins.scenecompiler', loading..."});
    for (const LogLine& line : log.lines())
        EXPECT_EQ(line.category.rfind("kivo.plugins.scenecompiler", 0), std::string::npos) << line.message;

    boost::shared_ptr<sc::Compiler> first = factory->createCompiler();
    boost::shared_ptr<sc::Compiler> second = factory->createCompiler();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    // A use count of 1 shows the factory keeps no reference to a compiler it hands out.
    EXPECT_EQ(first.use_count(), 1);
}

TEST(ScenecompilerTest, RenderingStackReservesRoomAndOwnsItsNodes) {
    struct Case {
        const char* name;
        bool useDefault;
        unsigned int n;
        size_t atLeast;
        size_t atMost;
    };
    // Default must reserve at least 25, zero must reserve nothing at all, hundred at least 100;
    // size_t(-1) means no upper bound.
    const Case cases[] = {
        {"default", true, 0, 25, size_t(-1)},
        {"zero", false, 0, 0, 0},
        {"hundred", false, 100, 100, size_t(-1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::shared_ptr<EmptyStack> stack(c.useDefault ? new EmptyStack : new EmptyStack(c.n));
        EXPECT_TRUE(stack->begin() == stack->end());
        EXPECT_GE(stack->capacity(), c.atLeast);
        EXPECT_LE(stack->capacity(), c.atMost);
    }

    std::vector<boost::shared_ptr<scene::GeometryNode>> nodes;
    for (int i = 0; i < 3; ++i)
        nodes.emplace_back(new scene::GeometryNode(scene::Object::CULL_NEVER));
    std::vector<boost::weak_ptr<scene::GeometryNode>> watched(nodes.begin(), nodes.end());
    boost::shared_ptr<sc::RenderingStack> stack(new FilledStack(nodes));
    EXPECT_EQ(std::vector<boost::shared_ptr<scene::GeometryNode>>(stack->begin(), stack->end()), nodes);
    nodes.clear();
    // With the local vector cleared, only the stack's copies keep the nodes alive, so resetting
    // the stack must release all three.
    EXPECT_FALSE(watched[0].expired());
    stack.reset();
    for (const auto& w : watched)
        EXPECT_TRUE(w.expired());
}

// The stack is compiled into, and exported by, both the scene compiler and
// the renderer; a stack that one library makes, the other's functions walk
// and destroy.
TEST(ScenecompilerTest, BothLibrariesExportTheRenderingStack) {
    const std::vector<std::string> libraries = {binDir() + "/kivo.plugins.scenecompiler.so",
                                                binDir() + "/kivo.plugins.rendering.so"};
    const std::set<std::string> expected = {
        "kivo::plugins::scenecompiler::RenderingStack::RenderingStack(unsigned int)",
        "kivo::plugins::scenecompiler::RenderingStack::~RenderingStack()",
        "kivo::plugins::scenecompiler::RenderingStack::begin()",
        "kivo::plugins::scenecompiler::RenderingStack::end()",
        "typeinfo for kivo::plugins::scenecompiler::RenderingStack",
        "vtable for kivo::plugins::scenecompiler::RenderingStack",
    };
    std::vector<StackFunctions> functions;
    for (const std::string& library : libraries) {
        SCOPED_TRACE(library);
        const std::set<std::string> exported = exportedSymbols(library);
        for (const std::string& symbol : expected)
            EXPECT_EQ(exported.count(symbol), 1u) << symbol;
        functions.push_back(stackFunctionsOf(library));
        const StackFunctions& f = functions.back();
        ASSERT_TRUE(f.construct && f.begin && f.end && f.destroy);
    }

    // Every pairing is run, both libraries with themselves and with each other: four runs for two
    // libraries.
    for (size_t maker = 0; maker < functions.size(); ++maker) {
        for (size_t user = 0; user < functions.size(); ++user) {
            SCOPED_TRACE(libraries[maker] + " made, " + libraries[user] + " used");
            // Construction goes into raw storage through the maker's own constructor, never a
            // new-expression, so the test binary's copy of the constructor does not run; 25 is the
            // count of nodes to reserve.
            alignas(sc::RenderingStack) unsigned char storage[sizeof(sc::RenderingStack)];
            functions[maker].construct(storage, 25);
            auto* stack = reinterpret_cast<sc::RenderingStack*>(storage);
            EXPECT_TRUE(functions[user].begin(stack) == functions[user].end(stack));
            // The user's destructor tears down what the maker built; the storage is on the test's
            // stack, so nothing is freed apart from the vector's buffer.
            functions[user].destroy(stack);
        }
    }

    // Nodes on a stack: walked by each library in order, released by each.
    for (const StackFunctions& f : functions) {
        std::vector<boost::shared_ptr<scene::GeometryNode>> nodes;
        for (int i = 0; i < 2; ++i)
            nodes.emplace_back(new scene::GeometryNode(scene::Object::CULL_NEVER));
        boost::weak_ptr<scene::GeometryNode> watched = nodes[0];
        // The stack is built with the test's code and then walked and destroyed only with the
        // library's functions, crossing the library boundary the other way.
        alignas(FilledStack) unsigned char storage[sizeof(FilledStack)];
        auto* stack = new (storage) FilledStack(nodes);
        EXPECT_EQ(std::vector<boost::shared_ptr<scene::GeometryNode>>(f.begin(stack), f.end(stack)), nodes);
        nodes.clear();
        f.destroy(stack);
        // Expiry after destroy shows the library's destructor released the shared pointers held in
        // _nodes.
        EXPECT_TRUE(watched.expired());
    }
}
