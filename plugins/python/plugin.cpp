#include "plugins/python/plugin.h"

#include "core/ScopedNDC.h"

#include <log4cpp/Category.hh>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/python.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo {
namespace plugins {
namespace python {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.python");

using boost::python::error_already_set;
using boost::python::handle;
using boost::python::object;

void debug(const char* message) {
    if (logger.isDebugEnabled())
        logger.debug(message);
}

// The inner nodes of the object tree; their children are plain attributes.
struct TreeObject {};

object owned(PyObject* result) {
    if (!result)
        boost::python::throw_error_already_set();
    return object(handle<>(result));
}

object builtin(const char* name) {
    PyObject* found = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!found) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        boost::python::throw_error_already_set();
    }
    return object(handle<>(boost::python::borrowed(found)));
}

object bytes(const std::string& text) { return owned(PyBytes_FromStringAndSize(text.data(), text.size())); }

object fileName(const std::string& name) { return owned(PyUnicode_DecodeFSDefaultAndSize(name.data(), name.size())); }

// Swaps sys.stdout and sys.stderr for one execution and puts the saved ones
// back. It works on the interpreter's own sys module rather than on a name
// that the executed code can rebind, and its destructor cannot throw. A
// null stream is left as it is.
class StreamRedirector : boost::noncopyable {
public:
    StreamRedirector(PyObject* out, PyObject* err)
        : _savedStdout(out ? current("stdout") : nullptr), _savedStderr(err ? current("stderr") : nullptr),
          _out(out != nullptr), _err(err != nullptr) {
        if ((out && PySys_SetObject("stdout", out) != 0) || (err && PySys_SetObject("stderr", err) != 0)) {
            PendingErrorKeeper keep;
            restore();
            keep.release();
            boost::python::throw_error_already_set();
        }
    }

    ~StreamRedirector() {
        PendingErrorKeeper keep;
        restore();
    }

private:
    // Keeps a pending error aside while the streams are put back.
    struct PendingErrorKeeper {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        bool restoreOnExit = true;
        PendingErrorKeeper() { PyErr_Fetch(&type, &value, &traceback); }
        ~PendingErrorKeeper() {
            if (restoreOnExit)
                PyErr_Restore(type, value, traceback);
        }
        void release() {
            PyErr_Restore(type, value, traceback);
            restoreOnExit = false;
        }
    };

    static PyObject* current(const char* name) {
        PyObject* stream = PySys_GetObject(name);
        Py_XINCREF(stream);
        return stream;
    }

    void restore() {
        if (_out)
            put("stdout", _savedStdout);
        if (_err)
            put("stderr", _savedStderr);
        Py_CLEAR(_savedStdout);
        Py_CLEAR(_savedStderr);
        _out = _err = false;
    }

    // A stream that was missing before goes missing again.
    static void put(const char* name, PyObject* saved) {
        if (PySys_SetObject(name, saved) != 0)
            PyErr_Clear();
    }

    PyObject* _savedStdout;
    PyObject* _savedStderr;
    bool _out;
    bool _err;
};

// Reports the pending Python error the way PyErr_Print does (sys.last_*,
// the standard traceback text on sys.stderr) without its one exception:
// PyErr_Print ends the process on SystemExit, also when a replaced
// sys.excepthook raises it, so the hook is not consulted and SystemExit is
// printed like any other error.
void printPendingError() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type)
        return;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value)
        PyException_SetTraceback(value, traceback);
    if (PySys_SetObject("last_type", type) != 0 || PySys_SetObject("last_value", value) != 0 ||
        PySys_SetObject("last_traceback", traceback ? traceback : Py_None) != 0)
        PyErr_Clear();
    PyErr_Display(type, value, traceback);
    if (PyErr_Occurred())
        PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

object runString(const std::string& code, int start, const Plugin::Scope& scope) {
    // PyRun_String reads a C string and would silently stop at a zero byte.
    if (code.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "source code string cannot contain null bytes");
        boost::python::throw_error_already_set();
    }
    return owned(PyRun_String(code.c_str(), start, scope.globals.ptr(), scope.locals.ptr()));
}

