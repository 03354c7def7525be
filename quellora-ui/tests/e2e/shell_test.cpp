// The real shell under an Xvfb of its own, in a network namespace of its own
// (the shell uses the fixed port 47800): the core it starts or finds, the page
// it serves and that the core trusts, the window, the tray on a test desktop's
// status-notifier bus, the quit sequence, start at login and the settings file
// through stubbed dialogs. The page is driven through Qt WebEngine's remote
// debugging port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "quellora_test/netns.hpp"
#include "quellora_test/ports.hpp"
#include "quellora_test/process.hpp"
#include "quellora_test/temp_dir.hpp"
#include "quellora_test/wait.hpp"
#include "quellora_test/xvfb.hpp"
#include "quellora_ui/core_start.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string source_dir = QUELLORA_SOURCE_DIR;
const std::string here = source_dir + "/quellora-ui/tests/e2e/";
const std::string python = "/usr/bin/python3";  // Debian's, which has the D-Bus bindings

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  return quellora_test::eventually(condition, limit, 50ms);
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Processes named `quellora` whose parent is `parent`.
std::vector<pid_t> cores_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (line.substr(open + 1, close - open - 1) == "quellora" && ppid == parent && state != 'Z')
      found.push_back(std::stoi(name));
  }
  return found;
}

bool core_answers() { return quellora_ui::core::probe(quellora_ui::core::port, 300ms); }

// Sends the window manager's close request (WM_DELETE_WINDOW), as a click on
// the window's close button does.
bool request_close(const std::string& window_id) {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(c)) return false;
  const auto atom = [c](const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = static_cast<xcb_window_t>(std::stoul(window_id));
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // Checked, so the server has handled it before the connection goes.
  auto* error =
      xcb_request_check(c, xcb_send_event_checked(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                                                  reinterpret_cast<const char*>(&event)));
  const bool sent = error == nullptr;
  std::free(error);
  xcb_disconnect(c);
  return sent;
}

std::string window_id() {
  std::string out =
      quellora_test::output_of({"xdotool", "search", "--onlyvisible", "--name", "^Quellora$"});
  return out.substr(0, out.find('\n'));
}

bool window_shown() { return quellora_test::Xvfb::visible("Quellora"); }

// Mapped windows of the shell: its window, and its menu while that is open.
std::size_t shown_windows() {
  const std::string ids = quellora_test::output_of(
      {"xdotool", "search", "--onlyvisible", "--classname", "quellora-ui"});
  return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), '\n'));
}

