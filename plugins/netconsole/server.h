#pragma once

// One listening console server; private to the library.

#include "core/ref_ptr.h"
#include "plugins/python/Python.h"

#include <asio/io_service.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

namespace kivo {
namespace plugins {
namespace netconsole {

class Connection;

// Accepts clients on 127.0.0.1:port and starts a Connection for each. Its
// pending operations hold a plain pointer to it, so it must outlive the
// service's handlers (the plug-in keeps it until the threads are joined).
class Server : public core::ref_ptr<Server>, public boost::enable_shared_from_this<Server> {
public:
    // Throws kivo::core::error for a port outside 1..65535 and
    // asio::system_error when the port cannot be opened.
    Server(boost::shared_ptr<python::Python> python, unsigned int port, asio::io_service& service);
    ~Server();

private:
    void startAccept();
    void handleAccept(boost::shared_ptr<Connection> connection, const asio::error_code& error);
    void acceptNext();
    void retryAccept();

    asio::ip::tcp::acceptor _acceptor;
    boost::shared_ptr<python::Python> _python;
    asio::steady_timer _retry;
};

} // namespace netconsole
} // namespace plugins
} // namespace kivo
