/*
 * Shows the flights in a table and hands them back with the user's choices applied. populate
 * copies the flights, bases and unticked roots, then fills the rows; row number, index in flights_
 * and key in warnings_ are the same number, so the table must not be sorted. Ticks are recorded in
 * excluded_, base choices stay in the row's combo box, and included_flights() reads both back on
 * demand. Code that edits table items raises loading_ so that item_changed reacts only to the
 * user.
 */
#include "ui/flights_panel.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>
#include <fmt/format.h>

#include "lidar/lidar.h"
#include "ui/bases_panel.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace trv::ui {
namespace {

constexpr int kRootRole = Qt::UserRole + 1;
// Also the order of the titles in set_headers; COLUMNS comes last and is the column count, 5.
enum Column { NAME = 0, PHOTOS, TIME, BASE, WARNING, COLUMNS };

QString hh_mm(const GPSTime& t) {
  // Seconds of the GPS day, without leap seconds: the times read as the receiver logged them.
  const double day = std::fmod(std::fmod(t.tow, 86400.0) + 86400.0, 86400.0);
  // Seconds are dropped, not rounded: a tow of 180059 gives 7259 s of the day, 120 whole minutes
  // and "02:00". The double fmod above brings a negative tow into the day as well, so -60 becomes
  // 86340, "23:59".
  const int minutes = static_cast<int>(day / 60.0);
  return QString::asprintf("%02d:%02d", (minutes / 60) % 24, minutes % 60);
}

// The flight's name a few pixels clear of its tick box. The style sheet draws the box with its
// border around the size the item layout reserves, so without a gap the box covers the name's
// first letter; an empty decoration of the gap's width keeps them apart.
class NameDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    // The base class fills the option first and the gap is laid over its result. The null icon
    // paints nothing, yet its 4 pixels are reserved.
    QStyledItemDelegate::initStyleOption(option, index);
    option->features |= QStyleOptionViewItem::HasDecoration;
    option->decorationSize = QSize(4, 1);
    option->icon = QIcon();
  }
};

}  // namespace

QString flight_time_span(const Flight& flight) {
  if (!flight.time_first || !flight.time_last) return "?";
  return hh_mm(*flight.time_first) + QString::fromUtf8("\u2013") + hh_mm(*flight.time_last);
}

FlightsPanel::FlightsPanel(Translator& translator, QWidget* parent) : QFrame(parent), tr_(translator) {
  build();
  sub_ = tr_.subscribe([this] { retranslate(); });
}

FlightsPanel::~FlightsPanel() { tr_.unsubscribe(sub_); }

void FlightsPanel::build() {
  setObjectName("card");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 12);
  layout->setSpacing(8);
  title_ = new QLabel(this);
  title_->setObjectName("title");
  layout->addWidget(title_);
  table_ = new QTableWidget(0, COLUMNS, this);
  table_->setObjectName("flightsTable");
  table_->verticalHeader()->setVisible(false);
  table_->setAlternatingRowColors(true);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setWordWrap(false);
  table_->setTextElideMode(Qt::ElideMiddle);
  table_->verticalHeader()->setDefaultSectionSize(32);
  auto* header = table_->horizontalHeader();
  // The flight's name is always shown whole; the base choice takes what is left (its list
  // shows the full file names).
  for (int c = NAME; c < COLUMNS; ++c) header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  // Must follow the loop, which sets every column including this one.
  header->setSectionResizeMode(BASE, QHeaderView::Stretch);
  // Until there are rows there are no column titles; Qt's numbered ones are not shown either.
  header->setVisible(false);
  // Tab leaves the table instead of walking its cells.
  table_->setTabKeyNavigation(false);
  table_->setItemDelegateForColumn(NAME, new NameDelegate(table_));
  layout->addWidget(table_, 1);
  // Warnings in words under the table, not only as the ⚠ cell's tooltip.
  notice_ = new QLabel(this);
  notice_->setObjectName("notice");
  notice_->setWordWrap(true);
  notice_->setVisible(false);
  layout->addWidget(notice_);
  connect(table_, &QTableWidget::itemChanged, this, &FlightsPanel::item_changed);
}