// Reads the whole file, or sets the Python OSError that says why not.
object readFile(const std::string& filename) {
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0)
                ::close(fd);
        }
    } file{::open(filename.c_str(), O_RDONLY | O_CLOEXEC)};
    std::string content;
    struct stat status;
    bool ok = file.fd >= 0 && ::fstat(file.fd, &status) == 0;
    if (ok && S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        ok = false;
    }
    char buffer[65536];
    while (ok) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got > 0)
            content.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0)
            break;
        else if (errno != EINTR)
            ok = false;
    }
    if (!ok) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fileName(filename).ptr());
        boost::python::throw_error_already_set();
    }
    return bytes(content);
}

// Reads, compiles with the file's name (so tracebacks name it) and runs.
object runFile(const std::string& filename, const Plugin::Scope& scope) {
    const object source = readFile(filename);
    const object code = builtin("compile")(source, fileName(filename), "exec");
    return owned(PyEval_EvalCode(code.ptr(), scope.globals.ptr(), scope.locals.ptr()));
}

// The "__builtins__" of code that runs in a namespace of its own: a copy of
// the builtins, so that builtin names cost one dictionary lookup, whose
// misses fall back to the main namespace (the kivo tree, sys, __name__) and
// then to builtins added after the copy was made. The copy lacks the
// builtins module's own __name__, __doc__ and the like, so that those come
// from the main namespace, as they would for code run there. Attribute
// access (__builtins__.print) works as on the builtins module.
const char* const moduleBuiltinsSource =
    "class Builtins(dict):\n"
    "    __slots__ = ()\n"
    "    def __missing__(self, name, main=main, builtins=builtins):\n"
    "        try:\n"
    "            return main[name]\n"
    "        except KeyError:\n"
    "            return builtins[name]\n"
    "    def __getattr__(self, name):\n"
    "        try:\n"
    "            return self[name]\n"
    "        except KeyError:\n"
    "            raise AttributeError(name) from None\n";

const char* const moduleIdentity[] = {"__name__", "__doc__", "__package__", "__loader__", "__spec__"};

// Python's own exit work, which a finalising interpreter does and this one,
// never finalised, would miss: the handlers registered with atexit, then
// the standard streams flushed, then every file still open. A finalising
// interpreter writes out what a file buffers when it destroys the file's
// object; here the objects live on, so the files found alive are flushed
// instead, text files before the binary buffers beneath them. They are
// found in `files`, where every buffered or text file object is put as it
// is made (see rememberFiles): looking for them among all the objects of
// the heap took longer than the exit may last once the heap held millions.
// Errors go where finalisation sends them: atexit reports its handlers'
// own, a file that cannot be flushed is passed over. The modules' functions
// are bound when the plug-in starts, before code of the host's could
// replace them.
const char* const exitWorkSource =
    "files = weakref.WeakSet()\n"
    "def run_handlers(run_exitfuncs=atexit._run_exitfuncs):\n"
    "    try:\n"
    "        run_exitfuncs()\n"
    "    except BaseException:\n"
    "        pass\n"
    "def streams_to_flush(sys=sys, files=files, text=io.TextIOWrapper):\n"
    "    # a daemon thread may open a file while the set is copied\n"
    "    while True:\n"
    "        try:\n"
    "            found = list(files)\n"
    "            break\n"
    "        except RuntimeError:\n"
    "            pass\n"
    "    return ([getattr(sys, 'stdout', None), getattr(sys, 'stderr', None)] +\n"
    "            [file for file in found if isinstance(file, text)] +\n"
    "            [file for file in found if not isinstance(file, text)])\n"
    "def flush(stream):\n"
    "    try:\n"
    "        if stream is not None and not getattr(stream, 'closed', False):\n"
    "            stream.flush()\n"
    "    except BaseException:\n"
    "        pass\n"
    "def describe(stream):\n"
    "    try:\n"
    "        return repr(stream)\n"
    "    except BaseException:\n"
    "        return 'a stream'\n";

// The io classes whose objects buffer what is written to a file: the ones
// open() makes, and any made straight from the classes (a socket's
// makefile, code of the host's). Their construction is hooked where every
// way of making one passes, the type's allocation: a subclass made later
// inherits the hook. Each hook calls the allocation it replaced and puts the
// new object into the exit work's `files`, weakly.
const char* const fileTypeNames[] = {"TextIOWrapper", "BufferedWriter", "BufferedRandom", "BufferedRWPair"};
constexpr int fileTypeCount = sizeof fileTypeNames / sizeof *fileTypeNames;

