/*
 * Checks how the Python plug-in runs code: exec, eval, compiled code, functors and files. Each run
 * gets an output sink and an error sink; an empty Sink sends that stream to the log, while a
 * caller's sink receives its lines. outcomeOf sorts each run into a return, a PythonError or a
 * PythonErrorMessage and keeps the text, which the tests compare exactly or by its end. Later
 * checks cover the process's standard streams, the restoring of sys.stdout and sys.stderr, pending
 * Python errors and open descriptors, and a child process shows that SystemExit never ends the
 * host.
 */
#include "tests/plugins/python/PythonFixture.h"

#include "tests/support/StandardStreams.h"
#include "tests/support/Subprocess.h"

#include <boost/make_shared.hpp>

#include <dirent.h>

#include <fstream>
#include <stdexcept>

using kivo::plugins::python::PythonError;
using kivo::plugins::python::PythonErrorMessage;
using kivo::test::Lines;
using kivo::test::PythonTest;
using kivo::test::RunFolder;
namespace bp = boost::python;

namespace {

// The rows show the split: with a caller's error sink the traceback goes there and the error text
// is <unknown>; without one, the traceback becomes the error's message.
enum class Outcome { Returns, Error, ErrorMessage };

// The traceback of 1/0 run as a code string, whose file name is <string>.
const char* const divisionTraceback =
    "Traceback (most recent call last):\n"
    "  File \"<string>\", line 1, in <module>\n"
    "ZeroDivisionError: division by zero\n";

// The size check comes first so the unsigned subtraction cannot wrap: text ab with tail abc
// returns false before reaching it.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Counts the entries of /proc/self/fd, including . and .. and the descriptor of the listing
// itself; these extras are the same in every call, so two counts still compare.
int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

struct Call {
    Outcome outcome = Outcome::Returns;
    std::string text;
};

// Runs `work` and reports how it ended; any other exception fails the test.
template <class F>
Call outcomeOf(F work) {
    Call call;
    // The handler order decides the class when an exception matches both types.
    try {
        work();
    } catch (const PythonErrorMessage& e) {
        call = {Outcome::ErrorMessage, e.what()};
    } catch (const PythonError& e) {
        call = {Outcome::Error, e.what()};
    }
    return call;
}

} // namespace

