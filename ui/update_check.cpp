/*
 * Finds, downloads and starts software updates while the window stays usable. The silent chain and
 * the manual check both connect a worker's result signals first and then pass it to
 * `start_worker`, which runs it on a thread of its own. Answers come back as queued calls on the
 * UI thread, where the silent chain goes straight on to the download and the manual check opens
 * `UpdateDialog`, which downloads when the user asks. Both paths verify the file again before
 * launching it. Running threads are kept in one shared map so that quitting can stop them.
 */
#include "ui/update_check.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QFrame>
#include <map>
#include <system_error>

#include "core/log.h"
#include "core/version.h"
#include "ui/qt_text.h"

namespace trv::ui {
namespace fs = std::filesystem;
namespace {

auto log() { return logger("update"); }

// Threads of update workers still running, with their cancel; touched on the UI thread only.
std::map<QThread*, std::function<void()>>& running() {
  static std::map<QThread*, std::function<void()>> set;
  return set;
}

// The body runs once, at the first worker start, and needs a living QApplication to connect to.
// The metatype has to be known before an `UpdateInfo` can cross threads in a queued signal.
void register_types() {
  static const int once = [] {
    qRegisterMetaType<trv::online::UpdateInfo>("trv::online::UpdateInfo");
    // At exit no transfer may outlive its thread object: stop them all and wait.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
      // `wait` blocks the UI thread, so the queued `finished` handlers that erase from this map
      // cannot run during the loop and invalidate it; hence the `clear` afterwards. Each thread is
      // waited for in turn.
      for (auto& [thread, cancel] : running()) {
        cancel();
        thread->quit();
        thread->wait();
      }
      running().clear();
    });
    return 0;
  }();
  (void)once;
}

// Call it on the UI thread with a worker that has no parent, since `moveToThread` refuses an
// object with one. `done` and `more` have to name every signal that can end a run: a missing one
// would leave the thread's event loop running until the application quits.
template <class Worker, class DoneSignal, class... More>
void start_worker(Worker* worker, DoneSignal done, More... more) {
  register_types();
  auto* thread = new QThread;
  worker->moveToThread(thread);
  QObject::connect(thread, &QThread::started, worker, &Worker::run);
  // Direct, because the QThread object belongs to the UI thread and a queued `quit` would have to
  // wait for that thread's event loop. `quit` may be called from any thread.
  QObject::connect(worker, done, thread, &QThread::quit, Qt::DirectConnection);
  (QObject::connect(worker, more, thread, &QThread::quit, Qt::DirectConnection), ...);
  QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
  // With `thread` as context this runs on the UI thread, the only one allowed to touch the map.
  QObject::connect(thread, &QThread::finished, thread, [thread] {
    running().erase(thread);
    thread->deleteLater();
  });
  running()[thread] = [p = QPointer<Worker>(worker)] {
    if (p) p->cancel();
  };
  thread->start();
}

QLabel* status_line(QMainWindow* window) { return window ? window->findChild<QLabel*>("statusLine") : nullptr; }

// The version the answer is measured against: this program's own. The service's "current"
// is not trusted for that, so a stale or wrong answer can never install an older version.
bool offers_newer(const online::UpdateInfo& info) { return online::is_newer(info.latest, PROGRAM_VERSION); }

}  // namespace

void UpdateCheckWorker::run() { emit finished(online::check_for_update(services_, &cancel_)); }

// Ends in one signal, `downloaded` or `failed`, and either one stops the thread. An `UpdateError`
// keeps its own code, which lets receivers single out "digest"; other standard exceptions are
// reported under "file".
void DownloadWorker::run() {
  try {
    const fs::path path = online::download(
        url_, destination_,
        [this](std::uint64_t done, std::uint64_t total) {
          emit progressed(done, total);
          return !cancel_.load();
        },
        sha256_, online::DOWNLOAD_TIMEOUT_S, &cancel_);
    emit downloaded(q(path));
  } catch (const online::UpdateError& e) {
    emit failed(q(e.code()), q(std::string(e.what())));
  } catch (const std::exception& e) {
    emit failed("file", q(std::string(e.what())));
  }
}

void start_update_worker(UpdateCheckWorker* worker) { start_worker(worker, &UpdateCheckWorker::finished); }
// Both endings are named because a failed download emits no `downloaded`. The check above needs
// one signal, as its failures travel inside the answer.
void start_update_worker(DownloadWorker* worker) {
  start_worker(worker, &DownloadWorker::downloaded, &DownloadWorker::failed);
}

// Divides by 1024 until the value is below it or GB is reached, so very large sizes stay in GB.
// 1572864 bytes take two steps to 1.5 and give "1.5 MB"; 500 take none and give "500 B".
QString human_size(qint64 bytes) {
  if (bytes <= 0) return {};
  static const char* units[] = {"B", "KB", "MB", "GB"};
  double v = static_cast<double>(bytes);
  int unit = 0;
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  return (unit < 2 ? QString::number(v, 'f', 0) : QString::number(v, 'f', 1)) + " " + units[unit];
}

