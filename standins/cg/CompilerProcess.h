#pragma once

// The host's side of the compiler process: the Cg layer compiles in a
// process of its own (the program kCompilerProgramName beside kivo.cg.so),
// where a crash of glslang, SPIRV-Tools or SPIRV-Cross on a source cannot
// take the host down. The process is started on the first compile, kept for
// the next ones and started again when it has died.

#include "standins/cg/Compiler.h"

#include <string>

namespace kivo {
namespace cg {

// Processor time of one compile in the compiler process; past it the
// kernel ends the process with SIGXCPU.
constexpr int kCompileProcessorSeconds = 60;
// The compiler process's address space (not under AddressSanitizer, whose
// shadow memory alone is terabytes of it).
constexpr unsigned long long kCompilerAddressSpaceBytes = 4ULL << 30;
// A compile that takes this long in wall time (a process that stalls
// without using processor time) is ended.
constexpr int kCompileWallSeconds = 600;

// As compile() in Compiler.h, in the compiler process. A source the
// compiler process does not survive, or one past its limits, is refused:
// false, with the line "ERROR: <sourceName>: the compiler stopped on this
// source: SIGSEGV" (the signal, or what else ended it) in `listing`.
// Requests from several threads take turns.
bool compileInCompilerProcess(const std::string& source, const std::string& sourceName, const std::string& entry,
                              Stage stage, CompiledProgram& program, std::string& listing);

} // namespace cg
} // namespace kivo
