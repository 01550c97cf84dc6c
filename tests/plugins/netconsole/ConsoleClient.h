#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivo {
namespace test {

// A plain blocking TCP client of a console on 127.0.0.1. Every wait is
// bounded; a failure to connect or send throws.
class ConsoleClient {
public:
    explicit ConsoleClient(unsigned short port);
    // Connects a socket the caller made earlier (and hands over).
    ConsoleClient(unsigned short port, int socket);
    ~ConsoleClient();
    ConsoleClient(const ConsoleClient&) = delete;
    ConsoleClient& operator=(const ConsoleClient&) = delete;

    void send(const std::string& bytes);

    // Reads until done(text read so far) holds or the timeout passes, and
    // returns (and forgets) everything read.
    std::string readUntil(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Reads the next `prompts` answers, each ending in the prompt "> ".
    std::string answer(int prompts = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // send, then answer.
    std::string exchange(const std::string& bytes);

    // True once the server has closed the connection (end of stream or
    // reset) within the timeout; what arrives before is discarded.
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Closes at once with a reset instead of an orderly end.
    void reset();

    unsigned short localPort() const;
    // The server's end of this connection (the server runs in this
    // process), or -1.
    int serverEnd() const;
    int descriptor() const { return _fd; }

private:
    int _fd;
    std::string _buffer;
};

// A client of the console on the port, connected once something listens
// there within the timeout; null when nothing did.
std::unique_ptr<ConsoleClient> connectTo(unsigned short port,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// How many prompts the text holds: "> " at the start, after a line feed
// or right after another prompt.
int countPrompts(const std::string& text);

// A condition for readUntil: the text read ends with tail.
std::function<bool(const std::string&)> endingWith(const std::string& tail);

// Whether text matches pattern, where each "…" in the pattern stands for
// any run of characters.
bool matches(const std::string& text, const std::string& pattern);

// A port on 127.0.0.1 that nothing listened on a moment ago.
unsigned short freePort();

// The IPv4 addresses ("127.0.0.1:4000") on which this process listens.
std::vector<std::string> listeningAddresses();

// How many threads this process has.
int threadCount();

} // namespace test
} // namespace kivo
