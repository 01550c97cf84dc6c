/*
 * Test-side helpers that drive the network console over loopback TCP and inspect the test process
 * itself. A ConsoleClient owns one connected socket. send pushes bytes with non-blocking sends and
 * polls for room when the kernel buffer is full. readUntil gathers received bytes in _buffer until
 * a predicate holds, then hands them all over and empties the buffer; answer and exchange build on
 * it by waiting for prompts. The free functions connect with retries, count prompts, match "…"
 * patterns, pick a bindable port, and read /proc for listening sockets, threads and the server's
 * end of a connection.
 */
#include "tests/plugins/netconsole/ConsoleClient.h"

#include "tests/support/Wait.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo {
namespace test {

namespace {

sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Turns a deadline into a poll timeout, clamped at 0 once it has passed, because poll takes a
// negative timeout as a wait without end.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

ConsoleClient::ConsoleClient(unsigned short port)
    : ConsoleClient(port, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

ConsoleClient::ConsoleClient(unsigned short port, int socket) : _fd(socket) {
    if (_fd < 0)
        throw systemError("socket");
    const sockaddr_in address = loopback(port);
    if (::connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The errno text is taken before close, which may change errno; the socket is closed here
        // because a throwing constructor never reaches the destructor.
        const std::runtime_error error = systemError("connect");
        ::close(_fd);
        throw error;
    }
}

ConsoleClient::~ConsoleClient() {
    // reset leaves _fd at -1, so a reset client is not closed twice.
    if (_fd >= 0)
        ::close(_fd);
}

void ConsoleClient::send(const std::string& bytes) {
    std::size_t done = 0;
    // One deadline covers the whole string, not each partial send.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE;
        // MSG_DONTWAIT makes a full buffer return EAGAIN, which falls through to the poll.
        const ssize_t sent = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        // A zero return, EAGAIN or EINTR all lead to the poll; any other error throws.
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            throw systemError("send");
        pollfd descriptor{_fd, POLLOUT, 0};
        if (::poll(&descriptor, 1, remainingMs(deadline)) == 0)
            throw std::runtime_error("send timed out");
    }
}

std::string ConsoleClient::readUntil(const std::function<bool(const std::string&)>& done,
                                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<char> chunk(65536);
    // done is tested before the first read, so a condition that already holds returns at once
    // without reading.
    while (!done(_buffer)) {
        pollfd descriptor{_fd, POLLIN, 0};
        // A timeout, a poll error, end of stream and a recv error all just stop reading: the
        // caller gets whatever arrived, so a timeout shows up as a short answer, not an exception.
        if (::poll(&descriptor, 1, remainingMs(deadline)) <= 0)
            break;
        const ssize_t got = ::recv(_fd, chunk.data(), chunk.size(), 0);
        if (got <= 0)
            break;
        _buffer.append(chunk.data(), static_cast<std::size_t>(got));
    }
    std::string text;
    // The swap both returns the text and leaves _buffer empty for the next call.
    text.swap(_buffer);
    return text;
}

std::string ConsoleClient::answer(int prompts, std::chrono::milliseconds timeout) {
    const auto endsWithPrompt = endingWith("> ");
    return readUntil(
        [prompts, endsWithPrompt](const std::string& text) {
            // Both tests are needed: for prompts = 1, "5\n> " has one prompt and ends with "> ",
            // so reading stops; "> 5\n" also has one prompt but does not end with "> ", so reading
            // goes on.
            return countPrompts(text) >= prompts && endsWithPrompt(text);
        },
        timeout);
}

std::string ConsoleClient::exchange(const std::string& bytes) {
    send(bytes);
    return answer();
}

bool ConsoleClient::closedByPeer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<char> chunk(65536);
    for (;;) {
        pollfd descriptor{_fd, POLLIN, 0};
        if (::poll(&descriptor, 1, remainingMs(deadline)) <= 0)
            return false;
        const ssize_t got = ::recv(_fd, chunk.data(), chunk.size(), 0);
        // Bytes that arrive are dropped; only end of stream (0) or a hard error such as a reset
        // counts as closed, and a poll timeout gives false.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

void ConsoleClient::reset() {
    // Linger on with a zero timeout makes close drop unsent data and send a reset to the peer.
    const linger abortive{1, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(_fd);
    _fd = -1;
}

unsigned short ConsoleClient::localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The server shares this process, so its accepted socket is the descriptor whose peer address
// equals this client's local address and port; descriptors that are not sockets fail getpeername
// and are skipped.
int ConsoleClient::serverEnd() const {
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    if (::getsockname(_fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0)
        return -1;
    namespace fs = std::filesystem;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        length = sizeof peer;
        if (fd != _fd && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

std::unique_ptr<ConsoleClient> connectTo(unsigned short port, std::chrono::milliseconds timeout) {
    std::unique_ptr<ConsoleClient> client;
    waitFor(
        [&] {
            try {
                // A failed connect throws and leaves client null, so this attempt reports false;
                // its socket was already closed by the constructor.
                client.reset(new ConsoleClient(port));
            } catch (const std::exception&) {
            }
            return client != nullptr;
        },
        timeout);
    return client;
}

int countPrompts(const std::string& text) {
    int prompts = 0;
    std::string::size_type promptEnd = 0;
    // Searching from at + 1 finds each "> " in turn. "> 5\n> " counts 2 (offset 0, then offset 4
    // after a line feed). "> > " also counts 2, the second starting where the first ended. "a> b"
    // counts 0.
    for (std::string::size_type at = text.find("> "); at != std::string::npos; at = text.find("> ", at + 1)) {
        if (at == 0 || text[at - 1] == '\n' || at == promptEnd) {
            ++prompts;
            promptEnd = at + 2;
        }
    }
    return prompts;
}

std::function<bool(const std::string&)> endingWith(const std::string& tail) {
    return [tail](const std::string& text) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
}

// The pattern is split on "…" and compared as bytes. The first piece must be a prefix, the middle
// pieces are found left to right at their earliest place, and the last must be a suffix. "a…b…c"
// matches "axbyc": prefix "a", "b" found at 2, and "c" ends the text.
bool matches(const std::string& text, const std::string& pattern) {
    static const std::string any = "…";
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (std::string::size_type at; (at = pattern.find(any, start)) != std::string::npos; start = at + any.size())
        pieces.push_back(pattern.substr(start, at - start));
    pieces.push_back(pattern.substr(start));
    if (pieces.size() == 1)
        return text == pattern;
    if (text.compare(0, pieces.front().size(), pieces.front()) != 0)
        return false;
    std::string::size_type at = pieces.front().size();
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        at = text.find(pieces[i], at);
        if (at == std::string::npos)
            return false;
        at += pieces[i].size();
    }
    const std::string& last = pieces.back();
    // The size test stops the suffix from overlapping text already matched: "a…a" does not match
    // "a" (1 < 1 + 1).
    return text.size() >= at + last.size() && text.compare(text.size() - last.size(), last.size(), last) == 0;
}

// Taken below the range the system hands out to outgoing connections: a
// port from that range (what binding port 0 gives) can be taken by any
// client connecting meanwhile, this test's or a parallel one's, before the
// host binds it, and the host then fails with "Address already in use".
unsigned short freePort() {
    unsigned long low = 32768;
    // If the file cannot be read, 32768 stays.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    const unsigned long first = 10000;
    if (low <= first + 1000)
        low = 65536;
    static std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<unsigned short>(
            low == 65536 ? 0 : std::uniform_int_distribution<unsigned long>(first, low - 1)(random));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw systemError("free port");
        sockaddr_in address = loopback(port);
        socklen_t length = sizeof address;
        // getsockname gives the port actually bound, which is needed when port 0 was asked for.
        const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        ::close(fd);
        if (bound)
            return ntohs(address.sin_port);
    }
    throw systemError("free port");
}

std::vector<std::string> listeningAddresses() {
    namespace fs = std::filesystem;
    std::set<std::string> ours;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        // A socket's link reads "socket:[12345]"; the substring keeps the inode "12345" without
        // the brackets.
        if (!error && target.compare(0, 8, "socket:[") == 0)
            ours.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> addresses;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the column header line.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 0A is LISTEN; only listening sockets owned by this process are kept. Only
        // /proc/net/tcp is read, so IPv6 listeners are not listed.
        if (state != "0A" || !ours.count(inode))
            continue;
        // The address is one little-endian word in hex, the port big-endian.
        const unsigned long address = std::stoul(local.substr(0, 8), nullptr, 16);
        const unsigned long port = std::stoul(local.substr(9), nullptr, 16);
        addresses.push_back(std::to_string(address & 0xff) + "." + std::to_string((address >> 8) & 0xff) + "." +
                            std::to_string((address >> 16) & 0xff) + "." + std::to_string(address >> 24) + ":" +
                            std::to_string(port));
    }
    // Sorted, so callers can compare against a fixed list.
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

int threadCount() {
    int count = 0;
    // Each entry in /proc/self/task is one thread of this process.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

} // namespace test
} // namespace kivo
