/*
 * Builds a modal form over the caller's settings and writes the choices back only when the user
 * saves. Edits live in the widgets until then, except the theme, which is applied to the whole
 * application as soon as it is picked and put back from the stored settings if the dialog is
 * dismissed. Widgets are created without texts; one retranslation routine fills them and also
 * refreshes the lines on the antenna calibrations and geoid that are loaded. Saving changes the
 * translator's language last, so its subscribers run with the new settings already stored.
 */
#include "ui/settings_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/geoid.h"
#include "rinex/antex.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace trv::ui {
namespace {

// The cast gives null when there is no application object or it is not a QApplication; the call
// then does nothing.
void apply_to_application(const std::string& code) {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) apply_theme(*app, code);
}

}  // namespace

SettingsDialog::SettingsDialog(AppSettings& settings, Translator& translator, QWidget* parent)
    : QDialog(parent), settings_(settings), tr_(translator) {
  // The dialog opens at the path in the field at the moment of the call, not at the stored one.
  pick_file_ = [this](const QString& title, const QString& filter) {
    return QFileDialog::getOpenFileName(this, title, antex_->text().trimmed(), filter);
  };
  // The widgets must exist before the subscription, because retranslate() writes into every one of
  // them.
  build();
  sub_ = tr_.subscribe([this] { retranslate(); });
}

// The subscribed callback holds this, so a language change after destruction would otherwise call
// into a dead dialog.
SettingsDialog::~SettingsDialog() { tr_.unsubscribe(sub_); }

void SettingsDialog::build() {
  setMinimumWidth(520);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(14);
  title_ = new QLabel(this);
  title_->setObjectName("title");
  layout->addWidget(title_);

  auto* card = new QFrame(this);
  card->setObjectName("card");
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(18, 16, 18, 16);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(12);
  grid->setColumnStretch(1, 1);
  // Adds a heading across both columns; its text comes from retranslate(). Grid rows are numbered
  // by hand (headings at 0, 3 and 8), so an inserted row shifts all those below it.
  const auto section = [&](int row) {
    auto* label = new QLabel(card);
    label->setObjectName("accent");
    grid->addWidget(label, row, 0, 1, 2);
    return label;
  };

  general_ = section(0);
  language_label_ = new QLabel(card);
  language_ = new QComboBox(card);
  language_->addItem(QString::fromUtf8("T\u00FCrk\u00E7e"), "tr");
  language_->addItem("English", "en");
  // Index 0 is Turkish and save() relies on the same order. Any stored code other than "tr" shows
  // as English.
  language_->setCurrentIndex(settings_.language == "tr" ? 0 : 1);
  grid->addWidget(language_label_, 1, 0);
  grid->addWidget(language_, 1, 1);

  theme_label_ = new QLabel(card);
  theme_ = new QComboBox(card);
  // A stored code that matches no theme leaves the first entry selected.
  int stored = 0;
  for (std::size_t i = 0; i < TEMALAR.size(); ++i) {
    theme_->addItem(QString::fromUtf8(TEMALAR[i].display_name), QString::fromUtf8(TEMALAR[i].code));
    if (settings_.theme == TEMALAR[i].code) stored = static_cast<int>(i);
  }
  theme_->setCurrentIndex(stored);
  grid->addWidget(theme_label_, 2, 0);
  grid->addWidget(theme_, 2, 1);

  ppk_ = section(3);
  antex_label_ = new QLabel(card);
  antex_label_->setWordWrap(true);
  grid->addWidget(antex_label_, 4, 0, 1, 2);
  antex_ = new QLineEdit(q(settings_.antex_path), card);
  browse_ = new QPushButton(card);
  auto* antex_row = new QHBoxLayout;
  antex_row->setSpacing(8);
  antex_row->addWidget(antex_, 1);
  antex_row->addWidget(browse_);
  grid->addLayout(antex_row, 5, 0, 1, 2);
  // What is really installed, not what should be.
  loaded_ = new QLabel(card);
  loaded_->setObjectName("muted");
  loaded_->setWordWrap(true);
  grid->addWidget(loaded_, 6, 0, 1, 2);
  ratio_dynamic_ = new QCheckBox(card);
  ratio_dynamic_->setChecked(settings_.ratio_dynamic);
  grid->addWidget(ratio_dynamic_, 7, 0, 1, 2);

  privacy_ = section(8);
  telemetry_ = new QCheckBox(card);
  telemetry_->setChecked(settings_.telemetry_enabled);
  grid->addWidget(telemetry_, 9, 0, 1, 2);
  layout->addWidget(card);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  save_ = new QPushButton(this);
  save_->setObjectName("primary");
  save_->setDefault(true);
  buttons->addWidget(save_);
  layout->addLayout(buttons);

  // Wired after the stored values are shown: opening the dialog previews nothing.
  connect(theme_, &QComboBox::currentIndexChanged, this, &SettingsDialog::preview_theme);
  connect(browse_, &QPushButton::clicked, this, &SettingsDialog::browse);
  connect(save_, &QPushButton::clicked, this, &SettingsDialog::save);
  // Fires on Enter or loss of focus rather than on each keystroke, so half-typed paths are not
  // parsed.
  connect(antex_, &QLineEdit::editingFinished, this, &SettingsDialog::show_loaded);
}

