#include "io/screenview/display.h"

#include <cstdlib>

#if !defined(_WIN32) && !defined(__APPLE__)
#include <dlfcn.h>
#endif

namespace screenview_display {

#if defined(_WIN32) || defined(__APPLE__)

// The desktop is always there.
std::optional<std::string> problem() { return std::nullopt; }

#else

namespace {

bool is_set(const char* value) { return value != nullptr && *value != '\0'; }

// Connects to the X display named `name` through libxcb, as the window
// system's X backend does, and disconnects again. True when libxcb cannot be
// loaded: then nothing can be told.
bool x_display_answers(const char* name) {
    void* xcb = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (xcb == nullptr) return true;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto has_error = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool answers = true;
    if (connect != nullptr && has_error != nullptr && disconnect != nullptr) {
        void* connection = connect(name, nullptr);
        answers = has_error(connection) == 0;
        disconnect(connection);  // also frees a connection in error
    }
    dlclose(xcb);
    return answers;
}

}  // namespace

std::optional<std::string> problem() {
    // Once a display answered, the window system holds its own connection.
    static bool answered = false;
    if (answered) return std::nullopt;
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!is_set(x) && !is_set(wayland))
        return std::string("no display to show windows on (DISPLAY and WAYLAND_DISPLAY are not set)");
    if (is_set(x) && !x_display_answers(x) && !is_set(wayland))
        return "no display to show windows on (the X display " + std::string(x) + " cannot be reached)";
    answered = is_set(x);
    return std::nullopt;
}

#endif

}  // namespace screenview_display
