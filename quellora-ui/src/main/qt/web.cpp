/*
 * Joins the embedded panel to the shell. SchemeHandler serves the page's files from Qt resources,
 * Page refuses to leave the panel's origin, and Bridge carries commands and events over a web
 * channel. A command enters at Bridge::invoke, goes through run_command and comes back as the
 * reply signal with the same id. install_bridge has to run before the page is loaded, because its
 * script is injected when a document is created.
 */
#include "web.hpp"

#include <QBuffer>
#include <QFile>
#include <QPointer>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>

#include "quellora_ui/assets.hpp"
#include "quellora_ui/commands.hpp"

namespace quellora_ui {
namespace {

QString qt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QByteArray read_resource(const QString& name) {
  QFile file(name);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != qt(assets::host) || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The path is decoded before it is judged, so "%2e%2e" is seen as ".." and gets no name.
  const auto name = assets::asset_name(url.path(QUrl::FullyDecoded).toStdString());
  if (!name) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const QString resource = *name == "qwebchannel.js"
                               ? QStringLiteral(":/qtwebchannel/qwebchannel.js")
                               : QStringLiteral(":/panel/") + QString::fromStdString(*name);
  QFile file(resource);
  if (!file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QByteArray data = file.readAll();
  const std::string_view type = assets::content_type(*name);
  // Only the start is compared, because the type carries "; charset=utf-8" after it.
  if (type.starts_with("text/html")) {
    const std::string page = assets::with_policy(std::string_view(data.constData(), data.size()));
    data = QByteArray(page.data(), static_cast<qsizetype>(page.size()));
  }
  // The job reads the buffer after this function has returned. As a child of the job it lives just
  // as long and needs no delete.
  auto* buffer = new QBuffer(job);
  buffer->setData(data);
  job->reply(QByteArray(type.data(), static_cast<qsizetype>(type.size())), buffer);
}

// Scheme and host must both match; the empty URL of a page that has loaded nothing is not ours.
bool Page::own(const QUrl& url) {
  return url.scheme() == qt(assets::scheme) && url.host() == qt(assets::host);
}

// The main-frame flag is ignored, so frames inside the page are held to the same origin.
bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return own(url); }

// A null page tells Qt to open no window.
QWebEnginePage* Page::createWindow(WebWindowType) { return nullptr; }

Bridge::Bridge(Desktop& desktop, QWebEnginePage& page, QObject* parent)
    : QObject(parent), desktop_(desktop), page_(page) {}

void Bridge::send_event(const QString& name, const QString& payload) { emit event(name, payload); }

// The id is only handed back with the reply. The page needs it to match answers to calls, since a
// command waiting on a dialog may be answered after later ones.
void Bridge::invoke(int id, const QString& command, const QString& args) {
  // Checked on each call, against the page's address at that moment.
  if (!Page::own(page_.url())) {
    emit reply(id, false, QStringLiteral("perintah ditolak: halaman bukan milik Quellora"));
    return;
  }
  // A named local, because run_command gets a view into it. The bytes are gone when invoke
  // returns, so a command that answers later must keep its own copy.
  const QByteArray arguments = args.toUtf8();
  // A dialog may outlive the bridge when the application ends meanwhile.
  QPointer<Bridge> self(this);
  run_command(desktop_, command.toStdString(),
              std::string_view(arguments.constData(), arguments.size()),
              [self, id](std::expected<std::string, std::string> result) {
                if (!self) return;
                if (result)
                  emit self->reply(id, true, QString::fromStdString(*result));
                else
                  emit self->reply(id, false, QString::fromStdString(result.error()));
              });
}

void install_bridge(QWebEnginePage& page, Bridge& bridge) {
  // The page does not take ownership of its channel, so the parent is what frees it.
  auto* channel = new QWebChannel(&page);
  channel->registerObject(QStringLiteral("quellora_host"), &bridge);
  page.setWebChannel(channel);

  // Qt's channel library and our host object, in one scope of their own so
  // that the page sees nothing but window.__QUELLORA_HOST__.
  QWebEngineScript script;
  script.setName(QStringLiteral("quellora-host"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The page's own scripts run in this world; in another one they would not see the object the
  // script defines.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(
      QStringLiteral("(function () {\n") +
      QString::fromUtf8(read_resource(":/qtwebchannel/qwebchannel.js")) + QStringLiteral("\n") +
      QString::fromUtf8(read_resource(":/shell/bridge.js")) + QStringLiteral("\n})();\n"));
  page.scripts().insert(script);
}

}  // namespace quellora_ui
