// Cg from Python: the enumerations, the latest profiles of a real GL
// context, a program compiled from Python that then draws, and the errors.

#include "plugins/opengl/Cg.h"
#include "plugins/opengl/CgProgram.h"
#include "tests/plugins/opengl/PythonHarness.h"

#include "standins/cg/CgGL.h"

#include <gtest/gtest.h>

namespace gl = kivo::plugins::opengl;
namespace bp = boost::python;
using namespace kivo::test;

namespace {

// The Cg handle inside a program object.
struct ProgramHandle : gl::CgProgram {
    // A pointer to member formed in a derived class reaches the protected _program of any
    // CgProgram, read without changing it.
    static CGprogram of(const gl::CgProgram& program) { return program.*(&ProgramHandle::_program); }
};

// One enumerator as Python sees it: its enumeration, its name and its integer value.
struct EnumValue {
    const char* enumeration;
    const char* name;
    int value;
};

// Eleven CGprofile rows and two ProgramType rows, the same counts as the values dictionaries
// checked below.
const EnumValue kEnumValues[] = {
    {"ProgramType", "PT_VERTEX", 0},
    {"ProgramType", "PT_FRAGMENT", 1},
    {"CGprofile", "CG_PROFILE_VP20", 6146},
    {"CGprofile", "CG_PROFILE_FP20", 6147},
    {"CGprofile", "CG_PROFILE_VP30", 6148},
    {"CGprofile", "CG_PROFILE_FP30", 6149},
    {"CGprofile", "CG_PROFILE_ARBVP1", 6150},
    {"CGprofile", "CG_PROFILE_FP40", 6151},
    {"CGprofile", "CG_PROFILE_ARBFP1", 7000},
    {"CGprofile", "CG_PROFILE_VP40", 7001},
    {"CGprofile", "CG_PROFILE_GLSLV", 7007},
    {"CGprofile", "CG_PROFILE_GLSLF", 7008},
    {"CGprofile", "CG_PROFILE_GLSLC", 7009},
};

// Binds "source" in Python to a fragment program that outputs green.
const std::string kSourceStatement =
    "source = 'float4 main() : COLOR { return float4(0.0, 1.0, 0.0, 1.0); }'\n";

} // namespace

TEST_F(OpenGLPythonTest, CgEnumerationsLiveInTheCgClassWithPrintableValues) {
    run("cg = opengl.createCg()");
    for (const EnumValue& e : kEnumValues) {
        const std::string value = std::string("cg.") + e.enumeration + "." + e.name;
        SCOPED_TRACE(value);
        EXPECT_EQ(text("int(" + value + ")"), std::to_string(e.value));
        // The repr gives the enumerator's full dotted path, not its number.
        EXPECT_EQ(text("repr(" + value + ")"), std::string("kivo.plugins.opengl.Cg.") + e.enumeration + "." + e.name);
        // Reached only through their enumeration.
        EXPECT_EQ(text(std::string("hasattr(type(cg), '") + e.name + "')"), "False");
    }
    EXPECT_EQ(text("len(cg.ProgramType.values), len(cg.CGprofile.values)"), "(2, 11)");
    EXPECT_EQ(text("type(cg).__name__, cg.CgProgram.__name__"), "('kivo.plugins.opengl.Cg', 'CgProgram')");
    // A number with no enumerator is still accepted, and its repr shows the number; the error
    // cases use it as an unsupported program type.
    EXPECT_EQ(text("repr(cg.ProgramType(2))"), "kivo.plugins.opengl.Cg.ProgramType(2)");
}

