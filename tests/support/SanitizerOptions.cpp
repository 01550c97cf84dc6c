// The sanitizer options of a test program run directly (ctest, a debugger,
// the build's bin folder), as scripts/test gives them: leaks are not looked
// for (the embedded interpreter and the system's libraries keep memory to
// the end on purpose), and the first report ends the program. The programs
// and hosts a test starts get them through the environment. ASAN_OPTIONS
// and UBSAN_OPTIONS set by the caller still hold.

#include <cstdlib>

namespace {

constexpr const char* kAddressOptions = "detect_leaks=0:abort_on_error=1";
constexpr const char* kUndefinedOptions = "print_stacktrace=1:halt_on_error=1";

const bool exported = [] {
    setenv("ASAN_OPTIONS", kAddressOptions, 0);
    setenv("UBSAN_OPTIONS", kUndefinedOptions, 0);
    return true;
}();

} // namespace

extern "C" const char* __asan_default_options() { return kAddressOptions; }

extern "C" const char* __ubsan_default_options() { return kUndefinedOptions; }
