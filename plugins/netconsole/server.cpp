#include "plugins/netconsole/server.h"

#include "plugins/netconsole/connection.h"
#include "plugins/netconsole/plugin.h"

#include <log4cpp/Category.hh>

namespace kivo {
namespace plugins {
namespace netconsole {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.netconsole.server");

// Pause before accepting again after a failed accept: the usual cause, no
// descriptor left, fails again at once and would otherwise spin.
constexpr std::chrono::milliseconds acceptRetryDelay{100};

std::string peerOf(asio::ip::tcp::socket& socket) {
    asio::error_code error;
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
    if (error)
        return "unknown peer (" + error.message() + ")";
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

asio::ip::tcp::acceptor::endpoint_type loopback(unsigned int port) {
    checkPort(port);
    // The console runs whatever it is sent and asks nobody who they are,
    // so it is only reachable from this machine.
    return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
}

} // namespace

Server::Server(boost::shared_ptr<python::Python> python, unsigned int port, asio::io_service& service)
    : _acceptor(service, loopback(port), true), _python(python), _retry(service) {
    startAccept();
    if (logger.isInfoEnabled())
        logger.info("listening on port " + std::to_string(port));
}

Server::~Server() = default;

void Server::startAccept() {
    const boost::shared_ptr<Connection> connection = Connection::create(_python, serviceOf(_acceptor));
    _acceptor.async_accept(connection->socket(), [this, connection](const asio::error_code& error) {
        handleAccept(connection, error);
    });
}

void Server::handleAccept(boost::shared_ptr<Connection> connection, const asio::error_code& error) {
    if (error == asio::error::operation_aborted)
        return;
    if (error) {
        // One failed accept (no descriptor left, a client that reset before
        // it was taken) must not end accepting for good.
        if (logger.isWarnEnabled())
            logger.warn("accept failed: " + error.message());
        retryAccept();
        return;
    }
    if (logger.isInfoEnabled()) {
        logger.info("new connection");
        logger.info("connection from " + peerOf(connection->socket()));
    }
    connection->start();
    connection.reset();
    acceptNext();
}

void Server::acceptNext() {
    try {
        startAccept();
    } catch (const std::exception& e) {
        if (logger.isWarnEnabled())
            logger.warn(std::string("accept failed: ") + e.what());
        retryAccept();
    }
}

void Server::retryAccept() {
    _retry.expires_after(acceptRetryDelay);
    _retry.async_wait([this](const asio::error_code& error) {
        if (!error)
            acceptNext();
    });
}

} // namespace netconsole
} // namespace plugins
} // namespace kivo
