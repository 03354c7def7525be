#pragma once

// The shell's one window with the panel, its tray icon and menu, and what the
// page's commands need from the desktop.

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QWebEngineView>
#include <functional>
#include <memory>
#include <mutex>

#include "quellora_ui/commands.hpp"

class QWebEngineProfile;

namespace quellora_ui {

class Bridge;
class Page;

// The window "main": a close request hides it instead.
class Window : public QWebEngineView {
 public:
  explicit Window(std::function<void()> on_close) : on_close_(std::move(on_close)) {}

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> on_close_;
};

class Shell : public QObject, public Desktop {
 public:
  explicit Shell(bool hidden);
  ~Shell() override;

  void show_window();
  void hide_window();
  void request_quit();

  void exit_app() override;
  void set_tray_labels(const Labels& labels) override;
  void sync_autostart() override;
  void choose_save_path(const std::string& suggested_name, Chosen done) override;
  void choose_open_path(Chosen done) override;

 private:
  void build_tray();
  void menu_chosen(const QString& id);
  void choose(bool save, const QString& suggested_name, Chosen done);

  QWebEngineProfile* profile_;
  Window window_;
  Page* page_;
  Bridge* bridge_;
  QMenu menu_;

  // The tray state: set once by the setup step; the menu texts and the check
  // mark change only under its mutex.
  struct Tray {
    std::unique_ptr<QSystemTrayIcon> icon;
    QAction* open;
    QAction* autostart;
    QAction* quit;
  };
  std::mutex tray_mutex_;
  std::unique_ptr<Tray> tray_;
};

}  // namespace quellora_ui
