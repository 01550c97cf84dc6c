#pragma once

#include <string>

namespace kivo {
namespace plugins {
namespace opengl {
namespace win {

// A small modal yes/no question on its own connection to the display,
// shown on the calling thread until answered (the buttons, or the keys Y,
// N and Return for yes). True for yes. A display that cannot be reached
// counts as yes, the answer that asks the screen for nothing.
bool askYesNo(const std::string& displayName, const std::string& title, const std::string& text);

} // namespace win
} // namespace opengl
} // namespace plugins
} // namespace kivo