// One shell with everything it talks to: namespace, display, its own HOME and
// XDG folders, optionally a session bus with a tray, and the page's debugger.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quellora_test::private_network()) GTEST_SKIP() << "needs a network namespace (root)";
    xvfb.emplace("1280x900x24");
    ASSERT_TRUE(xvfb->ok()) << "Xvfb did not start";
    const fs::path home = dir.path();
    for (const char* sub : {"config", "data", "cache", "runtime"}) fs::create_directory(home / sub);
    ::chmod((home / "runtime").c_str(), 0700);
    env = {{"HOME", home.string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_DATA_HOME", (home / "data").string()},
           {"XDG_CACHE_HOME", (home / "cache").string()},
           {"XDG_RUNTIME_DIR", (home / "runtime").string()},
           {"QUELLORA_CONFIG_DIR", (home / "core").string()},
           {"QUELLORA_NODE_ID", "studio-ui"},
           {"QUELLORA_CONTROL_PORT", std::nullopt},
           {"QUELLORA_MEDIA_PORT", std::nullopt},
           {"QUELLORA_NO_LOCAL_TRUST", std::nullopt},
           {"QUELLORA_UI_TEST_FILE_DIALOG", std::nullopt},
           {"QT_QPA_PLATFORM", "xcb"},
           {"LIBGL_ALWAYS_SOFTWARE", "1"},
           {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
           {"QTWEBENGINE_REMOTE_DEBUGGING", std::to_string(debug_port)},
           // No desktop bus unless a test brings a tray.
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()}};
    if (::geteuid() == 0) env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
  }

  void TearDown() override {
    if (HasFailure() && shell) {
      const bool running = alive(shell->pid());
      const auto r = shell->finish(1s);
      std::cerr << "shell " << (running ? "was running" : "had ended") << ", code " << r.code
                << "; its standard error:\n"
                << r.err << "\n";
    }
    shell.reset();
    for (pid_t pid : cores)
      if (alive(pid)) ::kill(pid, SIGKILL);
  }

  // A session bus and a status-notifier tray on it, as a desktop offers.
  void add_tray() {
    const std::string bus = "unix:path=" + dir.path() + "/bus";
    env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    dbus.emplace(
        std::vector<std::string>{"/usr/bin/dbus-daemon",
                                 "--config-file=/usr/share/dbus-1/session.conf", "--address=" + bus,
                                 "--nofork", "--nopidfile", "--print-address=1"},
        quellora_test::ChildOptions{.env = env});
    ASSERT_TRUE(dbus->line()) << "dbus-daemon did not start";
    watcher.emplace(std::vector<std::string>{python, here + "tray_host.py", "watch"},
                    quellora_test::ChildOptions{.env = env});
    ASSERT_EQ(watcher->line(), "watching") << watcher->err_so_far();
  }

  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), QUELLORA_UI_BINARY);
    shell.emplace(args, quellora_test::ChildOptions{.env = env, .keep_group = true});
    if (watcher) {
      const auto registered = watcher->line(30s);
      ASSERT_TRUE(registered) << "no tray icon registered";
      std::istringstream words(*registered);
      std::string word;
      words >> word >> tray_service >> tray_path;
    }
  }

  // The value of `expression` in the page, once truthy (JSON text).
  std::optional<std::string> page(const std::string& expression,
                                  std::chrono::milliseconds limit = 20s) {
    auto r =
        quellora_test::run({"/usr/bin/node", here + "shell_page.mjs", std::to_string(debug_port),
                            expression, std::to_string(limit.count())},
                           {}, limit + 10s);
    last_page = r.out + r.err;
    if (r.code != 0) return std::nullopt;
    return r.out.substr(0, r.out.find('\n'));
  }

  quellora_test::Result tray(const std::string& mode, const std::string& label = {}) {
    std::vector<std::string> argv{python, here + "tray_host.py", mode, tray_service, tray_path};
    if (!label.empty()) argv.push_back(label);
    return quellora_test::run(argv,
                              {{"DBUS_SESSION_BUS_ADDRESS", env["DBUS_SESSION_BUS_ADDRESS"]}});
  }

  // From inside the page: a connection of its own to the local core, with the
  // page's origin; the kinds of the state it is pushed within a few seconds.
  std::optional<std::string> pushed_kinds() {
    return page(R"(new Promise((resolve) => {
      const kinds = [];
      const ws = new WebSocket('ws://127.0.0.1:47800/');
      ws.onmessage = (m) => {
        const type = JSON.parse(m.data).type;
        if (!kinds.includes(type)) kinds.push(type);
        if (type === 'pairing') { ws.close(); resolve(kinds.join(' ')); }
      };
      ws.onclose = () => resolve(kinds.join(' '));
      setTimeout(() => ws.close(), 4000);
    }).then((k) => k.includes('pairing') ? k : ''))");
  }

  std::optional<quellora_test::Xvfb> xvfb;
  quellora_test::TempDir dir;
  std::uint16_t debug_port = quellora_test::free_port(SOCK_STREAM);
  std::map<std::string, std::optional<std::string>> env;
  std::optional<quellora_test::Child> dbus, watcher, shell;
  std::string tray_service, tray_path, last_page;
  std::vector<pid_t> cores;  // killed at the end when still running
};

