/*
 * Completes the keyboard for this platform by translating key symbols into key codes. The table
 * holds one code per symbol and is indexed by the symbol's value. The static_assert keeps its
 * length equal to the last symbol plus one. Key names come from the controller.
 */
#include "plugins/opengl/keyboardimpl.h"

#include "core/error.h"
#include "plugins/opengl/win/Controller.h"

#include <log4cpp/Category.hh>

namespace kivo {
namespace plugins {
namespace opengl {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.keyboardimpl_win");

// This value is returned to callers as an ordinary code. codeDown rejects a negative code, so
// keyDown on such a symbol throws "invalid KeyCode".
const int NOT_SUPPORTED = -1;

// Key codes of the key symbols, by symbol value (scan codes).
const int keyCodes[] = {
    0,   1,   15,  29,  157, 56,  184, 42,  54,  28,  57,  200, 208, 203, 205, 199, 207, 201, 209, 211, 210,
    NOT_SUPPORTED, NOT_SUPPORTED,
    59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  87,  88,
    11,  2,   3,   4,   5,   6,   7,   8,   9,   10,
    30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,  50,  49,  24,  25,  16,  19,  31,  20,  22,  47,
    17,  45,  21,  44,
    82,  79,  80,  81,  75,  76,  77,  71,  72,  73,  181, 55,  78,  74,  156,
};
static_assert(sizeof keyCodes / sizeof keyCodes[0] == Keyboard::KS_KP_ENTER + 1, "one code per key symbol");

struct KeyboardImplWin : KeyboardImpl {
    explicit KeyboardImplWin(Window* window) : KeyboardImpl(window) {}

    KeyCode keyCode(KeySym key) override {
        if (key == KS_PRINT)
            throw core::error("KS_PRINT not supported on win");
        if (key == KS_BREAK)
            throw core::error("KS_BREAK not supported on win");
        // A symbol outside the table is not an error. It maps to code 0, so keyDown reports the
        // state of code 0.
        if (key < KS_ESCAPE || key > KS_KP_ENTER) {
            if (logger.isWarnEnabled())
                logger.warn("unknown KeySym: " + std::to_string(static_cast<int>(key)));
            return 0;
        }
        return keyCodes[key];
    }

    std::string keyName(KeyCode code) override { return win::Controller::instance()->key_name(code); }
};

} // namespace

KeyboardImpl* createPlatformKeyboard(Window* window) { return new KeyboardImplWin(window); }

} // namespace opengl
} // namespace plugins
} // namespace kivo
