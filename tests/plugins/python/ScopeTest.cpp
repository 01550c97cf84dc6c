#include "tests/plugins/python/PythonFixture.h"

#include "plugins/python/Script.h"

#include <functional>
#include <map>

using kivo::plugins::python::PythonErrorMessage;
using kivo::test::PythonTest;
namespace bp = boost::python;

namespace {

// Each shape binds `result`; `expected` is its repr.
struct Shape {
    const char* name;
    std::string code;
    std::string expected;
};

const Shape shapes[] = {
    {"comprehension", "x = 5\nresult = [x for i in range(2)]\n", "[5, 5]"},
    {"generator expression", "x = 5\nresult = sum(x for i in range(3))\n", "15"},
    {"lambda", "import math\nresult = (lambda: math.floor(math.pi))()\n", "3"},
    {"nested function", "x = 2\ndef f():\n    def g():\n        return x * 3\n    return g()\nresult = f()\n", "6"},
    {"class body and method",
     "x = 7\nclass C:\n    y = x\n    z = [x for i in range(1)]\n    def m(self):\n        return x + self.y + self.z[0]\n"
     "result = (C().m(), C.__module__)\n",
     "(21, '__main__')"},
    {"import used in a function", "import math\ndef f():\n    return math.sqrt(16)\nresult = f()\n", "4.0"},
    {"main namespace read from a function", "def f():\n    return sys.__name__, kivo.globals.get('none', 'tree')\nresult = f()\n",
     "('sys', 'tree')"},
    {"builtins, also by attribute", "def f():\n    return len('abc')\nresult = (f(), __builtins__.len('ab'))\n", "(3, 2)"},
    {"global", "def f():\n    global counter\n    counter = 3\nf()\nresult = counter\n", "3"},
    {"nonlocal",
     "def f():\n    n = 1\n    def g():\n        nonlocal n\n        n += 1\n    g()\n    return n\nresult = f()\n", "2"},
    {"__name__", "def f():\n    return __name__\nresult = (__name__, f(), f.__module__)\n",
     "('__main__', '__main__', '__main__')"},
    {"a main name shadowed and deleted",
     "kivo = 1\nshadowed = kivo\ndel kivo\ntry:\n    del sys\nexcept NameError:\n    pass\n"
     "result = (shadowed, type(kivo).__name__, sys.__name__)\n",
     "(1, 'kivo.plugins.python.TreeObject', 'sys')"},
    {"a deleted own name is gone", "x = 1\ndel x\ntry:\n    x\nexcept NameError:\n    result = 'gone'\n", "'gone'"},
    {"the module's identity is the main namespace's", "result = (__doc__, __package__, __spec__)\n",
     "(None, None, None)"},
    {"a builtin added after the first use",
     "import builtins\nbuiltins.added_later = 4\ntry:\n    result = (lambda: added_later)()\nfinally:\n"
     "    del builtins.added_later\n",
     "4"},
};

} // namespace

// Code run with a caller's dictionary behaves as module code: the scopes it
// defines see its names, whichever way it is run. What it binds lands in
// that dictionary; the main namespace keeps exactly the objects it had.
TEST_F(PythonTest, CodeRunWithItsOwnLocalsBehavesAsModuleCode) {
    typedef std::function<void(const std::string&, bp::dict&)> Way;
    const std::map<std::string, Way> ways = {
        {"exec", [&](const std::string& code, bp::dict& locals) { python->exec(code, locals, Sink(), Sink()); }},
        {"execFile",
         [&](const std::string& code, bp::dict& locals) {
             folder.write("bin/shape.py", code);
             python->execFile(folder.bin() + "/shape.py", locals, Sink(), Sink());
         }},
        {"script",
         [&](const std::string& code, bp::dict& locals) { (*python->compile(code, "shape.py"))(locals); }},
    };
    PythonLock lock(*python);
    bp::dict main(bp::borrowed(PyModule_GetDict(PyImport_AddModule("__main__"))));
    bp::dict before = main.copy();
    for (const auto& way : ways)
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(way.first + ": " + shape.name);
            bp::dict locals;
            try {
                way.second(shape.code, locals);
            } catch (const PythonErrorMessage& e) {
                ADD_FAILURE() << e.what();
                continue;
            }
            EXPECT_EQ(bp::extract<std::string>(bp::str(locals["result"].attr("__repr__")()))(), shape.expected);
            EXPECT_EQ(bp::len(main), bp::len(before));
            for (bp::stl_input_iterator<bp::object> key(before), end; key != end; ++key)
                EXPECT_TRUE(main.has_key(*key) && bp::object(main[*key]).ptr() == bp::object(before[*key]).ptr())
                    << bp::extract<std::string>(bp::str(*key))();
        }
}

// One dictionary across calls is one module: a later call's functions see
// what an earlier call bound, eval included, and a new dictionary starts
// empty.
TEST_F(PythonTest, CallsSharingADictionarySeeEachOthersNames) {
    PythonLock lock(*python);
    bp::dict locals;
    python->exec("import math\nx = 5", locals, Sink(), Sink());
    python->exec("def f():\n    return math.floor(math.pi) + x", locals, Sink(), Sink());
    EXPECT_EQ(bp::extract<int>(python->eval("f()", locals, Sink(), Sink()))(), 8);
    EXPECT_EQ(bp::extract<int>(python->eval("[x for i in range(1)][0]", locals, Sink(), Sink()))(), 5);
    python->exec("x = 6", locals, Sink(), Sink());
    EXPECT_EQ(bp::extract<int>(python->eval("f()", locals, Sink(), Sink()))(), 9);

    bp::dict other;
    try {
        python->eval("(lambda: x)()", other, Sink(), Sink());
        ADD_FAILURE() << "another dictionary saw x";
    } catch (const PythonErrorMessage& e) {
        EXPECT_NE(std::string(e.what()).find("NameError: name 'x' is not defined"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(PyErr_Occurred());
}

// Whatever the caller's mapping holds already, the code sees the main
// namespace and the builtins and binds into that mapping: a dictionary whose
// "__builtins__" is the builtins module (as in a module's own namespace), one
// with a "__name__" of its own (kept), a mapping that is no dictionary, and
// the main namespace itself, which stays a plain module namespace.
TEST_F(PythonTest, CodeSeesTheMainNamespaceWhateverMappingTheCallerHands) {
    struct Row {
        const char* name;
        std::string mapping;  // a Python expression
        std::string code;     // binds result
        std::string expected; // its repr
    } rows[] = {
        {"holding the builtins module", "{'__builtins__': __import__('builtins')}",
         "result = (lambda: (type(kivo).__name__, len('ab')))()", "('kivo.plugins.python.TreeObject', 2)"},
        {"with a __name__ of its own", "{'__name__': 'own'}", "class C: pass\nresult = (__name__, C.__module__)",
         "('own', 'own')"},
        {"not a dictionary", "__import__('collections').UserDict()", "x = 2\nresult = (x, type(kivo).__name__)",
         "(2, 'kivo.plugins.python.TreeObject')"},
        {"the main namespace", "__import__('__main__').__dict__", "result = type(__builtins__).__name__", "'module'"},
    };
    PythonLock lock(*python);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bp::dict scratch;
        bp::object mapping = python->eval(row.mapping, scratch, Sink(), Sink());
        try {
            python->exec(row.code, mapping, Sink(), Sink());
        } catch (const PythonErrorMessage& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_EQ(bp::extract<std::string>(bp::str(mapping["result"].attr("__repr__")()))(), row.expected);
        bp::api::delitem(mapping, "result");
    }
}
