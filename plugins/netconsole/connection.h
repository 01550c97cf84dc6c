#pragma once

// One console client; private to the library.

#include "core/Lockable.h"
#include "core/ref_ptr.h"
#include "plugins/python/OutputStream.h"
#include "plugins/python/Python.h"

#include <asio/io_service.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/ip/tcp.hpp>

#include <boost/enable_shared_from_this.hpp>
#include <boost/python/dict.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <string>

namespace kivo {
namespace plugins {
namespace netconsole {

// The service an asio socket or acceptor belongs to.
template <class IoObject>
asio::io_service& serviceOf(IoObject& object) {
    return static_cast<asio::io_service&>(asio::query(object.get_executor(), asio::execution::context));
}

// Serves one client: greets it with "> ", runs each received line as Python
// with the client's own locals, and is itself the output and error stream
// of that code, so every line the code writes goes to the socket at once.
// After each received chunk the prompt follows.
//
// The Lockable is the write lock: every use of the socket and of the line
// buffer happens under it, because besides the connection's own service
// thread any Python thread holding this stream may write to it. A thread
// that holds the GIL lets it go while it waits for the lock or for the
// socket.
class Connection : public core::ref_ptr<Connection>,
                   public core::Lockable,
                   public python::LineMaker,
                   public boost::enable_shared_from_this<Connection> {
public:
    // How long one send may wait for a client that does not read before
    // the connection is closed.
    static constexpr std::chrono::seconds writeDeadline{5};
    // The longest line kept; longer ones are refused up to their line feed.
    static constexpr std::size_t maxLineLength = 65536;

    static boost::shared_ptr<Connection> create(boost::shared_ptr<python::Python> python, asio::io_service& service);
    ~Connection();

    asio::ip::tcp::socket& socket() { return _socket; }

    // Called once the accept has completed. Ends the connection itself on
    // a failure.
    void start();

    // Sends the whole text within writeDeadline, or closes the connection
    // and throws kivo::core::error.
    void send(const std::string& text, bool more = false);

    // The stream face, guarded by the write lock.
    void write(const std::string& text) override;
    void flush() override;
    void onLine(const std::string& line) override;

private:
    Connection(boost::shared_ptr<python::Python> python, asio::io_service& service);

    void startRead();
    bool checkError(const asio::error_code& error);
    void handleRead(const asio::error_code& error, std::size_t bytes);
    void handleChunk(const std::string& chunk);
    void runLine(const std::string& line);
    void refuseLongLine();
    void waitWritable(std::chrono::milliseconds timeout);
    [[noreturn]] void fail(const std::string& reason);
    void end();

    char _data[1024];
    std::string _pending;
    asio::ip::tcp::socket _socket;
    boost::shared_ptr<python::Python> _python;
    python::GuardedObject<boost::python::dict> _locals;
    // Dropping the rest of a refused line, up to its line feed.
    bool _discarding = false;
    // Set under the write lock once the socket failed or the connection
    // ended; every later send fails at once.
    std::atomic<bool> _closed{false};
};

} // namespace netconsole
} // namespace plugins
} // namespace kivo
