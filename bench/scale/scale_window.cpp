// The source of the several-sources benchmark: `scale_window TITLE CLASS FREQ PICTURES` opens a
// 1280x720 window that shows the pictures of the file PICTURES (raw 1280x720 BGR0, one after
// another, from the first again after the last) at a steady 60 fps through MIT-SHM, and plays a
// tone of FREQ Hz on the default sink. Windows that show the same file share its pages.
// A player that paces its picture by its sound, or renders it in software, draws fewer.
#include <fcntl.h>
#include <pulse/simple.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/window_names.hpp"

namespace {

constexpr int W = 1280, H = 720, kFps = 60;

void play_tone(double freq) {
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "scale_window", PA_STREAM_PLAYBACK, nullptr, "tone",
                               &format, nullptr, nullptr, &err);
  if (s == nullptr) {
    std::fprintf(stderr, "no sound: %d\n", err);
    return;
  }
  std::vector<float> block(2 * 480);
  for (std::uint64_t n = 0;; n += 480) {
    for (std::size_t i = 0; i < 480; ++i) {
      const float v = 0.2f * static_cast<float>(std::sin(2 * M_PI * freq * double(n + i) / 48000));
      block[2 * i] = block[2 * i + 1] = v;
    }
    if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &err) < 0) break;
  }
  pa_simple_free(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: scale_window TITLE CLASS FREQ PICTURES\n");
    return 2;
  }
  const std::string title = argv[1], cls = argv[2];
  const double freq = std::atof(argv[3]);
  const std::size_t bytes = std::size_t{W} * H * 4;
  const int file = ::open(argv[4], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (file < 0 || ::fstat(file, &st) != 0 || static_cast<std::size_t>(st.st_size) < bytes) {
    std::fprintf(stderr, "no pictures in %s\n", argv[4]);
    return 1;
  }
  const std::size_t pictures = static_cast<std::size_t>(st.st_size) / bytes;
  const auto* frames = static_cast<const std::uint8_t*>(
      ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, file, 0));
  if (frames == MAP_FAILED) return 1;
  std::thread(play_tone, freq).detach();

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 640, 360, W, H, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, 0, nullptr);
  quellora_test::name_window(c, win, title, cls, cls);
  // xwininfo, which the benchmark waits with, reads the old name.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  xcb_map_window(c, win);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);

  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return 1;
  auto* px = static_cast<std::uint8_t*>(shmat(id, nullptr, 0));
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_shm_attach(c, seg, static_cast<std::uint32_t>(id), 0);
  shmctl(id, IPC_RMID, nullptr);

  const auto period = std::chrono::nanoseconds(1'000'000'000 / kFps);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t n = 0;; ++n) {
    std::memcpy(px, frames + (n % pictures) * bytes, bytes);
    xcb_shm_put_image(c, win, gc, W, H, 0, 0, W, H, 0, 0, s->root_depth, XCB_IMAGE_FORMAT_Z_PIXMAP,
                      0, seg, 0);
    // The server has read the picture before the next one is drawn into the segment.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) return 0;
    std::this_thread::sleep_until(start + period * (n + 1));
  }
}