void FlightsPanel::retranslate() {
  title_->setText(qtr(tr_, "panel.flight"));
  for (int row = 0; row < table_->rowCount(); ++row) {
    if (auto* item = table_->item(row, NAME)) {
      // setToolTip fires itemChanged, which item_changed would take for a tick and report with
      // flightToggled.
      const bool was = loading_;
      loading_ = true;
      item->setToolTip(item->data(kRootRole).toString() + "\n\n" + qtr(tr_, "tip.flight_include"));
      loading_ = was;
    }
    if (auto* combo = qobject_cast<QComboBox*>(table_->cellWidget(row, BASE))) combo->setToolTip(qtr(tr_, "tip.role"));
  }
  if (table_->rowCount() > 0) set_headers();
}

void FlightsPanel::set_headers() {
  table_->setHorizontalHeaderLabels({qtr(tr_, "rep.flight"), qtr(tr_, "rep.photos_count"),
                                     qtr(tr_, "panel.time_range"), qtr(tr_, "panel.role_base"), QString()});
}

void FlightsPanel::populate(const std::vector<Flight>& flights, const std::vector<ScannedFile>& bases,
                            const std::set<std::string>& excluded) {
  flights_ = flights;
  bases_ = bases;
  excluded_ = excluded;
  // Warnings are keyed by row, so those of the old table would land on other flights.
  warnings_.clear();
  notice_->clear();
  notice_->setVisible(false);
  // Keeps item_changed quiet while rows are filled, so that rebuilding the table emits no
  // flightToggled.
  loading_ = true;
  table_->clearContents();
  table_->setRowCount(static_cast<int>(flights_.size()));
  for (int row = 0; row < table_->rowCount(); ++row) fill_row(row);
  loading_ = false;
  set_headers();
  table_->horizontalHeader()->setVisible(table_->rowCount() > 0);
}

void FlightsPanel::fill_row(int row) {
  const Flight& f = flights_[static_cast<std::size_t>(row)];
  const QString root = q(f.root);

  auto* name = new QTableWidgetItem(q(f.name));
  name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
  // excluded_ holds root texts, the same key item_changed writes and included_flights tests.
  name->setCheckState(excluded_.count(f.root.string()) ? Qt::Unchecked : Qt::Checked);
  name->setData(kRootRole, root);
  name->setToolTip(root + "\n\n" + qtr(tr_, "tip.flight_include"));
  table_->setItem(row, NAME, name);

  QString photos = QString::number(f.photos.size());
  if (!f.lidar_files.empty()) {
    for (const LidarSet& set : find_sets(f.root)) {
      const std::string model = set.model().empty() ? "L" : set.model();
      // Decimal gigabytes with one digit: 2340000000 bytes read "2.3".
      const double gb = static_cast<double>(set.size_bytes()) / 1e9;
      photos += " " + qtr(tr_, "panel.lidar_badge", {{"model", model}, {"size", fmt::format("{:.1f}", gb)}});
    }
  }
  auto* count = new QTableWidgetItem(photos);
  count->setFlags(Qt::ItemIsEnabled);
  table_->setItem(row, PHOTOS, count);

  auto* span = new QTableWidgetItem(flight_time_span(f));
  span->setFlags(Qt::ItemIsEnabled);
  table_->setItem(row, TIME, span);

  auto* combo = new QComboBox;
  combo->setObjectName("baseChoice");
  // A long base file name must not push the flight's name out of sight: the choice asks for
  // about ten characters and its list shows the full names.
  combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  combo->setMinimumContentsLength(10);
  combo->addItem(QString::fromUtf8("\u2014"));
  // Row 0 of the box is "—", so base i sits at i + 1 and assigned_base takes the 1 off again. A
  // flight whose base path is not in bases_ stays at "—".
  int selected = 0;
  for (std::size_t i = 0; i < bases_.size(); ++i) {
    combo->addItem(base_label(bases_, i));
    combo->setItemData(static_cast<int>(i) + 1, q(bases_[i].path), Qt::ToolTipRole);
    if (f.base && f.base->path == bases_[i].path) selected = static_cast<int>(i) + 1;
  }
  combo->setCurrentIndex(selected);
  combo->setToolTip(qtr(tr_, "tip.role"));
  // Connected after setCurrentIndex, so the preset choice does not emit baseChanged.
  connect(combo, &QComboBox::currentIndexChanged, this, &FlightsPanel::baseChanged);
  table_->setCellWidget(row, BASE, combo);

  auto* warning = new QTableWidgetItem;
  warning->setFlags(Qt::ItemIsEnabled);
  table_->setItem(row, WARNING, warning);
  // Last, because it colours the cells and switches the combo box set up above.
  paint_row(row);
}

