#pragma once

// The web side of the shell: the scheme that serves the embedded panel, the
// page that stays on it, and the bridge object that the page's script reaches
// over the web channel.

#include <QObject>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <functional>

namespace quellora_ui {

class Desktop;

// quellora://localhost/NAME from the panel's embedded assets (":/panel/NAME"),
// HTML pages with the content-security policy; qwebchannel.js from Qt's own.
class SchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// Stays on the shell's own origin: every other navigation and every new window
// is refused, so the bridge never serves another site.
class Page : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;
  static bool own(const QUrl& url);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

// The object "quellora_host" on the web channel (see BRIDGE.md).
class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(Desktop& desktop, QWebEnginePage& page, QObject* parent = nullptr);
  // Sends an event to the page (payload: JSON text, "null" for none).
  void send_event(const QString& name, const QString& payload = QStringLiteral("null"));

 public slots:
  void invoke(int id, const QString& command, const QString& args);

 signals:
  void reply(int id, bool ok, const QString& result);
  void event(const QString& name, const QString& payload);

 private:
  Desktop& desktop_;
  QWebEnginePage& page_;
};

// Puts the bridge on the page: the web channel, and the script that defines
// window.__QUELLORA_HOST__ before any script of the page runs.
void install_bridge(QWebEnginePage& page, Bridge& bridge);

}  // namespace quellora_ui
