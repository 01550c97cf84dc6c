// Round trips of the line "=1" through the network console, for 1 and for
// 16 concurrent clients, against a minimal console server with the same
// protocol written with Python's standard library (netconsole_baseline.py,
// run by the system's python3) in the same run, each server in a process
// of its own. Prints lines per second,
// the latency of one round trip (median and 99th percentile) and the
// ratios. Every client loop is bounded by a count and a time limit.
#include "bench/BenchSupport.h"
#include "core/Core.h"
#include "plugins/netconsole/NetConsole.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int rounds = 5;
constexpr auto timeLimit = std::chrono::seconds(10);

sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

unsigned short freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(address.sin_port);
}

// One blocking client; -1 when nothing listens yet.
int connectTo(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Reads exactly the expected bytes; false on anything else.
bool expect(int fd, const std::string& expected) {
    std::string got;
    char buffer[256];
    while (got.size() < expected.size()) {
        const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, expected.size() - got.size()), 0);
        if (n <= 0)
            return false;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got == expected;
}

struct Figures {
    double linesPerSecond = 0;
    double medianMicroseconds = 0;
    double p99Microseconds = 0;
};

double percentile(std::vector<double>& values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

// `clients` clients at once, each doing up to `perClient` round trips.
Figures measure(unsigned short port, int clients, int perClient) {
    std::vector<std::vector<double>> latencies(clients);
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c) {
        const int fd = connectTo(port);
        if (fd < 0 || !expect(fd, "> "))
            throw std::runtime_error("no greeting");
        fds.push_back(fd);
    }
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (!go)
                std::this_thread::yield();
            const Clock::time_point end = Clock::now() + timeLimit;
            for (int i = 0; i < perClient && Clock::now() < end; ++i) {
                const Clock::time_point begin = Clock::now();
                if (send(fds[c], "=1\n", 3, MSG_NOSIGNAL) != 3 || !expect(fds[c], "1\n> ")) {
                    failed = true;
                    return;
                }
                latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            }
        });
    }
    const Clock::time_point begin = Clock::now();
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (int fd : fds)
        close(fd);
    if (failed)
        throw std::runtime_error("a round trip failed");
    std::vector<double> all;
    for (const std::vector<double>& some : latencies)
        all.insert(all.end(), some.begin(), some.end());
    Figures figures;
    figures.linesPerSecond = all.size() / seconds;
    figures.medianMicroseconds = percentile(all, 0.5);
    figures.p99Microseconds = percentile(all, 0.99);
    return figures;
}

Figures medianOf(std::vector<Figures> runs) {
    auto middle = [&](double Figures::*field) {
        std::vector<double> values;
        for (const Figures& run : runs)
            values.push_back(run.*field);
        return percentile(values, 0.5);
    };
    return {middle(&Figures::linesPerSecond), middle(&Figures::medianMicroseconds), middle(&Figures::p99Microseconds)};
}

// A server in a child process of its own, so that both servers are
// measured the same way; waits until it accepts connections.
class ServerProcess {
public:
    ServerProcess(unsigned short port, const std::function<void()>& serve) {
        _pid = fork();
        if (_pid == 0) {
            serve();
            _exit(127);
        }
        const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            const int fd = connectTo(port);
            if (fd >= 0) {
                close(fd);
                return;
            }
            if (Clock::now() > end)
                throw std::runtime_error("a server did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~ServerProcess() {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
    }

private:
    pid_t _pid;
};

void serveConsole(unsigned short port) {
    kivo::bench::enterRunFolder();
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    // Every client that leaves is a warning; the figures are what matters.
    log4cpp::Category::getRoot().setPriority(log4cpp::Priority::ERROR);
    core->plugin<kivo::plugins::netconsole::NetConsole>()->start(port);
    for (;;)
        pause();
}

void serveBaseline(unsigned short port) {
    execl(KIVO_SYSTEM_PYTHON, KIVO_SYSTEM_PYTHON, KIVO_NETCONSOLE_BASELINE, std::to_string(port).c_str(),
          static_cast<char*>(nullptr));
}

} // namespace

int main() {
    const unsigned short consolePort = freePort();
    ServerProcess console(consolePort, [&] { serveConsole(consolePort); });
    const unsigned short baselinePort = freePort();
    ServerProcess baseline(baselinePort, [&] { serveBaseline(baselinePort); });

    struct Case {
        int clients;
        int perClient;
    } cases[] = {{1, 20000}, {16, 2000}};
    std::printf("round trips of \"=1\" on 127.0.0.1, median of %d rounds (each run bounded by %lld s)\n", rounds,
                static_cast<long long>(timeLimit.count()));
    std::printf("%-8s %-22s %12s %12s %12s\n", "clients", "server", "lines/s", "median us", "p99 us");
    for (const Case& c : cases) {
        // Each round measures both, in alternating order, so that a busy
        // moment of the machine hits both alike; the ratios are taken per
        // round.
        std::vector<Figures> ourRuns, theirRuns;
        std::vector<double> throughputRatios, latencyRatios;
        for (int round = 0; round < rounds; ++round) {
            if (round % 2 == 0) {
                ourRuns.push_back(measure(consolePort, c.clients, c.perClient));
                theirRuns.push_back(measure(baselinePort, c.clients, c.perClient));
            } else {
                theirRuns.push_back(measure(baselinePort, c.clients, c.perClient));
                ourRuns.push_back(measure(consolePort, c.clients, c.perClient));
            }
            throughputRatios.push_back(ourRuns.back().linesPerSecond / theirRuns.back().linesPerSecond);
            latencyRatios.push_back(ourRuns.back().medianMicroseconds / theirRuns.back().medianMicroseconds);
        }
        const Figures ours = medianOf(ourRuns);
        const Figures theirs = medianOf(theirRuns);
        std::printf("%-8d %-22s %12.0f %12.1f %12.1f\n", c.clients, "kivo.plugins.netconsole", ours.linesPerSecond,
                    ours.medianMicroseconds, ours.p99Microseconds);
        std::printf("%-8d %-22s %12.0f %12.1f %12.1f\n", c.clients, "python socketserver", theirs.linesPerSecond,
                    theirs.medianMicroseconds, theirs.p99Microseconds);
        std::printf("%-8d ratio kivo/python (median of the rounds' ratios): lines/s %.2f, median latency %.2f"
                    " (target: lines/s >= 1)\n",
                    c.clients, percentile(throughputRatios, 0.5), percentile(latencyRatios, 0.5));
    }
    return 0;
}