TEST_F(OpenGLPythonTest, APythonCompiledProgramDrawsItsColour) {
    run(kSourceStatement + R"(
w = opengl.createWindow(64, 64, "cg", False)
c = opengl.createContext(w)
c.makeCurrent(w)
cg = opengl.createCg()
vertex = cg.latestProfile(cg.ProgramType.PT_VERTEX)
profile = cg.latestProfile(cg.ProgramType.PT_FRAGMENT)
program = cg.createProgram(profile, source, "main")
)");
    // With this GL the latest vertex and fragment profiles are the GLSL ones.
    EXPECT_EQ(text("repr(vertex)"), "kivo.plugins.opengl.Cg.CGprofile.CG_PROFILE_GLSLV");
    EXPECT_EQ(text("repr(profile)"), "kivo.plugins.opengl.Cg.CGprofile.CG_PROFILE_GLSLF");
    // Only carried: no methods of its own.
    EXPECT_EQ(text("type(program).__name__, [n for n in dir(program) if not n.startswith('__')]"),
              "('CgProgram', [])");

    {
        // The Python object is read while the interpreter lock is held.
        PythonLock lock(*python);
        const boost::shared_ptr<gl::CgProgram> program =
            bp::extract<boost::shared_ptr<gl::CgProgram>>(value("program"));
        // The handle exists already because createProgram compiled the program.
        const CGprogram handle = ProgramHandle::of(*program);
        ASSERT_NE(handle, nullptr);
        // The Python program object has no methods, so loading, binding and enabling the profile
        // go through the Cg GL calls directly.
        cgGLLoadProgram(handle);
        cgGLBindProgram(handle);
        cgGLEnableProfile(CG_PROFILE_GLSLF);
    }
    // Python draws red; the fragment program makes it green.
    run(R"(
gl.ClearColor(0.0, 0.0, 1.0, 1.0)
gl.Clear(gl.GL_COLOR_BUFFER_BIT)
gl.Begin(gl.GL_TRIANGLES)
gl.Color3f(1.0, 0.0, 0.0)
gl.Vertex3f(-1.0, -1.0, 0.0)
gl.Vertex3f(3.0, -1.0, 0.0)
gl.Vertex3f(-1.0, 3.0, 0.0)
gl.End()
c.swapBuffers(w)
)");
    // Polled until the swapped frame shows the green the program writes; on failure the pixel is
    // printed in hex.
    EXPECT_TRUE(waitFor([&] { return server.pixel(32, 32) == 0x00ff00; })) << std::hex << server.pixel(32, 32);
    cgGLDisableProfile(CG_PROFILE_GLSLF);

    // The program keeps its Cg context: it goes with the last of the two.
    const auto destroyed = [&] { return log.contains("kivo.plugins.opengl.cg", 700, "destroying cg context"); };
    // Deleting the Cg object alone leaves its context alive, because the program still holds it.
    run("del cg");
    EXPECT_FALSE(destroyed());
    run("del program");
    EXPECT_TRUE(destroyed());
}

namespace {

// A failing statement, the error text failure must return for it, and the one message it must log
// at priority 300, or null for none.
struct CgErrorCase {
    const char* statement;
    const char* error;
    const char* logged;
};

// The bare integer in the last row fails Boost.Python's argument matching before any Cg call, so
// nothing is logged for it.
const CgErrorCase kCgErrorCases[] = {
    {"cg.latestProfile(cg.ProgramType(2))", "RuntimeError: unsupported program type", nullptr},
    {"cg.latestProfile(cg.ProgramType.PT_VERTEX)", "RuntimeError: CgRuntimeError",
     "CgRuntimerError: The profile is not supported."},
    {"cg.createProgram(cg.CGprofile.CG_PROFILE_GLSLF, 'float4 main( : COLOR {', 'main')",
     "RuntimeError: CgRuntimeError", "CgRuntimerError: The compile returned an error."},
    {"cg.createProgram(cg.CGprofile.CG_PROFILE_GLSLF, source, 'absent')", "RuntimeError: CgRuntimeError",
     "CgRuntimerError: The compile returned an error."},
    {"cg.createProgram(6150, source, 'main')", "Boost.Python.ArgumentError: Python argument types in", nullptr},
};

} // namespace

TEST_F(OpenGLPythonTest, CgFailuresBecomePythonExceptions) {
    run(kSourceStatement + "cg = opengl.createCg()");
    for (const CgErrorCase& c : kCgErrorCases) {
        SCOPED_TRACE(c.statement);
        // Cleared for each row, so only that row's messages are checked.
        log.clear();
        EXPECT_EQ(failure(c.statement), c.error);
        std::vector<std::string> errors;
        for (const LogLine& line : log.lines())
            if (line.category == "kivo.plugins.opengl.cg" && line.priority == 300)
                errors.push_back(line.message);
        if (c.logged) {
            EXPECT_EQ(errors, std::vector<std::string>{c.logged});
        } else {
            EXPECT_TRUE(errors.empty());
        }
        // No Python error stays set once the exception has been reported.
        EXPECT_FALSE(errorPending());
    }
    // The Cg object still works.
    run("program = cg.createProgram(cg.CGprofile.CG_PROFILE_GLSLF, source, 'main')");
    EXPECT_EQ(text("type(program).__name__"), "CgProgram");
}
