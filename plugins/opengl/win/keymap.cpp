/*
 * Translates between X input and the plug-in's codes with fixed tables. XKB key names become scan
 * codes by a linear search, and X pointer buttons become button codes by a switch. A key code's
 * display name comes from its symbol name, or from a fallback built from the number.
 */
#include "plugins/opengl/win/keymap.h"


namespace kivo {
namespace plugins {
namespace opengl {
namespace win {

namespace {

// One table row: an XKB key name and its key code.
struct KeyName {
    const char* name;
    int code;
};

// XKB key names and the scan codes of the same keys.
const KeyName keyNames[] = {
    {"ESC", 1},    {"AE01", 2},   {"AE02", 3},   {"AE03", 4},   {"AE04", 5},   {"AE05", 6},   {"AE06", 7},
    {"AE07", 8},   {"AE08", 9},   {"AE09", 10},  {"AE10", 11},  {"AE11", 12},  {"AE12", 13},  {"BKSP", 14},
    {"TAB", 15},   {"AD01", 16},  {"AD02", 17},  {"AD03", 18},  {"AD04", 19},  {"AD05", 20},  {"AD06", 21},
    {"AD07", 22},  {"AD08", 23},  {"AD09", 24},  {"AD10", 25},  {"AD11", 26},  {"AD12", 27},  {"RTRN", 28},
    {"LCTL", 29},  {"AC01", 30},  {"AC02", 31},  {"AC03", 32},  {"AC04", 33},  {"AC05", 34},  {"AC06", 35},
    {"AC07", 36},  {"AC08", 37},  {"AC09", 38},  {"AC10", 39},  {"AC11", 40},  {"TLDE", 41},  {"LFSH", 42},
    {"BKSL", 43},  {"AB01", 44},  {"AB02", 45},  {"AB03", 46},  {"AB04", 47},  {"AB05", 48},  {"AB06", 49},
    {"AB07", 50},  {"AB08", 51},  {"AB09", 52},  {"AB10", 53},  {"RTSH", 54},  {"KPMU", 55},  {"LALT", 56},
    {"SPCE", 57},  {"CAPS", 58},  {"FK01", 59},  {"FK02", 60},  {"FK03", 61},  {"FK04", 62},  {"FK05", 63},
    {"FK06", 64},  {"FK07", 65},  {"FK08", 66},  {"FK09", 67},  {"FK10", 68},  {"NMLK", 69},  {"SCLK", 70},
    {"KP7", 71},   {"KP8", 72},   {"KP9", 73},   {"KPSU", 74},  {"KP4", 75},   {"KP5", 76},   {"KP6", 77},
    {"KPAD", 78},  {"KP1", 79},   {"KP2", 80},   {"KP3", 81},   {"KP0", 82},   {"KPDL", 83},  {"LSGT", 86},
    {"FK11", 87},  {"FK12", 88},  {"FK13", 100}, {"FK14", 101}, {"FK15", 102}, {"HKTG", 112}, {"AB11", 115},
    {"HENK", 121}, {"MUHE", 123}, {"AE13", 125}, {"KPEQ", 141}, {"KPEN", 156}, {"RCTL", 157}, {"MUTE", 160},
    {"VOL-", 174}, {"VOL+", 176}, {"KPDV", 181}, {"PRSC", 183}, {"RALT", 184}, {"PAUS", 197}, {"HOME", 199},
    {"UP", 200},   {"PGUP", 201}, {"LEFT", 203}, {"RGHT", 205}, {"END", 207},  {"DOWN", 208}, {"PGDN", 209},
    {"INS", 210},  {"DELE", 211}, {"LWIN", 219}, {"RWIN", 220}, {"COMP", 221}, {"POWR", 222},
};

} // namespace

// Linear search by exact, case-sensitive name. Any name not in the table, an empty one included,
// gives 0, which callers treat as no key.
int scanCodeForKeyName(const std::string& name) {
    for (const KeyName& key : keyNames)
        if (name == key.name)
            return key.code;
    return 0;
}

// Buttons 8 to 12 map to 15 to 19 by adding 7, so button 9 gives 16; the wheel's 4 to 7 and
// anything above 12 give 0.
int buttonCodeForXButton(unsigned int button) {
    switch (button) {
    case 1:
        return 12;
    case 3:
        return 13;
    case 2:
        return 14;
    default:
        // 4 to 7 are the wheel's steps; 8 and up are the further buttons.
        if (button >= 8 && button <= 12)
            return static_cast<int>(button) + 7;
        return 0;
    }
}

// An empty or null symbol name falls back to the number: code 30 with no symbol gives
// "KEY_CODE_30".
std::string keyNameText(int code, const char* symbolName) {
    if (symbolName && *symbolName)
        return symbolName;
    return "KEY_CODE_" + std::to_string(code);
}

} // namespace win
} // namespace opengl
} // namespace plugins
} // namespace kivo