// Each row runs with its own sinks; the caller's sinks get the output, the
// default ones log it, and the standard streams are back in place afterwards
// whatever the code did.
TEST_F(PythonTest, ExecReportsOutputAndErrorsThroughTheChosenSinks) {
    // Code that rebinds sys in __main__, replaces the streams or deletes one still leaves the
    // streams restored, and a deleted stdout does not stop the traceback reaching the error sink.
    // The zero-byte row builds its string with length 11 so the NUL and what follows stay in the
    // code.
    struct Row {
        const char* name;
        std::string code;
        bool out, err;
        Outcome outcome;
        std::string text;  // exact for PythonError, the end of the text for PythonErrorMessage
        std::vector<std::string> outLines, errLines, stdoutLog, stderrLog;
        bool warned;
    } rows[] = {
        {"print to out", "print('hi')\nprint(1, 2)", true, true, Outcome::Returns, "", {"hi", "1 2"}, {}, {}, {}, false},
        {"write to err", "import sys\nsys.stderr.write('e\\n')", true, true, Outcome::Returns, "", {}, {"e"}, {}, {}, false},
        {"default out logs", "print('to the log')", false, false, Outcome::Returns, "", {}, {}, {"to the log"}, {}, false},
        {"default err logs", "import sys\nsys.stderr.write('bad\\n')", false, false, Outcome::Returns, "", {}, {}, {}, {"bad"}, false},
        {"error to err sink", "1/0", true, true, Outcome::Error, "<unknown>", {},
         {"Traceback (most recent call last):", "  File \"<string>\", line 1, in <module>",
          "ZeroDivisionError: division by zero"},
         {}, {}, true},
        {"error to default err", "1/0", true, false, Outcome::ErrorMessage, divisionTraceback, {}, {}, {}, {}, false},
        {"output before error", "print('a')\nraise KeyError('k')", true, false, Outcome::ErrorMessage, "KeyError: 'k'\n",
         {"a"}, {}, {}, {}, false},
        {"error with only err", "1/0", false, true, Outcome::Error, "<unknown>", {},
         {"Traceback (most recent call last):", "  File \"<string>\", line 1, in <module>",
          "ZeroDivisionError: division by zero"},
         {}, {}, true},
        {"syntax error", "x = (", false, false, Outcome::ErrorMessage, "SyntaxError: '(' was never closed\n", {}, {}, {}, {}, false},
        {"zero byte", std::string("x = 1\0raise", 11), false, false, Outcome::ErrorMessage,
         "ValueError: source code string cannot contain null bytes\n", {}, {}, {}, {}, false},
        {"code rebinds sys", "import __main__\n__main__.sys = 42\nprint('still')", true, true, Outcome::Returns, "",
         {"still"}, {}, {}, {}, false},
        {"code replaces the streams", "import sys\nsys.stdout = None\nsys.stderr = None", true, true, Outcome::Returns,
         "", {}, {}, {}, {}, false},
        {"code deletes the streams", "import sys\ndel sys.stdout\n1/0", true, true, Outcome::Error, "<unknown>", {},
         {"Traceback (most recent call last):", "  File \"<string>\", line 3, in <module>",
          "ZeroDivisionError: division by zero"},
         {}, {}, true},
    };

    // The default streams are taken once under the lock; after every row the same objects must be
    // back in sys.
    PyObject* defaultOut;
    PyObject* defaultErr;
    {
        PythonLock lock(*python);
        defaultOut = PySys_GetObject("stdout");
        defaultErr = PySys_GetObject("stderr");
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared so that each row's log checks see only its own messages.
        log.clear();
        auto out = boost::make_shared<Lines>();
        auto err = boost::make_shared<Lines>();
        const Call call = outcomeOf([&] {
            PythonLock lock(*python);
            bp::dict locals;
            // An empty Sink chooses the default, which logs the stream under the stdout or stderr
            // category.
            python->exec(row.code, locals, row.out ? out : Sink(), row.err ? err : Sink());
        });
        EXPECT_EQ(call.outcome, row.outcome);
        // Error texts are compared exactly; for a return the empty tail always matches, and for
        // ErrorMessage the end of the traceback is checked.
        if (row.outcome == Outcome::Error)
            EXPECT_EQ(call.text, row.text);
        else
            EXPECT_TRUE(endsWith(call.text, row.text)) << call.text;
        EXPECT_EQ(out->lines, row.outLines);
        EXPECT_EQ(err->lines, row.errLines);
        EXPECT_EQ(log.messages("kivo.plugins.python.stdout"), row.stdoutLog);
        EXPECT_EQ(log.messages("kivo.plugins.python.stderr"), row.stderrLog);
        // The warning at priority 400 appears exactly in the rows where a traceback went to a
        // caller's error sink.
        EXPECT_EQ(log.contains("kivo.plugins.python", 400, "aborting duo python error"), row.warned);
        PythonLock lock(*python);
        EXPECT_EQ(PySys_GetObject("stdout"), defaultOut);
        EXPECT_EQ(PySys_GetObject("stderr"), defaultErr);
        // A failure must not leave a Python exception set for the next call.
        EXPECT_FALSE(PyErr_Occurred());
    }
}

