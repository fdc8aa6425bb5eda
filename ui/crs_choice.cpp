/*
 * Runs the paired coordinate-system and geoid pickers and turns what they show into the plain
 * strings that crs() and geoid() return. The system list is a cached database listing with the
 * recent codes put in front; fill_systems rebuilds it and puts the selection back. Geoid changes
 * made from code stay silent, while set_crs lets changed() through when the index moves.
 */
#include "ui/crs_choice.h"

#include <QComboBox>
#include <QCompleter>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <algorithm>

#include "core/geoid.h"
#include "crs/crs.h"
#include "ui/info_label.h"
#include "ui/qt_text.h"

namespace trv::ui {
namespace {

constexpr std::size_t MAX_RECENT = 8;
// The values are the row numbers of the geoid box, in the order retranslate adds the entries;
// geoid() and set_geoid() rely on that match.
enum GeoidIndex { GEOID_NONE = 0, GEOID_EGM96, GEOID_TG20, GEOID_FILE };

// The systems of the database, read once per process (a few thousand entries).
const std::vector<CrsListEntry>& all_systems() {
  // A failed read is cached as an empty list and is not tried again in this process; the box then
  // offers just the automatic entry and recent or set codes.
  static const std::vector<CrsListEntry> list = [] {
    try {
      return list_crs();
    } catch (const std::exception&) {
      return std::vector<CrsListEntry>{};
    }
  }();
  return list;
}

// crs() cuts typed text at this same " — " separator, so the two must change together.
QString entry_text(const std::string& code, const std::string& name) {
  return name.empty() ? q(code) : q(code) + QString::fromUtf8(" \u2014 ") + q(name);
}

std::string name_of(const std::string& code) {
  for (const auto& e : all_systems()) {
    if (e.code == code) return e.name;
  }
  // A code outside the listing can still be one the library can build; one it rejects gets an
  // empty name, and entry_text then shows the bare code.
  try {
    return CrsTransform(code).description().name;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

CrsChoice::CrsChoice(Translator& translator, QWidget* parent) : QWidget(parent), tr_(translator) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  crs_label_ = new QLabel(this);
  crs_label_->setObjectName("muted");
  crs_ = new QComboBox(this);
  crs_->setObjectName("crsChoice");
  crs_->setEditable(true);
  crs_->setInsertPolicy(QComboBox::NoInsert);
  crs_->setMinimumContentsLength(28);
  crs_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // Typing any part of a code or a name narrows the list ("32635", "utm zone 35n", "lambert").
  crs_->completer()->setFilterMode(Qt::MatchContains);
  crs_->completer()->setCaseSensitivity(Qt::CaseInsensitive);
  crs_->completer()->setCompletionMode(QCompleter::PopupCompletion);
  crs_info_ = new InfoLabel(this);
  geoid_label_ = new QLabel(this);
  geoid_label_->setObjectName("muted");
  geoid_ = new QComboBox(this);
  geoid_->setObjectName("geoidChoice");
  geoid_state_ = new QLabel(this);
  geoid_state_->setObjectName("geoidInUse");
  row->addWidget(crs_label_);
  row->addWidget(crs_, 1);
  row->addWidget(crs_info_);
  row->addSpacing(10);
  row->addWidget(geoid_label_);
  row->addWidget(geoid_);
  row->addWidget(geoid_state_);
  row->addStretch(0);
  // The widgets must exist by now, since retranslate writes to them; the system box is still
  // empty, so this call also fills it.
  retranslate();
  sub_ = tr_.subscribe([this] { retranslate(); });
  connect(crs_, &QComboBox::currentIndexChanged, this, [this] {
    show_start();
    emit changed();
  });
  // Leaving the field shows a typed or picked name from its start as well.
  connect(crs_->lineEdit(), &QLineEdit::editingFinished, this, &CrsChoice::show_start);
  // activated comes from user choices alone, and also when the current entry is picked again, so
  // choosing the file entry a second time reopens the dialog.
  connect(geoid_, &QComboBox::activated, this, [this](int index) {
    if (index == GEOID_FILE) {
      const QString path = QFileDialog::getOpenFileName(this, qtr(tr_, "panel.geoid_file"), QString(),
                                                        "Geoid grids (*.gtx *.tif *.tiff *.npz);;* (*)");
      if (path.isEmpty()) {
        // After a cancelled dialog file_ still holds the earlier path and the box stays on the
        // file entry; with no earlier path set_geoid gets an empty string and goes back to "none".
        set_geoid(file_);
      } else {
        file_ = s(path);
      }
    }
    update_geoid_text();
    emit changed();
  });
}

CrsChoice::~CrsChoice() { tr_.unsubscribe(sub_); }

void CrsChoice::fill_systems() {
  // Read before clear(), which also empties the edit field that crs() looks at.
  const std::string current = crs();
  const QSignalBlocker block(crs_);
  crs_->clear();
  crs_->addItem(qtr(tr_, "panel.crs_auto"), QString());
  for (const auto& code : recent_) crs_->addItem(entry_text(code, name_of(code)), q(code));
  for (const auto& e : all_systems()) {
    if (std::find(recent_.begin(), recent_.end(), e.code) != recent_.end()) continue;
    crs_->addItem(entry_text(e.code, e.name), q(e.code));
  }
  const int at = crs_->findData(q(current));
  // findData gives -1 for a code that is not listed, which max turns into row 0, the automatic
  // entry.
  crs_->setCurrentIndex(std::max(at, 0));
  show_start();
}

void CrsChoice::show_start() {
  // An entry longer than the field is shown from its start ("Automatic: …", "EPSG:5254 — …"),
  // not scrolled to its end.
  crs_->lineEdit()->setCursorPosition(0);
}

void CrsChoice::retranslate() {
  crs_label_->setText(qtr(tr_, "panel.crs_label"));
  crs_info_->setToolTip(qtr(tr_, "tip.crs_choice"));
  crs_->setToolTip(qtr(tr_, "tip.crs_choice"));
  geoid_label_->setText(qtr(tr_, "panel.geoid_label"));
  if (crs_->count() == 0) {
    fill_systems();
  } else {
    crs_->setItemText(0, qtr(tr_, "panel.crs_auto"));
  }
  const int index = geoid_->count() ? geoid_->currentIndex() : GEOID_NONE;
  const QSignalBlocker block(geoid_);
  geoid_->clear();
  geoid_->addItem(qtr(tr_, "panel.geoid_none"));
  geoid_->addItem("EGM96");
  geoid_->addItem("TG20");
  geoid_->addItem(qtr(tr_, "panel.geoid_file"));
  geoid_->setCurrentIndex(index);
  update_geoid_text();
}

std::string CrsChoice::crs() const {
  if (crs_->count() == 0) return {};
  // A code typed without picking from the list ("EPSG:2193") counts as well.
  const QString typed = crs_->currentText().trimmed();
  // After typing, currentIndex can still point at the old entry, so its data counts only while its
  // text equals the field.
  if (crs_->currentIndex() >= 0 && crs_->itemText(crs_->currentIndex()) == typed) {
    return s(crs_->currentData().toString());
  }
  if (typed.isEmpty()) return {};
  // The match ignores case and takes the first row that begins with the text: "epsg:2193" finds
  // "EPSG:2193 — …" and gives its code.
  const int at = crs_->findText(typed, Qt::MatchStartsWith);
  if (at >= 0) return s(crs_->itemData(at).toString());
  // Unlisted text is returned as a code up to the separator, or whole when there is none: "ABC:1 —
  // x" gives "ABC:1".
  return s(typed.section(QString::fromUtf8(" \u2014 "), 0, 0));
}

void CrsChoice::set_crs(const std::string& code) {
  int at = crs_->findData(q(code));
  if (at < 0 && !code.empty()) {
    crs_->addItem(entry_text(code, name_of(code)), q(code));
    at = crs_->count() - 1;
  }
  crs_->setCurrentIndex(std::max(at, 0));
  show_start();
}

void CrsChoice::set_recent(std::vector<std::string> codes) {
  if (codes.size() > MAX_RECENT) codes.resize(MAX_RECENT);
  recent_ = std::move(codes);
  fill_systems();
}

void CrsChoice::remember_current() {
  const std::string code = crs();
  if (code.empty()) return;
  // Erasing first moves a known code to the front instead of repeating it: [A, B, C] with B
  // current becomes [B, A, C]. The refill in set_recent then finds the code in the list even if it
  // was typed.
  std::erase(recent_, code);
  recent_.insert(recent_.begin(), code);
  set_recent(recent_);
}

std::string CrsChoice::geoid() const {
  switch (geoid_->currentIndex()) {
    case GEOID_EGM96: return "egm96";
    case GEOID_TG20: return "tg20";
    case GEOID_FILE: return file_;
    default: return {};
  }
}

void CrsChoice::set_geoid(const std::string& choice) {
  const QSignalBlocker block(geoid_);
  if (choice == "egm96") {
    geoid_->setCurrentIndex(GEOID_EGM96);
  } else if (choice == "tg20") {
    geoid_->setCurrentIndex(GEOID_TG20);
  } else if (!choice.empty()) {
    file_ = choice;
    geoid_->setCurrentIndex(GEOID_FILE);
  } else {
    geoid_->setCurrentIndex(GEOID_NONE);
  }
  update_geoid_text();
}

QString CrsChoice::geoid_text() const { return geoid_state_->text(); }

void CrsChoice::update_geoid_text() {
  const std::string choice = geoid();
  QString name;
  if (choice == "egm96") {
    name = "EGM96";
  } else if (choice == "tg20") {
    // TG20 is used only when its grid is installed; say so instead of promising heights.
    name = load_bundled_geoid() ? QString("TG20") : QString();
  } else if (!choice.empty()) {
    name = q(std::filesystem::path(choice).filename().string());
  }
  geoid_state_->setText(name.isEmpty() ? qtr(tr_, "panel.geoid_not_in_use")
                                       : qtr(tr_, "panel.geoid_in_use", {{"name", s(name)}}));
  geoid_->setToolTip(geoid_state_->text());
}

}  // namespace trv::ui
