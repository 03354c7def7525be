// quellora-ui: the tray application that makes sure a core node runs and hosts
// the control panel in its window.

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QWebEngineUrlScheme>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "quellora_ui/assets.hpp"
#include "quellora_ui/core_start.hpp"
#include "shell.hpp"

namespace quellora_ui {
namespace {

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* value = std::getenv(name); value && *value) return true;
  return false;
}

int fail(std::string_view why) {
  std::cerr << "UI Quellora gagal jalan: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  core::ensure_running(std::cerr, core::self_exe());

  bool hidden = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--hidden") hidden = true;

  if (!has_display()) return fail("tidak ada layar (DISPLAY dan WAYLAND_DISPLAY kosong)");

  // Before the application object: the page's origin is quellora://localhost.
  QWebEngineUrlScheme scheme(QByteArray(assets::scheme.data(), assets::scheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);

  // The panel keeps its timers while the window is hidden.
  std::string flags = "--disable-background-timer-throttling";
  if (const char* more = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"); more && *more)
    flags += std::string(" ") + more;
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quellora"));
  QApplication::setApplicationVersion(QStringLiteral("0.0.1"));
  QApplication::setDesktopFileName(QStringLiteral("com.varnholt.quellora"));
  // The shell ends only through exit_app, the quit timer or a signal: neither
  // a hidden window nor a helper object of Qt's that lets go of the event loop
  // may end it.
  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setQuitLockEnabled(false);
  QIcon icon;
  for (const char* size : {"32", "128", "256"})
    icon.addFile(QStringLiteral(":/shell/icon-%1.png").arg(size));
  QApplication::setWindowIcon(icon);

  if (!QFile::exists(QStringLiteral(":/panel/index.html")))
    return fail("panel tidak ada di dalam program");

  Shell shell(hidden);
  return QApplication::exec();
}

}  // namespace quellora_ui

int main(int argc, char** argv) { return quellora_ui::main(argc, argv); }
