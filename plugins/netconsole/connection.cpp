#include "plugins/netconsole/connection.h"

#include <log4cpp/Category.hh>

#include <asio/write.hpp>

#include <boost/algorithm/string/replace.hpp>
#include <boost/python.hpp>
#include <boost/thread/lock_types.hpp>

#include <poll.h>

namespace kivo {
namespace plugins {
namespace netconsole {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.netconsole.connection");

using Clock = std::chrono::steady_clock;

// How often a send waiting for the client looks whether the plug-in is
// shutting down.
constexpr std::chrono::milliseconds shutdownCheck{100};

void warn(const std::string& message) {
    if (logger.isWarnEnabled())
        logger.warn(message);
}

// The write lock, taken without holding the GIL while waiting: its holder
// may need the GIL before it lets go.
class WriteLock : boost::noncopyable {
public:
    explicit WriteLock(core::Lockable& lockable) : _lock(lockable.mutex(), boost::try_to_lock) {
        if (_lock.owns_lock())
            return;
        if (PyGILState_Check()) {
            python::GILRelease release;
            _lock.lock();
        } else {
            _lock.lock();
        }
    }

private:
    boost::unique_lock<boost::recursive_mutex> _lock;
};

} // namespace

constexpr std::chrono::seconds Connection::writeDeadline;
constexpr std::size_t Connection::maxLineLength;

Connection::Connection(boost::shared_ptr<python::Python> python, asio::io_service& service)
    : _socket(service), _python(python), _locals(*python) {
    python::PythonLock lock(*_python);
    _locals = boost::python::dict();
}

boost::shared_ptr<Connection> Connection::create(boost::shared_ptr<python::Python> python, asio::io_service& service) {
    boost::shared_ptr<Connection> connection(new Connection(python, service));
    if (logger.isDebugEnabled())
        logger.debug("Connection()");
    return connection;
}

Connection::~Connection() {
    if (logger.isDebugEnabled())
        logger.debug("~Connection()");
}

void Connection::start() {
    try {
        if (logger.isInfoEnabled())
            logger.info("new connection");
        {
            WriteLock lock(*this);
            // Sends wait for the socket themselves, against a deadline.
            _socket.non_blocking(true);
            // An answer is an output line and then the prompt, two small
            // sends: with Nagle's algorithm the prompt would wait for the
            // client's delayed acknowledgement of the line.
            _socket.set_option(asio::ip::tcp::no_delay(true));
        }
        send("> ");
        startRead();
    } catch (const std::exception& e) {
        warn(std::string("closing connection: ") + e.what());
        end();
    }
}

void Connection::send(const std::string& text, bool more) {
    WriteLock lock(*this);
    if (_closed)
        throw core::error("connection closed");
    const char* data = text.data();
    std::size_t left = text.size();
    const Clock::time_point deadline = Clock::now() + writeDeadline;
    while (left > 0) {
        if (serviceOf(_socket).stopped())
            fail("netconsole shutting down");
        asio::error_code error;
        // Output lines go out with MSG_MORE: the kernel joins them with the
        // prompt that ends the chunk into one segment (or sends them once a
        // segment is full, or after its short cork timeout), so a round trip
        // costs the client one wake-up instead of one per line.
        const std::size_t sent =
            _socket.send(asio::buffer(data, left), more ? MSG_MORE : 0, error);
        data += sent;
        left -= sent;
        if (!error || error == asio::error::interrupted)
            continue;
        if (error != asio::error::would_block && error != asio::error::try_again)
            fail("write failed: " + error.message());
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0)
            fail("client stopped reading, write timed out after " + std::to_string(writeDeadline.count()) +
                 " seconds");
        waitWritable(std::min(remaining, shutdownCheck));
    }
}

void Connection::waitWritable(std::chrono::milliseconds timeout) {
    pollfd descriptor{_socket.native_handle(), POLLOUT, 0};
    const int milliseconds = static_cast<int>(timeout.count()) + 1;
    if (PyGILState_Check()) {
        python::GILRelease release;
        ::poll(&descriptor, 1, milliseconds);
    } else {
        ::poll(&descriptor, 1, milliseconds);
    }
}

void Connection::fail(const std::string& reason) {
    // Under the write lock. Shutting the socket down also completes a read
    // that may be pending, which then ends the connection.
    _closed = true;
    asio::error_code ignored;
    _socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    warn(reason + ", closing connection");
    throw core::error(reason);
}

void Connection::write(const std::string& text) {
    WriteLock lock(*this);
    // Nothing piles up in the line buffer once nobody can receive it.
    if (_closed)
        throw core::error("connection closed");
    LineMaker::write(text);
}

void Connection::flush() {
    WriteLock lock(*this);
    LineMaker::flush();
}

void Connection::onLine(const std::string& line) { send(line + "\n", true); }

void Connection::startRead() {
    const boost::shared_ptr<Connection> self = shared_from_this();
    WriteLock lock(*this);
    _socket.async_read_some(asio::buffer(_data, sizeof _data - 1),
                            [self](const asio::error_code& error, std::size_t bytes) { self->handleRead(error, bytes); });
}

bool Connection::checkError(const asio::error_code& error) {
    if (!error)
        return false;
    warn(std::string("error occured: ") + asio::system_error(error).what());
    return true;
}

void Connection::handleRead(const asio::error_code& error, std::size_t bytes) {
    // Nothing may leave a completion handler: it would end the service
    // thread's run. Whatever goes wrong ends this connection only.
    try {
        if (checkError(error)) {
            end();
            return;
        }
        handleChunk(std::string(_data, bytes));
        if (_closed) {
            end();
            return;
        }
        flush();
        send("> ");
        startRead();
    } catch (const std::exception& e) {
        warn(std::string("closing connection: ") + e.what());
        end();
    } catch (...) {
        warn("closing connection: unknown exception");
        end();
    }
}

void Connection::handleChunk(const std::string& received) {
    if (logger.isDebugEnabled())
        logger.debug("received: '" + boost::algorithm::replace_all_copy(received, "\n", "\\n") + "'");
    // A zero byte stays where it is: the line that holds it fails with
    // Python's own error, and the lines around it run as sent.
    std::string chunk = received;
    if (_discarding) {
        const std::string::size_type end = chunk.find('\n');
        if (end == std::string::npos)
            return;
        chunk.erase(0, end + 1);
        _discarding = false;
    }
    _pending += chunk;
    std::string::size_type end;
    // Once the plug-in shuts down, the line running finishes and no other
    // starts.
    while (!_closed && !serviceOf(_socket).stopped() && (end = _pending.find('\n')) != std::string::npos) {
        std::string line = _pending.substr(0, end);
        _pending.erase(0, end + 1);
        if (line.size() > maxLineLength) {
            refuseLongLine();
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        runLine(line);
    }
    if (_pending.size() > maxLineLength) {
        _pending.clear();
        _discarding = true;
        refuseLongLine();
    }
}

void Connection::refuseLongLine() {
    warn("line too long, discarded");
    send("line too long: more than " + std::to_string(maxLineLength) + " bytes without a line feed, discarded\n", true);
}

void Connection::runLine(const std::string& line) {
    const python::OutputStream::ptr self = shared_from_this();
    try {
        python::PythonLock lock(*_python);
        try {
            if (!line.empty() && line[0] == '=') {
                boost::python::object result = _python->eval(line.substr(1), *_locals, self, self);
                (*_locals)["__netconsole_result_helper__"] = result;
                // What print(__netconsole_result_helper__) does, without
                // compiling that statement again for every line: "print"
                // found as the statement would find it, called with the
                // client's streams in place.
                boost::python::object locals = *_locals;
                _python->execFunctor(
                    [&locals, &result]() -> boost::python::object {
                        // Looked up as the statement would: the client's
                        // names, then builtins, then the main namespace.
                        PyObject* print = PyDict_Check(locals.ptr())
                                              ? PyDict_GetItemString(locals.ptr(), "print")
                                              : nullptr;
                        if (!print)
                            print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
                        if (!print)
                            print = PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "print");
                        if (!print) {
                            PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
                            boost::python::throw_error_already_set();
                        }
                        return boost::python::object(boost::python::borrowed(print))(result);
                    },
                    self, self);
                result = boost::python::object();
            } else {
                _python->exec(line, *_locals, self, self);
            }
        } catch (const boost::python::error_already_set&) {
            // Not the code's failure (that arrives as PythonError) but one
            // around it; no error may stay pending once the lock is gone.
            PyErr_Clear();
            throw std::runtime_error("python error outside the executed code");
        }
    } catch (const core::error& e) {
        warn(std::string("exception in python exec: ") + e.what());
    }
}

void Connection::end() {
    {
        WriteLock lock(*this);
        _closed = true;
        asio::error_code ignored;
        _socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        _socket.close(ignored);
    }
    // Python may still hold this stream (a client that kept sys.stdout in
    // its own names holds the connection through its locals); emptying
    // the locals breaks that cycle.
    try {
        python::PythonLock lock(*_python);
        _locals->clear();
    } catch (...) {
    }
}

} // namespace netconsole
} // namespace plugins
} // namespace kivo