struct FileTypeHook {
    PyTypeObject* type = nullptr;
    newfunc original = nullptr;
};
FileTypeHook fileTypeHooks[fileTypeCount];
// `files.add`; never released, as the interpreter outlives the plug-in.
PyObject* rememberFile = nullptr;

template <int index>
PyObject* newFile(PyTypeObject* type, PyObject* args, PyObject* keywords) {
    PyObject* const file = fileTypeHooks[index].original(type, args, keywords);
    if (!file)
        return nullptr;
    PyObject* const added = PyObject_CallOneArg(rememberFile, file);
    if (!added) {
        // A file that would not be flushed at exit is not made.
        Py_DECREF(file);
        return nullptr;
    }
    Py_DECREF(added);
    return file;
}

template <int... index>
constexpr std::array<newfunc, sizeof...(index)> fileHooks(std::integer_sequence<int, index...>) {
    return {&newFile<index>...};
}

// Once per process, as the interpreter is started only once.
void rememberFiles(PyObject* add) {
    constexpr std::array<newfunc, fileTypeCount> hooks = fileHooks(std::make_integer_sequence<int, fileTypeCount>());
    const object io = boost::python::import("io");
    Py_INCREF(add);
    rememberFile = add;
    for (int i = 0; i < fileTypeCount; ++i) {
        const object type = io.attr(fileTypeNames[i]);
        FileTypeHook& hook = fileTypeHooks[i];
        hook.type = reinterpret_cast<PyTypeObject*>(type.ptr());
        if (hook.type->tp_new == hooks[i])
            continue;
        hook.original = hook.type->tp_new;
        hook.type->tp_new = hooks[i];
    }
}

// The interpreter finds its standard library from the path of the Python
// it was built against, not from whatever "python3" comes first on PATH.
// It leaves the host's signal handlers and C stdio alone.
void startInterpreter() {
    if (Py_IsInitialized())
        throw core::error("python runtime already running");
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    config.configure_c_stdio = 0;
    config.parse_argv = 0;
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, KIVO_PYTHON_EXECUTABLE);
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
        throw core::error(std::string("python runtime failed to start: ") + (status.err_msg ? status.err_msg : ""));
}

// Freezing Python at exit.
//
// The interpreter is never finalised, so the threads that Python code
// started (daemon or not) keep running while the process ends, and the
// next call they make into the system meets static objects that are being
// destroyed (log categories, Boost.Python's class graph, the libraries' own
// objects): the process crashes and its exit status is lost. So the thread
// that ends the process first runs the exit work that still needs Python
// (registered with atExit), then takes the Python plug-in's locks and the
// GIL, as a PythonLock does, runs Python's own exit work under them (see
// exitWorkSource), and never gives them back, the way a finalising
// interpreter freezes its daemon threads: every other Python thread stops
// where it next needs the GIL or one of the locks, and runs no further
// native code. Nested acquisitions stay free, so exit work that comes
// later on the same thread may still take a PythonLock.
//
// Exit handlers and static destructors run in the reverse order of their
// registration, and a library's static objects, or a function's, register
// when they are made. Registered when the interpreter starts, the handler
// would come too late: Boost.Python makes its class graph when the first
// class with bases is registered, and plug-ins loaded later bring their own
// objects. So it is registered once the plug-in's classes are, and again
// whenever libraries were loaded since (checked when a plug-in publishes
// into the tree, which every plug-in with Python bindings does once its
// library is loaded). It runs once, at the first of its registrations.
//
// The wait for the locks and the GIL, and Python's exit work after it, are
// bounded together: a thread that holds the GIL in a long native call, or
// the core's lock taken from Python and never given back, would keep them
// forever, and an atexit handler may never return. Then the process ends
// at once, with the status it was ending with, rather than hang or go on
// into the static destruction beside that thread.
struct ExitFreeze {
    // Guards plugin and pythonExitWork; held while the locks are taken, so
    // that the plug-in cannot go meanwhile.
    std::mutex pluginMutex;
    Plugin* plugin = nullptr;
    // The functions of exitWorkSource; never released, as the interpreter
    // outlives the plug-in.
    struct {
        PyObject* runHandlers = nullptr;
        PyObject* streamsToFlush = nullptr;
        PyObject* flush = nullptr;
        PyObject* describe = nullptr;
    } pythonExitWork;
    // Guards the rest.
    std::mutex mutex;
    std::vector<void (*)()> work;
    int libraryLoads = -1; // as counted when last registered
    bool ran = false;
};
// Never destroyed: the handler runs while static objects go.
ExitFreeze& exitFreeze = *new ExitFreeze;

