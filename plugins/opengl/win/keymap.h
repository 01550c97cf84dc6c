#pragma once

// How X keys and buttons meet the plug-in's codes. Key codes keep the
// scan-code numbering (Esc 1, A 30, Up 200, ...); X key codes are mapped
// through the keyboard map's key names, which name a key by its place on
// the keyboard whatever the layout, so keypad keys keep their codes with
// NumLock on or off.

#include <string>

namespace kivo {
namespace plugins {
namespace opengl {
namespace win {

// The key code of the key with this XKB key name ("AC01", "UP", "KP8"),
// 0 for a name without one.
int scanCodeForKeyName(const std::string& name);

// The button code of an X pointer button (1 left 12, 3 right 13, 2 middle
// 14, 8 and 9 the side buttons 15 and 16, up to 19); 0 for the wheel
// (buttons 4 to 7) and for buttons beyond.
int buttonCodeForXButton(unsigned int button);

// The cached name of a key code: the name of the key's symbol, or
// "KEY_CODE_" and the code when the keyboard has no key for it.
std::string keyNameText(int code, const char* symbolName);

} // namespace win
} // namespace opengl
} // namespace plugins
} // namespace kivo