TEST_F(Shell, StartsACoreAndShowsThePanelItTrusts) {
  ASSERT_FALSE(core_answers());
  start();
  ASSERT_TRUE(page("location.href === 'quellora://localhost/index.html'")) << last_page;

  // The shell's child answers on the control port and pushes its state to the
  // page's origin as to its trusted local client.
  ASSERT_TRUE(eventually([&] { return !cores_of(shell->pid()).empty(); }));
  cores = cores_of(shell->pid());
  EXPECT_TRUE(eventually(core_answers));
  const auto kinds = pushed_kinds();
  ASSERT_TRUE(kinds) << last_page;
  for (const char* kind : {"routes", "peers", "source_configs", "pairing"})
    EXPECT_NE(kinds->find(kind), std::string::npos) << *kinds;

  // Served under the policy; the page stays on its own origin.
  EXPECT_EQ(page("document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content"),
            "\"default-src 'self'; connect-src 'self' ws:; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:\"");
  EXPECT_EQ(
      page(
          "(() => { const w = window.open('quellora://localhost/index.html'); "
          "return new Promise((r) => setTimeout(() => r(`${w === null || w.closed}`), 500)); })()"),
      "\"true\"")
      << last_page;
  EXPECT_TRUE(
      page("(location.href = 'http://127.0.0.1:47800/remote', new Promise((r) => "
           "setTimeout(() => r(location.origin === 'quellora://localhost'), 1500)))"));
  EXPECT_TRUE(page("typeof window.__QUELLORA_HOST__.invoke === 'function'"));

  // The window; without a tray a close request only minimises it.
  ASSERT_TRUE(eventually(window_shown));
  const std::string geometry =
      quellora_test::output_of({"xdotool", "getwindowgeometry", window_id()});
  EXPECT_NE(geometry.find("Geometry: 1100x820"), std::string::npos) << geometry;
  ASSERT_TRUE(request_close(window_id()));
  EXPECT_TRUE(page("new Promise((r) => setTimeout(() => r(true), 500))"));
  EXPECT_TRUE(alive(shell->pid()));
  EXPECT_TRUE(window_shown());
  EXPECT_EQ(shell->err_so_far().find("core quellora"), std::string::npos) << shell->err_so_far();

  // SIGTERM ends the shell in order; the core node outlives it.
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait(), 0);
  EXPECT_TRUE(alive(cores.front()));
  EXPECT_TRUE(core_answers());
}

TEST_F(Shell, StartsNoCoreWhenOneAnswersAndStartsHiddenInTheTray) {
  quellora_test::Child own_core({QUELLORA_BINARY, "serve"}, {.env = env});
  ASSERT_TRUE(eventually(core_answers));
  add_tray();
  start({"--hidden"});
  ASSERT_TRUE(pushed_kinds()) << last_page;  // the page runs, and the core trusts it
  EXPECT_TRUE(cores_of(shell->pid()).empty());
  EXPECT_FALSE(window_shown());
  EXPECT_EQ(shell->err_so_far().find("core quellora"), std::string::npos) << shell->err_so_far();
}

