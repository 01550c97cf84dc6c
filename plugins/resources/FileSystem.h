#pragma once

// Named access to text files for the resource managers.

#include "core/ref_ptr.h"

#include <boost/shared_ptr.hpp>

#include <stdexcept>
#include <string>

namespace kivo {
namespace plugins {
namespace resources {

class FileSystem : public core::ref_ptr<FileSystem> {
public:
    virtual ~FileSystem();
    virtual std::string fetch_as_string(const std::string& name) = 0;
    virtual void save(const std::string& name, const std::string& content) = 0;
};

// Thrown by DefaultFileSystem::fetch_as_string when no file has the name:
// a save may make it. Any other failure to read means a file that is there
// but was not read, which a save must not write over unseen.
class FileMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Files under a path prefix: the file of a name is root + name (no
// separator is inserted, so a folder root ends with "/"). With a non-empty
// root a name must stay below it: absolute names and names with a ".."
// component are refused with std::runtime_error "invalid name: " + name.
// With the empty root a name is a path of its own. A relative root (the
// empty one too) is taken against the working directory of the moment the
// file system is made: a later change of the working directory moves none
// of its files. Messages show the root as given. A name with a zero byte is
// refused ("invalid name: ", the zero shown as \0).
//
// fetch_as_string reads regular files only; anything else (a pipe, a
// device) is refused without waiting on it: "unable to open: " + path +
// ": not a regular file". A name that is not there throws FileMissing
// "unable to open: " + path; a file that cannot be read says why after the
// path (": permission denied").
//
// save writes a new file beside the old one and renames it over the old one
// once it is whole, so a failed save leaves the old content. The new file
// keeps the old one's owner and mode; a link stays a link, and a link to a
// file not made yet makes it the same way, so a failed save leaves none.
// A name that is neither a regular file nor a link to one (a pipe, a
// device) is refused at once, as by fetch_as_string. Written in place
// instead: a file with more than one name, a file in a folder that takes no
// new file, and another user's file that this one may write. A regular file written
// in place first has the room for its new content reserved, is cut to its
// new length only once that is written, and gets its old content back when
// a write fails after all. A file the user may not write is not replaced.
// Failures are std::runtime_error "unable to open: " + path (also for a
// folder or a write-protected file) or "unable to write: " + path, followed
// for a regular file by "; the file was left unchanged" or, where even
// putting it back failed, "; the file may be damaged".
class DefaultFileSystem : public FileSystem {
public:
    explicit DefaultFileSystem(const std::string& root);
    virtual ~DefaultFileSystem();

    static boost::shared_ptr<DefaultFileSystem> create(const std::string& root);

    std::string fetch_as_string(const std::string& name) override;
    void save(const std::string& name, const std::string& content) override;

    // The file the name stands for, below the folder of the root: an
    // absolute path (where("") is the root's), not checked, not normalised.
    std::string where(const std::string& name) const;

private:
    // The name as messages show it: root + name.
    std::string path(const std::string& name) const;

    std::string _root;
    // _root made absolute against the working directory of the moment the
    // file system was made.
    std::string _folder;
};

} // namespace resources
} // namespace plugins
} // namespace kivo
