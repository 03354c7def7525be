#pragma once

// Reads the receiver's window straight from the X server: the counter row of the picture it
// shows, stamped with the monotonic clock at the moment of reading, or the whole picture.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "clock_window.hpp"

namespace latency {

struct Reading {
  std::uint32_t counter = 0;
  double at_ms = 0;  // halfway between the request and its reply
};

class ScreenReader {
 public:
  ScreenReader() : c_(xcb_connect(nullptr, nullptr)) {}
  ~ScreenReader() { xcb_disconnect(c_); }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  // A mapped top-level window of exactly this name (no window manager: children of the root).
  std::optional<xcb_window_t> find(std::string_view name) {
    if (xcb_connection_has_error(c_)) return std::nullopt;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, s->root), nullptr);
    if (!tree) return std::nullopt;
    std::optional<xcb_window_t> found;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      auto* attr =
          xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, kids[i]), nullptr);
      const bool mapped = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attr);
      if (!mapped) continue;
      auto* prop = xcb_get_property_reply(
          c_, xcb_get_property(c_, 0, kids[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
          nullptr);
      if (prop &&
          std::string_view(static_cast<const char*>(xcb_get_property_value(prop)),
                           static_cast<std::size_t>(xcb_get_property_value_length(prop))) == name)
        found = kids[i];
      std::free(prop);
    }
    std::free(tree);
    return found;
  }

  // The counter of a picture `w` x `h` drawn 1:1 at the window's origin; nothing when a cell is
  // neither clearly black nor clearly white (a torn or smeared picture) or the window is gone.
  std::optional<Reading> counter(xcb_window_t win, int w, int h) {
    const int y = pattern::quadrant_height(h) + pattern::strip_height(h) / 2;
    const double before = now_ms();
    auto* img = xcb_get_image_reply(
        c_,
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, win, 0, static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(w), 1, ~0u),
        nullptr);
    const double after = now_ms();
    if (!img) return std::nullopt;
    std::optional<Reading> out;
    if (xcb_get_image_data_length(img) >= w * 4) {
      const std::uint8_t* px = xcb_get_image_data(img);  // B, G, R, X
      const int cell_w = w / pattern::cells;
      std::uint32_t v = 0;
      bool clear = true;
      for (int bit = 0; bit < pattern::cells && clear; ++bit) {
        int sum = 0;
        for (int dx : {-cell_w / 4, 0, cell_w / 4}) {
          const std::uint8_t* p = px + (bit * cell_w + cell_w / 2 + dx) * 4;
          sum += p[0] + p[1] + p[2];
        }
        const int mean = sum / 9;
        if (mean > 170)
          v |= 1u << bit;
        else if (mean > 85)
          clear = false;
      }
      if (clear) out = Reading{v, (before + after) / 2};
    }
    std::free(img);
    return out;
  }

  // The window's picture as RGB, or an empty shot.
  pattern::Shot picture(xcb_window_t win, int w, int h) {
    pattern::Shot shot{w, h, {}};
    auto* img = xcb_get_image_reply(
        c_,
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, win, 0, 0, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), ~0u),
        nullptr);
    if (!img) return shot;
    if (xcb_get_image_data_length(img) >= w * h * 4) {
      const std::uint8_t* px = xcb_get_image_data(img);
      shot.rgb.resize(static_cast<std::size_t>(w) * h * 3);
      for (int i = 0; i < w * h; ++i) {
        shot.rgb[i * 3] = static_cast<char>(px[i * 4 + 2]);
        shot.rgb[i * 3 + 1] = static_cast<char>(px[i * 4 + 1]);
        shot.rgb[i * 3 + 2] = static_cast<char>(px[i * 4]);
      }
    }
    std::free(img);
    return shot;
  }

 private:
  xcb_connection_t* c_;
};

}  // namespace latency