TEST_F(Shell, HidesInTheTrayAndTheTrayQuitEndsShellAndCore) {
  add_tray();
  start();
  const auto menu = tray("menu");
  EXPECT_EQ(
      menu.out,
      R"({"tooltip": "Quellora", "entries": [)"
      R"({"id": 4, "label": "Open Quellora", "type": "standard", "toggle": "", "checked": false, "enabled": true}, )"
      R"({"id": 3, "label": "Start at login", "type": "standard", "toggle": "checkmark", "checked": false, "enabled": true}, )"
      R"({"id": 2, "label": "", "type": "separator", "toggle": "", "checked": false, "enabled": true}, )"
      R"({"id": 1, "label": "Quit Quellora", "type": "standard", "toggle": "", "checked": false, "enabled": true}]})"
      "\n")
      << menu.err;
  ASSERT_TRUE(eventually([&] { return !cores_of(shell->pid()).empty(); }));
  cores = cores_of(shell->pid());

  // Closing hides the window; the tray's first item brings it back.
  ASSERT_TRUE(eventually(window_shown));
  ASSERT_TRUE(request_close(window_id()));
  EXPECT_TRUE(eventually([] { return !window_shown(); }));
  EXPECT_TRUE(alive(shell->pid()));
  EXPECT_EQ(tray("click", "Open Quellora").code, 0);
  EXPECT_TRUE(eventually(window_shown));

  // A left click on the icon opens the menu too.
  EXPECT_EQ(shown_windows(), 1u);
  EXPECT_EQ(tray("activate").code, 0);
  EXPECT_TRUE(eventually([] { return shown_windows() == 2; }));
  quellora_test::output_of({"xdotool", "key", "Escape"});
  EXPECT_TRUE(eventually([] { return shown_windows() == 1; }));

  // The panel's texts for the menu, and start at login from both sides.
  EXPECT_EQ(page("__QUELLORA_HOST__.invoke('set_tray_labels', {labels: {open: 'Buka Quellora', "
                 "autostart: 'Mulai saat login', quit: 'Keluar'}}).then(() => 'done')"),
            "\"done\"");
  EXPECT_EQ(page("__QUELLORA_HOST__.invoke('set_tray_labels', {labels: {open: 'x'}})"
                 ".catch((e) => e)"),
            "\"missing field `autostart` at line 1 column 22\"");
  const fs::path entry = dir.path() + "/config/autostart/quellora.desktop";
  EXPECT_EQ(tray("click", "Mulai saat login").code, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }));
  std::ifstream text(entry);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(text), {})
                .find("Exec=" + fs::canonical(QUELLORA_UI_BINARY).string() + " --hidden\n"),
            std::string::npos);
  EXPECT_NE(tray("menu").out.find(R"("label": "Mulai saat login", "type": "standard", )"
                                  R"("toggle": "checkmark", "checked": true)"),
            std::string::npos);
  EXPECT_EQ(page("__QUELLORA_HOST__.invoke('autostart_enabled')"), "true");
  EXPECT_EQ(page("__QUELLORA_HOST__.invoke('set_autostart', {enabled: false})"
                 ".then((on) => `now ${on}`)"),
            "\"now false\"");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_NE(tray("menu").out.find(R"("label": "Buka Quellora")"), std::string::npos);
  EXPECT_NE(tray("menu").out.find(R"("toggle": "checkmark", "checked": false)"), std::string::npos);

  // Quit: the page hears "quit-requested", shuts the core down and ends the
  // shell; both processes end.
  ASSERT_TRUE(pushed_kinds()) << last_page;
  EXPECT_EQ(tray("click", "Keluar").code, 0);
  EXPECT_EQ(shell->finish(10s).code, 0);
  EXPECT_TRUE(eventually([&] { return !alive(cores.front()); }, 5s));
  EXPECT_FALSE(core_answers());
}

TEST_F(Shell, ExportsAndImportsTheSettingsFileThroughItsDialogs) {
  const std::string answer = dir.path() + "/dialog-answer";
  const auto choose = [&](const std::string& path) { std::ofstream(answer) << path << "\n"; };
  env["QUELLORA_UI_TEST_FILE_DIALOG"] = answer;
  start();
  const std::string file = dir.path() + "/quellora-2025-01-31.json";
  choose(file);
  EXPECT_EQ(
      page("__QUELLORA_HOST__.invoke('export_settings', {name: 'quellora-2025-01-31.json', "
           "contents: '{\\n  \"format\": \"quellora-settings\",\\n  \"language\": \"id\"\\n}'})"),
      "\"" + file + "\"")
      << last_page;
  std::ifstream written(file);
  const std::string contents(std::istreambuf_iterator<char>(written), {});
  EXPECT_EQ(contents, "{\n  \"format\": \"quellora-settings\",\n  \"language\": \"id\"\n}");
  EXPECT_EQ(page("__QUELLORA_HOST__.invoke('import_settings').then((t) => JSON.parse(t).language)"),
            "\"id\"");

  choose("");  // the dialogs are cancelled
  EXPECT_EQ(page("__QUELLORA_HOST__.invoke('import_settings').then((t) => `got ${t}`)"),
            "\"got null\"");
  EXPECT_EQ(page("__QUELLORA_HOST__.invoke('export_settings', {name: 'x.json', contents: '{}'})"
                 ".then((t) => `got ${t}`)"),
            "\"got null\"");

  const std::string fifo = dir.path() + "/pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  choose(fifo);  // chosen by mistake: refused at once, the shell goes on
  EXPECT_EQ(page("__QUELLORA_HOST__.invoke('import_settings').catch((e) => e)"),
            "\"baca " + fifo + ": bukan berkas biasa\"");
  EXPECT_TRUE(page("__QUELLORA_HOST__.invoke('autostart_enabled').then((on) => on === false)"));
  cores = cores_of(shell->pid());
}

}  // namespace
