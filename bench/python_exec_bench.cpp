// The cost of one exec of a trivial statement through the Python plug-in
// (its locks, the GIL, stream redirection, error check) against a bare
// PyRun_String of the same statement on the same dictionaries, measured in
// one run. Prints both figures and their ratio.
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

const char* const statement = "x = 1";
constexpr int callsPerRound = 20000;
constexpr int rounds = 9;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <class F>
double microsecondsPerCall(F call) {
    const auto start = Clock::now();
    for (int i = 0; i < callsPerRound; ++i)
        call();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / callsPerRound;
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
        boost::python::dict scratch;
        globals = python->eval("globals()", scratch, OutputStream::ptr(), OutputStream::ptr());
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
    return 0;
}
