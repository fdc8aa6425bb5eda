#include "ui/bases_panel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "core/constants.h"
#include "core/geoid.h"
#include "crs/crs.h"
#include "ui/info_label.h"
#include "ui/qt_text.h"

namespace trv::ui {
namespace fs = std::filesystem;
namespace {

enum Column { MARKER = 0, C1, C2, C3, SUMMARY, COLUMNS };

constexpr double MIN_HEIGHT_M = -1000.0, MAX_HEIGHT_M = 10000.0;
constexpr double TM3_ROUND_TRIP_M = 0.001;
constexpr int ITRF_DEFAULT_ZONE = 33;  // the middle of the country
constexpr double TM3_CENTRAL_EASTING_M = 500000.0;  // the grid easting of a zone's central meridian

QTableWidgetItem* read_only(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(Qt::ItemIsEnabled);
  return item;
}

bool has_position(const Vec3& marker) { return std::abs(marker[0]) > 1.0; }

// TM3 zones have central meridians 27° to 45° E and reach 1.5° to either side; elsewhere a
// grid value means nothing.
constexpr double TM3_WEST_DEG = 25.5, TM3_EAST_DEG = 46.5;
bool in_tm3_zones(const Vec3& marker) {
  if (!has_position(marker)) return true;  // an empty marker is typed in the middle zone
  const double lon = ecef_to_geodetic(marker).lon_deg();
  return lon >= TM3_WEST_DEG && lon <= TM3_EAST_DEG;
}

// The one-line editor of a coordinate cell: digits with an optional minus and one decimal
// separator, so letters are refused as they are typed. Each keystroke goes to the panel (the
// summary follows the typing); the committed text goes to the panel, which stores and redraws.
class CoordDelegate : public QStyledItemDelegate {
 public:
  CoordDelegate(BasesPanel* panel) : QStyledItemDelegate(panel), panel_(panel) {}

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override {
    auto* editor = new QLineEdit(parent);
    static const QRegularExpression pattern(R"(^-?\d{0,10}([.,]\d{0,9})?$)");
    editor->setValidator(new QRegularExpressionValidator(pattern, editor));
    const int row = index.row(), column = index.column();
    panel_->begin_edit(row);
    QObject::connect(editor, &QLineEdit::textEdited, panel_,
                     [panel = panel_, row, column](const QString& text) { panel->live_edit(row, column, text); });
    return editor;
  }

  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    auto* line = static_cast<QLineEdit*>(editor);
    if (!line->property("filled").toBool()) {
      line->setText(index.data(Qt::DisplayRole).toString());
      line->setProperty("filled", true);
    }
  }

  void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override {
    editor->setProperty("committed", true);
    panel_->commit_edit(index.row(), index.column(), static_cast<QLineEdit*>(editor)->text());
  }

  void destroyEditor(QWidget* editor, const QModelIndex& index) const override {
    if (!editor->property("committed").toBool()) panel_->cancel_edit(index.row());
    QStyledItemDelegate::destroyEditor(editor, index);
  }

