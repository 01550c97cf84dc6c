#include "fuzz/Entries.h"

#include "plugins/resources/Texture.h"

#include <IL/il.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace kivo {
namespace fuzz {

namespace {

// A folder of this process's own for the image file, gone at exit.
class Folder {
public:
    Folder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivo-fuzz-image-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        _path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// The name Texture::load picks the decoder by: the signature's format, and
// TGA (which has none) for anything else.
const char* extension(const std::uint8_t* data, std::size_t size) {
    const auto starts = [&](const char* signature, std::size_t length) {
        return size >= length && std::memcmp(data, signature, length) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8))
        return ".png";
    if (starts("\xff\xd8\xff", 3))
        return ".jpg";
    if (starts("BM", 2))
        return ".bmp";
    return ".tga";
}

} // namespace

int image(const std::uint8_t* data, std::size_t size) {
    static const Folder folder;
    static const bool initialised = (ilInit(), true);
    (void)initialised;
    const std::string path = folder.path() + "/image" + extension(data, size);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    for (std::size_t done = 0; done < size;) {
        const ssize_t wrote = write(fd, data + done, size - done);
        if (wrote <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        done += std::size_t(wrote);
    }
    close(fd);
    // No GL context is current: GL's calls do nothing (the largest texture
    // side reads as 0, which the checks take for "no context to ask"), and
    // mipmaps, which GLU would build by asking GL, are left out.
    plugins::resources::Texture texture;
    texture.enableMipMapping(false);
    texture.load(path);
    return 0;
}

} // namespace fuzz
} // namespace kivo
