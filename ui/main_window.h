// The one window: folders, flights, bases and the processing panel, wired together. Panels
// never call each other; this class scans added folders, rebuilds the flights and bases,
// keeps the output folder and disk figures in step, and runs jobs (job_control.cpp).
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "i18n/settings.h"
#include "i18n/translator.h"
#include "ingest/flights.h"
#include "ingest/scan.h"
#include "ui/pipeline_worker.h"
#include "ui/settings_dialog.h"

class QLabel;
class QPushButton;
class QShortcut;

namespace trv::ui {

class FolderLayerPanel;
class FlightsPanel;
class BasesPanel;
class ProcessPanel;

// What the window tells the user in a box; tests replace the boxes by a recorder.
enum class MessageKind { WARNING, CRITICAL, INFORMATION };
using MessageHandler = std::function<void(MessageKind kind, const QString& title, const QString& text)>;
// Asks a yes/no question; true for yes. Tests replace the box by a recorder.
using QuestionHandler = std::function<bool(const QString& title, const QString& text)>;
// Opens a file with the system's default handler.
using ReportOpener = std::function<void(const std::filesystem::path& file)>;
// Scans one added folder.
using FolderScanner = std::function<FlightFolder(const std::filesystem::path& folder)>;

// Beyond this distance between a flight's route and its base the window warns and asks.
inline constexpr double BASE_DISTANCE_LIMIT_M = 20000.0;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(AppSettings settings, Translator& translator, QWidget* parent = nullptr);
  ~MainWindow() override;

  void set_message_handler(MessageHandler handler) { message_ = std::move(handler); }
  void set_question_handler(QuestionHandler handler) { question_ = std::move(handler); }
  void set_report_opener(ReportOpener opener) { open_file_ = std::move(opener); }
  void set_scanner(FolderScanner scanner) { scan_ = std::move(scanner); }
  // Asks for the observation file of the RINEX analysis.
  void set_file_picker(FilePicker picker) { pick_file_ = std::move(picker); }

  FolderLayerPanel* folder_panel() const { return folders_; }
  FlightsPanel* flights_panel() const { return flights_panel_; }
  BasesPanel* bases_panel() const { return bases_panel_; }
  ProcessPanel* process_panel() const { return process_; }
  QString status_text() const;
  const AppSettings& settings() const { return settings_; }
  // The one settings record the dialogs change in place.
  AppSettings& settings() { return settings_; }
  // The running job's worker, or null.
  PipelineWorker* worker() const { return worker_; }
  const ResultPtr& last_result() const { return last_result_; }
  bool survey_armed() const { return survey_.has_value(); }

  // Input bytes of a list of flights: their photos' file sizes plus their LiDAR sets' sizes.
  static std::uintmax_t input_size(const std::vector<Flight>& flights);

 signals:
  // A job ended (finished or failed); for tests and tools.
  void jobEnded();
  // Every progress report after the window has shown it; for tests and tools.
  void progressShown(double fraction, const QString& stage);
  // A RINEX analysis ended (report written or error shown); for tests and tools.
  void rinexEnded();

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // Closing during a job asks first; a yes cancels the job and closes once it has ended.
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  void retranslate();
  // Tab walks the workflow: folders, flights, bases, output and options, start, cancel, the
  // report, then the status bar's and the header's buttons. Cell widgets made by a later
  // rebuild would otherwise join the end of the chain.
  void apply_tab_order();
  void add_folder(const QString& path);
  void remove_folder(const QString& path);
  void toggle_flight(const QString& root, bool included);
  void rebuild();
  void refresh_children();
  void refresh_totals();
  void show_idle_status();
  void check_distances();
  // Straight-line distance from the flight's route to its chosen base's marker; none without
  // a route point, a base or an entered marker.
  std::optional<double> base_distance_m(const Flight& flight) const;
  // (trigger events, photos) of a flight whose two counts differ; none when they agree or it
  // has no trigger file.
  std::optional<std::pair<std::size_t, std::size_t>> photo_mismatch(const Flight& flight) const;
  void apply_auto_output();
  void output_edited(const QString& text);
  void save_options();
  void rinex_analysis();
  void rinex_finished(const QString& report, const QString& rtk, const QString& ppk);
  void rinex_failed(const QString& message);
  void open_settings();
  void about_box();
  void show_message(MessageKind kind, const QString& title, const QString& text);
  bool ask(const QString& title, const QString& text);
  // Shrinks the window (and its restored size) to the available area of its screen.
  void fit_to_screen();
  void error_box(const QString& message);
  std::vector<std::filesystem::path> scan_roots() const;

  // Job run control (job_control.cpp).
  void start_job();
  bool prepare_and_run();
  void cancel_job();
  void on_progress(double fraction, const QVariantMap& info);
  void on_finished(const trv::ui::ResultPtr& result);
  void on_failed(const QString& message);
  void open_report();
  void lock_interface(bool locked);
  void arm_survey(const ResultPtr& result);
  void application_state_changed(Qt::ApplicationState state);

  AppSettings settings_;
  Translator& tr_;
  Translator::SubscriptionId sub_ = 0;
  MessageHandler message_;
  QuestionHandler question_;
  bool close_when_done_ = false;
  std::filesystem::path job_output_;  // output folder of the running or last job  // the user closed the window during a job and agreed to cancel
  ReportOpener open_file_;
  FolderScanner scan_;
  FilePicker pick_file_;
  bool rinex_running_ = false;

  std::vector<std::pair<QString, FlightFolder>> scans_;  // in order of adding
  std::vector<Flight> flights_;
  std::vector<ScannedFile> bases_;
  std::vector<ScannedFile> nav_;
  std::set<std::string> excluded_;                          // flight root texts
  // Flight root text -> lat, lon (degrees). By root: two folders may hold flights of one name.
  std::map<std::string, std::pair<double, double>> ref_points_;
  std::map<std::string, std::size_t> event_counts_;  // flight root text -> trigger events
  // Flight root text -> (photos' capture times, flight times) as shown, for flights whose
  // camera clock lies far from the flight.
  std::map<std::string, std::pair<std::string, std::string>> photo_times_off_;
  bool output_by_hand_ = false;

  QPointer<PipelineWorker> worker_;
  bool progress_bar_started_ = false;
  std::function<QString()> stage_render_;   // re-renders the stage line after a language switch
  std::function<QString()> result_render_;  // the same for the result line
  ResultPtr last_result_;
  struct SurveyOffer {
    ResultPtr result;
    double armed_at = 0.0;  // wall-clock seconds
    bool went_inactive = false;
  };
  std::optional<SurveyOffer> survey_;
  bool survey_hooked_ = false;

  QShortcut* cancel_shortcut_ = nullptr;
  QLabel* title_ = nullptr;
  QPushButton* settings_button_ = nullptr;
  QPushButton* about_button_ = nullptr;
  QLabel* status_ = nullptr;
  FolderLayerPanel* folders_ = nullptr;
  FlightsPanel* flights_panel_ = nullptr;
  BasesPanel* bases_panel_ = nullptr;
  ProcessPanel* process_ = nullptr;
};

}  // namespace trv::ui