const std::chrono::seconds exitFreezeTimeout(5);

// How many times a library has been loaded into the process so far.
int libraryLoads() {
    unsigned long long loads = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            *static_cast<unsigned long long*>(data) = info->dlpi_adds;
            return 1;
        },
        &loads);
    return static_cast<int>(loads);
}

// What holds up the end of the process while the exit work runs, as the
// watchdog says it when the bound has passed.
class ExitStage {
public:
    void set(std::string stage) {
        std::lock_guard<std::mutex> lock(_mutex);
        _stage = std::move(stage);
    }
    std::string get() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _stage;
    }

private:
    std::mutex _mutex;
    std::string _stage = "python code still running at exit holds the interpreter";
};

// Calls a function of the exit work; an error is cleared, as the work's
// own functions report theirs.
PyObject* callExitWork(PyObject* function, PyObject* argument = nullptr) {
    PyObject* const result = argument ? PyObject_CallOneArg(function, argument) : PyObject_CallNoArgs(function);
    if (!result)
        PyErr_Clear();
    return result;
}

// Under the GIL. An error this thread left pending (exit() called from
// native code that Python called) is set aside meanwhile.
void runPythonExitWork(const decltype(ExitFreeze::pythonExitWork)& work, ExitStage& stage) {
    if (!work.runHandlers)
        return;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    stage.set("a python atexit handler has not returned");
    Py_XDECREF(callExitWork(work.runHandlers));
    PyObject* const streams = callExitWork(work.streamsToFlush);
    if (streams && PyList_Check(streams)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(streams); ++i) {
            PyObject* const stream = PyList_GET_ITEM(streams, i);
            std::string name = "a python stream";
            if (PyObject* const described = callExitWork(work.describe, stream)) {
                if (const char* const text = PyUnicode_AsUTF8(described))
                    name = text;
                else
                    PyErr_Clear();
                Py_DECREF(described);
            }
            stage.set("flushing " + name + " left open by python has not ended");
            Py_XDECREF(callExitWork(work.flush, stream));
        }
    }
    Py_XDECREF(streams);
    PyErr_Restore(type, value, traceback);
}

void freezePythonAtExit(int status, void*) {
    std::vector<void (*)()> work;
    {
        std::lock_guard<std::mutex> lock(exitFreeze.mutex);
        if (exitFreeze.ran)
            return;
        exitFreeze.ran = true;
        work.swap(exitFreeze.work);
    }
    for (auto it = work.rbegin(); it != work.rend(); ++it)
        (*it)();

    struct {
        std::mutex mutex;
        std::condition_variable condition;
        bool frozen = false; // and Python's exit work done
    } watch;
    ExitStage stage;
    std::thread watchdog;
    try {
        watchdog = std::thread([&watch, &stage, status] {
            std::unique_lock<std::mutex> lock(watch.mutex);
            if (watch.condition.wait_for(lock, exitFreezeTimeout, [&watch] { return watch.frozen; }))
                return;
            if (logger.isWarnEnabled())
                logger.warn(stage.get() + ": the process ends without its remaining exit work");
            std::fflush(nullptr);
            std::_Exit(status);
        });
    } catch (const std::exception&) {
        // No thread to bound the wait with; freeze all the same.
    }
    decltype(ExitFreeze::pythonExitWork) pythonExitWork;
    {
        std::lock_guard<std::mutex> lock(exitFreeze.pluginMutex);
        if (exitFreeze.plugin)
            new PythonLock(*exitFreeze.plugin);
        else
            PyGILState_Ensure();
        pythonExitWork = exitFreeze.pythonExitWork;
    }
    runPythonExitWork(pythonExitWork, stage);
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        watch.frozen = true;
    }
    watch.condition.notify_all();
    if (watchdog.joinable())
        watchdog.join();
}

// Registers the handler, again if libraries were loaded since it last was
// (or always with `always`).
void armExitFreeze(bool always) {
    std::lock_guard<std::mutex> lock(exitFreeze.mutex);
    const int loads = libraryLoads();
    if (!always && loads == exitFreeze.libraryLoads)
        return;
    exitFreeze.libraryLoads = loads;
    on_exit(&freezePythonAtExit, nullptr);
}

} // namespace

