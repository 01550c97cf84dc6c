#include "plugins/resources/ScriptManager.h"

namespace kivo {
namespace plugins {
namespace resources {

namespace {

typedef Skeleton<python::Script, std::string> Base;

// The Python lock, then this manager's lock, with the GIL free in between
// (see the header): the holder of the manager's lock may be a thread that
// needs the GIL to finish, and file reading and signal slots need no GIL.
class ManagerLock : boost::noncopyable {
public:
    ManagerLock(python::Python& python, core::Lockable& manager) : _python(python), _manager(manager) {}

private:
    python::PythonLock _python;
    python::GILRelease _gil;
    core::Lockable::ScopedLock _manager;
};

} // namespace

ScriptManager::ScriptManager(boost::shared_ptr<python::Python> python, boost::shared_ptr<FileSystem> filesystem)
    : Base(filesystem), _python(python) {}

ScriptManager::~ScriptManager() = default;

boost::shared_ptr<python::Python> ScriptManager::python() const { return _python; }

std::string ScriptManager::id() const { return "::kivo::plugins::resources::ScriptManager"; }

std::string ScriptManager::type() const { return "::kivo::plugins::python::Script"; }

boost::shared_ptr<python::Script> ScriptManager::get(const std::string& name) {
    ManagerLock lock(*_python, *this);
    return Base::get(name);
}

void ScriptManager::cleanup() {
    ManagerLock lock(*_python, *this);
    Base::cleanup();
}

boost::shared_ptr<python::Script> ScriptManager::load(const std::string& name) {
    const std::string source = filesystem()->fetch_as_string(name);
    return _python->compile(source, name);
}

void ScriptManager::reload(const std::string& name) {
    boost::shared_ptr<python::Script> script = get(name);
    const std::string source = filesystem()->fetch_as_string(name);
    {
        python::PythonLock lock(*_python);
        script->code(_python->compileCode(source, name), source);
    }
    onResourceChanged(name, script);
}

} // namespace resources
} // namespace plugins
} // namespace kivo
