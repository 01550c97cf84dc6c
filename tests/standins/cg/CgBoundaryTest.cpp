// No C++ exception but the error handler's leaves a Cg call: a failure
// inside one becomes a Cg error. Memory running out is the failure made
// reproducible here: this program's allocator refuses, while armed, every
// request from a given size up, as a system short of memory refuses a
// large one.

#include "standins/cg/CgGL.h"
#include "tests/standins/cg/CgTestSupport.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

namespace {

std::atomic<std::size_t> refusedFrom{0}; // 0: nothing is refused
std::atomic<int> refusals{0};            // since refusing began

void* allocate(std::size_t size) {
    const std::size_t limit = refusedFrom.load(std::memory_order_relaxed);
    if (limit && size >= limit) {
        ++refusals;
        return nullptr;
    }
    return std::malloc(size ? size : 1);
}

} // namespace

void* operator new(std::size_t size) {
    if (void* memory = allocate(size))
        return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

namespace {

const char* const kSmallProgram = "float4 main(uniform float4 c) : COLOR { return c; }\n";

// Allocations of at least `bytes` fail while this lives.
class ShortOfMemory {
public:
    explicit ShortOfMemory(std::size_t bytes) {
        refusals = 0;
        refusedFrom = bytes;
    }
    ~ShortOfMemory() { refusedFrom = 0; }
};

constexpr std::size_t kRefused = std::size_t(4) << 20;

struct Call {
    const char* name;
    std::function<bool(CGcontext, const std::string&)> run; // true when it failed as it should
};

TEST(CgBoundary, AnAllocationFailureInACallIsACgError) {
    kivo::test::RunFolder folder;
    // Text the calls must copy whole, larger than what may be allocated.
    const std::string large = std::string(kRefused + 1024, ' ') + kSmallProgram;
    folder.write("bin/large.cg", large);
    const Call calls[] = {
        {"cgCreateProgram",
         [](CGcontext context, const std::string& text) {
             return !cgCreateProgram(context, CG_SOURCE, text.c_str(), CG_PROFILE_GLSLF, "main", nullptr);
         }},
        {"cgCreateProgramFromFile",
         [](CGcontext context, const std::string&) {
             return !cgCreateProgramFromFile(context, CG_SOURCE, "large.cg", CG_PROFILE_GLSLF, "main", nullptr);
         }},
    };
    CGcontext context = cgCreateContext();
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        kivo::test::CgErrors errors;
        bool failed = false;
        {
            ShortOfMemory shortOfMemory(kRefused);
            EXPECT_NO_THROW(failed = call.run(context, large));
        }
        EXPECT_TRUE(failed);
        ASSERT_EQ(errors.reports().size(), 1u);
        EXPECT_EQ(errors.reports()[0].error, CG_MEMORY_ALLOC_ERROR);
        EXPECT_STREQ(cgGetLastErrorString(nullptr), "Memory allocation failed. (std::bad_alloc)");
        EXPECT_EQ(cgGetError(), CG_MEMORY_ALLOC_ERROR);
        // With memory again, the same call works.
        EXPECT_NE(cgCreateProgram(context, CG_SOURCE, kSmallProgram, CG_PROFILE_GLSLF, "main", nullptr), nullptr);
        EXPECT_FALSE(call.run(context, large)) << cgGetLastListing(context);
        EXPECT_EQ(cgGetError(), CG_NO_ERROR);
    }
    cgDestroyContext(context);
}

void throwingHandler(CGcontext, CGerror error, void*) {
    throw std::runtime_error(cgGetErrorString(error));
}

// The report of such a failure is an error like any other: a handler that
// throws carries it to the caller.
TEST(CgBoundary, AThrowingHandlerCarriesAnAllocationFailureToTheCaller) {
    CGcontext context = cgCreateContext();
    const std::string large = std::string(kRefused + 1024, ' ') + kSmallProgram;
    cgSetErrorHandler(throwingHandler, nullptr);
    try {
        ShortOfMemory shortOfMemory(kRefused);
        cgCreateProgram(context, CG_SOURCE, large.c_str(), CG_PROFILE_GLSLF, "main", nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Memory allocation failed.");
    }
    cgSetErrorHandler(nullptr, nullptr);
    EXPECT_EQ(cgGetError(), CG_NO_ERROR);
    cgDestroyContext(context);
}

// A source compiles in the compiler process, so what it allocates there is
// not this process's memory: a source of a few hundred bytes whose
// expansion takes 5 MB is refused for its size, also while this process is
// short of memory.
TEST(CgBoundary, TheCompilersMemoryIsNotTheCallers) {
    // Macros that expand to 32,768 names of 150 characters, each ending
    // what the preprocessor counts as a statement.
    std::string source = "#define M0 " + std::string(150, 'n') + ",\n";
    for (int i = 1; i <= 15; ++i)
        source += "#define M" + std::to_string(i) + " M" + std::to_string(i - 1) + "+M" + std::to_string(i - 1) + "\n";
    source += "float4 main() : COLOR { return M15; }\n";
    CGcontext context = cgCreateContext();
    std::string withMemory;
    EXPECT_EQ(cgCreateProgram(context, CG_SOURCE, source.c_str(), CG_PROFILE_GLSLF, "main", nullptr), nullptr);
    EXPECT_EQ(cgGetError(), CG_COMPILER_ERROR);
    withMemory = cgGetLastListing(context);
    EXPECT_NE(withMemory, "");
    kivo::test::CgErrors errors;
    {
        ShortOfMemory shortOfMemory(kRefused);
        EXPECT_NO_THROW(EXPECT_EQ(cgCreateProgram(context, CG_SOURCE, source.c_str(), CG_PROFILE_GLSLF, "main", nullptr),
                                  nullptr));
    }
    ASSERT_EQ(errors.reports().size(), 1u);
    EXPECT_EQ(errors.reports()[0].error, CG_COMPILER_ERROR);
    EXPECT_EQ(cgGetLastListing(context), withMemory);
    EXPECT_EQ(cgGetError(), CG_COMPILER_ERROR);
    cgDestroyContext(context);
}

// Each entry point keeps an exception from inside in, whichever it is: every
// row makes a call fail while no allocation succeeds, with an error whose
// text must be built (a bare error's text may fit where the last one was).
// The failure cannot even be reported then; the call fails quietly and the
// runtime works on.
TEST(CgBoundary, NoCallLetsAnAllocationFailureOut) {
    struct Handles {
        CGcontext context;
        CGprogram program;
        CGparameter vector, matrix, sampler;
    };
    struct Row {
        const char* name;
        void (*call)(const Handles&);
    };
    static const float values[16] = {};
    static const int integers[4] = {};
    const Row rows[] = {
        {"cgCreateContext", [](const Handles&) { cgCreateContext(); }},
        {"cgCreateProgram",
         [](const Handles& h) { cgCreateProgram(h.context, CG_SOURCE, kSmallProgram, CG_PROFILE_GLSLF, "main", nullptr); }},
        {"cgCreateProgramFromFile",
         [](const Handles& h) {
             cgCreateProgramFromFile(h.context, CG_SOURCE, "no/such/file.cg", CG_PROFILE_GLSLF, "main", nullptr);
         }},
        {"cgGetNamedParameter", [](const Handles& h) { cgGetNamedParameter(h.program, nullptr); }},
        {"cgGetArrayType", [](const Handles& h) { cgGetArrayType(h.vector); }},
        {"cgSetParameter1f", [](const Handles& h) { cgSetParameter1f(h.sampler, 1); }},
        {"cgSetParameter4f", [](const Handles& h) { cgSetParameter4f(h.matrix, 1, 2, 3, 4); }},
        {"cgSetParameter4iv", [](const Handles& h) { cgSetParameter4iv(h.sampler, integers); }},
        {"cgSetMatrixParameterfr", [](const Handles& h) { cgSetMatrixParameterfr(h.vector, values); }},
        {"cgSetParameterValuefc", [](const Handles& h) { cgSetParameterValuefc(h.vector, 1, values); }},
        {"cgGLGetLatestProfile", [](const Handles&) { cgGLGetLatestProfile(CG_GL_VERTEX); }},
        {"cgGLLoadProgram", [](const Handles& h) { cgGLLoadProgram(h.program); }},
        {"cgGLBindProgram", [](const Handles& h) { cgGLBindProgram(h.program); }},
        {"cgGLEnableProfile", [](const Handles&) { cgGLEnableProfile(CG_PROFILE_GLSLF); }},
        {"cgGLDisableProfile", [](const Handles&) { cgGLDisableProfile(CG_PROFILE_GLSLF); }},
        {"cgGLSetTextureParameter", [](const Handles& h) { cgGLSetTextureParameter(h.vector, 1); }},
        {"cgGLEnableTextureParameter", [](const Handles& h) { cgGLEnableTextureParameter(h.sampler); }},
        {"cgGLDisableTextureParameter", [](const Handles& h) { cgGLDisableTextureParameter(h.sampler); }},
        {"cgGLSetStateMatrixParameter",
         [](const Handles& h) { cgGLSetStateMatrixParameter(h.matrix, CG_GL_MODELVIEW_MATRIX, CG_GL_MATRIX_IDENTITY); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const kivo::test::ProcessResult result = kivo::test::runInChild([&row]() -> int {
            const char* const source =
                "float4 main(uniform float4 c, uniform float4x4 m, uniform sampler2D s) : COLOR\n"
                "{ return mul(m, tex2D(s, c.xy)); }\n";
            Handles h = {};
            h.context = cgCreateContext();
            h.program = cgCreateProgram(h.context, CG_SOURCE, source, CG_PROFILE_GLSLF, "main", nullptr);
            if (!h.program)
                return 2;
            h.vector = cgGetNamedParameter(h.program, "c");
            h.matrix = cgGetNamedParameter(h.program, "m");
            h.sampler = cgGetNamedParameter(h.program, "s");
            bool escaped = false;
            int refused = 0;
            {
                ShortOfMemory shortOfMemory(1);
                try {
                    row.call(h);
                } catch (...) {
                    escaped = true;
                }
                refused = refusals;
            }
            std::cout << (escaped ? "an exception escaped" : "no exception escaped") << "\n"
                      << (refused ? "memory was refused" : "no memory was asked for") << "\n";
            cgGetError();
            std::cout << (cgCreateProgram(h.context, CG_SOURCE, kSmallProgram, CG_PROFILE_GLSLF, "main", nullptr)
                              ? "the next program compiles"
                              : "the next program fails")
                      << "\n";
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "no exception escaped\nmemory was refused\nthe next program compiles\n");
    }
}

} // namespace
