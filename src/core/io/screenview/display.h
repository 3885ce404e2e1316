// Whether OpenCV's window system can start here. Its GUI backend aborts the
// whole process when it finds no display, so the display is looked for first.
#pragma once

#include <optional>
#include <string>

namespace screenview_display {

// Why no window can open (no display is named, or the X display named cannot
// be reached), or nullopt when one can, or when it cannot be told.
std::optional<std::string> problem();

}  // namespace screenview_display
