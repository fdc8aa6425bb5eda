#include "ui/rinex_worker.h"

#include <QThread>

#include "core/error.h"
#include "core/output_rules.h"
#include "report/rinex_quality.h"
#include "ui/pipeline_worker.h"
#include "ui/qt_text.h"

namespace trv::ui {

RinexWorker::RinexWorker(std::filesystem::path obs, std::vector<std::filesystem::path> nav,
                         std::filesystem::path report, Translator& translator)
    : obs_(std::move(obs)), report_(std::move(report)), nav_(std::move(nav)), tr_(translator) {}

void RinexWorker::run() {
  try {
    const RinexQuality quality = analyze_rinex(obs_, nav_);
    // The name is taken in one step that never replaces a file, even one that appeared meanwhile.
    const auto written = write_new_output(
        report_, [&](const std::filesystem::path& tmp) { build_rinex_report(quality, tmp, tr_); });
    emit finished(q(written), q(quality.rtk_verdict), q(quality.ppk_verdict));
  } catch (const Error& e) {
    emit failed(q(tr_.tr(e)));
  } catch (const std::exception& e) {
    emit failed(q(std::string(e.what())));
  } catch (...) {
    emit failed(QStringLiteral("unknown error"));
  }
}

QThread* start_in_thread(RinexWorker* worker) {
  auto* thread = new QThread;
  worker->moveToThread(thread);
  QObject::connect(thread, &QThread::started, worker, &RinexWorker::run);
  QObject::connect(worker, &RinexWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
  QObject::connect(worker, &RinexWorker::failed, thread, &QThread::quit, Qt::DirectConnection);
  // The analysis has no cancel; at exit the application waits for it.
  return detail::start_worker_thread(thread, worker, nullptr);
}

}  // namespace trv::ui
