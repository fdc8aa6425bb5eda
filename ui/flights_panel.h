// The flights table: one row per flight with its tick box, photo count (and LiDAR badges),
// time span, chosen base station and distance warning.
#pragma once

#include <QFrame>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "i18n/translator.h"
#include "ingest/flights.h"

class QLabel;
class QTableWidget;
class QTableWidgetItem;
class QComboBox;

namespace trv::ui {

class FlightsPanel : public QFrame {
  Q_OBJECT
 public:
  FlightsPanel(Translator& translator, QWidget* parent = nullptr);
  ~FlightsPanel() override;
  // The panel shares its column by its minimum size and stretch, not by the height its wrapped
  // labels would like at the current width: asked for that, a column on a short screen would
  // squeeze every panel below what its buttons need.
  bool hasHeightForWidth() const override { return false; }

  // Rebuilds every row; `excluded` holds the root texts of unticked flights.
  void populate(const std::vector<Flight>& flights, const std::vector<ScannedFile>& bases,
                const std::set<std::string>& excluded);
  void refresh_colors();
  // The base chosen in a row; none for "—" or an unknown row.
  std::optional<ScannedFile> assigned_base(int row) const;
  // All flights in table order, each with its row's chosen base in `base`.
  std::vector<Flight> flights() const;
  // flights() without the unticked ones: what a job processes.
  std::vector<Flight> included_flights() const;
  // A row's warning: the ⚠ in its last cell, and a line "flight: text" under the table.
  void set_warning(int row, const std::optional<QString>& text);
  // The lines under the table, empty when no row has a warning.
  QString warning_text() const;
  QTableWidget* table() const { return table_; }

 signals:
  void baseChanged();
  void flightToggled(const QString& root, bool included);

 private:
  void build();
  void retranslate();
  void set_headers();
  void fill_row(int row);
  void paint_row(int row);
  void item_changed(QTableWidgetItem* item);

  Translator& tr_;
  Translator::SubscriptionId sub_ = 0;
  std::vector<Flight> flights_;
  std::vector<ScannedFile> bases_;
  std::set<std::string> excluded_;
  bool loading_ = false;
  std::map<int, QString> warnings_;  // by row
  QLabel* title_ = nullptr;
  QLabel* notice_ = nullptr;
  QTableWidget* table_ = nullptr;
};

// "hh:mm–hh:mm" of a flight on the GPS time scale, "?" when either end is missing.
QString flight_time_span(const Flight& flight);

}  // namespace trv::ui