 private:
  BasesPanel* panel_;
};

// The MARKER NAME of a recording's header, trimmed; empty without one.
std::string marker_name(const ScannedFile& base) {
  if (!base.header) return {};
  const std::string& m = base.header->marker_name;
  const auto first = m.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return m.substr(first, m.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::array<double, 3> coord_values(const Vec3& marker, CoordMode mode) {
  if (mode == CoordMode::XYZ || !has_position(marker)) return {marker[0], marker[1], marker[2]};
  const Geodetic g = ecef_to_geodetic(marker);
  if (mode == CoordMode::ITRF) {
    const int zone = nearest_tm3_zone(g.lon_deg());
    const GridPoint p = geodetic_to_tm3(g.lat, g.lon, zone);
    return {p.northing, p.easting, g.height};
  }
  return {g.lat_deg(), g.lon_deg(), g.height};
}

int edit_zone(const Vec3& marker) {
  return has_position(marker) ? nearest_tm3_zone(ecef_to_geodetic(marker).lon_deg()) : ITRF_DEFAULT_ZONE;
}

std::optional<Vec3> apply_coord_edit(const Vec3& marker, CoordMode mode, int column, double value,
                                     std::optional<int> zone_override) {
  if (column < 0 || column > 2 || !std::isfinite(value)) return std::nullopt;
  if (mode == CoordMode::XYZ) {
    Vec3 out = marker;
    out[column] = value;
    return out;
  }
  const bool known = has_position(marker);
  const Geodetic g = known ? ecef_to_geodetic(marker) : Geodetic{};
  if (column == 2 && (value < MIN_HEIGHT_M || value > MAX_HEIGHT_M)) return std::nullopt;
  if (mode == CoordMode::ITRF) {
    if (!in_tm3_zones(marker)) return std::nullopt;
    const int zone = zone_override.value_or(edit_zone(marker));
    // Without a marker the first grid value is placed on the zone's central meridian (easting
    // 500 000 m), not at easting 0, which lies some 500 km west, nearer another zone's meridian:
    // the next value typed would then be read in that other zone.
    const GridPoint current = known ? geodetic_to_tm3(g.lat, g.lon, zone) : GridPoint{TM3_CENTRAL_EASTING_M, 0.0};
    std::array<double, 3> v{current.northing, current.easting, known ? g.height : 0.0};
    v[column] = value;
    const auto [lat, lon] = tm3_to_geodetic(v[1], v[0], zone);
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::abs(lat) > PI / 2) return std::nullopt;
    // Far outside its zone the projection no longer inverts: such a grid value is no place.
    const GridPoint back = geodetic_to_tm3(lat, lon, zone);
    if (std::hypot(back.northing - v[0], back.easting - v[1]) > TM3_ROUND_TRIP_M) return std::nullopt;
    return geodetic_to_ecef(lat, lon, v[2]);
  }
  std::array<double, 3> v{known ? g.lat_deg() : 0.0, known ? g.lon_deg() : 0.0, known ? g.height : 0.0};
  v[column] = value;
  if (std::abs(v[0]) > 90.0 || std::abs(v[1]) > 180.0) return std::nullopt;
  return geodetic_to_ecef(v[0] * DEG2RAD, v[1] * DEG2RAD, v[2]);
}

QString base_label(const std::vector<ScannedFile>& bases, std::size_t index) {
  const ScannedFile& b = bases.at(index);
  // The last `depth` folder names above a file, "a/b".
  const auto folders = [](const fs::path& file, int depth) {
    std::vector<std::string> parts;
    for (fs::path p = file.parent_path(); depth-- > 0 && p.has_filename(); p = p.parent_path()) {
      parts.insert(parts.begin(), p.filename().string());
    }
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
  };
  bool named_twice = false;
  for (int depth = 1; depth <= 4; ++depth) {
    bool unique = true;
    for (std::size_t i = 0; i < bases.size(); ++i) {
      if (i == index || bases[i].name() != b.name()) continue;
      named_twice = true;
      if (folders(bases[i].path, depth) == folders(b.path, depth)) unique = false;
    }
    if (!named_twice) return q(b.name());
    if (unique) return q(b.name()) + " (" + q(folders(b.path, depth)) + ")";
  }
  return q(b.name()) + " (" + q(b.path.parent_path()) + ")";
}

std::string mode_crs_code(const Vec3& marker, CoordMode mode, const std::string& chosen) {
  const bool known = has_position(marker);
  const Geodetic g = known ? ecef_to_geodetic(marker) : Geodetic{};
  if (mode == CoordMode::UTM) return known ? utm_code(g.lat_deg(), g.lon_deg()) : std::string{};
  if (!chosen.empty()) return chosen;
  return known ? default_crs_code(g.lat_deg(), g.lon_deg()) : std::string{};
}

std::optional<std::array<double, 3>> crs_coord_values(const Vec3& marker, const CrsTransform& crs) {
  if (!has_position(marker)) return std::nullopt;
  const Geodetic g = ecef_to_geodetic(marker);
  const auto p = crs.forward(g.lat_deg(), g.lon_deg(), g.height);
  if (!p) return std::nullopt;
  return std::array<double, 3>{(*p)[0], (*p)[1], g.height};
}

CrsEdit apply_crs_edit(const Vec3& marker, const CrsTransform& crs, int column, double value) {
  if (column < 0 || column > 2 || !std::isfinite(value)) return {};
  if (column == 2 && (value < MIN_HEIGHT_M || value > MAX_HEIGHT_M)) return {};
  std::optional<std::array<double, 3>> current = crs_coord_values(marker, crs);
  if (!current) {
    // No marker yet: the other grid value starts at the middle of the system's area, so the
    // first value typed lands near where the system is meant to be used.
    const auto& area = crs.description().area;
    double lat = 0.0, lon = 0.0;
    if (area) {
      lat = 0.5 * (area->south_deg + area->north_deg);
      lon = area->west_deg <= area->east_deg ? 0.5 * (area->west_deg + area->east_deg)
                                             : std::remainder(0.5 * (area->west_deg + area->east_deg + 360.0), 360.0);
    }
    const auto p = crs.forward(lat, lon, 0.0);
    if (!p) return {};
    current = std::array<double, 3>{(*p)[0], (*p)[1], 0.0};
  }
  std::array<double, 3> v = *current;
  v[static_cast<std::size_t>(column)] = value;
  const auto back = crs.inverse(v[0], v[1], v[2]);
  if (!back) return {};
  // A grid value the projection no longer inverts (far outside its zone) is no place.
  const auto again = crs.forward((*back)[0], (*back)[1], v[2]);
  if (!again || std::hypot((*again)[0] - v[0], (*again)[1] - v[1]) > TM3_ROUND_TRIP_M) return {};
  if (!crs.in_area((*back)[0], (*back)[1])) {
    const auto& area = crs.description().area;
    return {std::nullopt, area ? area->name : std::string{}};
  }
  return {geodetic_to_ecef((*back)[0] * DEG2RAD, (*back)[1] * DEG2RAD, v[2]), {}};
}

std::optional<double> parse_coord(const QString& text) {
  QString t = text.trimmed();
  t.replace(',', '.');
  bool ok = false;
  const double v = t.toDouble(&ok);
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

BasesPanel::BasesPanel(Translator& translator, QWidget* parent) : QFrame(parent), tr_(translator) {
  geoid_ = load_bundled_geoid();
  build();
  sub_ = tr_.subscribe([this] { retranslate(); });
}

BasesPanel::~BasesPanel() { tr_.unsubscribe(sub_); }

void BasesPanel::build() {
  setObjectName("card");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 12);
  layout->setSpacing(8);
  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  title_ = new QLabel(this);
  title_->setObjectName("title");
  head->addWidget(title_);
  head->addStretch(1);
  mode_label_ = new QLabel(this);
  mode_label_->setObjectName("muted");
  head->addWidget(mode_label_);
  mode_ = new QComboBox(this);
  mode_->setObjectName("coordMode");
  head->addWidget(mode_);
  mode_info_ = new InfoLabel(this);
  head->addWidget(mode_info_);
  layout->addLayout(head);
  datum_ = new QLabel(this);
  datum_->setObjectName("muted");
  datum_->setWordWrap(true);
  layout->addWidget(datum_);
  hint_ = new QLabel(this);
  hint_->setObjectName("muted");
  hint_->setWordWrap(true);
  layout->addWidget(hint_);
  table_ = new QTableWidget(0, COLUMNS, this);
  table_->setObjectName("basesTable");
  table_->verticalHeader()->setVisible(false);
  table_->setAlternatingRowColors(true);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setWordWrap(false);
  table_->setTabKeyNavigation(false);
  table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                          QAbstractItemView::AnyKeyPressed);
  table_->verticalHeader()->setDefaultSectionSize(30);
  auto* delegate = new CoordDelegate(this);
  for (int c = C1; c <= C3; ++c) table_->setItemDelegateForColumn(c, delegate);
  auto* header = table_->horizontalHeader();
  for (int c = MARKER; c < SUMMARY; ++c) header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  // The summary is as wide as its text (the table scrolls when that is wider than the panel)
  // and takes the free width otherwise.
  header->setSectionResizeMode(SUMMARY, QHeaderView::Interactive);
  header->setStretchLastSection(true);
  // Room for the header, two stations and the horizontal scroll bar whatever the window's
  // height: on a short screen the window scrolls instead of squeezing the rows out of sight.
  table_->setMinimumHeight(header->sizeHint().height() + 2 * table_->verticalHeader()->defaultSectionSize() +
                           table_->horizontalScrollBar()->sizeHint().height() + 2 * table_->frameWidth() + 4);
  layout->addWidget(table_, 1);
  // A refused edit says why, under the table, until the next accepted one.
  notice_ = new QLabel(this);
  notice_->setObjectName("notice");
  notice_->setWordWrap(true);
  notice_->setVisible(false);
  layout->addWidget(notice_);
  connect(mode_, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
}

void BasesPanel::retranslate() {
  title_->setText(qtr(tr_, "panel.stations"));
  mode_label_->setText(qtr(tr_, "panel.coord_mode"));
  mode_->setToolTip(qtr(tr_, "tip.mode_itrf"));
  mode_info_->setToolTip(qtr(tr_, "tip.coord_mode"));
  datum_->setText(qtr(tr_, "panel.datum_note"));
  hint_->setText(QString::fromUtf8("\u270E ") + qtr(tr_, "tip.base_coord"));
  {
    const QSignalBlocker block(mode_);
    const int index = texts_set_ ? mode_->currentIndex() : static_cast<int>(CoordMode::ITRF);
    mode_->clear();
    for (const char* key :
         {"panel.mode_dms", "panel.mode_deg", "panel.mode_itrf", "panel.mode_xyz", "panel.mode_utm", "panel.mode_crs"}) {
      mode_->addItem(qtr(tr_, key));
    }
    mode_->setCurrentIndex(index);
    texts_set_ = true;
  }
  if (notice_render_) notice_->setText(notice_render_());
  refresh();
}

CoordMode BasesPanel::mode() const { return static_cast<CoordMode>(std::max(0, mode_->currentIndex())); }

void BasesPanel::set_mode(CoordMode mode) { mode_->setCurrentIndex(static_cast<int>(mode)); }

QString BasesPanel::notice_text() const { return notice_->isHidden() ? QString() : notice_->text(); }

void BasesPanel::set_geoid(std::shared_ptr<const GeoidModel> geoid) {
  geoid_ = std::move(geoid);
  refresh();
}

void BasesPanel::set_output_crs(const std::string& code) {
  if (code == output_crs_) return;
  output_crs_ = code;
  refresh();
}

const CrsTransform* BasesPanel::transform(const std::string& code) {
  if (code.empty()) return nullptr;
  auto it = transforms_.find(code);
  if (it == transforms_.end()) {
    std::shared_ptr<const CrsTransform> t;
    try {
      t = std::make_shared<const CrsTransform>(code);
    } catch (const std::exception&) {
      // Unknown code: the mode shows X, Y, Z as for a marker without a position.
    }
    it = transforms_.emplace(code, std::move(t)).first;
  }
  return it->second.get();
}

void BasesPanel::populate(const std::vector<ScannedFile>& bases) {
  bases_ = bases;
  sessions_.clear();
  for (const ScannedFile& b : bases_) {
    if (entries_.count(b.path.string())) continue;
    Entry e;
    if (b.header) {
      e.marker = b.header->approx_xyz.value_or(Vec3::Zero());
      e.antenna_h = b.header->antenna_delta_hen[0];
    }
    entries_[b.path.string()] = e;
  }
  const QSignalBlocker block(table_);
  table_->setRowCount(static_cast<int>(bases_.size()));
  for (int row = 0; row < table_->rowCount(); ++row) {
    const ScannedFile& b = bases_[static_cast<std::size_t>(row)];
    // The station as the recording names it (and the report shows it); the file behind it in
    // the tooltip. Two recordings of one station also say which file each row is.
    QString label = base_label(bases_, static_cast<std::size_t>(row));
    if (const std::string marker = marker_name(b); !marker.empty()) {
      const auto same = std::count_if(bases_.begin(), bases_.end(),
                                      [&](const ScannedFile& other) { return marker_name(other) == marker; });
      label = same > 1 ? q(marker) + QString::fromUtf8(" \u00B7 ") + label : q(marker);
    }
    auto* name = read_only(label);
    name->setToolTip(qtr(tr_, "panel.marker_file", {{"path", b.path.string()}}));
    table_->setItem(row, MARKER, name);
  }
  refresh();
}

BasesPanel::Entry* BasesPanel::entry_of_row(int row) {
  if (row < 0 || row >= static_cast<int>(bases_.size())) return nullptr;
  return &entries_[bases_[static_cast<std::size_t>(row)].path.string()];
}

void BasesPanel::refresh(int editing_row) {
  const CoordMode m = mode();
  QStringList headers{qtr(tr_, "panel.marker")};
  if (m == CoordMode::XYZ) {
    headers << "X [m]" << "Y [m]" << "Z [m]";
  } else if (m == CoordMode::ITRF) {
    headers << qtr(tr_, "panel.col_north") << qtr(tr_, "panel.col_east") << qtr(tr_, "panel.col_tm3h");
  } else if (crs_mode()) {
    // The axes of the first base's system name the columns (bases of one survey share it).
    const Vec3 first = bases_.empty() ? Vec3::Zero() : entries_[bases_.front().path.string()].marker;
    const CrsTransform* t = transform(mode_crs_code(first, m, output_crs_));
    if (t) {
      // "Easting [m]": the axis name with a capital, the unit as the CSV column abbreviates it.
      for (const auto& axis : t->description().axes) {
        QString name = q(axis.name);
        if (!name.isEmpty()) name[0] = name[0].toUpper();
        headers << name + " [" + q(axis.column.substr(axis.column.rfind('_') + 1)) + "]";
      }
      headers << qtr(tr_, "panel.col_ellh");
    } else {
      headers << "X [m]" << "Y [m]" << "Z [m]";
    }
  } else {
    headers << qtr(tr_, "panel.col_lat") << qtr(tr_, "panel.col_lon") << qtr(tr_, "panel.col_ellh");
  }
  headers << qtr(tr_, "panel.coords");
  table_->setHorizontalHeaderLabels(headers);

  const QSignalBlocker block(table_);
  const QString tip = qtr(tr_, "tip.base_coord");
  for (int row = 0; row < table_->rowCount() && row < static_cast<int>(bases_.size()); ++row) {
    const Entry& e = entries_[bases_[static_cast<std::size_t>(row)].path.string()];
    const Vec3& x = e.marker;
    const bool known = has_position(x);
    auto v = coord_values(x, m);
    std::array<std::string, 3> cells;
    const auto session = sessions_.find(row);
    const CrsTransform* t = crs_mode() ? transform(session != sessions_.end() && !session->second.crs.empty()
                                                        ? session->second.crs
                                                        : mode_crs_code(x, m, output_crs_))
                                       : nullptr;
    const auto grid = t ? crs_coord_values(x, *t) : std::nullopt;
    if (grid) {
      v = *grid;
      const bool degrees = t->description().axes[0].unit == "degree";
      const int decimals = degrees ? 9 : 3;
      cells = {fmt::format("{:.{}f}", v[0], decimals), fmt::format("{:.{}f}", v[1], decimals),
               fmt::format("{:.4f}", v[2])};
    } else if (m == CoordMode::XYZ || !known || crs_mode()) {
      for (int i = 0; i < 3; ++i) cells[i] = fmt::format("{:.3f}", v[i]);
    } else if (m == CoordMode::ITRF) {
      cells = {fmt::format("{:.3f}", v[0]), fmt::format("{:.3f}", v[1]), fmt::format("{:.4f}", v[2])};
    } else {
      cells = {fmt::format("{:.8f}", v[0]), fmt::format("{:.8f}", v[1]), fmt::format("{:.4f}", v[2])};
    }
    // An open editor sits over the edited row; replacing its cells would destroy the editor
    // and garble the number being typed.
    const bool outside_tm3 = m == CoordMode::ITRF && known && !in_tm3_zones(x);
    if (row != editing_row) {
      for (int i = 0; i < 3; ++i) {
        if (outside_tm3) {
          // No grid value exists here: say so, and leave editing to the other modes.
          auto* item = read_only(QString::fromUtf8("\u2014"));
          item->setToolTip(qtr(tr_, "panel.tm3_outside"));
          table_->setItem(row, C1 + i, item);
          continue;
        }
        auto* item = new QTableWidgetItem(q(cells[i]));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsEditable);
        item->setToolTip(tip);
        table_->setItem(row, C1 + i, item);
      }
    }
    std::string summary = "\u2014";
    if (known) {
      const Geodetic g = ecef_to_geodetic(x);
      switch (m) {
        case CoordMode::UTM:
        case CoordMode::CRS:
          if (t) {
            const auto& d = t->description();
            summary = fmt::format("{} {}", d.code, d.name);
            if (!t->in_area(g.lat_deg(), g.lon_deg())) summary += "  \u26A0 " + (d.area ? d.area->name : d.code);
          } else {
            summary = fmt::format("X = {:.3f}   Y = {:.3f}   Z = {:.3f}", x[0], x[1], x[2]);
          }
          break;
        case CoordMode::XYZ:
          summary = fmt::format("X = {:.3f}   Y = {:.3f}   Z = {:.3f}", x[0], x[1], x[2]);
          break;
        case CoordMode::ITRF:
          if (outside_tm3) {
            summary = tr_.tr("panel.tm3_outside") + fmt::format("  |  {:.8f}\u00B0, {:.8f}\u00B0", g.lat_deg(), g.lon_deg());
            break;
          }
          summary = fmt::format("K(X)={:.3f}  D(Y)={:.3f}  TM3 dilim (merkezi meridyen)={}\u00B0", v[0], v[1],
                                nearest_tm3_zone(g.lon_deg()));
          break;
        case CoordMode::DMS:
        case CoordMode::DEG:
          summary = m == CoordMode::DMS
                        ? deg_to_dms(g.lat_deg(), "lat") + "  " + deg_to_dms(g.lon_deg(), "lon")
                        : fmt::format("{:.8f}\u00B0, {:.8f}\u00B0", g.lat_deg(), g.lon_deg());
          summary += fmt::format("  |  h={:.3f}m", g.height);
          if (geoid_) {
            if (const auto h = geoid_->orthometric(g.lat_deg(), g.lon_deg(), g.height)) {
              summary += fmt::format("  H(TG20)={:.3f}m", *h);
            }
          }
          break;
      }
    }
    table_->setItem(row, SUMMARY, read_only(q(summary)));
  }
  table_->resizeColumnToContents(SUMMARY);
}

void BasesPanel::begin_edit(int row) {
  if (Entry* e = entry_of_row(row)) {
    sessions_[row] = {*e, edit_zone(e->marker), crs_mode() ? mode_crs_code(e->marker, mode(), output_crs_) : std::string{}};
  }
}

void BasesPanel::cancel_edit(int row) {
  const auto it = sessions_.find(row);
  if (it == sessions_.end()) return;
  if (Entry* e = entry_of_row(row)) *e = it->second.before;
  sessions_.erase(it);
  refresh();
}

void BasesPanel::live_edit(int row, int column, const QString& text) {
  Entry* e = entry_of_row(row);
  if (e == nullptr || column < C1 || column > C3) return;
  // Half-typed numbers ("-", "12.") that are no place yet are simply not stored.
  const auto value = parse_coord(text);
  if (!value) return;
  const auto session = sessions_.find(row);
  if (crs_mode()) {
    const std::string code = session != sessions_.end() ? session->second.crs : mode_crs_code(e->marker, mode(), output_crs_);
    if (const CrsTransform* t = transform(code)) {
      if (const auto edit = apply_crs_edit(e->marker, *t, column - C1, *value); edit.marker) {
        e->marker = *edit.marker;
        refresh(row);
      }
    }
    return;
  }
  const std::optional<int> zone = session != sessions_.end() ? std::optional<int>(session->second.zone) : std::nullopt;
  if (const auto marker = apply_coord_edit(e->marker, mode(), column - C1, *value, zone)) {
    e->marker = *marker;
    refresh(row);
  }
}

void BasesPanel::commit_edit(int row, int column, const QString& text) {
  Entry* e = entry_of_row(row);
  if (e == nullptr || column < C1 || column > C3) return;
  // Keystrokes already moved the entry; a refused commit goes back to the value from before
  // the editor opened, not to the last half-typed one.
  const auto session = sessions_.find(row);
  const Vec3 start = session != sessions_.end() ? session->second.before.marker : e->marker;
  const std::optional<int> zone = session != sessions_.end() ? std::optional<int>(session->second.zone) : std::nullopt;
  const std::string code = !crs_mode() ? std::string{}
                           : session != sessions_.end() ? session->second.crs
                                                        : mode_crs_code(e->marker, mode(), output_crs_);
  if (session != sessions_.end()) sessions_.erase(session);
  const auto value = parse_coord(text);
  std::optional<Vec3> marker;
  std::string outside;
  if (crs_mode()) {
    // Grid values are read from the marker as it was before the typing, so the refusal of a
    // place outside the area is judged on the whole value, not a half-typed one.
    const CrsTransform* t = transform(code);
    if (value && t) {
      const CrsEdit edit = apply_crs_edit(start, *t, column - C1, *value);
      marker = edit.marker;
      outside = edit.outside_area;
    }
  } else {
    marker = value ? apply_coord_edit(e->marker, mode(), column - C1, *value, zone) : std::nullopt;
  }
  if (!marker && !outside.empty()) {
    e->marker = start;
    notice_render_ = [this, code, outside] {
      return QString::fromUtf8("\u26A0\uFE0F ") + qtr(tr_, "crs.outside_area", {{"crs", code}, {"area", outside}});
    };
    notice_->setText(notice_render_());
    notice_->setVisible(true);
    refresh();
    return;
  }
  if (!marker) {
    e->marker = start;
    const std::string typed = s(text.trimmed());
    notice_render_ = [this, typed] { return QString::fromUtf8("\u26A0\uFE0F ") + qtr(tr_, "val.bad_coord", {{"value", typed}}); };
    notice_->setText(notice_render_());
    notice_->setVisible(true);
    refresh();
    return;
  }
  notice_render_ = nullptr;
  notice_->clear();
  notice_->setVisible(false);
  e->marker = *marker;
  refresh();
  emit coordsChanged();
}

std::pair<Vec3, Vec3> BasesPanel::marker_and_antenna(const ScannedFile& base) const {
  Vec3 marker = Vec3::Zero();
  Vec3 antenna = Vec3::Zero();
  if (auto it = entries_.find(base.path.string()); it != entries_.end()) {
    marker = it->second.marker;
    antenna[0] = it->second.antenna_h;
  }
  if (base.header) {
    antenna[1] = base.header->antenna_delta_hen[1];
    antenna[2] = base.header->antenna_delta_hen[2];
  }
  return {marker, antenna};
}

}  // namespace trv::ui
