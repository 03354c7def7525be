// Window list and capture over XCB: Composite keeps an occluded window's
// picture, MIT-SHM moves it without copying through the socket, Damage tells
// when it changed, XFixes gives the cursor, EWMH/ICCCM properties the titles
// and classes, XRes the pid.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "quellora_capture/convert.hpp"
#include "quellora_capture/video.hpp"
#include "quellora_text/utf8.hpp"
#include "quellora_thread/thread.hpp"

namespace quellora_capture::mac::video {
namespace {

namespace utf8 = quellora_text::utf8;

// Owns a reply that XCB allocated with malloc, so the early returns below need no cleanup of their
// own. A null pointer stands for a failed request; test the object with operator bool before using
// ->, which does not check. Copying is deleted because two owners would free the same block.
template <class T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  ~Reply() { std::free(p); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, std::string> open() {
    int screen_num = 0;
    // xcb_connect does not return null on failure but an object in an error state, which still has
    // to be given to xcb_disconnect.
    xcb_connection_t* c = xcb_connect(nullptr, &screen_num);
    if (xcb_connection_has_error(c) != 0) {
      xcb_disconnect(c);
      const char* display = std::getenv("DISPLAY");
      return std::unexpected("display " + std::string(display ? display : "(DISPLAY kosong)") +
                             " tidak bisa dibuka");
    }
    auto conn = std::unique_ptr<Connection>(new Connection(c));
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The display string picks the screen: for ":0.1", screen_num is 1 and the iterator steps
    // once, to the second root. The rem test stops the walk at the end of the server's list.
    for (int i = 0; i < screen_num && it.rem > 0; ++i) xcb_screen_next(&it);
    conn->screen_ = it.data;
    return conn;
  }
  ~Connection() { xcb_disconnect(c_); }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return screen_->root; }

  // Interns on first use and remembers the id, so classifying many windows costs one round trip
  // per name instead of one per window and name. The 0 passed as only_if_exists makes the server
  // create an atom it does not know yet.
  xcb_atom_t atom(const char* name) {
    auto found = atoms_.find(name);
    if (found != atoms_.end()) return found->second;
    Reply r(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    // A failed request is cached as NONE too and is not asked again on this connection; looking up
    // a property by that atom then finds nothing.
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    atoms_[name] = a;
    return a;
  }

  // A raw property value: format is the width of its items in bits (8, 16 or 32) and bytes holds
  // them back to back. Callers check format, and where it matters type, before reading the bytes,
  // since any client may store any type under a name.
  struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string bytes;
  };
  std::optional<Property> property(xcb_window_t w, xcb_atom_t prop) {
    // The length is in units of 4 bytes, so 1 << 16 reads at most 262,144 bytes; a longer value is
    // cut there.
    Reply r(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16), nullptr));
    // A property the window lacks is no error in X: the reply arrives with type NONE. Both that
    // and a failed request, such as for a window that has closed, become nullopt.
    if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* data = static_cast<const char*>(xcb_get_property_value(r.p));
    const int len = xcb_get_property_value_length(r.p);
    return Property{r->type, r->format, std::string(data, static_cast<std::size_t>(len))};
  }
  std::vector<std::uint32_t> cardinals(xcb_window_t w, xcb_atom_t prop) {
    std::vector<std::uint32_t> out;
    auto p = property(w, prop);
    if (!p || p->format != 32 || p->bytes.size() < 4) return out;  // present but empty
    // XCB keeps 32-bit items at 4 bytes each, so 12 bytes give 3 values. They are copied out
    // because a string's buffer is no array of uint32_t.
    out.resize(p->bytes.size() / 4);
    std::memcpy(out.data(), p->bytes.data(), out.size() * 4);
    return out;
  }

 private:
  explicit Connection(xcb_connection_t* c) : c_(c) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
  std::map<std::string, xcb_atom_t> atoms_;
};

