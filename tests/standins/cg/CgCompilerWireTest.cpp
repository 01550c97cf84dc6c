// What the Cg layer and its compiler process say to each other: a message
// is read whole or not at all, and a peer that is gone is an error for the
// sender, not a signal that ends it.

#include "standins/cg/CompilerWire.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kivo::cg;

// The bytes of a message after its length, which must count them.
std::string bytesOf(const std::string& message) {
    std::uint64_t length = 0;
    EXPECT_GE(message.size(), sizeof length);
    std::memcpy(&length, message.data(), sizeof length);
    EXPECT_EQ(length, message.size() - sizeof length);
    return message.substr(sizeof length);
}

TEST(CgCompilerWire, AMessageCutShortOrWithBytesAfterItIsNone) {
    CompileAnswer answer;
    answer.outcome = CompileAnswer::Compiled;
    answer.listing = "WARNING: program:2: '#ifdef' : extra tokens at end of #ifdef directive\n";
    answer.program.glsl = "void main() {}\n";
    ParameterInfo tint;
    tint.name = "tint";
    tint.glName = "cg_tint";
    tint.type = CG_FLOAT4;
    tint.components = 4;
    ParameterInfo texture;
    texture.name = "texture";
    texture.glName = "cg_kw_texture";
    texture.type = CG_SAMPLER2D;
    texture.kind = ValueKind::Sampler;
    texture.samplerUnit = 1;
    texture.textureTarget = 0x0DE1;
    answer.program.parameters = {tint, texture};
    const std::string answerBytes = bytesOf(encode(answer));
    const std::string requestBytes =
        bytesOf(encode("float4 main() : COLOR { return 1; }\n", "shader.cg", "main", Stage::Fragment));

    CompileRequest request;
    ASSERT_TRUE(decode(requestBytes, request));
    EXPECT_EQ(request.source, "float4 main() : COLOR { return 1; }\n");
    EXPECT_EQ(request.sourceName, "shader.cg");
    EXPECT_EQ(request.entry, "main");
    EXPECT_EQ(request.stage, Stage::Fragment);
    CompileAnswer read;
    ASSERT_TRUE(decode(answerBytes, read));
    EXPECT_EQ(read.listing, answer.listing);
    ASSERT_EQ(read.program.parameters.size(), 2u);
    EXPECT_EQ(read.program.parameters[1].glName, "cg_kw_texture");
    EXPECT_EQ(read.program.parameters[1].kind, ValueKind::Sampler);
    EXPECT_EQ(read.program.parameters[1].textureTarget, 0x0DE1u);

    for (std::size_t size = 0; size < requestBytes.size(); ++size)
        EXPECT_FALSE(decode(requestBytes.substr(0, size), request)) << size;
    for (std::size_t size = 0; size < answerBytes.size(); ++size)
        EXPECT_FALSE(decode(answerBytes.substr(0, size), read)) << size;
    EXPECT_FALSE(decode(requestBytes + '\0', request));
    EXPECT_FALSE(decode(answerBytes + '\0', read));
}

// The end of a stream: before a message, the peer is done; inside one, the
// peer broke off.
TEST(CgCompilerWire, ReadingTellsAnEndBeforeAMessageFromOneInside) {
    const std::string message = encode("in", "program", "main", Stage::Vertex);
    struct Row {
        std::size_t written; // bytes of the message before the writer closes
        int length;          // what reading the length gives
        bool bytes;          // whether the bytes after it are read
    } rows[] = {
        {0, 0, false},
        {3, -1, false},
        {8, 1, false},
        {message.size() - 1, 1, false},
        {message.size(), 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.written);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        ASSERT_EQ(write(ends[1], message.data(), row.written), static_cast<ssize_t>(row.written));
        close(ends[1]);
        std::uint64_t length = 0;
        EXPECT_EQ(receiveLength(ends[0], length), row.length);
        if (row.length == 1) {
            std::string bytes;
            EXPECT_EQ(receiveBytes(ends[0], length, bytes), row.bytes);
        }
        close(ends[0]);
    }
}

// SIGPIPE, at its default, would end the host when the compiler process
// has gone.
TEST(CgCompilerWire, SendingToAPeerThatIsGoneFailsWithoutASignal) {
    const kivo::test::ProcessResult result = kivo::test::runInChild([] {
        std::signal(SIGPIPE, SIG_DFL);
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return 1;
        close(ends[1]);
        errno = 0;
        const bool sent = sendMessage(ends[0], encode("in", "program", "main", Stage::Vertex));
        return !sent && errno == EPIPE ? 0 : 2;
    });
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0);
}

} // namespace
