/*
 * Shows a yes/no question in a window on a connection opened just for it, and blocks the calling
 * thread until it is answered. askYesNo opens the display and watches it for loss through a flag.
 * Dialog sizes itself from the text's lines and the font, then creates, names and maps the window.
 * Its ask method reads the connection's events until a key or a click decides, or until the window
 * or connection is lost. The Dialog is scoped so that its destructor frees the GC, font and window
 * before the watch is removed and the display closed.
 */
#include "plugins/opengl/win/dialog.h"

#include "plugins/opengl/win/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <vector>

#include <poll.h>

namespace kivo {
namespace plugins {
namespace opengl {
namespace win {

namespace {

log4cpp::Category& logger = log4cpp::Category::getInstance("kivo.plugins.opengl.win32.dialog");

// Layout in pixels, shared by the constructor, draw and Button::contains.
const int margin = 20;
const int buttonWidth = 80;
const int buttonHeight = 26;
const int buttonGap = 16;

// A button's top-left corner, its label and the answer it gives; every button has the same size.
struct Button {
    int x, y;
    const char* label;
    bool answer;

    // Half-open ranges: with x at 22, a press at x 102 (22 + 80) falls outside.
    bool contains(int px, int py) const {
        return px >= x && px < x + buttonWidth && py >= y && py < y + buttonHeight;
    }
};

// Splits on newlines. A trailing newline adds no empty line, and an empty text gives no lines, so
// the window then holds only the buttons.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

class Dialog {
public:
    Dialog(Display* display, const std::string& title, const std::string& text)
        : _display(display), _lines(linesOf(text)) {
        // When the font "fixed" cannot be loaded, sizes fall back to 6 pixels a character, lines
        // of 15 and an ascent of 11, and the GC keeps its default font.
        _font = XLoadQueryFont(display, "fixed");
        const int screen = DefaultScreen(display);
        int textWidth = 0;
        for (const std::string& line : _lines)
            textWidth = std::max(textWidth, _font ? XTextWidth(_font, line.c_str(), static_cast<int>(line.size()))
                                                  : static_cast<int>(line.size()) * 6);
        _lineHeight = _font ? _font->ascent + _font->descent + 2 : 15;
        // The window is as wide as the longest line or both buttons with their gap (176), plus a
        // margin on each side. Without the font, three lines of at most 30 characters are 180
        // wide, so the window is 220 wide and 20 + 45 + 20 + 26 + 20 = 131 high.
        _width = std::max(textWidth, 2 * buttonWidth + buttonGap) + 2 * margin;
        _height = margin + static_cast<int>(_lines.size()) * _lineHeight + margin + buttonHeight + margin;
        // Centres the pair: with width 220, the left edge is (220 - 160 - 16) / 2 = 22. The
        // buttons' top is one margin above the bottom, at 131 - 20 - 26 = 85.
        const int buttonsLeft = (_width - 2 * buttonWidth - buttonGap) / 2;
        const int buttonsTop = _height - margin - buttonHeight;
        _buttons[0] = Button{buttonsLeft, buttonsTop, "Yes", true};
        _buttons[1] = Button{buttonsLeft + buttonWidth + buttonGap, buttonsTop, "No", false};

        // Centred on the screen, and clamped to the corner when larger than the screen.
        const int x = std::max(0, (DisplayWidth(display, screen) - _width) / 2);
        const int y = std::max(0, (DisplayHeight(display, screen) - _height) / 2);
        _window = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, _width, _height, 1,
                                      BlackPixel(display, screen), WhitePixel(display, screen));
        XSelectInput(display, _window, ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask |
                                           StructureNotifyMask);
        // Both WM_NAME, set through XStoreName, and the UTF-8 _NET_WM_NAME carry the title, for
        // window managers that read either one.
        XStoreName(display, _window, title.c_str());
        const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        XChangeProperty(display, _window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        const Atom dialogType = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        XChangeProperty(display, _window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&dialogType), 1);
        // A yes/no question has no close box: closing it answers nothing.
        Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(display, _window, &deleteWindow, 1);
        // Equal minimum and maximum sizes ask the window manager for a fixed size, since the
        // layout is computed only once.
        XSizeHints hints = {};
        hints.flags = PPosition | PMinSize | PMaxSize;
        hints.min_width = hints.max_width = _width;
        hints.min_height = hints.max_height = _height;
        XSetWMNormalHints(display, _window, &hints);
        _gc = XCreateGC(display, _window, 0, nullptr);
        if (_font)
            XSetFont(display, _gc, _font->fid);
        XMapRaised(display, _window);
    }

    // Once the connection is lost, no request is sent. _destroyed keeps a window already destroyed
    // by another program from being destroyed again. The final XSync makes the requests reach the
    // server before the caller closes the display.
    ~Dialog() {
        if (connectionLost(_display))
            return;
        XFreeGC(_display, _gc);
        if (_font)
            XFreeFont(_display, _font);
        if (!_destroyed)
            XDestroyWindow(_display, _window);
        XSync(_display, False);
    }