// Prefers the EWMH title, which is UTF-8 by definition, and falls back to the ICCCM one, whose
// type tells the encoding: UTF8_STRING is repaired as UTF-8, anything else is read as Latin-1. A
// _NET_WM_NAME that is present but empty still counts and yields an empty title.
std::optional<std::string> title_of(Connection& conn, xcb_window_t w) {
  if (auto p = conn.property(w, conn.atom("_NET_WM_NAME")); p && p->format == 8) {
    return utf8::repair(p->bytes);
  }
  if (auto p = conn.property(w, XCB_ATOM_WM_NAME); p && p->format == 8) {
    return p->type == conn.atom("UTF8_STRING") ? utf8::repair(p->bytes)
                                               : utf8::from_latin1(p->bytes);
  }
  return std::nullopt;
}

// Returns 0 when neither the window's property nor the server names a process; app_of treats that
// as unknown.
std::int32_t pid_of(Connection& conn, xcb_window_t w) {
  const auto pids = conn.cardinals(w, conn.atom("_NET_WM_PID"));
  if (!pids.empty() && pids[0] > 0) return static_cast<std::int32_t>(pids[0]);
  // No property: ask the server which local process owns the window's client.
  xcb_res_client_id_spec_t client_id{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  Reply r(xcb_res_query_client_ids_reply(
      conn.get(), xcb_res_query_client_ids(conn.get(), 1, &client_id), nullptr));
  if (!r) return 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(r.p); it.rem > 0;
       xcb_res_client_id_value_next(&it)) {
    // An answer can carry ids of several kinds, so both the kind and the presence of a value are
    // checked before it is dereferenced.
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
        xcb_res_client_id_value_value_length(it.data) >= 1) {
      return static_cast<std::int32_t>(*xcb_res_client_id_value_value(it.data));
    }
  }
  return 0;
}

std::optional<std::string> app_of(Connection& conn, xcb_window_t w, std::int32_t pid) {
  // Without a known process the window gets no application name, even if it has a WM_CLASS.
  if (pid <= 0) return std::nullopt;
  if (auto p = conn.property(w, XCB_ATOM_WM_CLASS); p && p->format == 8) {
    // instance NUL class NUL: the class names the application.
    const std::string& b = p->bytes;
    // For "term\0Terminal\0" the first NUL is at 4, the rest is "Terminal\0", and cutting at its
    // NUL leaves "Terminal". With an empty class the instance, "term", is used instead.
    const std::size_t nul = b.find('\0');
    if (nul != std::string::npos) {
      std::string cls = b.substr(nul + 1);
      if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
      if (!cls.empty()) return utf8::from_latin1(cls);
    }
    // When there was no NUL, nul is npos and substr returns the whole value.
    std::string inst = b.substr(0, nul);
    if (!inst.empty()) return utf8::from_latin1(inst);
  }
  // Last resort: the kernel's short name of the process, which Linux cuts to 15 bytes.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (std::getline(comm, name) && !name.empty()) return utf8::repair(name);
  return std::nullopt;
}

// Returns 0 for ordinary windows and 1 for those that float over them: menus and tooltips that
// bypass the window manager, special types such as docks, and windows kept above. Just the first
// listed type is considered, and a window that states no type passes as ordinary.
int layer_of(Connection& conn, xcb_window_t w, bool override_redirect) {
  if (override_redirect) return 1;
  const auto types = conn.cardinals(w, conn.atom("_NET_WM_WINDOW_TYPE"));
  if (!types.empty() && types[0] != conn.atom("_NET_WM_WINDOW_TYPE_NORMAL") &&
      types[0] != conn.atom("_NET_WM_WINDOW_TYPE_DIALOG")) {
    return 1;
  }
  for (std::uint32_t s : conn.cardinals(w, conn.atom("_NET_WM_STATE"))) {
    if (s == conn.atom("_NET_WM_STATE_ABOVE")) return 1;
  }
  return 0;
}

