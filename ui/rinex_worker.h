// The stand-alone RINEX quality check off the UI thread: analyses one observation file with the
// navigation files beside it and writes its HTML verdict under a name that overwrites nothing.
#pragma once

#include <QObject>
#include <QString>
#include <filesystem>
#include <vector>

#include "i18n/translator.h"

class QThread;

namespace trv::ui {

class RinexWorker : public QObject {
  Q_OBJECT
 public:
  // `report` is the wanted report path; the written one is it or the next free numbered name.
  RinexWorker(std::filesystem::path obs, std::vector<std::filesystem::path> nav, std::filesystem::path report,
              Translator& translator);

 public slots:
  void run();

 signals:
  // The written report and the two verdicts ("uygun", "riskli" or "uygun değil").
  void finished(const QString& report, const QString& rtk_verdict, const QString& ppk_verdict);
  void failed(const QString& message);

 private:
  std::filesystem::path obs_, report_;
  std::vector<std::filesystem::path> nav_;
  Translator& tr_;
};

// Moves the worker to a thread of its own in the process-wide active set (see start_in_thread
// of the pipeline worker) and starts it. Connect receivers first.
QThread* start_in_thread(RinexWorker* worker);

}  // namespace trv::ui
