// No C++ exception but the error handler's leaves a Cg call: a failure
// inside one becomes a Cg error. Memory running out is the failure made
// reproducible here: this program's allocator refuses, while armed, every
// request from a given size up, as a system short of memory refuses a
// large one.

#include "standins/cg/Cg.h"
#include "tests/standins/cg/CgTestSupport.h"
#include "tests/support/RunFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace {

std::atomic<std::size_t> refusedFrom{0}; // 0: nothing is refused

void* allocate(std::size_t size) {
    const std::size_t limit = refusedFrom.load(std::memory_order_relaxed);
    if (limit && size >= limit)
        return nullptr;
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
    explicit ShortOfMemory(std::size_t bytes) { refusedFrom = bytes; }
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

} // namespace
