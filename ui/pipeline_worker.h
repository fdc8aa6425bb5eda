// Long work off the UI thread: a worker object moved to a thread of its own, reporting through
// queued signals. `start_in_thread` owns the life cycle: the pair stays in a process-wide set
// until the thread ends, then both objects are released.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "i18n/translator.h"
#include "pipeline/job.h"

class QThread;

namespace trv::ui {

// A finished job's result, shared read-only between the worker and the window.
using ResultPtr = std::shared_ptr<const MultiResult>;

// Progress information as the window reads it: "stage", "flight", "done", "total" and
// "counts" (a map "fixed"/"float"/"single"/"none" -> int); absent entries are left out.
QVariantMap progress_map(const ProgressInfo& info);
StatusCounts counts_from_map(const QVariantMap& counts);

// Runs one job through run_pipeline. Cancel is cooperative: the flag is read by the progress
// callback, so the job stops at the pipeline's next progress report.
class PipelineWorker : public QObject {
  Q_OBJECT
 public:
  // The job belongs to the worker from here on; `antex_path` empty: built-in calibrations.
  PipelineWorker(MultiJob job, Translator& translator, QString antex_path);
  // Any thread.
  void cancel() { cancel_.store(true); }
  bool cancel_requested() const { return cancel_.load(); }

 public slots:
  void run();

 signals:
  void progressed(double fraction, const QVariantMap& info);
  void finished(const trv::ui::ResultPtr& result);
  void failed(const QString& message);

 private:
  MultiJob job_;
  Translator& tr_;
  QString antex_path_;
  std::atomic<bool> cancel_{false};
};

// Moves the worker to a new thread, keeps the pair in the active set, wires start -> run,
// finished/failed -> quit, thread end -> release, and starts it. Connect receivers first.
QThread* start_in_thread(PipelineWorker* worker);
namespace detail {
// The common part: keeps (thread, cancel request) in the active set, releases the thread and
// the worker when the thread ends, starts it. The caller has moved the worker to the thread and
// wired started -> run and its end signals -> quit.
QThread* start_worker_thread(QThread* thread, QObject* worker, std::function<void()> cancel);
}  // namespace detail

// Workers started and not yet released.
std::size_t active_worker_count();
// At exit: asks every active worker that can be cancelled to cancel and waits for its thread to end, so no
// job (and none of its worker processes) outlives the application.
void cancel_and_wait_for_workers();

}  // namespace trv::ui

Q_DECLARE_METATYPE(trv::ui::ResultPtr)