    // Waits for the answer. A question that can no longer be answered, its
    // connection lost or its window destroyed by another program, counts as
    // yes.
    bool ask(const std::atomic<bool>& lost) {
        const int fd = ConnectionNumber(_display);
        int pressed = -1;
        for (;;) {
            if (lost.load())
                return true;
            // Polls for at most 200 ms at a time, so that a loss flagged by the watch ends the
            // wait even when no event comes.
            if (XPending(_display) == 0) {
                pollfd p = {fd, POLLIN, 0};
                ::poll(&p, 1, 200);
                continue;
            }
            XEvent event;
            XNextEvent(_display, &event);
            switch (event.type) {
            case MapNotify:
                // Without a window manager nobody else hands it the keyboard.
                XSetInputFocus(_display, _window, RevertToParent, CurrentTime);
                break;
            // StructureNotifyMask brings this event for the dialog's own window; destroy events
            // for other windows are ignored.
            case DestroyNotify:
                if (event.xdestroywindow.window == _window) {
                    _destroyed = true;
                    logger.warn("the question was closed without an answer, answering yes");
                    return true;
                }
                break;
            case Expose:
                // Only the last Expose of a series redraws, so one draw covers all the damaged
                // areas.
                if (event.xexpose.count == 0)
                    draw();
                break;
            case KeyPress: {
                // Index 0 takes the key's first symbol, regardless of the modifiers held.
                const KeySym symbol = XLookupKeysym(&event.xkey, 0);
                if (symbol == XK_y || symbol == XK_Return || symbol == XK_KP_Enter)
                    return true;
                if (symbol == XK_n)
                    return false;
                break;
            }
            case ButtonPress:
                // A click answers only when the press and the release fall on the same button;
                // releasing elsewhere cancels it.
                pressed = buttonAt(event.xbutton.x, event.xbutton.y);
                break;
            case ButtonRelease: {
                const int released = buttonAt(event.xbutton.x, event.xbutton.y);
                if (released >= 0 && released == pressed)
                    return _buttons[released].answer;
                pressed = -1;
                break;
            }
            default:
                break;
            }
        }
    }

private:
    int buttonAt(int x, int y) const {
        for (int i = 0; i < 2; ++i)
            if (_buttons[i].contains(x, y))
                return i;
        return -1;
    }

    // Draws each line from the top margin, one baseline every _lineHeight pixels, then each
    // button's outline and its centred label.
    void draw() {
        const int screen = DefaultScreen(_display);
        XSetForeground(_display, _gc, BlackPixel(_display, screen));
        const int ascent = _font ? _font->ascent : 11;
        int y = margin + ascent;
        for (const std::string& line : _lines) {
            XDrawString(_display, _window, _gc, margin, y, line.c_str(), static_cast<int>(line.size()));
            y += _lineHeight;
        }
        for (const Button& button : _buttons) {
            // An X outline covers width + 1 by height + 1 pixels, so subtracting 1 makes it fill
            // exactly the 80 by 26 box.
            XDrawRectangle(_display, _window, _gc, button.x, button.y, buttonWidth - 1, buttonHeight - 1);
            const int length = static_cast<int>(std::char_traits<char>::length(button.label));
            // Without the font, "Yes" is 18 wide, so it starts (80 - 18) / 2 = 31 pixels in, with
            // its baseline (26 + 11) / 2 - 1 = 17 pixels below the button's top.
            const int labelWidth = _font ? XTextWidth(_font, button.label, length) : length * 6;
            XDrawString(_display, _window, _gc, button.x + (buttonWidth - labelWidth) / 2,
                        button.y + (buttonHeight + ascent) / 2 - 1, button.label, length);
        }
        XFlush(_display);
    }

    Display* _display;
    std::vector<std::string> _lines;
    XFontStruct* _font = nullptr;
    int _lineHeight = 15;
    int _width = 0;
    int _height = 0;
    Button _buttons[2];
    ::Window _window = 0;
    bool _destroyed = false;
    GC _gc = nullptr;
};

} // namespace

// If the display cannot be opened, the answer is yes at once, without a window.
bool askYesNo(const std::string& displayName, const std::string& title, const std::string& text) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) {
        logger.warn("unable to show the question \"" + title + "\", answering yes");
        return true;
    }
    std::atomic<bool> lost(false);
    // The watch's callback only sets the flag that ask polls. The watch is removed after the
    // dialog's destructor has run and before the display is closed.
    watchConnection(display, [&lost] { lost.store(true); });
    bool answer = true;
    {
        Dialog dialog(display, title, text);
        answer = dialog.ask(lost);
    }
    unwatchConnection(display);
    XCloseDisplay(display);
    return answer;
}

} // namespace win
} // namespace opengl
} // namespace plugins
} // namespace kivo
