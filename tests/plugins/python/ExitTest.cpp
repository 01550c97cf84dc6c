#include "tests/plugins/python/fixtures/ScriptHost.h"
#include "tests/support/RunFolder.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using kivo::test::ProcessResult;
using kivo::test::RunFolder;
using kivo::test::Watchdog;
using namespace std::chrono_literals;

namespace {

// Runs `script` in the host with status 7 and `options`: the host ends with
// that status, nothing on standard error, and its own exit work done.
void expectHostEndsWithItsStatus(const std::string& script, const std::vector<std::string>& options) {
    std::vector<std::string> arguments{script, "7"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const ProcessResult result = kivo::test::runScriptHost(arguments);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, 7) << result.err;
    EXPECT_EQ(result.err, "");
    // The program's own exit work still runs after the freeze.
    EXPECT_EQ(result.out, kivo::test::scriptHostExitWork());
}

} // namespace

// A script leaves a daemon thread calling into the system, and the host
// ends: by returning from main, or by exit() while it holds a PythonLock.
// The interpreter is never finalised, so that thread is still running as
// the static objects go: it has to be frozen first. The host ends with its
// own status every time, and nothing reaches standard error (a crash in the
// thread would leave the sanitizer's report there, with the status the
// host gave).
TEST(PythonExit, AHostEndsWithItsOwnStatusWhilePythonThreadsCallIntoIt) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
        int rounds;
    } rows[] = {
        {"returning from main", {}, 10},
        {"calling exit in a PythonLock", {"--exit-in-lock"}, 3},
    };
    Watchdog watchdog(850s, "python host exit");
    RunFolder folder;
    folder.write("bin/busy.py", kivo::test::busyThreadScript());
    for (const Row& row : rows)
        for (int round = 0; round < row.rounds; ++round) {
            SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
            expectHostEndsWithItsStatus("busy.py", row.options);
        }
}

namespace {

std::string contentOf(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Beside the busy thread: a handler registered with Python's atexit that
// writes a file, files of each kind written and never closed, kept alive by
// the script's functions, to which the handler adds a line, and a rest
// without a line feed on each standard stream. All of it is written out
// only by the exit work a finalising interpreter would do, the handler's
// lines only if the handlers run before the files are flushed. The files
// are in the collector's oldest generation, as after a long run.
std::string exitWorkScript(const std::string& moreHandlers) {
    return std::string(kivo::test::busyThreadScript()) +
           "import atexit, gc, sys\n"
           "def put(file, text):\n"
           "    file.write(text.encode() if 'b' in file.mode else text)\n"
           "unclosed = [open('unclosed.' + name, mode) for name, mode in\n"
           "            (('text', 'w'), ('binary', 'wb'), ('random', 'w+b'))]\n"
           "for file in unclosed:\n"
           "    put(file, 'written, never closed\\n')\n"
           "def leave_a_note():\n"
           "    with open('atexit.txt', 'w') as note:\n"
           "        note.write('the handler ran\\n')\n"
           "    for file in unclosed:\n"
           "        put(file, 'and by the handler\\n')\n"
           "atexit.register(leave_a_note)\n"
           "sys.stdout.write('a rest on stdout')\n"
           "sys.stderr.write('a rest on stderr')\n"
           "gc.collect()\n" +
           moreHandlers;
}

// Where the tests send what Python writes to its standard streams.
std::string streamsToLog() {
    return RunFolder::defaultProperties() +
           "log4cpp.category.kivo.plugins.python=NOTICE, file\n"
           "log4cpp.appender.file=FileAppender\n"
           "log4cpp.appender.file.fileName=python.log\n"
           "log4cpp.appender.file.append=false\n"
           "log4cpp.appender.file.layout=PatternLayout\n"
           "log4cpp.appender.file.layout.ConversionPattern=%c %m%n\n";
}

} // namespace

// The host ends while Python threads call into it: Python's atexit
// handlers have run and the files Python code left open hold what was
// written to them, as with a plain interpreter, and the host still ends
// with its own status and its own exit work. Handlers that raise (also
// SystemExit) are reported and do not stop the others or change the
// status.
TEST(PythonExit, PythonsOwnExitWorkRunsBeforeTheFreeze) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
        // Registered last, so run first.
        std::string moreHandlers;
    } rows[] = {
        {"returning from main", {}, ""},
        {"calling exit in a PythonLock", {"--exit-in-lock"}, ""},
        {"handlers that raise", {}, "atexit.register(sys.exit, 3)\natexit.register(lambda: 1 / 0)\n"},
    };
    Watchdog watchdog(850s, "python exit work");
    RunFolder folder(streamsToLog());
    const char* const unclosed[] = {"unclosed.text", "unclosed.binary", "unclosed.random"};
    for (const Row& row : rows)
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
            std::remove("atexit.txt");
            for (const char* file : unclosed)
                std::remove(file);
            folder.write("bin/exitwork.py", exitWorkScript(row.moreHandlers));
            expectHostEndsWithItsStatus("exitwork.py", row.options);
            EXPECT_EQ(contentOf("atexit.txt"), "the handler ran\n");
            for (const char* file : unclosed)
                EXPECT_EQ(contentOf(file), "written, never closed\nand by the handler\n") << file;
            const std::string log = contentOf("python.log");
            EXPECT_NE(log.find("kivo.plugins.python.stdout a rest on stdout"), std::string::npos) << log;
            EXPECT_NE(log.find("kivo.plugins.python.stderr a rest on stderr"), std::string::npos) << log;
        }
}

