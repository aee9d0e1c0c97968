// A spinner: frames shown one after another at a fixed rate. The owner
// schedules the ticks (see Program::After) and calls Advance on each.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tui/style.h"

namespace kestro::tui {

struct Spinner {
  std::vector<std::string> frames;
  std::chrono::milliseconds interval{100};
  Style style{};
  size_t frame = 0;

  void Advance() { frame = frames.empty() ? 0 : (frame + 1) % frames.size(); }
  std::string View() const { return frames.empty() ? "" : style.Render(frames[frame % frames.size()]); }
};

// The ten braille frames at 12 frames a second.
Spinner DotSpinner(Style style);

}  // namespace kestro::tui
