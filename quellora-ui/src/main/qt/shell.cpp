#include "shell.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebEngineProfile>
#include <cstdlib>
#include <iostream>

#include "quellora_ui/assets.hpp"
#include "quellora_ui/autostart.hpp"
#include "quellora_ui/quit_timer.hpp"
#include "web.hpp"

namespace quellora_ui {
namespace {

const QColor background(14, 16, 19);

// Writing to it ends the event loop: the quit timer's thread and the signal
// handler only write, the main thread ends the application. It stays open
// until the process ends, so a late write never reaches a descriptor that
// took its number.
int quit_descriptor = -1;

void post_quit() {
  const std::uint64_t one = 1;
  (void)!::write(quit_descriptor, &one, sizeof one);
}

// For the end-to-end tests only: every file dialog answers at once with the
// first line of this file (an empty line: cancelled) instead of opening.
std::optional<QString> test_dialog_answer_file() {
  const char* file = std::getenv("QUELLORA_UI_TEST_FILE_DIALOG");
  if (!file || !*file) return std::nullopt;
  return QString::fromLocal8Bit(file);
}

}  // namespace

void Window::closeEvent(QCloseEvent* event) {
  event->ignore();
  on_close_();
}

Shell::Shell(bool hidden)
    : profile_(new QWebEngineProfile(QStringLiteral("Quellora"), this)),
      window_([this] { hide_window(); }) {
  profile_->installUrlSchemeHandler(QByteArray(assets::scheme.data(), assets::scheme.size()),
                                    new SchemeHandler(profile_));
  page_ = new Page(profile_, &window_);
  page_->setBackgroundColor(background);
  bridge_ = new Bridge(*this, *page_, this);
  install_bridge(*page_, *bridge_);

  window_.setPage(page_);
  window_.setWindowTitle(QStringLiteral("Quellora"));
  window_.resize(1100, 820);
  window_.setMinimumSize(720, 560);
  QPalette palette = window_.palette();
  palette.setColor(QPalette::Window, background);
  window_.setPalette(palette);
  window_.setAutoFillBackground(true);

  quit_descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto* notifier = new QSocketNotifier(quit_descriptor, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [] { QCoreApplication::exit(0); });
  // Ctrl+C and the session's end quit the shell in order, like an application
  // menu's quit (the core node keeps running), so the page's storage is saved.
  struct sigaction action {};
  action.sa_handler = [](int) { post_quit(); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  build_tray();
  if (hidden)
    hide_window();
  else
    window_.show();
  page_->load(QUrl(QString::fromUtf8(assets::start_page.data(), assets::start_page.size())));
}

Shell::~Shell() {
  // The page goes before its profile.
  window_.setPage(nullptr);
  delete page_;
}

void Shell::build_tray() {
  auto tray = std::make_unique<Tray>();
  tray->open = menu_.addAction(QStringLiteral("Open Quellora"));
  tray->autostart = menu_.addAction(QStringLiteral("Start at login"));
  tray->autostart->setCheckable(true);
  tray->autostart->setChecked(autostart::imp::enabled());
  menu_.addSeparator();
  tray->quit = menu_.addAction(QStringLiteral("Quit Quellora"));
  connect(tray->open, &QAction::triggered, this, [this] { menu_chosen("open"); });
  connect(tray->autostart, &QAction::triggered, this, [this] { menu_chosen("autostart"); });
  connect(tray->quit, &QAction::triggered, this, [this] { menu_chosen("quit"); });

  tray->icon = std::make_unique<QSystemTrayIcon>(QApplication::windowIcon());
  tray->icon->setToolTip(QStringLiteral("Quellora"));
  tray->icon->setContextMenu(&menu_);
  // The menu opens on a left click too.
  connect(tray->icon.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
          });
  tray->icon->show();

  std::lock_guard lock(tray_mutex_);
  tray_ = std::move(tray);
}

void Shell::menu_chosen(const QString& id) {
  if (id == "open") {
    show_window();
  } else if (id == "autostart") {
    if (auto done = autostart::imp::set(!autostart::imp::enabled()); !done)
      std::cerr << "autostart: " << done.error() << "\n" << std::flush;
    sync_autostart();
  } else if (id == "quit") {
    request_quit();
  }
}

void Shell::show_window() {
  window_.show();
  window_.setWindowState((window_.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window_.raise();
  window_.activateWindow();
}

void Shell::hide_window() {
  // Without a tray a hidden window could not be reached again: it is only
  // minimised then.
  if (QSystemTrayIcon::isSystemTrayAvailable())
    window_.hide();
  else
    window_.showMinimized();
}

void Shell::request_quit() {
  bridge_->send_event(QStringLiteral("quit-requested"));
  start_quit_timer(quit_delay, post_quit);
}

void Shell::exit_app() { QCoreApplication::exit(0); }

void Shell::set_tray_labels(const Labels& labels) {
  std::lock_guard lock(tray_mutex_);
  if (!tray_) return;
  tray_->open->setText(QString::fromStdString(labels.open));
  tray_->autostart->setText(QString::fromStdString(labels.autostart));
  tray_->quit->setText(QString::fromStdString(labels.quit));
}

void Shell::sync_autostart() {
  std::lock_guard lock(tray_mutex_);
  if (tray_) tray_->autostart->setChecked(autostart::imp::enabled());
}

void Shell::choose_save_path(const std::string& suggested_name, Chosen done) {
  choose(true, QString::fromStdString(suggested_name), std::move(done));
}

void Shell::choose_open_path(Chosen done) { choose(false, QString(), std::move(done)); }

void Shell::choose(bool save, const QString& suggested_name, Chosen done) {
  if (const auto answers = test_dialog_answer_file()) {
    QFile file(*answers);
    QString answer;
    if (file.open(QIODevice::ReadOnly)) answer = QString::fromUtf8(file.readLine()).trimmed();
    QTimer::singleShot(0, this, [answer, done = std::move(done)] {
      done(answer.isEmpty() ? std::nullopt : std::optional(answer.toStdString()));
    });
    return;
  }
  // Not modal: the event loop, the tray and the page go on while it is open.
  auto* dialog =
      new QFileDialog(&window_, QString(), QDir::homePath(), QStringLiteral("Quellora (*.json)"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (save && !suggested_name.isEmpty()) dialog->selectFile(suggested_name);
  connect(dialog, &QFileDialog::finished, this, [dialog, done = std::move(done)](int result) {
    const QStringList files = dialog->selectedFiles();
    if (result != QDialog::Accepted || files.isEmpty())
      done(std::nullopt);
    else
      done(files.first().toStdString());
  });
  dialog->open();
}

}  // namespace quellora_ui