void FlightsPanel::paint_row(int row) {
  // Saved and restored, not simply cleared: fill_row calls this while populate holds the flag up,
  // and clearing it would let the rows that follow reach item_changed.
  const bool was = loading_;
  loading_ = true;
  const auto* name = table_->item(row, NAME);
  const bool included = name == nullptr || name->checkState() == Qt::Checked;
  const QColor color = pal_color(included ? "text" : "muted");
  for (int c = 0; c < COLUMNS; ++c) {
    if (auto* item = table_->item(row, c)) item->setForeground(color);
  }
  // Disabling leaves the choice in place, so ticking the flight again brings its base back.
  if (auto* combo = table_->cellWidget(row, BASE)) combo->setEnabled(included);
  loading_ = was;
}

void FlightsPanel::refresh_colors() {
  for (int row = 0; row < table_->rowCount(); ++row) paint_row(row);
}

void FlightsPanel::item_changed(QTableWidgetItem* item) {
  // Changes made by the panel itself, and cells other than the name, are no user ticks.
  if (loading_ || item->column() != NAME) return;
  const QString root = item->data(kRootRole).toString();
  if (root.isEmpty()) return;
  const bool included = item->checkState() == Qt::Checked;
  if (included) {
    excluded_.erase(s(root));
  } else {
    excluded_.insert(s(root));
  }
  paint_row(item->row());
  // excluded_ is already updated when the signal goes out, so a listener calling included_flights
  // sees the new tick.
  emit flightToggled(root, included);
}

std::optional<ScannedFile> FlightsPanel::assigned_base(int row) const {
  const auto* combo = qobject_cast<QComboBox*>(table_->cellWidget(row, BASE));
  if (combo == nullptr) return std::nullopt;
  const int index = combo->currentIndex() - 1;
  // Row 0 gives -1 here and a box without a selection -2, both meaning no base.
  if (index < 0 || index >= static_cast<int>(bases_.size())) return std::nullopt;
  return bases_[static_cast<std::size_t>(index)];
}

std::vector<Flight> FlightsPanel::flights() const {
  std::vector<Flight> out = flights_;
  // The choice in the box replaces the base the flight came with, also when it is none.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].base = assigned_base(static_cast<int>(i));
  return out;
}

std::vector<Flight> FlightsPanel::included_flights() const {
  std::vector<Flight> out;
  // flights() returns a fresh copy, so its elements can be moved out without touching flights_.
  for (Flight& f : flights()) {
    if (!excluded_.count(f.root.string())) out.push_back(std::move(f));
  }
  return out;
}

void FlightsPanel::set_warning(int row, const std::optional<QString>& text) {
  auto* item = table_->item(row, WARNING);
  if (item == nullptr) return;
  const bool was = loading_;
  loading_ = true;
  item->setText(text ? QString::fromUtf8("\u26A0\uFE0F") : QString());
  item->setToolTip(text.value_or(QString()));
  loading_ = was;
  if (text) {
    // An ordered map, so the notice lists the warnings in table order whatever order they were set
    // in.
    warnings_[row] = *text;
  } else {
    warnings_.erase(row);
  }
  QStringList lines;
  for (const auto& [r, warning] : warnings_) {
    if (r < static_cast<int>(flights_.size())) {
      lines << QString::fromUtf8("\u26A0\uFE0F ") + q(flights_[static_cast<std::size_t>(r)].name) + ": " + warning;
    }
  }
  notice_->setText(lines.join("\n"));
  notice_->setVisible(!lines.isEmpty());
}

// isHidden looks at the notice's own flag; isVisible would also be false while the window itself
// is not shown.
QString FlightsPanel::warning_text() const { return notice_->isHidden() ? QString() : notice_->text(); }

}  // namespace trv::ui