// Grabs one window: Composite pixmap, read through MIT-SHM when the server
// offers it, cursor blended in, scaled and converted by libswscale.
class X11Stream final : public Stream {
 public:
  X11Stream(std::unique_ptr<Connection> conn, xcb_window_t w)
      : conn_(std::move(conn)), window_(w) {}
  // The order matters: the watcher uses wake_ and watch_conn_, so it is joined before the eventfd
  // closes and before the members go. The pixmap and segment are released while conn_ is still
  // open, as both need requests on it.
  ~X11Stream() override {
    if (watcher_.joinable()) {
      // Set before the poke, so that the watcher, once woken, finds the flag and leaves.
      stop_watch_ = true;
      poke();
      watcher_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    release_pixmap();
    release_shm();
  }

  // Damage on the window, on a connection of its own whose thread waits for
  // its reports. A report comes once the window is drawn on after the damage
  // was last cleared, and each grab clears it (confirmed) before reading the
  // picture: a drawing after that reports again, one before it is in the
  // grab, and the server reports nothing more while a change waits.
  bool watch(std::function<void()> changed) override {
    // Until every step has succeeded nothing is stored in watch_conn_, so after a failure grab()
    // skips the damage step, and dropping the local connection makes the server free what was
    // created on it. watch_conn_ and damage_ are plain fields that grab() reads, so the two
    // methods must not run at the same time.
    auto conn = Connection::open();
    if (!conn) return false;
    xcb_connection_t* c = (*conn)->get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (ext == nullptr || !ext->present) return false;
    Reply v(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!v) return false;
    const xcb_damage_damage_t damage = xcb_generate_id(c);
    // The checked form waits for the server's verdict, so a window that has already gone is
    // noticed here and not as a stray error in the watcher's queue.
    if (xcb_generic_error_t* e = xcb_request_check(
            c, xcb_damage_create_checked(c, damage, window_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
      std::free(e);
      return false;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    // Stored before the thread starts, because watch_loop reads watch_conn_ at once. Moving the
    // unique_ptr leaves the connection where it is, so ext, which belongs to it, stays valid for
    // the lambda below.
    watch_conn_ = std::move(*conn);
    damage_ = damage;
    watcher_ = quellora_thread::start(
        "pantau-video",
        [this, notify = static_cast<std::uint8_t>(ext->first_event + XCB_DAMAGE_NOTIFY),
         changed = std::move(changed)] { watch_loop(notify, changed); });
    return true;
  }

  // Finds out what the server offers and must run before the first grab: the three flags start as
  // false, and without them a grab reads the window directly, through the socket and without a
  // cursor.
  std::expected<void, std::string> setup() {
    xcb_connection_t* c = conn_->get();
    // Sends all three extension queries before the first answer is awaited, so they share one
    // round trip.
    xcb_prefetch_extension_data(c, &xcb_composite_id);
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    if (const auto* ext = xcb_get_extension_data(c, &xcb_composite_id); ext && ext->present) {
      Reply v(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 2), nullptr));
      // Naming a window's pixmap came with Composite 0.2; an older server is treated as having
      // none.
      composite_ = v && (v->major_version > 0 || v->minor_version >= 2);
      // Automatic redirection makes the server keep the window's picture off screen while still
      // painting it on the screen itself.
      if (composite_) xcb_composite_redirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
    if (const auto* ext = xcb_get_extension_data(c, &xcb_shm_id); ext && ext->present) {
      Reply v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
      shm_ok_ = static_cast<bool>(v);
    }
    if (const auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id); ext && ext->present) {
      Reply v(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
      cursor_ = static_cast<bool>(v);
    }
    // Tells a window that has already closed apart from one that can be captured, before the
    // stream is handed out.
    Reply g(xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
    if (!g) return std::unexpected("XCB: window tidak terbaca");
    return {};
  }

  std::expected<void, std::string> grab(PixelBuffer& out) override {
    if (watch_conn_) {
      xcb_connection_t* w = watch_conn_->get();
      // Subtracting with no region clears the whole damage. The check waits until the server has
      // done it, so the picture read below is newer than the clearing; clearing after the read
      // could lose a drawing made in between.
      std::free(xcb_request_check(w, xcb_damage_subtract_checked(w, damage_, XCB_NONE, XCB_NONE)));
      poke();  // the check may have read a report into the queue the watcher drains
    }
    xcb_connection_t* c = conn_->get();
    // The cursor's questions go out with the geometry's: one wait for all.
    std::optional<CursorAsk> cursor;
    if (cursor_) cursor.emplace(c, window_, conn_->root());
    Reply g(xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
    if (!g || g->width == 0 || g->height == 0) return std::unexpected("XCB: window hilang");
    const std::uint32_t w = g->width, h = g->height, border = g->border_width;
    // A named pixmap keeps the size it had when it was named, while the server gives a resized
    // window a new one. Dropping it here makes the step below name the current one.
    if (w != width_ || h != height_ || border != border_) {
      release_pixmap();
      width_ = w, height_ = h, border_ = border;
    }
    xcb_drawable_t source = window_;
    std::int16_t x0 = 0, y0 = 0;
    if (composite_) {
      if (pixmap_ == XCB_NONE) {
        pixmap_ = xcb_generate_id(c);
        // Naming fails while the window is not viewable. Resetting the id lets the next grab try
        // again.
        if (xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap_))) {
          pixmap_ = XCB_NONE;
          return std::unexpected("XCB: window tidak tampil");
        }
      }
      source = pixmap_;
      // The pixmap includes the window's border, so with a border of 2 the contents start at (2,
      // 2). Read directly, a window has its origin inside the border and the offset stays 0.
      x0 = y0 = static_cast<std::int16_t>(border);
    }
    const std::uint8_t* pixels = nullptr;
    Reply<xcb_get_image_reply_t> plain(nullptr);
    // A failing ensure_shm clears shm_ok_, so this same grab goes on through the socket and later
    // ones skip the attempt. For 1920 x 1080 the segment needs 8,294,400 bytes.
    if (shm_ok_ && ensure_shm(std::size_t{w} * h * 4)) {
      Reply r(xcb_shm_get_image_reply(
          c,
          xcb_shm_get_image(c, source, x0, y0, static_cast<std::uint16_t>(w),
                            static_cast<std::uint16_t>(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
          nullptr));
      // Blending and conversion take 4 bytes per pixel; depths under 24, such as 16, are packed
      // differently and are refused.
      if (!r || r->depth < 24) return std::unexpected("XCB: gambar window tidak terbaca");
      pixels = shm_addr_;
    } else {
      plain.p = xcb_get_image_reply(
          c,
          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, source, x0, y0, static_cast<std::uint16_t>(w),
                        static_cast<std::uint16_t>(h), ~0u),
          nullptr);
      // The length is compared with what the converter will read, so a short reply is refused
      // instead of being read past its end.
      if (!plain || plain->depth < 24 ||
          static_cast<std::size_t>(xcb_get_image_data_length(plain.p)) < std::size_t{w} * h * 4) {
        return std::unexpected("XCB: gambar window tidak terbaca");
      }
      pixels = xcb_get_image_data(plain.p);
    }
    // The cast is allowed because the pixels lie in this process's own writable memory, either the
    // shared segment or the malloc'd reply, and not in the window.
    if (cursor) blend_cursor(*cursor, const_cast<std::uint8_t*>(pixels), w, h);
    return converter_.convert(pixels, w, h, out);
  }

 private:
  // Adds 1 to the eventfd's counter; several pokes before the watcher looks merge into a single
  // wake.
  void poke() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void watch_loop(std::uint8_t notify, const std::function<void()>& changed) {
    xcb_connection_t* c = watch_conn_->get();
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      bool reported = false;
      // The queue is emptied before each poll: XCB may already have read events into memory, and
      // the socket would not become readable for those again.
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        // The top bit marks events sent by another client, so it is masked off before comparing.
        reported = reported || (e->response_type & 0x7f) == notify;
        std::free(e);
      }
      if (xcb_connection_has_error(c) != 0) return;
      // However many reports were queued, the callback runs once for them, on this thread.
      if (reported) changed();
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
        if (stop_watch_) return;
      }
    }
  }

  // Makes sure the segment holds at least size bytes. A larger one is kept when the window
  // shrinks; growing replaces it.
  bool ensure_shm(std::size_t size) {
    if (shm_addr_ != nullptr && size <= shm_size_) return true;
    release_shm();
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return shm_ok_ = false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return shm_ok_ = false;
    }
    xcb_connection_t* c = conn_->get();
    seg_ = xcb_generate_id(c);
    xcb_generic_error_t* err =
        xcb_request_check(c, xcb_shm_attach_checked(c, seg_, static_cast<std::uint32_t>(id), 0));
    // Marked for removal just after the server has answered the attach. The kernel keeps the
    // memory while anyone is attached, so it is reclaimed even if this process dies without
    // cleaning up.
    shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
    if (err != nullptr) {
      std::free(err);
      shmdt(addr);
      seg_ = 0;
      return shm_ok_ = false;  // e.g. a server on another machine
    }
    shm_addr_ = static_cast<std::uint8_t*>(addr);
    shm_size_ = size;
    return true;
  }

