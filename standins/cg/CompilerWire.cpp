/*
 * Turns compile requests and answers into length-prefixed byte messages and back, and moves them
 * over a stream socket. Each encoded message starts with an 8-byte count of the bytes after it,
 * then its fields in a fixed order and width. The receiver reads that count with receiveLength and
 * the body with receiveBytes, then passes only the body to decode. decode must read each field in
 * the same order and width that encode wrote it.
 */
#include "standins/cg/CompilerWire.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/types.h>

namespace kivo {
namespace cg {

const char* const kCompilerProgramName = "kivo_cg_compiler";

namespace {

// Integers travel in the byte order of the machine: both ends are the same
// build.
template <typename T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Text is an 8-byte size followed by the bytes, so an empty string is just a zero size.
void putText(std::string& out, const std::string& text) {
    put<std::uint64_t>(out, text.size());
    out += text;
}

class Reader {
public:
    explicit Reader(const std::string& bytes) : _bytes(bytes) {}

    template <typename T>
    bool get(T& value) {
        // Comparing the space left, rather than adding to _at, cannot overflow; _at only advances
        // after a check, so it never passes the end.
        if (_bytes.size() - _at < sizeof value)
            return false;
        std::memcpy(&value, _bytes.data() + _at, sizeof value);
        _at += sizeof value;
        return true;
    }

    bool getText(std::string& text) {
        std::uint64_t size = 0;
        // A corrupt size near 2^64 fails here instead of wrapping around and reading past the
        // buffer.
        if (!get(size) || _bytes.size() - _at < size)
            return false;
        text.assign(_bytes, _at, size);
        _at += size;
        return true;
    }

    bool done() const { return _at == _bytes.size(); }

private:
    const std::string& _bytes;
    std::size_t _at = 0;
};

} // namespace

std::string encode(const std::string& source, const std::string& sourceName, const std::string& entry, Stage stage) {
    std::string out;
    out.reserve(source.size() + sourceName.size() + entry.size() + 64);
    // A zero placeholder, overwritten below once the size is known. Example: a vertex request with
    // empty source, name "a" and entry "main" has a body of 1 + 8 + 9 + 12 = 30 bytes, 38 in all.
    put<std::uint64_t>(out, 0); // the length, below
    put<std::uint8_t>(out, stage == Stage::Vertex ? 0 : 1);
    putText(out, source);
    putText(out, sourceName);
    putText(out, entry);
    // The prefix counts only the bytes after itself, which is exactly what receiveBytes then reads
    // and decode parses.
    const std::uint64_t length = out.size() - sizeof(std::uint64_t);
    std::memcpy(&out[0], &length, sizeof length);
    return out;
}

std::string encode(const CompileAnswer& answer) {
    std::string out;
    put<std::uint64_t>(out, 0);
    // Both the outcome and the flag take one byte each; decode rejects any outcome above Failed.
    put<std::uint8_t>(out, answer.outcome);
    put<std::uint8_t>(out, answer.ending);
    putText(out, answer.listing);
    putText(out, answer.program.glsl);
    put<std::uint64_t>(out, answer.program.parameters.size());
    for (const ParameterInfo& info : answer.program.parameters) {
        putText(out, info.name);
        putText(out, info.glName);
        put<std::int32_t>(out, info.type);
        put<std::int32_t>(out, info.arraySize);
        put<std::int32_t>(out, static_cast<std::int32_t>(info.kind));
        put<std::int32_t>(out, info.components);
        put<std::int32_t>(out, info.samplerUnit);
        put<std::uint32_t>(out, info.textureTarget);
    }
    const std::uint64_t length = out.size() - sizeof(std::uint64_t);
    std::memcpy(&out[0], &length, sizeof length);
    return out;
}

bool decode(const std::string& bytes, CompileRequest& request) {
    Reader in(bytes);
    std::uint8_t stage = 0;
    // Any stage byte other than 0 or 1 makes the whole request invalid.
    if (!in.get(stage) || stage > 1 || !in.getText(request.source) || !in.getText(request.sourceName) ||
        !in.getText(request.entry))
        return false;
    request.stage = stage == 0 ? Stage::Vertex : Stage::Fragment;
    return in.done();
}

bool decode(const std::string& bytes, CompileAnswer& answer) {
    Reader in(bytes);
    std::uint8_t outcome = 0, ending = 0;
    std::uint64_t count = 0;
    if (!in.get(outcome) || outcome > CompileAnswer::Failed || !in.get(ending) || !in.getText(answer.listing) ||
        !in.getText(answer.program.glsl) || !in.get(count))
        return false;
    answer.outcome = static_cast<CompileAnswer::Outcome>(outcome);
    answer.ending = ending != 0;
    answer.program.parameters.clear();
    // The count comes off the wire and nothing is reserved from it: a lying count simply runs out
    // of bytes and fails on the first short read.
    for (std::uint64_t i = 0; i < count; ++i) {
        ParameterInfo info;
        std::int32_t type = 0, kind = 0;
        if (!in.getText(info.name) || !in.getText(info.glName) || !in.get(type) || !in.get(info.arraySize) ||
            !in.get(kind) || !in.get(info.components) || !in.get(info.samplerUnit) || !in.get(info.textureTarget) ||
            kind < 0 || kind > static_cast<std::int32_t>(ValueKind::Sampler))
            return false;
        info.type = static_cast<CGtype>(type);
        info.kind = static_cast<ValueKind>(kind);
        answer.program.parameters.push_back(std::move(info));
    }
    // Leftover bytes after the last field make the message invalid, just as a short one does.
    return in.done();
}

bool sendMessage(int socket, const std::string& message) {
    std::size_t sent = 0;
    // send may write only part of the buffer, so this loops until every byte is out or a real
    // error occurs.
    while (sent < message.size()) {
        // MSG_NOSIGNAL: a peer that is gone is an error here, not a signal
        // that would end the sender.
        const ssize_t n = ::send(socket, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// 1 when all read, 0 at the end of the stream before any byte, -1 otherwise.
int receiveAll(int socket, char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(socket, into + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            // Sets errno so that a caller reporting errno after a mid-message end sees a reset
            // connection rather than a stale value.
            errno = ECONNRESET;
            // 0 means the peer closed cleanly between messages, which is how serve learns the host
            // is gone. A close part-way through a message is an error instead.
            return got == 0 ? 0 : -1;
        }
        got += static_cast<std::size_t>(n);
    }
    return 1;
}

} // namespace

int receiveLength(int socket, std::uint64_t& length) {
    return receiveAll(socket, reinterpret_cast<char*>(&length), sizeof length);
}

bool receiveBytes(int socket, std::uint64_t length, std::string& bytes) {
    bytes.resize(length);
    // A zero length reads nothing, so an empty body succeeds without touching the socket.
    return length == 0 || receiveAll(socket, &bytes[0], length) == 1;
}

} // namespace cg
} // namespace kivo