void SettingsDialog::retranslate() {
  setWindowTitle(qtr(tr_, "settings.title"));
  title_->setText(qtr(tr_, "settings.title"));
  general_->setText(qtr(tr_, "settings.section_general"));
  language_label_->setText(qtr(tr_, "app.language"));
  theme_label_->setText(qtr(tr_, "theme.label"));
  ppk_->setText(qtr(tr_, "settings.section_ppk"));
  antex_label_->setText(qtr(tr_, "panel.antex_file"));
  antex_->setToolTip(qtr(tr_, "tip.antex_file"));
  show_loaded();
  browse_->setText(qtr(tr_, "gen.browse"));
  ratio_dynamic_->setText(qtr(tr_, "settings.ratio_dynamic"));
  ratio_dynamic_->setToolTip(qtr(tr_, "tip.ratio_dynamic"));
  privacy_->setText(qtr(tr_, "settings.section_privacy"));
  telemetry_->setText(qtr(tr_, "settings.telemetry"));
  telemetry_->setToolTip(qtr(tr_, "tip.telemetry"));
  save_->setText(qtr(tr_, "settings.save"));
}

// With a path in the field the first line describes that file, otherwise the bundled table; the
// second line describes the geoid.
void SettingsDialog::show_loaded() {
  QString antex_line;
  const QString path = antex_->text().trimmed();
  if (!path.isEmpty()) {
    // The chosen file is what a job will read; it is read here once per path so the line
    // says what the job will get (or why it would stop).
    if (!chosen_antex_ || chosen_antex_->path != path) {
      // Stored before parsing, so a failure is remembered too: a language change reuses the count
      // or error without reading the file again. A file altered under the same path is therefore
      // not reread until another path has been shown.
      chosen_antex_ = ChosenAntex{path, 0, {}};
      try {
        chosen_antex_->count = parse_antex(to_path(path)).size();
      } catch (const std::exception& e) {
        chosen_antex_->error = e.what();
      }
    }
    const std::string file = to_path(path).filename().string();
    antex_line = chosen_antex_->error.empty()
                     ? qtr(tr_, "settings.antex_chosen", {{"file", file}, {"count", chosen_antex_->count}})
                     : qtr(tr_, "settings.antex_unreadable", {{"file", file}, {"error", chosen_antex_->error}});
  } else {
    const AntexTable* antex = load_bundled_antex();
    antex_line = antex != nullptr && !antex->empty() ? qtr(tr_, "settings.antex_loaded", {{"count", antex->size()}})
                                                     : qtr(tr_, "settings.antex_none");
  }
  const auto geoid = load_bundled_geoid();
  loaded_->setText(antex_line + "\n" +
                   (geoid ? qtr(tr_, "settings.geoid_loaded", {{"name", geoid->name()}}) : qtr(tr_, "settings.geoid_none")));
}

void SettingsDialog::preview_theme() {
  const QString code = theme_->currentData().toString();
  apply_to_application(code.isEmpty() ? std::string("dark") : s(code));
}

// Until save() runs, settings_ still holds the theme from before the previews.
void SettingsDialog::restore_theme() { apply_to_application(settings_.theme); }

void SettingsDialog::browse() {
  const QString file = pick_file_(qtr(tr_, "panel.antex_file"), QStringLiteral("ANTEX (*.atx);;All files (*.*)"));
  // A cancelled file dialog returns an empty name and leaves the field alone. setText() does not
  // emit editingFinished, hence the explicit refresh.
  if (!file.isEmpty()) {
    antex_->setText(file);
    show_loaded();
  }
}

void SettingsDialog::save() {
  const std::string language = language_->currentIndex() == 0 ? "tr" : "en";
  const QString theme = theme_->currentData().toString();
  settings_.language = language;
  // A field of blanks is stored as an empty path, which show_loaded() treats as no chosen file.
  settings_.antex_path = s(antex_->text().trimmed());
  settings_.theme = theme.isEmpty() ? "dark" : s(theme);
  settings_.ratio_dynamic = ratio_dynamic_->isChecked();
  settings_.telemetry_enabled = telemetry_->isChecked();
  settings_.onboarding_done = true;
  settings_.save();
  // Re-renders every window, this dialog included. The previewed sheet is now the stored one.
  tr_.set_language(language);
  accept();
}

void SettingsDialog::reject() {
  restore_theme();
  QDialog::reject();
}

void SettingsDialog::closeEvent(QCloseEvent* event) {
  // Closing the window counts as cancelling, yet onboarding is still recorded as done. The save
  // writes none of the pending edits, since those are still only in the widgets. A dialog already
  // hidden skips all this.
  if (isVisible()) {
    settings_.onboarding_done = true;
    settings_.save();
    reject();
  }
  event->accept();
}

}  // namespace trv::ui
