#pragma once

// What the node's window list asks of a window, for the test and benchmark window programs: a
// title, an owner (this process) and a class.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace quellora_test {

inline xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

inline void name_window(xcb_connection_t* c, xcb_window_t win, std::string_view title,
                        std::string_view instance, std::string_view cls) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom(c, "_NET_WM_NAME"),
                      atom(c, "UTF8_STRING"), 8, static_cast<std::uint32_t>(title.size()),
                      title.data());
  const auto pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                      1, &pid);
  std::string wm_class(instance);
  wm_class.append(1, '\0').append(cls).append(1, '\0');
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
}

}  // namespace quellora_test
