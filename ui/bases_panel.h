// The base-station candidates and the marker position each job will use. The marker is kept as
// ECEF X, Y, Z (m) per base file (its full path) for as long as the panel lives, across rescans; the
// display mode (DMS, decimal degrees, TM3 grid, ECEF) only changes what the three editable
// columns mean. Every edit lands in ECEF at once, so switching modes never loses precision
// beyond one round trip of the conversions.
#pragma once

#include <QFrame>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/coords.h"
#include "i18n/translator.h"
#include "ingest/scan.h"

class QComboBox;
class QLabel;
class QTableWidget;

namespace trv {
class GeoidModel;
}

namespace trv::ui {

class InfoLabel;

enum class CoordMode { DMS = 0, DEG = 1, ITRF = 2, XYZ = 3 };

// The three editable values of a marker in a mode: (lat °, lon °, h m) for DMS and DEG,
// (northing, easting, h) in the TM3 zone nearest to the marker for ITRF, (X, Y, Z) for XYZ.
// A marker never entered (|X| <= 1 m) has no geodetic position and shows X, Y, Z in any mode.
std::array<double, 3> coord_values(const Vec3& marker, CoordMode mode);
// The marker after column `column` (0..2 of the editable three) took `value` in `mode`; the
// other two values keep the marker's own. Absent when the result is no place on the Earth: a
// latitude beyond ±90°, a longitude beyond ±180°, a height outside -1 000..10 000 m, or a grid
// coordinate the TM3 projection cannot carry back (its round trip misses by more than 1 mm).
// Grid values are read in `zone` (a central meridian) when given, else in the zone nearest to
// the marker (33° without a marker, whose grid values start on that zone's central meridian).
std::optional<Vec3> apply_coord_edit(const Vec3& marker, CoordMode mode, int column, double value,
                                     std::optional<int> zone = std::nullopt);
// The TM3 zone grid values of a marker are read in: the nearest one, 33° without a position.
int edit_zone(const Vec3& marker);
// How base `index` is named on screen: its file name, followed by " (" its folder's name ")"
// when another listed base has the same file name, so that the two can be told apart.
QString base_label(const std::vector<ScannedFile>& bases, std::size_t index);
// A typed coordinate: "," or "." as decimal separator; absent unless it is a finite number.
std::optional<double> parse_coord(const QString& text);

class BasesPanel : public QFrame {
  Q_OBJECT
 public:
  BasesPanel(Translator& translator, QWidget* parent = nullptr);
  ~BasesPanel() override;
  // The panel shares its column by its minimum size and stretch, not by the height its wrapped
  // labels would like at the current width: asked for that, a column on a short screen would
  // squeeze every panel below what its buttons need.
  bool hasHeightForWidth() const override { return false; }

  void populate(const std::vector<ScannedFile>& bases);
  // (marker ECEF m; antenna H, E, N m): marker and H from the base's entry (zeros without one),
  // E and N from its header (zeros without a header).
  std::pair<Vec3, Vec3> marker_and_antenna(const ScannedFile& base) const;

  QTableWidget* table() const { return table_; }
  QComboBox* mode_choice() const { return mode_; }
  CoordMode mode() const;
  void set_mode(CoordMode mode);
  // The refusal of the last committed edit, or empty.
  QString notice_text() const;
  // The geoid used for the orthometric height in the summary (none: the part is left out).
  void set_geoid(std::shared_ptr<const GeoidModel> geoid);

  // Edits of a coordinate cell (row, column 1..3): each keystroke, and the committed text.
  // Called by the cell editor; public for tests.
  void live_edit(int row, int column, const QString& text);
  void commit_edit(int row, int column, const QString& text);
  // The editor of a row opened; closed without committing (Escape): the value from before.
  void begin_edit(int row);
  void cancel_edit(int row);

 signals:
  // An edit of a coordinate was committed (not emitted for keystrokes).
  void coordsChanged();

 private:
  struct Entry {
    Vec3 marker = Vec3::Zero();  // ECEF (m); all zero when never given
    double antenna_h = 0.0;      // m
  };
  void build();
  void retranslate();
  void refresh(int editing_row = -1);
  Entry* entry_of_row(int row);

  Translator& tr_;
  Translator::SubscriptionId sub_ = 0;
  std::vector<ScannedFile> bases_;
  // By the base file's full path: two files of one name in different folders are different
  // stations as far as anyone knows, and a removed folder's file is no longer shown or used.
  std::map<std::string, Entry> entries_;
  // An open editor: the entry from before it opened, and the grid zone its typing is read in.
  // Half-typed grid values are far from the final place; re-choosing the zone from them would
  // read the rest of the number in another zone.
  struct EditSession {
    Entry before;
    int zone = 33;
  };
  std::map<int, EditSession> sessions_;  // by row
  std::shared_ptr<const GeoidModel> geoid_;
  bool texts_set_ = false;
  QLabel* title_ = nullptr;
  QLabel* mode_label_ = nullptr;
  QComboBox* mode_ = nullptr;
  InfoLabel* mode_info_ = nullptr;
  QLabel* datum_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* notice_ = nullptr;
  QTableWidget* table_ = nullptr;
  std::function<QString()> notice_render_;  // the refusal in the active language
};

}  // namespace trv::ui