// A sink whose write fails (a console client that went away) ends the
// code with a Python error carrying the sink's text; when the error sink
// itself fails, the traceback is lost quietly: nothing reaches the
// process's own standard streams.
TEST_F(PythonTest, ASinkThatFailsEndsTheCodeAndNothingReachesTheProcesssStreams) {
    // A sink whose every write throws a core error.
    struct Failing : kivo::plugins::python::OutputStream {
        void write(const std::string&) override { throw kivo::core::error("sink gone"); }
        void flush() override {}
    };
    struct Row {
        const char* name;
        std::string code;
        bool outFails, errFails;
        Outcome outcome;
        std::string text;  // the end of the text for PythonErrorMessage
        std::vector<std::string> errLines;
    } rows[] = {
        {"output and traceback fail", "print('x')\nprint('never')", true, true, Outcome::Error, "<unknown>", {}},
        {"only the traceback fails", "1/0", false, true, Outcome::Error, "<unknown>", {}},
        {"output fails, traceback arrives", "print('x')", true, false, Outcome::Error, "<unknown>",
         {"Traceback (most recent call last):", "  File \"<string>\", line 1, in <module>", "RuntimeError: sink gone"}},
        {"output fails, no error sink", "print('x')", true, false, Outcome::ErrorMessage, "RuntimeError: sink gone\n", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        auto lines = boost::make_shared<Lines>();
        const Sink failing = boost::make_shared<Failing>();
        // An error sink is passed when it should fail or when traceback lines are expected; the
        // last row has neither and gets the default.
        const bool errorSink = row.errFails || !row.errLines.empty();
        // Captures the process's own stdout and stderr for the run, and they must stay empty.
        kivo::test::StandardStreamsCapture streams;
        const Call call = outcomeOf([&] {
            PythonLock lock(*python);
            bp::dict locals;
            // Output goes to the failing sink or to lines; the error sink is the default, the
            // failing sink or lines, chosen in that order by the conditions.
            python->exec(row.code, locals, row.outFails ? failing : Sink(lines),
                         !errorSink ? Sink() : row.errFails ? failing : Sink(lines));
        });
        EXPECT_EQ(streams.text(), "");
        EXPECT_EQ(call.outcome, row.outcome);
        EXPECT_TRUE(endsWith(call.text, row.text)) << call.text;
        EXPECT_EQ(lines->lines, row.errLines);
        // As before, the warning appears exactly when an error sink was given, even a failing one.
        EXPECT_EQ(log.contains("kivo.plugins.python", 400, "aborting duo python error"), errorSink);
        EXPECT_FALSE(errorPending());
    }
}

// Each way of running code logs its single output line under a diagnostic context that starts with
// its own name; for the functor, whose code calls exec, the context must still start with exec
// functor.
TEST_F(PythonTest, ExecutionsRunUnderTheirDiagnosticContext) {
    struct Row {
        std::string context;
        std::function<void(bp::dict&)> call;
    } rows[] = {
        {"exec python code", [&](bp::dict& l) { python->exec("print('x')", l, Sink(), Sink()); }},
        {"eval python code", [&](bp::dict& l) { python->eval("print('x')", l, Sink(), Sink()); }},
        {"exec functor", [&](bp::dict& l) {
             python->execFunctor([&] { return python->exec("print('x')", l, Sink(), Sink()); }, Sink(), Sink());
         }},
    };
    for (const Row& row : rows) {
        log.clear();
        {
            PythonLock lock(*python);
            bp::dict locals;
            row.call(locals);
        }
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << row.context;
        EXPECT_EQ(lines[0].message, "x");
        // rfind from position 0 tests for a prefix, so more context may follow the row's.
        EXPECT_EQ(lines[0].ndc.rfind(row.context, 0), 0u) << lines[0].ndc;
    }
}

// eval returns the value of an expression read from the caller's locals; evalCompiled returns
// None, leaves its assignments in those locals and also adds the __kivo_dirty_hack__code__ key
// there.
TEST_F(PythonTest, EvalAndEvalCompiledReturnValuesIntoTheCallersLocals) {
    PythonLock lock(*python);
    bp::dict locals;
    locals["base"] = 6;
    EXPECT_EQ(bp::extract<int>(python->eval("base * 7", locals, Sink(), Sink()))(), 42);

    const bp::object code = python->compileCode("result = base + 1", "compiled.py");
    EXPECT_TRUE(python->evalCompiled(code, locals, Sink(), Sink()).is_none());
    EXPECT_EQ(bp::extract<int>(locals["result"])(), 7);
    EXPECT_TRUE(locals.has_key("__kivo_dirty_hack__code__"));

    // Locals that refuse the item: a clear error, nothing left pending.
    const Call call = outcomeOf([&] { python->evalCompiled(code, bp::object(), Sink(), Sink()); });
    EXPECT_EQ(call.outcome, Outcome::ErrorMessage);
    EXPECT_TRUE(endsWith(call.text, "TypeError: 'NoneType' object does not support item assignment\n")) << call.text;
    EXPECT_FALSE(PyErr_Occurred());
}

// execFunctor swaps sys.stdout while the functor runs. An exception of the functor's own comes out
// as it is, not as a PythonError, and sys.stdout is back afterwards.
TEST_F(PythonTest, AFunctorsOwnExceptionPassesThroughWithStreamsRestored) {
    PythonLock lock(*python);
    PyObject* before = PySys_GetObject("stdout");
    auto out = boost::make_shared<Lines>();
    try {
        python->execFunctor(
            [&]() -> bp::object {
                EXPECT_NE(PySys_GetObject("stdout"), before);
                throw std::runtime_error("native failure");
            },
            out, Sink());
        ADD_FAILURE() << "nothing thrown";
    } catch (const PythonError&) {
        ADD_FAILURE() << "converted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "native failure");
    }
    EXPECT_EQ(PySys_GetObject("stdout"), before);
}

// A real file with a coding line runs into the given locals and output sink. The rows then cover a
// runtime error with its source line and caret markers, a missing file, a directory, and a missing
// file with an error sink.
TEST_F(PythonTest, ExecFileRunsARealFileAndReportsAMissingOneAsAPythonError) {
    folder.write("bin/six.py", "# -*- coding: utf-8 -*-\nresult = 6 * 7\nprint('ran', result)\n");
    folder.write("bin/boom.py", "x = 1\n1/0\n");
    const std::string six = folder.bin() + "/six.py";
    const std::string boom = folder.bin() + "/boom.py";
    const std::string missing = folder.bin() + "/missing.py";

    PythonLock lock(*python);
    {
        auto out = boost::make_shared<Lines>();
        bp::dict locals;
        python->execFile(six, locals, out, Sink());
        EXPECT_EQ(bp::extract<int>(locals["result"])(), 42);
        EXPECT_EQ(out->lines, std::vector<std::string>{"ran 42"});
    }
    struct Row {
        std::string file;
        bool err;
        Outcome outcome;
        std::string text;
    } rows[] = {
        {boom, false, Outcome::ErrorMessage,
         "  File \"" + boom + "\", line 2, in <module>\n    1/0\n    ~^~\nZeroDivisionError: division by zero\n"},
        {missing, false, Outcome::ErrorMessage,
         "FileNotFoundError: [Errno 2] No such file or directory: '" + missing + "'\n"},
        {folder.bin(), false, Outcome::ErrorMessage, "IsADirectoryError: [Errno 21] Is a directory: '" + folder.bin() + "'\n"},
        {missing, true, Outcome::Error, "<unknown>"},
    };
    for (const Row& row : rows) {
        log.clear();
        auto err = boost::make_shared<Lines>();
        bp::dict locals;
        const Call call = outcomeOf([&] { python->execFile(row.file, locals, Sink(), row.err ? err : Sink()); });
        EXPECT_EQ(call.outcome, row.outcome) << row.file;
        EXPECT_TRUE(endsWith(call.text, row.text)) << call.text;
        // With an error sink, the last line of the traceback names the missing file and the
        // warning is logged.
        if (row.err) {
            ASSERT_FALSE(err->lines.empty());
            EXPECT_EQ(err->lines.back(), "FileNotFoundError: [Errno 2] No such file or directory: '" + missing + "'");
            EXPECT_TRUE(log.contains("kivo.plugins.python", 400, "aborting duo python error"));
        }
        EXPECT_FALSE(PyErr_Occurred());
    }

    // Neither a good run nor a failed one keeps a descriptor.
    const int before = openDescriptors();
    for (int i = 0; i < 100; ++i) {
        bp::dict locals;
        python->execFile(six, locals, Sink(), Sink());
        // Wrapped in outcomeOf because the missing file raises PythonErrorMessage, which would
        // otherwise end the test.
        outcomeOf([&] { python->execFile(missing, locals, Sink(), Sink()); });
    }
    EXPECT_EQ(openDescriptors(), before);

    // The same from Python, through the published plug-in.
    bp::dict locals;
    locals["path"] = six;
    // exec_file fills box, which the code then reads; result lands in locals because the exec'd
    // code runs there.
    python->exec("box = {}\nkivo.plugins.python.Python.exec_file(path, box)\nresult = box['result']", locals, Sink(), Sink());
    EXPECT_EQ(bp::extract<int>(locals["result"])(), 42);
}

// A regression here would end the whole test program, so it runs in a child
// that must reach its own exit code.
TEST(PythonSystemExit, RaisingSystemExitNeverEndsTheHost) {
    RunFolder folder;
    const kivo::test::ProcessResult result = kivo::test::runInChild([] {
        boost::shared_ptr<kivo::core::Core> core(new kivo::core::Core);
        auto python = core->plugin<kivo::plugins::python::Python>();
        // sys.exit(3) and SystemExit('bye') carry their code or text into the message. An
        // excepthook that would exit with 5 does not take over, and the division error is what
        // gets reported.
        const std::pair<std::string, std::string> rows[] = {
            {"raise SystemExit", "SystemExit\n"},
            {"import sys\nsys.exit(3)", "SystemExit: 3\n"},
            {"raise SystemExit('bye')", "SystemExit: bye\n"},
            {"import sys\nsys.excepthook = lambda *a: sys.exit(5)\n1/0", "ZeroDivisionError: division by zero\n"},
        };
        int failures = 0;
        for (const auto& row : rows) {
            for (bool withErr : {false, true}) {
                kivo::plugins::python::PythonLock lock(*python);
                auto err = boost::make_shared<Lines>();
                bp::dict locals;
                const Call call = outcomeOf([&] {
                    python->exec(row.first, locals, boost::make_shared<Lines>(),
                                 withErr ? err : kivo::plugins::python::OutputStream::ptr());
                });
                // With an error sink the text compared is the sink's last line with a newline
                // added; without one, it is the error's own text.
                const std::string text = withErr ? (err->lines.empty() ? "" : err->lines.back() + "\n") : call.text;
                if (call.outcome != (withErr ? Outcome::Error : Outcome::ErrorMessage) || !endsWith(text, row.second)) {
                    std::fprintf(stderr, "row %s: %s\n", row.first.c_str(), text.c_str());
                    ++failures;
                }
            }
        }
        // 77 marks success because none of the codes the rows' SystemExit would end with, 0, 1, 3
        // or 5, can be mistaken for it.
        return failures ? 1 : 77;
    });
    EXPECT_EQ(result.exitCode, 77) << result.err;
}
