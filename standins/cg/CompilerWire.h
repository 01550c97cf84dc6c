#pragma once

// What the Cg layer and its compiler process say to each other over their
// socket: one request (a source to compile) and one answer per compile, each
// a message of its length (8 bytes) and its bytes.

#include "standins/cg/Compiler.h"

#include <cstdint>
#include <string>

namespace kivo {
namespace cg {

// The compiler program, beside kivo.cg.so.
extern const char* const kCompilerProgramName;

struct CompileRequest {
    std::string source, sourceName, entry;
    Stage stage = Stage::Vertex;
};

struct CompileAnswer {
    enum Outcome : std::uint8_t {
        Refused,  // `listing` says why
        Compiled, // `program` holds it, `listing` any warnings
        Failed,   // an exception stopped the compile; `listing` holds its text
    };
    Outcome outcome = Refused;
    // The compiler process ends after this answer (its state may be broken).
    bool ending = false;
    std::string listing;
    CompiledProgram program;
};

// A request is made from its parts, so the source is copied once only on
// its way.
std::string encode(const std::string& source, const std::string& sourceName, const std::string& entry, Stage stage);
std::string encode(const CompileAnswer& answer);
// False when the bytes are not a whole message of that kind.
bool decode(const std::string& bytes, CompileRequest& request);
bool decode(const std::string& bytes, CompileAnswer& answer);

// Sends a message whole; false with errno set when the peer is gone. Never
// raises SIGPIPE.
bool sendMessage(int socket, const std::string& message);
// Reads the length of a message: 1 when read, 0 at the end of the stream,
// -1 with errno set on an error.
int receiveLength(int socket, std::uint64_t& length);
// Reads `length` bytes; false at the end of the stream or on an error.
bool receiveBytes(int socket, std::uint64_t length, std::string& bytes);

} // namespace cg
} // namespace kivo
