#pragma once

#include "plugins/netconsole/NetConsole.h"
#include "tests/plugins/netconsole/ConsoleClient.h"
#include "tests/plugins/python/PythonFixture.h"

#include <cstring>
#include <string>

namespace kivo {
namespace test {

// A real core with the Python plug-in and the network console loaded by
// name, every log event captured.
class NetConsoleTest : public PythonTest {
protected:
    boost::shared_ptr<plugins::netconsole::NetConsole> console = core->plugin<plugins::netconsole::NetConsole>();

    // Starts one more server from Python, the way a script does, on a port
    // that was free a moment ago (another test may take it in between:
    // then the next one is tried).
    unsigned short startConsole() {
        for (int attempt = 0;; ++attempt) {
            const unsigned short port = freePort();
            try {
                run("kivo.plugins.netconsole.NetConsole.start(" + std::to_string(port) + ")");
                return port;
            } catch (const plugins::python::PythonErrorMessage& e) {
                if (attempt == 5 || !std::strstr(e.what(), "Address already in use"))
                    throw;
            }
        }
    }

    bool loggedStartingWith(const std::string& category, int priority, const std::string& prefix) {
        for (const LogLine& line : log.lines())
            if (line.category == category && line.priority == priority && line.message.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    // The message of the Python exception that the statement raises, or ""
    // when it raises none.
    std::string pythonFailure(const std::string& statement) {
        try {
            run(statement);
        } catch (const plugins::python::PythonErrorMessage& e) {
            const std::string traceback = e.what();
            const std::string::size_type start = traceback.rfind('\n', traceback.size() - 2);
            return traceback.substr(start == std::string::npos ? 0 : start + 1,
                                    traceback.size() - (start == std::string::npos ? 0 : start + 1) - 1);
        }
        return "";
    }
};

} // namespace test
} // namespace kivo
