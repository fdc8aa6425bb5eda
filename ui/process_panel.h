// The processing panel: output folder with its disk hint, constellations and options, the
// RINEX-analysis button, run / cancel / report buttons, the progress bar, the stage line, the
// three solution-status bars and the result line.
#pragma once

#include <QFrame>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "i18n/translator.h"
#include "ppk/solution.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace trv::ui {

class InfoLabel;
class CrsChoice;

// Three labelled bars for the shares of fixed, float and single epochs.
class StatusBars : public QWidget {
  Q_OBJECT
 public:
  StatusBars(Translator& translator, QWidget* parent = nullptr);
  ~StatusBars() override;
  // Each bar: 1000 x its count / (fixed + float + single + none), so epochs without a solution
  // lower all three.
  void update_counts(const StatusCounts& counts);
  // All bars to 0 and no caption.
  void reset();
  QProgressBar* bar(SolutionStatus status) const;
  // The share a bar shows, as its percent label beside it reads ("97 %").
  QString percent_text(SolutionStatus status) const;

  // What the bars show: during a job the forward pass as it goes, at the end the combined
  // forward and backward solution, whose shares differ.
  enum class Caption { NONE, LIVE, FINAL };
  void set_caption(Caption caption);
  Caption caption() const { return caption_; }
  QLabel* caption_label() const { return caption_label_; }

 private:
  void retranslate();
  Translator& tr_;
  Translator::SubscriptionId sub_ = 0;
  Caption caption_ = Caption::NONE;
  QLabel* caption_label_ = nullptr;
  QLabel* labels_[3] = {};
  QProgressBar* bars_[3] = {};
  // The percentages stand beside the bars, not on them: no text colour reads on both the
  // coloured fill and the empty track.
  QLabel* percents_[3] = {};
};

// Free bytes on the disk holding a folder; none when the query fails.
using FreeSpaceQuery = std::function<std::optional<std::uintmax_t>(const std::filesystem::path& folder)>;

class ProcessPanel : public QFrame {
  Q_OBJECT
 public:
  ProcessPanel(Translator& translator, QWidget* parent = nullptr);
  ~ProcessPanel() override;
  // The panel shares its column by its minimum size and stretch, not by the height its wrapped
  // labels would like at the current width: asked for that, a column on a short screen would
  // squeeze every panel below what its buttons need.
  bool hasHeightForWidth() const override { return false; }

  // Constellation letters of the ticked boxes in display order; "G" when none is ticked.
  std::string systems() const;
  void set_systems(const std::string& letters);
  bool separate_by_flight() const;
  void set_separate_by_flight(bool separate);
  bool quality_filter() const;
  bool tg20() const;
  bool ortho_preview() const;
  bool kml_enabled() const;
  void set_options(bool quality_filter, bool tg20, bool ortho_preview, bool kml);

  QString output_text() const;
  // Sets the field without marking it as typed by the user.
  void set_output_text(const QString& text);

  void set_running(bool running);
  // A busy bar switches to its 0..1000 range at value 0.
  void progress_started();
  void set_progress(int permille);
  void set_stage_text(const QString& text);
  // The idle line ("waiting to process"), kept in the active language.
  void set_stage_idle();
  void set_result_text(const QString& text);
  void set_report_enabled(bool enabled);
  // Enables or disables every input that must not change while a job runs.
  void lock_inputs(bool locked);
  void set_run_enabled(bool enabled);

  void set_needed_bytes(std::uintmax_t bytes);
  std::optional<std::uintmax_t> output_free_bytes() const;
  void set_free_space_query(FreeSpaceQuery query);

  // The output system and geoid of the job.
  CrsChoice* crs_choice() const { return crs_; }
  StatusBars* status_bars() const { return bars_; }
  QPushButton* run_button() const { return run_; }
  QPushButton* cancel_button() const { return cancel_; }
  QPushButton* report_button() const { return report_; }
  QPushButton* rinex_button() const { return rinex_; }
  QProgressBar* progress_bar() const { return progress_; }
  // The job's progress in words beside the bar ("42 %"); empty while the bar is busy.
  QString progress_percent() const;
  QString stage_text() const;
  QString result_text() const;
  QString disk_hint() const;

 signals:
  void processRequested();
  void cancelRequested();
  void openReportRequested();
  void rinexRequested();
  void outputEdited(const QString& text);
  void optionsChanged();

 private:
  void build();
  void retranslate();
  void update_disk_hint();
  void browse();

  Translator& tr_;
  Translator::SubscriptionId sub_ = 0;
  std::map<char, QCheckBox*> systems_;
  std::uintmax_t needed_ = 0;
  FreeSpaceQuery free_space_;
  QLabel* output_label_ = nullptr;
  QLineEdit* output_ = nullptr;
  QPushButton* browse_ = nullptr;
  QLabel* systems_label_ = nullptr;
  InfoLabel* systems_info_ = nullptr;
  QCheckBox* quality_ = nullptr;
  QCheckBox* tg20_ = nullptr;
  CrsChoice* crs_ = nullptr;
  QCheckBox* preview_ = nullptr;
  QCheckBox* kml_ = nullptr;
  InfoLabel* options_info_ = nullptr;
  QLabel* layout_label_ = nullptr;
  QComboBox* layout_ = nullptr;
  InfoLabel* layout_info_ = nullptr;
  QLabel* disk_ = nullptr;
  QPushButton* rinex_ = nullptr;
  QPushButton* run_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* report_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* progress_percent_ = nullptr;
  QLabel* stage_ = nullptr;
  StatusBars* bars_ = nullptr;
  QLabel* result_ = nullptr;
};

// The folder itself when it exists, else its nearest existing parent; empty for empty text.
std::filesystem::path nearest_existing_folder(const std::filesystem::path& path);

}  // namespace trv::ui