// --- silent chain ---------------------------------------------------------------------------

StartupUpdateCheck::StartupUpdateCheck(QMainWindow* window, Translator& translator)
    : QObject(window), window_(window), tr_(translator) {}

void StartupUpdateCheck::status(const QString& text) {
  if (QLabel* line = status_line(window_)) line->setText(text);
}

void StartupUpdateCheck::start() {
  const online::ServiceAddresses services = online::service_addresses();
  if (!services.enabled) return;
  auto* worker = new UpdateCheckWorker(services);
  connect(worker, &UpdateCheckWorker::finished, this, &StartupUpdateCheck::on_checked);
  start_update_worker(worker);
}

// Each test that fails ends the chain without a message to the user, who did not ask for this
// check. The answer is kept in `info_` because `on_downloaded` needs its digest and version later.
void StartupUpdateCheck::on_checked(const online::UpdateInfo& info) {
  info_ = info;
  if (!info.reason.empty() && info.reason != "ok") {
    log()->info("güncelleme atlandı: {}", info.reason);
    return;
  }
  if (!info.available || info.url.empty()) return;
  if (!offers_newer(info)) {
    log()->info("sunucudaki sürüm daha yeni değil: {}", info.latest);
    return;
  }
  if (online::trimmed(info.sha256).empty()) {
    log()->warn("güncelleme {} sha256 taşımıyor — atlandı", info.latest);
    return;
  }
  const std::string url = online::resolve_url(online::service_addresses().maker, info.url);
  const std::string name = online::file_name_for(url);
  if (!online::installer_matches_platform(name)) {
    log()->info("güncelleme {} bu platform için değil — atlandı", info.latest);
    return;
  }
  fs::path destination;
  try {
    destination = online::download_dir() / name;
  } catch (const std::exception& e) {
    log()->info("güncelleme atlandı: {}", e.what());
    return;
  }
  status(qtr(tr_, "update.silent_downloading", {{"version", info.latest}}));
  auto* worker = new DownloadWorker(url, destination, info.sha256);
  connect(worker, &DownloadWorker::downloaded, this, &StartupUpdateCheck::on_downloaded);
  connect(worker, &DownloadWorker::failed, this, &StartupUpdateCheck::on_failed);
  start_update_worker(worker);
}

void StartupUpdateCheck::on_downloaded(const QString& path) {
  // The download took its name only after its digest matched; check again now that it is a
  // file others could touch, just before anything uses it.
  if (!online::verify(to_path(path), info_.sha256)) {
    log()->warn("güncelleme özeti tutmadı — uygulanmadı");
    std::error_code ec;
    fs::remove(to_path(path), ec);
    status(QString());
    return;
  }
  if (!online::installer_runs_here()) {
    status(qtr(tr_, "update.ready_manual", {{"version", info_.latest}, {"path", s(path)}}));
    return;
  }
  status(qtr(tr_, "update.silent_installing", {{"version", info_.latest}}));
  try {
    // The `true` asks for a silent installation. A false result or an exception clears the status
    // line and leaves the application running, so only a started installer leads to the quit
    // below.
    if (!online::launch_installer(to_path(path), true)) {
      status(QString());
      return;
    }
  } catch (const std::exception& e) {
    log()->warn("sessiz kurulum başlatılamadı: {}", e.what());
    status(QString());
    return;
  }
  // The timer quits from the event loop after this slot has returned; `aboutToQuit` then stops any
  // worker still running.
  QTimer::singleShot(1200, qApp, &QCoreApplication::quit);
}

void StartupUpdateCheck::on_failed(const QString& code, const QString& message) {
  if (code == "digest") log()->warn("güncelleme özeti tutmadı — uygulanmadı");
  else log()->info("güncelleme atlandı: {}", s(code));
  log()->debug("{}", s(message));
  status(QString());
}

void check_on_startup(QMainWindow* window, Translator& translator) {
  auto* chain = new StartupUpdateCheck(window, translator);
  chain->setObjectName("startupUpdateCheck");
  chain->start();
}

// --- manual check ---------------------------------------------------------------------------

ManualUpdateCheck::ManualUpdateCheck(QMainWindow* window, Translator& translator)
    : QObject(window), window_(window), tr_(translator) {}

// Unlike the silent chain, this does not stop when the services are disabled: the user pressed a
// button and is shown whatever answer the check gives.
void ManualUpdateCheck::start() {
  if (QLabel* line = status_line(window_)) line->setText(qtr(tr_, "update.checking"));
  auto* worker = new UpdateCheckWorker(online::service_addresses());
  connect(worker, &UpdateCheckWorker::finished, this, &ManualUpdateCheck::on_checked);
  start_update_worker(worker);
}

