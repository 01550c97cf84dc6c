/*
 * Tests the stream types that Python writes into. The fixture's Lines sink splits writes into
 * complete lines, and StreamCatcher gathers raw text until it is popped. The default stdout and
 * stderr sinks log line by line, and sinks must answer the probes that library code makes. The
 * first two tests drive the C++ classes directly. The rest run Python through the fixture and
 * inspect what the sinks or the log received.
 */
#include "tests/plugins/python/PythonFixture.h"

#include "plugins/python/OutputStream.h"

#include <boost/make_shared.hpp>

using kivo::plugins::python::OutputStreamStdout;
using kivo::plugins::python::StreamCatcher;
using kivo::test::Lines;
using kivo::test::PythonTest;
namespace bp = boost::python;

TEST(LineMaker, HandsOverEachCompleteLineOnce) {
    // Each row gives the writes in order, whether a flush follows, and the lines expected. Only
    // '\n' ends a line, so '\r' stays in the text and empty lines are kept. An unfinished rest
    // appears only on flush: writes "a" and "b\nc" give "ab", then "c" once flushed. Flushing an
    // empty sink adds no line.
    struct Row {
        const char* name;
        std::vector<std::string> writes;
        bool flush;
        std::vector<std::string> lines;
    } rows[] = {
        {"two lines", {"a\nb\n"}, false, {"a", "b"}},
        {"line across writes", {"a", "b\nc"}, false, {"ab"}},
        {"rest on flush", {"a", "b\nc"}, true, {"ab", "c"}},
        {"lone line feed", {"\n"}, false, {""}},
        {"empty lines kept", {"a\n\n\nb\n"}, false, {"a", "", "", "b"}},
        {"carriage return stays", {"a\r\n"}, false, {"a\r"}},
        {"flush of nothing", {}, true, {}},
        {"flush after full line", {"a\n"}, true, {"a"}},
        {"no line feed yet", {"abc", "def"}, false, {}},
    };
    for (const Row& row : rows) {
        // A fresh sink for each row, so no unfinished rest carries over from the row before.
        Lines sink;
        for (const std::string& text : row.writes)
            sink.write(text);
        if (row.flush)
            sink.flush();
        EXPECT_EQ(sink.lines, row.lines) << row.name;
    }
}

TEST(StreamCatcher, PopReturnsEverythingSinceTheLastPop) {
    StreamCatcher catcher;
    catcher.write("a");
    catcher.write("b\nc");
    catcher.flush();
    // The catcher keeps line feeds and returns one raw string, so the flush adds nothing. Popping
    // empties it, which is why the second pop gives "".
    EXPECT_EQ(catcher.pop(), "ab\nc");
    EXPECT_EQ(catcher.pop(), "");
}

TEST_F(PythonTest, DefaultSinksLogLineByLineAndKeepTheUnfinishedRest) {
    // run() uses the default sinks, and a complete printed line reaches the stdout logger at level
    // 500 without its line feed.
    run("print('hello')");
    EXPECT_EQ(log.messages("kivo.plugins.python.stdout"), std::vector<std::string>{"hello"});
    EXPECT_TRUE(log.contains("kivo.plugins.python.stdout", 500, "hello"));

    log.clear();
    // "partial" has no line feed, so nothing is logged yet. The next write completes "partial
    // line" and leaves "next" waiting, so exactly one stderr message appears, at level 300.
    run("import sys\nsys.stderr.write('partial')");
    EXPECT_TRUE(log.messages("kivo.plugins.python.stderr").empty());
    run("import sys\nsys.stderr.write(' line\\nnext')");
    EXPECT_EQ(log.messages("kivo.plugins.python.stderr"), std::vector<std::string>{"partial line"});
    EXPECT_TRUE(log.contains("kivo.plugins.python.stderr", 300, "partial line"));
}

// Library code probes its stream before writing; these must work on our sinks.
TEST_F(PythonTest, SinksOfferWhatPythonLibraryCodeAsksFor) {
    // Lines sinks passed to exec take the place of stdout and stderr for this run.
    auto out = boost::make_shared<Lines>();
    auto err = boost::make_shared<Lines>();
    PythonLock lock(*python);
    bp::dict locals;
    python->exec(
        "import sys, warnings, pprint, traceback, logging\n"
        "probes = (sys.stdout.encoding, sys.stdout.isatty(), sys.stdout.writable(), sys.stderr.encoding)\n"
        "print('flushed', flush=True)\n"
        "pprint.pprint({'a': 1})\n"
        "warnings.warn('careful')\n"
        "try:\n"
        "    {}['k']\n"
        "except KeyError:\n"
        "    traceback.print_exc()\n"
        "logging.getLogger('probe').error('via logging')\n",
        locals, out, err);
    // The probes must give encoding 'utf-8', isatty False and writable True, for stderr as well as
    // stdout.
    EXPECT_EQ(bp::extract<std::string>(bp::str(locals["probes"]))(), "('utf-8', False, True, 'utf-8')");
    // Warnings, tracebacks and logging all write to stderr, so stdout holds only the print and
    // pprint output.
    EXPECT_EQ(out->lines, (std::vector<std::string>{"flushed", "{'a': 1}"}));
    ASSERT_FALSE(err->lines.empty());
    // The stderr lines are joined back with line feeds, so the warning and traceback texts can be
    // searched as one block.
    const std::string all = [&] {
        std::string joined;
        for (const std::string& line : err->lines)
            joined += line + "\n";
        return joined;
    }();
    EXPECT_NE(all.find("UserWarning: careful"), std::string::npos) << all;
    EXPECT_NE(all.find("KeyError: 'k'"), std::string::npos) << all;
    // The test expects the logging message to be the last stderr line, with nothing added around
    // it.
    EXPECT_EQ(err->lines.back(), "via logging");
}

TEST_F(PythonTest, StreamClassesCanBeMadeFromPython) {
    PythonLock lock(*python);
    bp::dict locals;
    // The Python class is taken from the __class__ of a wrapped C++ instance, so the script can
    // build new catchers by calling it.
    locals["Catcher"] = bp::object(boost::shared_ptr<StreamCatcher>(new StreamCatcher)).attr("__class__");
    python->exec(
        "c = Catcher()\n"
        "c.write('a')\n"
        "c.write('b')\n"
        "first, second = c.pop(), c.pop()\n"
        "import sys\n"
        "names = [type(s).__name__ for s in (c, sys.stdout, sys.stderr, type(sys.stdout)())]\n"
        "bases = type(c).__bases__[0].__name__\n",
        locals, Sink(), Sink());
    EXPECT_EQ(bp::extract<std::string>(locals["first"])(), "ab");
    EXPECT_EQ(bp::extract<std::string>(locals["second"])(), "");
    // The expected type names distinguish catcher, stdout and stderr. Calling the stdout type from
    // Python makes another stdout stream, and the catcher's first base is OutputStream.
    EXPECT_EQ(bp::extract<std::string>(bp::str(locals["names"]))(),
              "['kivo.python.stream_catcher', 'kivo.python.stdout', 'kivo.python.stderr', 'kivo.python.stdout']");
    EXPECT_EQ(bp::extract<std::string>(locals["bases"])(), "kivo.plugins.python.OutputStream");
}
