/*
 * Builds the first-start dialog and writes the user's language and sharing choice straight into
 * the caller's settings as the controls change. build() creates the widgets and retranslate()
 * fills in the two sharing texts, which follow the translator, while the other labels carry fixed
 * text. A language pick goes through choose() to the record and the translator; confirm() repeats
 * it, saves and accepts. run_first_start() wraps the dialog, records that the question was asked
 * and saves once more.
 */
#include "ui/language_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/data_dir.h"
#include "ui/qt_text.h"

namespace trv::ui {

LanguageDialog::LanguageDialog(AppSettings& settings, Translator& translator, QWidget* parent)
    : QDialog(parent), settings_(settings), tr_(translator) {
  // The widgets must exist before the subscription, because retranslate() dereferences sharing_
  // and sharing_note_, which are null until build() has run.
  build();
  sub_ = tr_.subscribe([this] { retranslate(); });
}

// The subscribed callback captures this, so it has to go before the dialog does; the translator
// must outlive the dialog.
LanguageDialog::~LanguageDialog() { tr_.unsubscribe(sub_); }

void LanguageDialog::retranslate() {
  sharing_->setText(qtr(tr_, "settings.telemetry"));
  sharing_->setToolTip(qtr(tr_, "tip.telemetry"));
  sharing_note_->setText(qtr(tr_, "onboarding.telemetry_note"));
}

QString LanguageDialog::sharing_note() const { return sharing_note_->text(); }

void LanguageDialog::build() {
  setWindowTitle(QString::fromUtf8("Dil / Language"));
  setMinimumWidth(440);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 20, 22, 18);
  layout->setSpacing(14);

  auto* brand = new QHBoxLayout;
  brand->setContentsMargins(0, 0, 0, 0);
  brand->setSpacing(12);
  if (const auto icon = find_asset_file("icon.png"); !icon.empty()) {
    const QPixmap pix(q(icon));
    if (!pix.isNull()) {
      auto* logo = new QLabel(this);
      logo->setPixmap(pix.scaled(44, 44, Qt::KeepAspectRatio, Qt::SmoothTransformation));
      brand->addWidget(logo);
    }
  }
  auto* names = new QVBoxLayout;
  names->setSpacing(0);
  auto* product = new QLabel("Trevana", this);
  product->setObjectName("title");
  auto* subtitle = new QLabel(QString::fromUtf8("Dil se\u00E7imi / Language"), this);
  subtitle->setObjectName("accent");
  names->addWidget(product);
  names->addWidget(subtitle);
  brand->addLayout(names);
  brand->addStretch(1);
  layout->addLayout(brand);

  auto* hint = new QLabel(QString::fromUtf8("Uygulamay\u0131 hangi dilde kullanmak istersiniz?\n"
                                            "Which language would you like to use?"),
                          this);
  hint->setObjectName("muted");
  hint->setWordWrap(true);
  layout->addWidget(hint);

  auto* card = new QFrame(this);
  card->setObjectName("card");
  auto* card_layout = new QVBoxLayout(card);
  card_layout->setContentsMargins(18, 14, 18, 14);
  card_layout->setSpacing(10);
  // Both buttons share the card as parent, which makes Qt treat them as one exclusive group.
  turkish_ = new QRadioButton(QString::fromUtf8("T\u00FCrk\u00E7e"), card);
  english_ = new QRadioButton("English", card);
  card_layout->addWidget(turkish_);
  card_layout->addWidget(english_);
  layout->addWidget(card);
  (settings_.language == "en" ? english_ : turkish_)->setChecked(true);
  // Wired after the initial selection: showing the stored choice changes nothing.
  connect(turkish_, &QRadioButton::toggled, this, [this](bool on) {
    // One click toggles both buttons, one off and one on; reacting to the "on" side alone gives a
    // single choose() per change.
    if (on) choose("tr");
  });
  connect(english_, &QRadioButton::toggled, this, [this](bool on) {
    if (on) choose("en");
  });

  // The sharing choice, shown once here so that it is made knowingly; kept as stored.
  auto* sharing_card = new QFrame(this);
  sharing_card->setObjectName("card");
  auto* sharing_layout = new QVBoxLayout(sharing_card);
  sharing_layout->setContentsMargins(18, 14, 18, 14);
  sharing_layout->setSpacing(6);
  sharing_ = new QCheckBox(sharing_card);
  sharing_->setObjectName("sharingBox");
  sharing_->setChecked(settings_.telemetry_enabled);
  sharing_note_ = new QLabel(sharing_card);
  sharing_note_->setObjectName("muted");
  sharing_note_->setWordWrap(true);
  sharing_layout->addWidget(sharing_);
  sharing_layout->addWidget(sharing_note_);
  layout->addWidget(sharing_card);
  // Changes the record in memory; the choice reaches storage with the next settings save.
  connect(sharing_, &QCheckBox::toggled, this, [this](bool on) { settings_.telemetry_enabled = on; });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  continue_ = new QPushButton(QString::fromUtf8("Devam / Continue"), this);
  continue_->setObjectName("primary");
  continue_->setDefault(true);
  buttons->addWidget(continue_);
  layout->addLayout(buttons);
  connect(continue_, &QPushButton::clicked, this, &LanguageDialog::confirm);
}

void LanguageDialog::choose(const char* code) {
  settings_.language = code;
  tr_.set_language(code);
}

// Reads the buttons again because accepting the preselected language fires no toggle. With a
// stored language other than "en", build() checks Turkish, and Continue then stores "tr".
void LanguageDialog::confirm() {
  choose(english_->isChecked() ? "en" : "tr");
  settings_.save();
  accept();
}

void LanguageDialog::closeEvent(QCloseEvent* event) {
  // confirm() ends in accept(), so a close event that reaches an already hidden dialog must not
  // save and accept again.
  if (isVisible()) confirm();
  event->accept();
}

bool run_first_start(AppSettings& settings, Translator& translator, QWidget* parent,
                     const std::function<void(LanguageDialog&)>& show) {
  if (settings.onboarding_done) return false;
  {
    // The inner block destroys the dialog, and with it the translator subscription, before the
    // flag is set.
    LanguageDialog dialog(settings, translator, parent);
    if (show) {
      show(dialog);
    } else {
      dialog.exec();
    }
  }
  // Escape leaves the language picked so far in force; it is kept from here on.
  settings.onboarding_done = true;
  // confirm() saved before onboarding_done was set, so without this second save the question would
  // return at the next start.
  settings.save();
  return true;
}

}  // namespace trv::ui
