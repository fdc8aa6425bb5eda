// The first-run language choice. Its texts are in both languages at once, since nobody has
// chosen one yet; picking a language switches every open window behind the dialog at once.
// Beside it the sharing choice, in the language just picked, with one line on what is sent.
#pragma once

#include <QDialog>
#include <functional>

#include "i18n/settings.h"
#include "i18n/translator.h"

class QCheckBox;
class QLabel;
class QRadioButton;
class QPushButton;

namespace trv::ui {

class LanguageDialog : public QDialog {
  Q_OBJECT
 public:
  // Works on the application's one settings record and translator; keeps no copy.
  LanguageDialog(AppSettings& settings, Translator& translator, QWidget* parent = nullptr);
  ~LanguageDialog() override;

  QRadioButton* turkish_button() const { return turkish_; }
  QRadioButton* english_button() const { return english_; }
  QPushButton* continue_button() const { return continue_; }
  QCheckBox* sharing_box() const { return sharing_; }
  QString sharing_note() const;

 protected:
  // Closing by the window frame counts as Continue; Escape rejects without saving.
  void closeEvent(QCloseEvent* event) override;

 private:
  void build();
  void choose(const char* code);
  void confirm();
  void retranslate();

  AppSettings& settings_;
  Translator& tr_;
  Translator::SubscriptionId sub_ = 0;
  QCheckBox* sharing_ = nullptr;
  QLabel* sharing_note_ = nullptr;
  QRadioButton* turkish_ = nullptr;
  QRadioButton* english_ = nullptr;
  QPushButton* continue_ = nullptr;
};

// The first start: when the language has never been asked, ask it (modally); afterwards the
// question is marked as done and the settings saved, whatever the dialog's outcome. Returns
// whether the dialog was shown. `show` runs the dialog (tests replace the modal run).
bool run_first_start(AppSettings& settings, Translator& translator, QWidget* parent = nullptr,
                     const std::function<void(LanguageDialog&)>& show = {});

}  // namespace trv::ui