void atExit(void (*work)()) {
    std::lock_guard<std::mutex> lock(exitFreeze.mutex);
    exitFreeze.work.push_back(work);
}

Plugin::Plugin(boost::shared_ptr<core::Core> core)
    : Python(*core), _mainNamespace(*this), _treeObjectClass(*this), _stdout(*this), _stderr(*this),
      _streamCatcher(*this), _builtins(*this), _moduleBuiltins(*this) {
    if (logger.isInfoEnabled())
        logger.info("initializing python runtime()");
    debug("Py_Initialize()");
    startInterpreter();
    // The start left this thread holding the GIL; every way out lets it go.
    try {
        _setUp();
    } catch (const error_already_set&) {
        printPendingError();
        PyEval_SaveThread();
        throw PythonError("<unknown>");
    } catch (...) {
        PyEval_SaveThread();
        throw;
    }
    PyEval_SaveThread();
    std::lock_guard<std::mutex> lock(exitFreeze.pluginMutex);
    exitFreeze.plugin = this;
}

// Made once per process, as the interpreter is started only once.
void Plugin::_makeExitWork() {
    using namespace boost::python;
    dict maker;
    maker["__builtins__"] = *_builtins;
    maker["__name__"] = "kivo.plugins.python";
    maker["atexit"] = import("atexit");
    maker["io"] = import("io");
    maker["sys"] = import("sys");
    maker["weakref"] = import("weakref");
    // Named, so that a traceback through it says where it comes from.
    const object code = builtin("compile")(exitWorkSource, "<python exit work>", "exec");
    owned(PyEval_EvalCode(code.ptr(), maker.ptr(), maker.ptr()));
    rememberFiles(object(maker["files"].attr("add")).ptr());
    std::lock_guard<std::mutex> lock(exitFreeze.pluginMutex);
    auto& work = exitFreeze.pythonExitWork;
    const std::pair<PyObject*&, const char*> functions[] = {{work.runHandlers, "run_handlers"},
                                                            {work.streamsToFlush, "streams_to_flush"},
                                                            {work.flush, "flush"},
                                                            {work.describe, "describe"}};
    for (const auto& function : functions) {
        Py_XDECREF(function.first);
        function.first = object(maker[function.second]).ptr();
        Py_INCREF(function.first);
    }
}

void Plugin::_setUp() {
    using namespace boost::python;
    debug("generating __main__ module and main namespace");
    _mainNamespace = import("__main__").attr("__dict__");
    debug("creating tree object maker");
    _treeObjectClass = class_<TreeObject>("kivo.plugins.python.TreeObject", init<>());
    debug("creating kivo node");
    (*_mainNamespace)["kivo"] = newTreeObject();
    debug("importing sys");
    (*_mainNamespace)["sys"] = import("sys");
    create_outputstream_bindings();
    debug("rewriting sys.stdout");
    _stdout = object(boost::shared_ptr<OutputStreamStdout>(new OutputStreamStdout));
    (*_mainNamespace)["sys"].attr("stdout") = *_stdout;
    debug("rewriting sys.stderr");
    _stderr = object(boost::shared_ptr<OutputStreamStderr>(new OutputStreamStderr));
    (*_mainNamespace)["sys"].attr("stderr") = *_stderr;
    debug("creating stream catcher");
    _streamCatcher = object(boost::shared_ptr<StreamCatcher>(new StreamCatcher));
    debug("creating kivo.globals");
    _set("globals", dict());
    _builtins = import("builtins").attr("__dict__");
    dict maker;
    maker["__builtins__"] = *_builtins;
    maker["__name__"] = "kivo.plugins.python";
    maker["main"] = *_mainNamespace;
    maker["builtins"] = *_builtins;
    runString(moduleBuiltinsSource, Py_file_input, {maker, maker});
    _moduleBuiltins = maker["Builtins"];
    _makeExitWork();
    debug("done");
}

Plugin::~Plugin() {
    std::lock_guard<std::mutex> lock(exitFreeze.pluginMutex);
    if (exitFreeze.plugin == this)
        exitFreeze.plugin = nullptr;
}

void Plugin::initialize(boost::shared_ptr<core::Core> core, boost::shared_ptr<core::Plugin> self) {
    debug("::kivo::plugins::python::Plugin::initialize");
    debug("registering core");
    PythonLock lock(*this);
    try {
        register_python_bindings(boost::dynamic_pointer_cast<Plugin>(self), core);
    } catch (const error_already_set&) {
        throw PythonErrorMessage(_takeError());
    }
    armExitFreeze(true);
}

