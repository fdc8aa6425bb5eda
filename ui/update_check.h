// The desktop side of software updates: the silent check shortly after start-up, the manual
// check behind the status bar's "Check for updates" button, and the update dialog with its
// download progress. Network work runs on worker threads; every decision, status line and
// dialog runs on the UI thread.
//
// Nothing is started that does not match the digest the service announced: the download is
// verified before it takes its name. Where the package manager installs software (Linux), the
// verified file is only handed to the user with a status line; nothing is run.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <filesystem>
#include <functional>

#include "i18n/translator.h"
#include "online/update.h"

class QLabel;
class QMainWindow;
class QProgressBar;
class QPushButton;

namespace trv::ui {

// Runs one update check on its own thread; `finished` always carries an answer (a failure is
// an answer with its reason set).
class UpdateCheckWorker : public QObject {
  Q_OBJECT
 public:
  explicit UpdateCheckWorker(online::ServiceAddresses services) : services_(std::move(services)) {}
  void cancel() { cancel_.store(true); }
 public slots:
  void run();
 signals:
  void finished(const trv::online::UpdateInfo& info);

 private:
  online::ServiceAddresses services_;
  std::atomic<bool> cancel_{false};
};

// Downloads and verifies one installer on its own thread; cancel from any thread.
class DownloadWorker : public QObject {
  Q_OBJECT
 public:
  DownloadWorker(std::string url, std::filesystem::path destination, std::string sha256)
      : url_(std::move(url)), destination_(std::move(destination)), sha256_(std::move(sha256)) {}
  void cancel() { cancel_.store(true); }
 public slots:
  void run();
 signals:
  void progressed(quint64 done, quint64 total);
  void downloaded(const QString& path);
  void failed(const QString& code, const QString& message);

 private:
  std::string url_;
  std::filesystem::path destination_;
  std::string sha256_;
  std::atomic<bool> cancel_{false};
};

// Moves a worker to a new thread, runs it once and releases both when it is done.
void start_update_worker(UpdateCheckWorker* worker);
void start_update_worker(DownloadWorker* worker);

// Human size: "" for 0 or less; B and KB without decimals, MB and GB with one.
QString human_size(qint64 bytes);

// The silent chain, held by the window until the application ends.
class StartupUpdateCheck : public QObject {
  Q_OBJECT
 public:
  StartupUpdateCheck(QMainWindow* window, Translator& translator);
  void start();

 private:
  void on_checked(const trv::online::UpdateInfo& info);
  void on_downloaded(const QString& path);
  void on_failed(const QString& code, const QString& message);
  void status(const QString& text);

  QMainWindow* window_;
  Translator& tr_;
  online::UpdateInfo info_;
};

// One manual check: the status line says it is checking; the answer opens the update dialog
// or a message. Deletes itself when done.
class ManualUpdateCheck : public QObject {
  Q_OBJECT
 public:
  ManualUpdateCheck(QMainWindow* window, Translator& translator);
  void start();

 private:
  void on_checked(const trv::online::UpdateInfo& info);
  void message(const QString& text);

  QMainWindow* window_;
  Translator& tr_;
};

class UpdateDialog : public QDialog {
  Q_OBJECT
 public:
  UpdateDialog(online::UpdateInfo info, Translator& translator, QWidget* parent = nullptr);
  ~UpdateDialog() override;
  // Starts an installer; tests replace it.
  using Launcher = std::function<bool(const std::filesystem::path& path, bool silent)>;
  void set_launcher(Launcher launcher) { launch_ = std::move(launcher); }
  void set_download_folder(std::filesystem::path folder) { folder_ = std::move(folder); }
  QString status_text() const;

 private:
  void install();
  void on_progress(quint64 done, quint64 total);
  void on_downloaded(const QString& path);
  void on_failed(const QString& code, const QString& message);
  void show_status(const QString& text, const char* colour);

  online::UpdateInfo info_;
  Translator& tr_;
  Launcher launch_;
  std::filesystem::path folder_;
  QPointer<DownloadWorker> worker_;
  QProgressBar* bar_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* later_ = nullptr;
  QPushButton* install_ = nullptr;
};

// Starts the silent chain for `window` (its status-bar label "statusLine" shows the progress).
void check_on_startup(QMainWindow* window, Translator& translator);
// Adds the "Check for updates" button (object name "updateButton") to the window's status bar.
void install_update_button(QMainWindow* window, Translator& translator);

// What a failed update check tells the user: for the known reasons ("network", "server") what
// to do about it, otherwise the reason itself.
QString update_failure_text(Translator& translator, const std::string& reason);

}  // namespace trv::ui

Q_DECLARE_METATYPE(trv::online::UpdateInfo)
