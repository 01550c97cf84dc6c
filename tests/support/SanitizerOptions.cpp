// The sanitizer options of a test program run directly (ctest, a debugger,
// the build's bin folder), as scripts/test gives them: leaks are not looked
// for (the embedded interpreter and the system's libraries keep memory to
// the end on purpose), and the first report ends the program. ASAN_OPTIONS
// and UBSAN_OPTIONS in the environment still override these.

extern "C" const char* __asan_default_options() { return "detect_leaks=0:abort_on_error=1"; }

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
