#pragma once

// Compiled Python scripts by file name, read through a file system.
//
// Lock order. Loading a script compiles it, which needs the Python lock,
// and Python code calls get and reload while it holds that lock. So get and
// cleanup, which run loads and slots under the manager's lock, take a
// PythonLock first (the order of Python.h: core, Python, GIL, then this
// manager), and let the GIL go while they wait for the manager's lock, read
// files or emit signals; compiling takes the GIL back. ids holds the
// manager's lock only to copy the keys. A thread holding the manager's lock
// thus never waits for the Python lock, so the two cannot deadlock. Code
// that locks a script manager by hand must take a PythonLock first.

#include "plugins/python/Python.h"
#include "plugins/python/Script.h"
#include "plugins/resources/Manager.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace kivo {
namespace plugins {
namespace resources {

class ScriptManager : public Skeleton<python::Script, std::string> {
public:
    ScriptManager(boost::shared_ptr<python::Python> python, boost::shared_ptr<FileSystem> filesystem);
    virtual ~ScriptManager();

    boost::shared_ptr<python::Python> python() const;

    // The same text for every script manager.
    std::string id() const override;
    std::string type() const override;

    boost::shared_ptr<python::Script> get(const std::string& name) override;
    void cleanup() override;
    // Gives the held Script the file's current code (loading it first when
    // it is not cached) and announces it. A failure leaves the old code.
    void reload(const std::string& name) override;
    boost::shared_ptr<python::Script> load(const std::string& name) override;

private:
    boost::shared_ptr<python::Python> _python;
};

} // namespace resources
} // namespace plugins
} // namespace kivo