// `open` returns at once and the box belongs to the window, not to this object, so it outlives the
// `deleteLater` that follows in `on_checked`.
void ManualUpdateCheck::message(const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Information, qtr(tr_, "update.title"), text, QMessageBox::Ok, window_);
  box->setObjectName("updateMessage");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

// A failure is reported before `available` is looked at, or a failed check could read as "up to
// date". An answer without an address skips the platform test and still opens the dialog, where
// `install` reports the missing address.
void ManualUpdateCheck::on_checked(const online::UpdateInfo& info) {
  if (QLabel* line = status_line(window_)) line->setText(QString());
  const std::string current = info.current.empty() ? std::string(PROGRAM_VERSION) : info.current;
  if (!info.reason.empty() && info.reason != "ok") {
    message(update_failure_text(tr_, info.reason));
  } else if (!info.available || !offers_newer(info)) {
    message(qtr(tr_, "update.up_to_date", {{"version", PROGRAM_VERSION}}));
  } else if (!info.url.empty() &&
             !online::installer_matches_platform(
                 online::file_name_for(online::resolve_url(online::service_addresses().maker, info.url)))) {
    message(qtr(tr_, "update.platform_unavailable"));
  } else {
    auto* dialog = new UpdateDialog(info, tr_, window_);
    dialog->setObjectName("updateDialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
  }
  deleteLater();
}

QString update_failure_text(Translator& translator, const std::string& reason) {
  // A reason code alone ("network") tells the user nothing to do.
  if (reason == "network") return qtr(translator, "update.error_network");
  if (reason == "server") return qtr(translator, "update.error_server");
  return qtr(translator, "update.error", {{"error", reason}});
}

void install_update_button(QMainWindow* window, Translator& translator) {
  auto* button = new QPushButton(window);
  button->setObjectName("updateButton");
  button->setCursor(Qt::PointingHandCursor);
  button->setFlat(true);
  window->statusBar()->addPermanentWidget(button);
  // The callback holds a bare pointer to the button, so it has to be unsubscribed when the button
  // is destroyed. The translator is held by reference and must outlive the button.
  const auto id = translator.subscribe([button, &translator] { button->setText(qtr(translator, "update.check")); });
  QObject::connect(button, &QObject::destroyed, [id, &translator] { translator.unsubscribe(id); });
  QObject::connect(button, &QPushButton::clicked, window, [window, &translator] {
    (new ManualUpdateCheck(window, translator))->start();
  });
}

// --- dialog ---------------------------------------------------------------------------------

UpdateDialog::UpdateDialog(online::UpdateInfo info, Translator& translator, QWidget* parent)
    : QDialog(parent), info_(std::move(info)), tr_(translator) {
  launch_ = [](const fs::path& path, bool silent) { return online::launch_installer(path, silent); };
  setModal(true);
  setMinimumWidth(520);
  setWindowTitle(qtr(tr_, "update.title"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 20, 22, 18);
  layout->setSpacing(12);
  auto* title = new QLabel(
      qtr(tr_, "update.banner", {{"version", info_.latest}, {"current", info_.current.empty() ? "—" : info_.current}}),
      this);
  title->setObjectName("title");
  title->setWordWrap(true);
  layout->addWidget(title);
  if (!info_.notes.empty()) {
    auto* card = new QFrame(this);
    card->setObjectName("card");
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(16, 12, 16, 12);
    auto* notes = new QLabel(card);
    // The notes come from the service; as plain text, any markup in them is shown and not
    // interpreted.
    notes->setTextFormat(Qt::PlainText);
    notes->setText(q(info_.notes));
    notes->setWordWrap(true);
    card_layout->addWidget(notes);
    layout->addWidget(card);
  }
  if (info_.size > 0) {
    auto* size = new QLabel(human_size(info_.size), this);
    size->setObjectName("muted");
    layout->addWidget(size);
  }
  bar_ = new QProgressBar(this);
  bar_->setObjectName("updateProgress");
  bar_->setRange(0, 1000);
  bar_->setVisible(false);
  layout->addWidget(bar_);
  status_ = new QLabel(this);
  status_->setObjectName("updateStatus");
  status_->setWordWrap(true);
  status_->setMinimumHeight(20);
  layout->addWidget(status_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  later_ = new QPushButton(qtr(tr_, "update.later"), this);
  later_->setObjectName("laterButton");
  install_ = new QPushButton(qtr(tr_, "update.install"), this);
  install_->setObjectName("primary");
  row->addWidget(later_);
  row->addWidget(install_);
  layout->addLayout(row);
  connect(later_, &QPushButton::clicked, this, &QDialog::reject);
  connect(install_, &QPushButton::clicked, this, &UpdateDialog::install);
}

// The cancel only sets a flag, so closing does not wait; the thread ends and releases the worker
// on its own.
UpdateDialog::~UpdateDialog() {
  // Closing the dialog during a download cancels it; the partial file goes with it.
  if (worker_) worker_->cancel();
}

QString UpdateDialog::status_text() const { return status_->text(); }

// A null colour removes the label's own style sheet, so the theme's text colour returns after a
// red or green message.
void UpdateDialog::show_status(const QString& text, const char* colour) {
  status_->setText(text);
  status_->setStyleSheet(colour ? QString("color: %1;").arg(colour) : QString());
}

void UpdateDialog::install() {
  if (info_.url.empty()) {
    show_status(qtr(tr_, "update.no_url"), "#ef4444");
    return;
  }
  // An installer without an announced digest could never be verified: it is not downloaded.
  if (online::trimmed(info_.sha256).empty()) {
    show_status(qtr(tr_, "update.bad_hash"), "#ef4444");
    return;
  }
  const std::string url = online::resolve_url(online::service_addresses().maker, info_.url);
  fs::path destination;
  try {
    destination = (folder_.empty() ? online::download_dir() : folder_) / online::file_name_for(url);
  } catch (const std::exception& e) {
    show_status(qtr(tr_, "update.error", {{"error", std::string(e.what())}}), "#ef4444");
    return;
  }
  // Both buttons stay off while the download runs, so a second one cannot be started. `on_failed`
  // and a digest mismatch turn them on again for another try.
  later_->setEnabled(false);
  install_->setEnabled(false);
  // An earlier attempt of unknown length may have left the range at 0 to 0, the busy display.
  bar_->setRange(0, 1000);
  bar_->setValue(0);
  bar_->setVisible(true);
  show_status(qtr(tr_, "update.downloading", {{"percent", 0}}), nullptr);
  worker_ = new DownloadWorker(url, destination, info_.sha256);
  connect(worker_, &DownloadWorker::progressed, this, &UpdateDialog::on_progress);
  connect(worker_, &DownloadWorker::downloaded, this, &UpdateDialog::on_downloaded);
  connect(worker_, &DownloadWorker::failed, this, &UpdateDialog::on_failed);
  start_update_worker(worker_);
}

// Multiplies before dividing, as the integer quotient alone would stay 0 until the end: 3145728 of
// 12582912 bytes gives 250 on the bar and 25 percent. The caps hold if more arrives than
// announced. With a total of 0 the bar turns to its busy display and the text gives the bytes so
// far.
void UpdateDialog::on_progress(quint64 done, quint64 total) {
  if (total > 0) {
    bar_->setRange(0, 1000);
    bar_->setValue(static_cast<int>(std::min<quint64>(1000, 1000 * done / total)));
    show_status(qtr(tr_, "update.downloading", {{"percent", static_cast<int>(std::min<quint64>(100, 100 * done / total))}}),
                nullptr);
  } else {
    bar_->setRange(0, 0);
    show_status(human_size(static_cast<qint64>(done)), nullptr);
  }
}

void UpdateDialog::on_downloaded(const QString& path) {
  worker_ = nullptr;
  bar_->setRange(0, 1000);
  bar_->setValue(1000);
  show_status(qtr(tr_, "update.verifying"), nullptr);
  // `verify` runs on the UI thread and holds up painting, so the new text is drawn at once.
  status_->repaint();
  if (!online::verify(to_path(path), info_.sha256)) {
    std::error_code ec;
    fs::remove(to_path(path), ec);
    show_status(qtr(tr_, "update.bad_hash"), "#ef4444");
    later_->setEnabled(true);
    install_->setEnabled(true);
    return;
  }
  if (!online::installer_runs_here()) {
    show_status(qtr(tr_, "update.ready_manual", {{"version", info_.latest}, {"path", s(path)}}), "#10b981");
    later_->setEnabled(true);
    return;
  }
  show_status(qtr(tr_, "update.launching"), "#10b981");
  try {
    launch_(to_path(path), false);
  } catch (const std::exception& e) {
    log()->warn("kurulum başlatılamadı: {}", e.what());
    show_status(q(std::string(e.what())), "#ef4444");
    later_->setEnabled(true);
    return;
  }
  QTimer::singleShot(900, qApp, &QCoreApplication::quit);
}

// A digest mismatch gets its own text, while other failures show the message that came with them.
// The hidden bar comes back when `install` starts another attempt.
void UpdateDialog::on_failed(const QString& code, const QString& message) {
  worker_ = nullptr;
  bar_->setVisible(false);
  show_status(code == "digest" ? qtr(tr_, "update.bad_hash") : qtr(tr_, "update.error", {{"error", s(message)}}),
              "#ef4444");
  later_->setEnabled(true);
  install_->setEnabled(true);
}

}  // namespace trv::ui