// A handler that never returns, waiting or computing, holds up the exit no
// longer than the wait for the freeze may last: the process ends with its
// status, after the handlers that run before it (registered after it) have
// run, and the log says what held the exit up.
TEST(PythonExit, AnAtexitHandlerThatNeverReturnsDoesNotHoldUpTheExit) {
    struct Row {
        const char* name;
        const char* handler;
    } rows[] = {
        {"waiting", "atexit.register(threading.Event().wait)\n"},
        {"computing", "def spin():\n    while True: pass\natexit.register(spin)\n"},
    };
    Watchdog watchdog(600s, "python exit work that never returns");
    RunFolder folder(streamsToLog());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove("before.txt");
        folder.write("bin/exitwork.py", exitWorkScript(std::string(row.handler) +
                                                       "def before():\n"
                                                       "    with open('before.txt', 'w') as note:\n"
                                                       "        note.write('ran before the hang\\n')\n"
                                                       "atexit.register(before)\n"));
        const ProcessResult result = kivo::test::runScriptHost({"exitwork.py", "7"});
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.signal, 0) << result.err;
        EXPECT_EQ(result.exitCode, 7) << result.err;
        // A handler that computes is cut off: its loop does not take the
        // host's CPU for ever.
        EXPECT_LT(result.cpuTime, 20s);
        EXPECT_EQ(contentOf("before.txt"), "ran before the hang\n");
        const std::string log = contentOf("python.log");
        EXPECT_NE(log.find("kivo.plugins.python a python atexit handler has not returned: the process ends without "
                           "its remaining exit work"),
                  std::string::npos)
            << log;
    }
}

// Python code has made millions of objects: the exit work finds the files
// it flushes without looking through them, so it ends well within its
// bound, with the file flushed and the host's own exit work done, and its
// processor time does not grow with the heap (looking through 15 million
// objects takes seconds). The heap outlives the script, as freeing it
// would take the host's time; the kernel's time to unmap it is not
// counted.
TEST(PythonExit, ExitWorkDoesNotGrowWithTheHeap) {
    Watchdog watchdog(280s, "python exit work with a large heap");
    RunFolder folder(streamsToLog());
    std::remove("unclosed.text");
    // Python's debug allocator makes every object many times slower to
    // make: under it a tenth of the heap serves what that run is for (no
    // Python memory touched without the GIL).
    const char* const allocator = std::getenv("PYTHONMALLOC");
    const std::string objects = allocator && std::string(allocator) == "debug" ? "1_500_000" : "15_000_000";
    // Made with the collector off, as the quickest way to a large heap; the
    // objects are in the collector's lists all the same.
    folder.write("bin/heap.py", "import gc, itertools, os, sys\n"
                                "class Leaf:\n"
                                "    __slots__ = ()\n"
                                "gc.disable()\n"
                                "sys.heap = list(itertools.starmap(Leaf, itertools.repeat((), " + objects + ")))\n"
                                "sys.unclosed = open('unclosed.text', 'w')\n"
                                "sys.unclosed.write('written, never closed\\n')\n"
                                "with open('script.cpu', 'w') as cpu:\n"
                                "    cpu.write(repr(os.times().user))\n");
    const ProcessResult result = kivo::test::runScriptHost({"heap.py", "7"}, 200s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, 7) << result.err;
    EXPECT_EQ(result.out, kivo::test::scriptHostExitWork());
    EXPECT_EQ(contentOf("unclosed.text"), "written, never closed\n");
    const std::string log = contentOf("python.log");
    EXPECT_EQ(log.find("exit work"), std::string::npos) << log;
    const auto exitWork = result.userTime - std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::duration<double>(std::stod(contentOf("script.cpu"))));
    EXPECT_LT(exitWork, 1s);
}

// Files made every way a script makes them, not only by open(), are found
// at exit and flushed: the buffered classes made directly, a subclass of
// the script's own, a file made in another thread. The files behave as
// before for the script: their classes still check, subclass and refuse to
// be pickled.
TEST(PythonExit, FilesMadeEveryWayAreFlushedAtExit) {
    Watchdog watchdog(120s, "python exit work with files made every way");
    RunFolder folder(streamsToLog());
    const char* const made[] = {"io.open", "os.fdopen", "wrapped", "subclass", "thread"};
    for (const char* name : made)
        std::remove((std::string("made.") + name).c_str());
    std::remove("checks.txt");
    folder.write("bin/made.py", "import io, os, pickle, threading\n"
                                "class Noted(io.TextIOWrapper):\n"
                                "    pass\n"
                                "def made(name):\n"
                                "    return 'made.' + name\n"
                                "kept = [io.open(made('io.open'), 'w'),\n"
                                "        os.fdopen(os.open(made('os.fdopen'), os.O_WRONLY | os.O_CREAT), 'w'),\n"
                                "        io.TextIOWrapper(io.BufferedWriter(io.FileIO(made('wrapped'), 'w'))),\n"
                                "        Noted(open(made('subclass'), 'wb'))]\n"
                                "thread = threading.Thread(target=lambda: kept.append(open(made('thread'), 'w')))\n"
                                "thread.start()\n"
                                "thread.join()\n"
                                "for file in kept:\n"
                                "    file.write('written, never closed\\n')\n"
                                "try:\n"
                                "    pickle.dumps(kept[0])\n"
                                "    pickled = 'pickled'\n"
                                "except TypeError:\n"
                                "    pickled = 'refused'\n"
                                "with open('checks.txt', 'w') as checks:\n"
                                "    checks.write('%s %s %s\\n' % (isinstance(kept[3], io.TextIOWrapper),\n"
                                "                                 issubclass(Noted, io.TextIOBase), pickled))\n");
    const ProcessResult result = kivo::test::runScriptHost({"made.py", "7"});
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, 7) << result.err;
    EXPECT_EQ(contentOf("checks.txt"), "True True refused\n");
    for (const char* name : made)
        EXPECT_EQ(contentOf(std::string("made.") + name), "written, never closed\n") << name;
}
