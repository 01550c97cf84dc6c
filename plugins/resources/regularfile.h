#pragma once

#include <string>

namespace kivo {
namespace plugins {
namespace resources {

// Why openRegularFile gave no descriptor.
enum class FileRefusal { none, cannotOpen, folder, notRegular };

// Opens `path` for reading only when it is a regular file: opening a FIFO
// waits for a writer, and a device such as /dev/zero never ends. The name
// is looked at before it is opened, so no device is opened at all; the open
// does not block, and what was opened is looked at again, since the name
// may have been replaced in between. Returns the descriptor, blocking again,
// or -1 with `refusal` saying why (errno is kept for `cannotOpen`).
int openRegularFile(const std::string& path, FileRefusal& refusal);

} // namespace resources
} // namespace plugins
} // namespace kivo
