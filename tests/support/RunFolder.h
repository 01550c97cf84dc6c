#pragma once

#include <string>

namespace kivo {
namespace test {

// The folder that holds the test programs and the built libraries.
std::string binDir();
// The build's run-time data folder (bin/../data).
std::string dataDir();

// A temporary run folder laid out like the real one: <root>/bin is the
// working directory while the object lives (with a kivo.logging.properties
// that logs nowhere but the root category), and <root>/data beside it links
// to the build's data. Removed, and the old working directory restored, on
// destruction. A folder whose process died before that (a crash, a kill) is
// removed by the next run folder made on the machine.
class RunFolder {
public:
    explicit RunFolder(const std::string& properties = defaultProperties());
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const std::string& root() const { return _root; }
    std::string bin() const { return _root + "/bin"; }
    std::string data() const { return _root + "/data"; }
    void write(const std::string& relative, const std::string& content) const;
    // A path to the character device /dev/<name> for a test to read or
    // write through: for root a node of its own under <root>/dev, so that
    // a save that wrongly replaces the name it is given replaces that node
    // and not the machine's; for anyone else the system's, which they
    // cannot replace.
    std::string device(const std::string& name) const;

    static std::string defaultProperties();

private:
    std::string _root;
    std::string _previous;
    int _lock = -1; // the root, locked while this process (or a fork of it) lives
};

} // namespace test
} // namespace kivo
