// Settings that rarely change and belong to no single job: language, theme, the ANTEX
// override, the dynamic ratio option and the report-card sharing choice. A theme picked here
// is previewed on the whole application at once; Save keeps it, Cancel puts the stored one back.
#pragma once

#include <QDialog>
#include <functional>
#include <optional>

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
  // What is actually loaded: antenna calibrations (which file, how many) and the geoid grid.
  QLabel* loaded_label() const { return loaded_; }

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
  // The loaded line: the chosen ANTEX file when the field names one, else the built-in table.
  void show_loaded();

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
  // The chosen ANTEX file as last read: its path, and its antenna count or why it is unusable.
  struct ChosenAntex {
    QString path;
    std::size_t count = 0;
    std::string error;
  };
  std::optional<ChosenAntex> chosen_antex_;
  QCheckBox* ratio_dynamic_ = nullptr;
  QLabel* privacy_ = nullptr;
  QCheckBox* telemetry_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace trv::ui
