// The cost of one exec of a trivial statement through the Python plug-in
// (its locks, the GIL, stream redirection, error check) against a bare
// PyRun_String of the same statement on the same dictionaries, measured in
// one run. Prints both figures and their ratio; then the same for name
// lookups in a function that code run through the plug-in defined.
#include "bench/BenchSupport.h"
#include "core/Core.h"
#include "plugins/python/Python.h"

#include <boost/python.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using kivo::plugins::python::OutputStream;
using kivo::plugins::python::Python;
using kivo::plugins::python::PythonLock;
using Clock = std::chrono::steady_clock;
using kivo::bench::median;

const char* const statement = "x = 1";
constexpr int callsPerRound = 20000;
constexpr int rounds = 9;

template <class F>
double microsecondsPerCall(F call) {
    const auto start = Clock::now();
    for (int i = 0; i < callsPerRound; ++i)
        call();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / callsPerRound;
}

// Reads one builtin and one name of the main namespace per iteration.
const char* const lookupFunction =
    "def f(n):\n"
    "    t = 0\n"
    "    for i in range(n):\n"
    "        t += len(kivo.globals)\n"
    "    return t\n";
constexpr int lookupsPerCall = 1000;
constexpr int lookupCalls = 200;

double nanosecondsPerLookup(const boost::python::object& f) {
    const auto start = Clock::now();
    for (int i = 0; i < lookupCalls; ++i)
        f(lookupsPerCall);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (lookupCalls * lookupsPerCall);
}

} // namespace

int main() {
    kivo::bench::enterRunFolder();
    boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
    boost::shared_ptr<Python> python = core->plugin<Python>();

    kivo::plugins::python::GuardedObject<> globals(*python);
    kivo::plugins::python::GuardedObject<boost::python::dict> locals(*python);
    {
        PythonLock lock(*python);
        globals = boost::python::object(boost::python::borrowed(PyModule_GetDict(PyImport_AddModule("__main__"))));
        locals = boost::python::dict();
    }

    auto throughPlugin = [&] {
        PythonLock lock(*python);
        python->exec(statement, *locals, OutputStream::ptr(), OutputStream::ptr());
    };
    auto bare = [&] {
        PyObject* result = PyRun_String(statement, Py_file_input, globals->ptr(), locals->ptr());
        if (!result) {
            PyErr_Print();
            std::exit(1);
        }
        Py_DECREF(result);
    };

    std::vector<double> pluginTimes, bareTimes;
    for (int round = 0; round < rounds; ++round) {
        pluginTimes.push_back(microsecondsPerCall(throughPlugin));
        PythonLock lock(*python);
        bareTimes.push_back(microsecondsPerCall(bare));
    }

    const double pluginTime = median(pluginTimes);
    const double bareTime = median(bareTimes);
    std::printf("statement: %s (%d calls x %d rounds, median round)\n", statement, callsPerRound, rounds);
    std::printf("through the plug-in: %.3f us per exec\n", pluginTime);
    std::printf("bare PyRun_String:   %.3f us per call\n", bareTime);
    std::printf("ratio: %.2f (target <= 2)\n", pluginTime / bareTime);

    // The price of running code as module code in its own dictionary: a
    // function defined through the plug-in reaches builtins and the main
    // namespace through the dictionary's "__builtins__" copy, against the
    // same function in a plain module namespace that holds kivo itself.
    kivo::plugins::python::GuardedObject<> scoped(*python);
    kivo::plugins::python::GuardedObject<> plain(*python);
    {
        PythonLock lock(*python);
        boost::python::dict own;
        python->exec(lookupFunction, own, OutputStream::ptr(), OutputStream::ptr());
        scoped = own["f"];
        boost::python::dict module;
        module["__builtins__"] = boost::python::import("builtins");
        module["kivo"] = (*globals)["kivo"];
        PyObject* result = PyRun_String(lookupFunction, Py_file_input, module.ptr(), module.ptr());
        if (!result) {
            PyErr_Print();
            std::exit(1);
        }
        Py_DECREF(result);
        plain = module["f"];
    }
    std::vector<double> scopedTimes, plainTimes;
    for (int round = 0; round < rounds; ++round) {
        PythonLock lock(*python);
        scopedTimes.push_back(nanosecondsPerLookup(*scoped));
        plainTimes.push_back(nanosecondsPerLookup(*plain));
    }
    const double scopedTime = median(scopedTimes);
    const double plainTime = median(plainTimes);
    std::printf("\nname lookups in a function, %d iterations of len(kivo.globals) per call:\n", lookupsPerCall);
    std::printf("defined through the plug-in: %.1f ns per iteration\n", scopedTime);
    std::printf("plain module namespace:      %.1f ns per iteration\n", plainTime);
    std::printf("ratio: %.2f (no target)\n", scopedTime / plainTime);
    return 0;
}
