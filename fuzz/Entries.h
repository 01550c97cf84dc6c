#pragma once

// What each fuzz target feeds its input to, shared by the libFuzzer targets
// (clang, in the fuzz build) and the regression test of the ordinary build,
// which feeds every input kept under fuzz/regressions/<target>/ through the
// same function in a child process. Each returns 0; a fault of the code
// under test shows as a crash, a sanitizer report, an abort of the entry's
// own check, or a hang.

#include <cstddef>
#include <cstdint>

namespace kivo {
namespace fuzz {

// The Cg compile in this process (checks, preprocessor, glslang,
// SPIRV-Cross), for the vertex and the fragment stage, entry "main". A
// refusal must come with a listing that says why.
int cgCompile(const std::uint8_t* data, std::size_t size);

// The Cg compile as a host reaches it: cgCreateProgram in a new context
// with a vertex and a fragment profile, the input as the program's text (to
// its first NUL byte) and, when it holds a NUL, as a file's
// (cgCreateProgramFromFile). Any Cg error is an answer; only the host's end
// is a fault.
int cgProgram(const std::uint8_t* data, std::size_t size);

// The Cg preprocessor alone, with the compile's bounds and a predefined
// text like the compile's. A refusal must come with a listing line.
int preprocess(const std::uint8_t* data, std::size_t size);

// Texture::load on the input written to a file named by its content
// (".png", ".jpg", ".bmp" by signature, ".tga" otherwise), with no GL
// context current: the checks in front of DevIL, DevIL's decode of what
// they let through, and the checks of what it decoded. DevIL is
// initialised on the first call.
int image(const std::uint8_t* data, std::size_t size);

// The elevation tile's reader: the input up to its first NUL byte is the
// header text, the rest the block of heights. Refusals throw
// kivo::core::error; whatever is read must hold rows x columns heights in
// [0, 512].
int tile(const std::uint8_t* data, std::size_t size);

} // namespace fuzz
} // namespace kivo
