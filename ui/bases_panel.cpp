#include "ui/bases_panel.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>
#include <fmt/format.h>

#include "ui/qt_text.h"

namespace trv::ui {
namespace {
enum Column { MARKER = 0, X, Y, Z, SUMMARY, COLUMNS };

QTableWidgetItem* read_only(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(Qt::ItemIsEnabled);
  return item;
}
}  // namespace

BasesPanel::BasesPanel(Translator& translator, QWidget* parent) : QFrame(parent), tr_(translator) {
  build();
  sub_ = tr_.subscribe([this] { retranslate(); });
}

BasesPanel::~BasesPanel() { tr_.unsubscribe(sub_); }

void BasesPanel::build() {
  setObjectName("card");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 12);
  layout->setSpacing(8);
  title_ = new QLabel(this);
  title_->setObjectName("title");
  layout->addWidget(title_);
  datum_ = new QLabel(this);
  datum_->setObjectName("muted");
  datum_->setWordWrap(true);
  layout->addWidget(datum_);
  table_ = new QTableWidget(0, COLUMNS, this);
  table_->setObjectName("basesTable");
  table_->verticalHeader()->setVisible(false);
  table_->setAlternatingRowColors(true);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setWordWrap(false);
  table_->verticalHeader()->setDefaultSectionSize(30);
  auto* header = table_->horizontalHeader();
  for (int c = MARKER; c < SUMMARY; ++c) header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(SUMMARY, QHeaderView::Stretch);
  layout->addWidget(table_, 1);
}

void BasesPanel::retranslate() {
  title_->setText(qtr(tr_, "panel.stations"));
  datum_->setText(qtr(tr_, "panel.datum_note"));
  refresh();
}

void BasesPanel::populate(const std::vector<ScannedFile>& bases) {
  bases_ = bases;
  for (const ScannedFile& b : bases_) {
    if (entries_.count(b.name())) continue;
    Entry e;
    if (b.header) {
      e.marker = b.header->approx_xyz.value_or(Vec3::Zero());
      e.antenna_h = b.header->antenna_delta_hen[0];
    }
    entries_[b.name()] = e;
  }
  refresh();
}

void BasesPanel::refresh() {
  table_->setHorizontalHeaderLabels(
      {qtr(tr_, "panel.marker"), "X [m]", "Y [m]", "Z [m]", qtr(tr_, "panel.coords")});
  table_->setRowCount(static_cast<int>(bases_.size()));
  for (int row = 0; row < table_->rowCount(); ++row) {
    const ScannedFile& b = bases_[static_cast<std::size_t>(row)];
    const Entry& e = entries_.at(b.name());
    auto* name = read_only(q(b.name()));
    name->setToolTip(q(b.path));
    table_->setItem(row, MARKER, name);
    for (int axis = 0; axis < 3; ++axis) {
      table_->setItem(row, X + axis, read_only(q(fmt::format("{:.3f}", e.marker[axis]))));
    }
    QString summary = QString::fromUtf8("\u2014");
    // A marker never entered is all zeros; it has no geodetic position.
    if (std::abs(e.marker[0]) > 1.0) {
      const Geodetic g = ecef_to_geodetic(e.marker);
      summary = q(fmt::format("{:.8f}\u00b0, {:.8f}\u00b0  |  h={:.3f}m", g.lat_deg(), g.lon_deg(), g.height));
    }
    table_->setItem(row, SUMMARY, read_only(summary));
  }
}

std::pair<Vec3, Vec3> BasesPanel::marker_and_antenna(const ScannedFile& base) const {
  Vec3 marker = Vec3::Zero();
  Vec3 antenna = Vec3::Zero();
  if (auto it = entries_.find(base.name()); it != entries_.end()) {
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