  void release_shm() {
    if (shm_addr_ == nullptr) return;
    xcb_shm_detach(conn_->get(), seg_);
    // A detach produces no reply that would push it out, so it is flushed; otherwise the server
    // could hold the old memory until some later request.
    xcb_flush(conn_->get());
    shmdt(shm_addr_);
    shm_addr_ = nullptr;
    shm_size_ = 0;
  }

  void release_pixmap() {
    if (pixmap_ == XCB_NONE) return;
    xcb_free_pixmap(conn_->get(), pixmap_);
    pixmap_ = XCB_NONE;
  }

  // The cursor's two questions, asked early; answers never read (a failed
  // grab) are dropped so they do not pile up in the connection.
  struct CursorAsk {
    // Translating the window's (0, 0) to the root gives its position on the screen, the same
    // coordinates in which XFixes reports the cursor.
    CursorAsk(xcb_connection_t* conn, xcb_window_t window, xcb_window_t root)
        : c(conn),
          image(xcb_xfixes_get_cursor_image(conn)),
          at(xcb_translate_coordinates(conn, window, root, 0, 0)) {}
    CursorAsk(const CursorAsk&) = delete;
    CursorAsk& operator=(const CursorAsk&) = delete;
    xcb_connection_t* c;
    xcb_xfixes_get_cursor_image_cookie_t image;
    xcb_translate_coordinates_cookie_t at;
    bool read = false;
    ~CursorAsk() {
      if (read) return;
      xcb_discard_reply(c, image.sequence);
      xcb_discard_reply(c, at.sequence);
    }
  };
  void blend_cursor(CursorAsk& ask, std::uint8_t* bgrx, std::uint32_t w, std::uint32_t h) {
    xcb_connection_t* c = conn_->get();
    // Set before the replies are fetched: from here on they are consumed below, and the destructor
    // must not discard them as well.
    ask.read = true;
    Reply img(xcb_xfixes_get_cursor_image_reply(c, ask.image, nullptr));
    Reply at(xcb_translate_coordinates_reply(c, ask.at, nullptr));
    if (!img || !at) return;
    const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(img.p);
    // The cursor's top left corner within the window. With the pointer at x 500, a hotspot of 4
    // and the window at 300, left is 196. It may be negative or beyond the edge, so each row and
    // pixel is clipped below.
    const int left = img->x - img->xhot - at->dst_x, top = img->y - img->yhot - at->dst_y;
    for (int cy = 0; cy < img->height; ++cy) {
      const int y = top + cy;
      if (y < 0 || y >= static_cast<int>(h)) continue;
      for (int cx = 0; cx < img->width; ++cx) {
        const int x = left + cx;
        if (x < 0 || x >= static_cast<int>(w)) continue;
        const std::uint32_t p = argb[cy * img->width + cx];
        const std::uint32_t a = p >> 24;
        if (a == 0) continue;
        std::uint8_t* d =
            bgrx + (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 4;
        // Premultiplied ARGB over the picture.
        for (int k = 0; k < 3; ++k) {
          // Byte k of the cursor pixel meets byte k of the picture, blue first. The colour is
          // already multiplied by alpha, so just the picture is scaled: with s = 128, a = 128 and
          // d = 200 the result is 128 + 200 * 127 / 255 = 227. As s is at most a, the sum stays
          // within 255.
          const std::uint32_t s = (p >> (8 * k)) & 0xff;
          d[k] = static_cast<std::uint8_t>(s + d[k] * (255 - a) / 255);
        }
      }
    }
  }

  std::unique_ptr<Connection> conn_;
  xcb_window_t window_;
  bool composite_ = false, shm_ok_ = false, cursor_ = false;
  xcb_pixmap_t pixmap_ = XCB_NONE;
  // The geometry pixmap_ was named for; a difference in any of the three makes grab() name a new
  // one.
  std::uint32_t width_ = 0, height_ = 0, border_ = 0;
  // Meaningful while shm_addr_ is set, which is what release_shm goes by.
  xcb_shm_seg_t seg_ = 0;
  std::uint8_t* shm_addr_ = nullptr;
  std::size_t shm_size_ = 0;
  BgrxConverter converter_;
  // The change watcher: its connection and damage, and an eventfd that wakes
  // it (to stop, or to look at reports a grab's check read).
  std::unique_ptr<Connection> watch_conn_;
  xcb_damage_damage_t damage_ = XCB_NONE;
  int wake_ = -1;
  std::atomic<bool> stop_watch_{false};
  std::thread watcher_;
};

// Holds no state: each listing or stream opens a connection of its own, so streams share neither
// replies nor errors, and a listing's connection closes when it returns.
class X11Backend final : public Backend {
 public:
  std::expected<std::vector<WindowInfo>, std::string> shareable() override {
    auto conn = Connection::open();
    if (!conn) return std::unexpected(conn.error());
    Connection& x = **conn;
    xcb_connection_t* c = x.get();
    // A window manager lists its clients; without one, the root's children are.
    std::vector<std::uint32_t> ids = x.cardinals(x.root(), x.atom("_NET_CLIENT_LIST"));
    if (ids.empty()) {
      Reply tree(xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
      if (!tree) return std::unexpected("XCB: pohon window tidak terbaca");
      const xcb_window_t* kids = xcb_query_tree_children(tree.p);
      ids.assign(kids, kids + xcb_query_tree_children_length(tree.p));
    }
    std::vector<WindowInfo> out;
    for (std::uint32_t id : ids) {
      // Both requests are sent before either answer is awaited, which halves the round trips per
      // window.
      auto ak = xcb_get_window_attributes(c, id);
      auto gk = xcb_get_geometry(c, id);
      Reply attrs(xcb_get_window_attributes_reply(c, ak, nullptr));
      Reply geo(xcb_get_geometry_reply(c, gk, nullptr));
      // A window may close between the listing and these questions, which leaves a null reply; it
      // is skipped and the listing goes on. Unmapped and InputOnly windows are left out because
      // they have no picture to grab.
      if (!attrs || !geo || attrs->map_state != XCB_MAP_STATE_VIEWABLE ||
          attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
        continue;
      }
      WindowInfo info;
      info.id = id;
      info.title = title_of(x, id);
      info.pid = pid_of(x, id);
      info.app = app_of(x, id, info.pid);
      info.layer = layer_of(x, id, attrs->override_redirect != 0);
      info.width = geo->width;
      info.height = geo->height;
      out.push_back(std::move(info));
    }
    return out;
  }

  std::expected<std::unique_ptr<Stream>, std::string> open(const WindowInfo& window, std::uint32_t,
                                                           std::uint32_t) override {
    auto conn = Connection::open();
    if (!conn) return std::unexpected(conn.error());
    auto stream = std::make_unique<X11Stream>(std::move(*conn), window.id);
    // On failure the stream is destroyed here, which also closes the connection it took over.
    if (auto ok = stream->setup(); !ok) return std::unexpected(ok.error());
    return stream;
  }

  // Sizes in the listing are already the pixels a grab reads, so there is no factor between them.
  std::uint32_t scale() const override { return 1; }
};

}  // namespace

std::shared_ptr<Backend> x11_backend() { return std::make_shared<X11Backend>(); }

}  // namespace quellora_capture::mac::video
