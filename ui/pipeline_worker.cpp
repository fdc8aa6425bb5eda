#include "ui/pipeline_worker.h"

#include <QThread>
#include <functional>
#include <map>
#include <mutex>

#include "core/error.h"
#include "core/log.h"
#include "pipeline/pipeline.h"
#include "rinex/antex.h"
#include "ui/qt_text.h"

namespace trv::ui {
namespace {

// The active set: thread -> the worker's cancel request, touched on the UI thread only.
std::map<QThread*, std::function<void()>>& active() {
  static std::map<QThread*, std::function<void()>> set;
  return set;
}

}  // namespace

QVariantMap progress_map(const ProgressInfo& info) {
  QVariantMap m;
  m["stage"] = q(info.stage);
  if (info.flight) m["flight"] = q(*info.flight);
  if (info.done) m["done"] = *info.done;
  if (info.total) m["total"] = *info.total;
  if (info.counts) {
    QVariantMap c;
    for (const auto& [name, n] : info.counts->items()) c[QString::fromUtf8(name.data(), static_cast<int>(name.size()))] = n;
    m["counts"] = c;
  }
  return m;
}

StatusCounts counts_from_map(const QVariantMap& counts) {
  StatusCounts c;
  c[SolutionStatus::FIXED] = counts.value("fixed").toInt();
  c[SolutionStatus::FLOAT] = counts.value("float").toInt();
  c[SolutionStatus::SINGLE] = counts.value("single").toInt();
  c[SolutionStatus::NONE] = counts.value("none").toInt();
  return c;
}

PipelineWorker::PipelineWorker(MultiJob job, Translator& translator, QString antex_path)
    : job_(std::move(job)), tr_(translator), antex_path_(std::move(antex_path)) {
  static const int registered = [] {
    qRegisterMetaType<trv::ui::ResultPtr>("trv::ui::ResultPtr");
    return 0;
  }();
  (void)registered;
}

void PipelineWorker::run() {
  emit progressed(0.0, QVariantMap{{"stage", "antex"}});
  try {
    if (!antex_path_.isEmpty()) {
      job_.antex = parse_antex(to_path(antex_path_));
    } else if (const AntexTable* bundled = load_bundled_antex(); bundled && !bundled->empty()) {
      job_.antex = *bundled;
    }
    const auto progress = [this](double fraction, const ProgressInfo& info) {
      emit progressed(fraction, progress_map(info));
      return !cancel_.load();
    };
    auto result = std::make_shared<const MultiResult>(run_pipeline(job_, tr_, progress));
    emit finished(result);
  } catch (const Error& e) {
    // No portable call-chain trace exists in this build; the message names the stage.
    emit failed(q(tr_.tr(e)));
  } catch (const std::exception& e) {
    emit failed(q(std::string(e.what())));
  } catch (...) {
    emit failed(QStringLiteral("unknown error"));
  }
}

QThread* start_in_thread(PipelineWorker* worker) {
  auto* thread = new QThread;
  worker->moveToThread(thread);
  QObject::connect(thread, &QThread::started, worker, &PipelineWorker::run);
  // Quit is called on the worker's own thread: a UI thread waiting for it at exit could never
  // run a queued quit.
  QObject::connect(worker, &PipelineWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
  QObject::connect(worker, &PipelineWorker::failed, thread, &QThread::quit, Qt::DirectConnection);
  return detail::start_worker_thread(thread, worker, [worker] { worker->cancel(); });
}

namespace detail {

QThread* start_worker_thread(QThread* thread, QObject* worker, std::function<void()> cancel) {
  active()[thread] = std::move(cancel);
  // The thread's finish is delivered on the UI thread (the thread object lives there).
  QObject::connect(thread, &QThread::finished, thread, [thread] {
    active().erase(thread);
  });
  QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();
  return thread;
}

}  // namespace detail

std::size_t active_worker_count() { return active().size(); }

void cancel_and_wait_for_workers() {
  for (auto& [thread, cancel] : active()) {
    if (cancel) cancel();
    thread->wait();
  }
}

}  // namespace trv::ui
