// Settings that rarely change and belong to no single job: language, theme, the ANTEX
// override, the dynamic ratio option and the report-card sharing choice. A theme picked here
// is previewed on the whole application at once; Save keeps it, Cancel puts the stored one back.
#pragma once

#include <QDialog>
#include <functional>

#include "i18n/settings.h"
#include "i18n/translator.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace trv::ui {

// Asks for a file (title, filter); an empty text when the user cancels.
using FilePicker = std::function<QString(const QString& title, const QString& filter)>;

class SettingsDialog : public QDialog {
  Q_OBJECT
 public:
  // Works on the application's one settings record and translator; keeps no copy.
  SettingsDialog(AppSettings& settings, Translator& translator, QWidget* parent = nullptr);
  ~SettingsDialog() override;

  void set_file_picker(FilePicker picker) { pick_file_ = std::move(picker); }

  QComboBox* language_choice() const { return language_; }
  QComboBox* theme_choice() const { return theme_; }
  QLineEdit* antex_field() const { return antex_; }
  QPushButton* browse_button() const { return browse_; }
  QCheckBox* ratio_dynamic_box() const { return ratio_dynamic_; }
  QCheckBox* telemetry_box() const { return telemetry_; }
  QPushButton* save_button() const { return save_; }

 public slots:
  // Cancel (Escape): the stored theme again, nothing saved.
  void reject() override;

 protected:
  // Closing by the window frame: the first-run question counts as answered (saved), the other
  // edits are dropped and the stored theme comes back.
  void closeEvent(QCloseEvent* event) override;

 private:
  void build();
  void retranslate();
  void preview_theme();
  void browse();
  void save();
  void restore_theme();

  AppSettings& settings_;
  Translator& tr_;
  Translator::SubscriptionId sub_ = 0;
  FilePicker pick_file_;
  QLabel* title_ = nullptr;
  QLabel* general_ = nullptr;
  QLabel* language_label_ = nullptr;
  QComboBox* language_ = nullptr;
  QLabel* theme_label_ = nullptr;
  QComboBox* theme_ = nullptr;
  QLabel* ppk_ = nullptr;
  QLabel* antex_label_ = nullptr;
  QLineEdit* antex_ = nullptr;
  QPushButton* browse_ = nullptr;
  QLabel* loaded_ = nullptr;  // the calibrations and the geoid grid actually installed
  QCheckBox* ratio_dynamic_ = nullptr;
  QLabel* privacy_ = nullptr;
  QCheckBox* telemetry_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace trv::ui