object Plugin::mainNamespace() { return *_mainNamespace; }

object Plugin::newTreeObject() { return (*_treeObjectClass)(); }

object Plugin::exec_file(const std::string& filename, object locals) {
    return execFile(filename, locals, OutputStream::ptr(), OutputStream::ptr());
}

object Plugin::execute(boost::function<object()> f, OutputStream::ptr out, OutputStream::ptr err) {
    PythonLock lock(*this);
    try {
        const object outSink = out ? object(out) : *_stdout;
        const object errSink = err ? object(err) : *_stderr;
        StreamRedirector redirect(outSink.ptr(), errSink.ptr());
        try {
            return f();
        } catch (const error_already_set&) {
            // Reported while the caller's sinks are still installed.
            _raise(err);
        }
    } catch (const error_already_set&) {
        // The sinks could not be installed.
        _raise(err);
    }
}

void Plugin::_raise(const OutputStream::ptr& err) {
    if (!err)
        throw PythonErrorMessage(_takeError());
    if (logger.isWarnEnabled())
        logger.warn("aborting duo python error");
    // The traceback is put together first and then handed to the caller's
    // sink. Printed straight to a sink that fails (a console client that
    // went away while its code printed), the interpreter would fall back to
    // dumping the error on the process's own standard error.
    const std::string traceback = _takeError();
    try {
        err->write(traceback);
        err->flush();
    } catch (const error_already_set&) {
        PyErr_Clear();
        debug("the error sink refused the traceback");
    } catch (const std::exception& e) {
        // A failing sink reports its own failure.
        if (logger.isDebugEnabled())
            logger.debug(std::string("the error sink refused the traceback: ") + e.what());
    }
    throw PythonError("<unknown>");
}

std::string Plugin::_takeError() {
    // Set aside first: nothing else may run while an error is pending.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    StreamCatcher& catcher = boost::python::extract<StreamCatcher&>(*_streamCatcher);
    StreamRedirector toCatcher(nullptr, _streamCatcher->ptr());
    PyErr_Restore(type, value, traceback);
    printPendingError();
    return catcher.pop();
}

// Python 3 scopes code run with separate globals and locals as a class
// body: the functions, lambdas, classes and comprehensions it defines do not
// see the names it binds (import math, then a function that uses math,
// raises NameError). So a caller's dictionary becomes the code's globals
// too, and the code runs as module code. What it binds stays in that
// dictionary, private to the caller; the main namespace and the builtins
// come in through the dictionary's "__builtins__" entry, which is made the
// first time the dictionary is used, together with a "__name__" entry (the
// main namespace's) unless it has one. Without locals, or with the main
// namespace itself, the code runs in the main namespace. A mapping that is
// no dictionary cannot be globals; it is run as locals beside the main
// namespace.
Plugin::Scope Plugin::_scope(object locals) {
    PyObject* const main = _mainNamespace->ptr();
    if (locals.is_none() || locals.ptr() == main)
        return {*_mainNamespace, *_mainNamespace};
    if (!PyDict_Check(locals.ptr()))
        return {*_mainNamespace, locals};
    PyObject* const current = PyDict_GetItemString(locals.ptr(), "__builtins__");
    if (!current || Py_TYPE(current) != reinterpret_cast<PyTypeObject*>(_moduleBuiltins->ptr())) {
        const object copy = (*_moduleBuiltins)(*_builtins);
        for (const char* name : moduleIdentity)
            if (PyDict_DelItemString(copy.ptr(), name) != 0)
                PyErr_Clear();
        if (PyDict_SetItemString(locals.ptr(), "__builtins__", copy.ptr()) != 0)
            boost::python::throw_error_already_set();
        // Functions take their __module__ from their globals' own __name__,
        // as the code's functions did when the main namespace was their
        // globals.
        PyObject* const name = PyDict_GetItemString(main, "__name__");
        if (name && !PyDict_GetItemString(locals.ptr(), "__name__") &&
            PyDict_SetItemString(locals.ptr(), "__name__", name) != 0)
            boost::python::throw_error_already_set();
    }
    return {locals, locals};
}

