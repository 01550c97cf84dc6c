// The only file of the runtime that knows the window system (GLX).

#include "standins/cg/GlFunctions.h"

#include <GL/glx.h>

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

namespace kivo {
namespace cg {
namespace gl {

namespace {

template <typename T>
bool resolve(T& entry, const char* name) {
    // On GLX the addresses do not depend on the context.
    entry = reinterpret_cast<T>(glXGetProcAddress(reinterpret_cast<const GLubyte*>(name)));
    return entry != nullptr;
}

// glProgramUniform1<suffix> to glProgramUniform4<suffix>.
template <typename T>
bool resolveVector(T (&entries)[4], const char* suffix) {
    for (int n = 0; n < 4; ++n)
        if (!resolve(entries[n], ("glProgramUniform" + std::to_string(n + 1) + suffix).c_str()))
            return false;
    return true;
}

// glXGetCurrentContext is exact but costly: the vendor-neutral GLX library
// checks for a fork with getpid() on every call, a system call. Mesa keeps
// the current context of each thread in a thread-local variable of its
// shared dispatch library, readable through _glapi_get_context, which
// changes with every make-current, whoever calls glXMakeCurrent. A Mesa
// context belongs to one GLX context for its whole life, so the pairs seen
// so far answer without asking GLX again. A destroyed context's Mesa
// address may come back with a new context: owners of GL contexts tell the
// runtime before destroying one (kivoCgGLForgetContext), which drops the
// pairs. Without Mesa (another vendor) every call asks GLX.
std::atomic<bool> mesaLookedFor{false};

// The pairs last seen, under the runtime's lock, as every caller holds it.
struct Pair {
    const void* mesa;
    const void* glx;
};
const int kPairs = 8;
Pair pairs[kPairs] = {};
int nextPair = 0;

// Mesa's dispatch library is there once a Mesa context exists; it is looked
// for once, with the first current context.
void lookForMesa() {
    if (mesaLookedFor.exchange(true))
        return;
    void* library = dlopen("libglapi.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return;
    tokenSource.store(reinterpret_cast<TokenSource>(dlsym(library, "_glapi_get_context")),
                      std::memory_order_release);
    // The library stays loaded with the GL vendor; the handle only counts.
    dlclose(library);
}

} // namespace

std::atomic<TokenSource> tokenSource{nullptr};

const void* currentContext() {
    const TokenSource mesaCurrent = tokenSource.load(std::memory_order_acquire);
    const void* mesa = mesaCurrent ? mesaCurrent() : nullptr;
    if (mesa)
        for (const Pair& pair : pairs)
            if (pair.mesa == mesa)
                return pair.glx;
    const void* glx = glXGetCurrentContext();
    if (!glx)
        return nullptr;
    if (!mesaCurrent)
        lookForMesa();
    else if (mesa) {
        pairs[nextPair] = {mesa, glx};
        nextPair = (nextPair + 1) % kPairs;
    }
    return glx;
}

void contextForgotten() {
    for (Pair& pair : pairs)
        pair = {nullptr, nullptr};
}

const Functions* functions() {
    static std::atomic<const Functions*> ready{nullptr};
    if (const Functions* table = ready.load(std::memory_order_acquire))
        return table;
    static Functions table;
    static bool complete = false;
    static std::once_flag once;
    std::call_once(once, [] {
        complete = resolve(table.activeTexture, "glActiveTexture") &&
                   resolve(table.createShaderProgramv, "glCreateShaderProgramv") &&
                   resolve(table.getProgramiv, "glGetProgramiv") &&
                   resolve(table.getProgramInfoLog, "glGetProgramInfoLog") &&
                   resolve(table.deleteProgram, "glDeleteProgram") &&
                   resolve(table.getUniformLocation, "glGetUniformLocation") &&
                   resolveVector(table.programUniformfv, "fv") && resolveVector(table.programUniformiv, "iv") &&
                   resolveVector(table.programUniformuiv, "uiv") &&
                   resolve(table.programUniformMatrix4fv, "glProgramUniformMatrix4fv") &&
                   resolve(table.genProgramPipelines, "glGenProgramPipelines") &&
                   resolve(table.isProgramPipeline, "glIsProgramPipeline") &&
                   resolve(table.bindProgramPipeline, "glBindProgramPipeline") &&
                   resolve(table.useProgramStages, "glUseProgramStages");
        if (complete)
            ready.store(&table, std::memory_order_release);
    });
    return complete ? &table : nullptr;
}

} // namespace gl
} // namespace cg
} // namespace kivo
