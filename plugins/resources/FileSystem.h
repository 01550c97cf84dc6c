#pragma once

// Named access to text files for the resource managers.

#include "core/ref_ptr.h"

#include <boost/shared_ptr.hpp>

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

// Files under a path prefix: the file of a name is root + name (no
// separator is inserted, so a folder root ends with "/"). With a non-empty
// root a name must stay below it: absolute names and names with a ".."
// component are refused with std::runtime_error "invalid name: " + name.
// With the empty root a name is a path of its own, relative to the working
// directory. A name with a zero byte is refused ("invalid name: ", the zero
// shown as \0).
//
// save writes a new file beside the old one and renames it over the old one
// once it is whole, so a failed save leaves the old content. The new file
// keeps the old one's owner and mode; a link stays a link, and a link to a
// file not made yet makes it. Written in place instead: a device or a pipe, a
// file with more than one name, a file in a folder that takes no new file,
// and another user's file that this one may write. A file the user may not
// write is not replaced. Failures are std::runtime_error "unable to open: " +
// path (also for a folder or a write-protected file) or "unable to write: " +
// path.
class DefaultFileSystem : public FileSystem {
public:
    explicit DefaultFileSystem(const std::string& root);
    virtual ~DefaultFileSystem();

    static boost::shared_ptr<DefaultFileSystem> create(const std::string& root);

    std::string fetch_as_string(const std::string& name) override;
    void save(const std::string& name, const std::string& content) override;

private:
    std::string path(const std::string& name) const;

    std::string _root;
};

} // namespace resources
} // namespace plugins
} // namespace kivo
