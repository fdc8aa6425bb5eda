// The base-station candidates with the marker position each job will use. In this build the
// position is the one from the base file's header, shown read-only; it is kept per file name
// for as long as the window lives, so a rescan shows the same value.
#pragma once

#include <QFrame>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/coords.h"
#include "i18n/translator.h"
#include "ingest/scan.h"

class QLabel;
class QTableWidget;

namespace trv::ui {

class BasesPanel : public QFrame {
  Q_OBJECT
 public:
  BasesPanel(Translator& translator, QWidget* parent = nullptr);
  ~BasesPanel() override;

  void populate(const std::vector<ScannedFile>& bases);
  // (marker ECEF m; antenna H, E, N m): marker and H from the base's entry (zeros without one),
  // E and N from its header (zeros without a header).
  std::pair<Vec3, Vec3> marker_and_antenna(const ScannedFile& base) const;
  QTableWidget* table() const { return table_; }

 signals:
  void coordsChanged();

 private:
  struct Entry {
    Vec3 marker = Vec3::Zero();  // ECEF (m); all zero when never given
    double antenna_h = 0.0;      // m
  };
  void build();
  void retranslate();
  void refresh();

  Translator& tr_;
  Translator::SubscriptionId sub_ = 0;
  std::vector<ScannedFile> bases_;
  std::map<std::string, Entry> entries_;  // by the base's file name
  QLabel* title_ = nullptr;
  QLabel* datum_ = nullptr;
  QTableWidget* table_ = nullptr;
};

}  // namespace trv::ui