object Plugin::exec(const std::string& code, object locals, OutputStream::ptr out, OutputStream::ptr err) {
    core::ScopedNDC ndc("exec python code");
    return execute([&] { return runString(code, Py_file_input, _scope(locals)); }, out, err);
}

object Plugin::eval(const std::string& expression, object locals, OutputStream::ptr out, OutputStream::ptr err) {
    core::ScopedNDC ndc("eval python code");
    return execute([&] { return runString(expression, Py_eval_input, _scope(locals)); }, out, err);
}

object Plugin::evalCompiled(object code, object locals, OutputStream::ptr out, OutputStream::ptr err) {
    core::ScopedNDC ndc("eval compiled python code");
    PythonLock lock(*this);
    try {
        locals["__kivo_dirty_hack__code__"] = code;
    } catch (const error_already_set&) {
        throw PythonErrorMessage(_takeError());
    }
    return execute([&] { return runString("eval(__kivo_dirty_hack__code__)", Py_eval_input, _scope(locals)); },
                   out, err);
}

object Plugin::execFunctor(boost::function<object()> functor, OutputStream::ptr out, OutputStream::ptr err) {
    core::ScopedNDC ndc("exec functor");
    return execute(functor, out, err);
}

object Plugin::execFile(const std::string& filename, object locals, OutputStream::ptr out, OutputStream::ptr err) {
    core::ScopedNDC ndc("exec python file '" + filename + "'");
    return execute([&] { return runFile(filename, _scope(locals)); }, out, err);
}

object Plugin::_walk(const std::string& path, std::string& leaf) {
    if (path.empty()) {
        PyErr_SetString(PyExc_ValueError, "empty tree path");
        boost::python::throw_error_already_set();
    }
    std::vector<std::string> parts;
    boost::split(parts, path, boost::is_any_of("."));
    leaf = parts.back();
    parts.pop_back();
    object node = (*_mainNamespace)["kivo"];
    const object hasattr = builtin("hasattr");
    for (const std::string& part : parts) {
        const boost::python::str name(part.data(), part.size());
        if (hasattr(node, name)) {
            node = boost::python::getattr(node, name);
        } else {
            const object child = newTreeObject();
            boost::python::setattr(node, name, child);
            node = child;
        }
    }
    return node;
}

void Plugin::_set(const std::string& path, object value) {
    std::string leaf;
    const object node = _walk(path, leaf);
    boost::python::setattr(node, boost::python::str(leaf.data(), leaf.size()), value);
}

// A failure is handed over as an exception with its text rather than left
// pending: once the lock is gone a pending error would surface in whatever
// Python call the thread makes next.
void Plugin::set(const std::string& path, object value) {
    PythonLock lock(*this);
    try {
        _set(path, value);
    } catch (const error_already_set&) {
        throw PythonErrorMessage(_takeError());
    }
    // A plug-in publishing itself: its library's objects are made by now.
    armExitFreeze(false);
}

object Plugin::get(const std::string& path) {
    PythonLock lock(*this);
    try {
        std::string leaf;
        const object node = _walk(path, leaf);
        return boost::python::getattr(node, boost::python::str(leaf.data(), leaf.size()));
    } catch (const error_already_set&) {
        throw PythonErrorMessage(_takeError());
    }
}

object Plugin::compileCode(const std::string& code, const std::string& filename) {
    PythonLock lock(*this);
    boost::python::dict arguments;
    try {
        // The builtin travels in the dictionary so that a global named
        // "compile" in the main namespace cannot stand in for it.
        arguments["compile"] = builtin("compile");
        arguments["code"] = bytes(code);
        arguments["filename"] = fileName(filename);
    } catch (const error_already_set&) {
        throw PythonErrorMessage(_takeError());
    }
    return eval("compile(code, filename, 'exec')", arguments, OutputStream::ptr(), OutputStream::ptr());
}

Script::ptr Plugin::compile(const std::string& code, const std::string& filename) {
    PythonLock lock(*this);
    return Script::ptr(new Script(shared_from_this(), compileCode(code, filename), code));
}

} // namespace python
} // namespace plugins
} // namespace kivo

namespace {

boost::shared_ptr<kivo::core::Plugin> createPluginObject(boost::shared_ptr<kivo::core::Core> core) {
    return boost::shared_ptr<kivo::core::Plugin>(new kivo::plugins::python::Plugin(core));
}

} // namespace

KIVO_PLUGIN_ENTRY(__init_kivo_plugins_python_plugin__, createPluginObject)
