/*
 * Builds a ready-made braille spinner whose interval, 1000 / 12, truncates to 83 ms.
 */
#include "tui/spinner.h"

namespace kestro::tui {

Spinner DotSpinner(Style style) {
  return Spinner{.frames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"},
                 .interval = std::chrono::milliseconds(1000 / 12),
                 .style = style};
}

}  // namespace kestro::tui
