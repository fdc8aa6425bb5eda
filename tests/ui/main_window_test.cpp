// The desktop window driven as a user drives it: folders added through the panel and by
// drop, flights ticked and unticked, jobs run, cancelled and refused, languages switched.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QShortcut>
#include <QStatusBar>
#include <QPointer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/coords.h"
#include "core/geoid.h"
#include "rinex/antex.h"
#include "core/log.h"
#include "ingest/flights.h"
#include "i18n/translator.h"
#include "pipeline/pipeline.h"
#include "pipeline/process_pool.h"
#include "synthetic/scenario.h"
#include "ui/bases_panel.h"
#include "ui/flights_panel.h"
#include "ui/folder_panel.h"
#include "ui/main_window.h"
#include "ui/process_panel.h"
#include "ui/settings_dialog.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace fs = std::filesystem;
using namespace trv;
using namespace trv::ui;

namespace {

struct Message {
  MessageKind kind;
  QString title, text;
};

// Child processes of this test process (pool workers of a running job).
bool has_children() {
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    if (stat >> pid >> comm >> state >> ppid && ppid == self) return true;
  }
  return false;
}

QString en(std::string_view key, const TrParams& params = {}) {
  static Translator t("en");
  return q(t.tr(key, params));
}

// Moves every capture date in a photo's EXIF back by one year (same length, bytes patched in
// place): the camera clock of another year's survey.
void shift_photo_year(const fs::path& photo) {
  std::string bytes;
  {
    std::ifstream in(photo, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static const std::regex stamp(R"((\d{4}):\d\d:\d\d \d\d:\d\d:\d\d)");
  std::size_t changed = 0;
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), stamp); it != std::sregex_iterator(); ++it) {
    const int year = std::stoi((*it)[1].str()) - 1;
    bytes.replace(static_cast<std::size_t>(it->position(1)), 4, fmt::format("{:04d}", year));
    ++changed;
  }
  QVERIFY2(changed > 0, photo.c_str());
  std::ofstream(photo, std::ios::binary | std::ios::trunc) << bytes;
}

// Two antennas in ANTEX form: enough for the settings dialog to count them.
constexpr const char* kTwoAntennas =
    "     1.4            M                                       ANTEX VERSION / SYST\n"
    "                                                            END OF HEADER\n"
    "                                                            START OF ANTENNA\n"
    "FIRSTANT        NONE                                        TYPE / SERIAL NO\n"
    "   G01                                                      START OF FREQUENCY\n"
    "      0.00      0.00     11.00                              NORTH / EAST / UP\n"
    "                                                            END OF ANTENNA\n"
    "                                                            START OF ANTENNA\n"
    "SECONDANT       NONE                                        TYPE / SERIAL NO\n"
    "   G01                                                      START OF FREQUENCY\n"
    "      0.00      0.00     22.00                              NORTH / EAST / UP\n"
    "                                                            END OF ANTENNA\n";

// A survey of two longer flights (no photos) sharing one base, laid out as a field crew would.
void make_long_survey(const fs::path& root) {
  fs::create_directories(root / "base");
  fs::create_directories(root / "nav");
  for (int k = 1; k <= 2; ++k) {
    synthetic::ScenarioParams params;
    params.duration = 1200.0;
    params.event_spacing = 30.0;
    params.seed = 11 + static_cast<std::uint64_t>(k);
    const auto s = synthetic::generate(root / ".scratch" / std::to_string(k), params);
    const fs::path flight = root / fmt::format("long_{}", k);
    fs::create_directories(flight);
    fs::rename(s.folder / "ROVER.obs", flight / fmt::format("LONG{}.obs", k));
    fs::rename(s.folder / "FLIGHT_Timestamp.MRK", flight / fmt::format("LONG{}_Timestamp.MRK", k));
    if (k == 1) {
      fs::rename(s.folder / "BASE.obs", root / "base" / "LONGBASE.obs");
      fs::rename(s.folder / "BRDC.nav", root / "nav" / "BRDC.nav");
    }
  }
  fs::remove_all(root / ".scratch");
}

// The base header's position blanked: a base whose coordinate was never entered.
void blank_base_position(const fs::path& obs) {
  std::ifstream in(obs);
  std::stringstream out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("APPROX POSITION XYZ") != std::string::npos) {
      line = fmt::format("{:14.4f}{:14.4f}{:14.4f}{:18}APPROX POSITION XYZ", 0.0, 0.0, 0.0, "");
    }
    out << line << "\n";
  }
  in.close();
  std::ofstream(obs, std::ios::trunc) << out.str();
}

// The base header's position moved `dx` metres along X, keeping the file's size.
void shift_base_position(const fs::path& obs, double dx) {
  std::ifstream in(obs);
  std::stringstream out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("APPROX POSITION XYZ") != std::string::npos) {
      const double x = std::stod(line.substr(0, 14)) + dx;
      line = fmt::format("{:14.4f}", x) + line.substr(14);
    }
    out << line << "\n";
  }
  in.close();
  std::ofstream(obs, std::ios::trunc) << out.str();
}

// Files under a folder whose names say they are unfinished, and report pages written there.
std::vector<fs::path> files_named(const fs::path& folder, const std::function<bool(const std::string&)>& pick) {
  std::vector<fs::path> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file() && pick(e.path().filename().string())) out.push_back(e.path());
  }
  return out;
}

}  // namespace

class TestMainWindow : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void addFolderListsFlightsAndBase();
  void dropAddsFoldersAndRefusesFiles();
  void untickingAFlightLowersCountAndDiskAtOnce();
  void jobRunsWithProgressAndOpensTheReport();
  void cancelHalfWayStopsAtOnceWithoutWorkerProcesses();
  void refusalsWarnAndStartNothing();
  void scanErrorShowsTheBoxAndChangesNothingElse();
  void languageSwitchRerendersVisibleTexts();
  void editedBaseCoordinateFeedsTheDistanceCheck();
  void rinexAnalysisRunsOffTheWindowAndNeverOverwrites();
  void duplicateBaseWithOtherCoordinatesIsKeptAndLeavesWithItsFolder();
  void cancelInEveryStageEndsCancelledAndSaysWhatWasWritten_data();
  void cancelInEveryStageEndsCancelledAndSaysWhatWasWritten();
  void closingDuringAJobAsksCancelsAndCloses();
  void exitAfterTheEventLoopDoesNotWaitForever();
  void baseDistanceIgnoresTriggersWithoutAFixAndAsksBeforeAFarBase();
  void foldersWithoutFlightsSayWhyAtOnce();
  void loadedCalibrationsAndGridAreSaidAsTheyAreAndAskedFor();
  void photosThatDoNotFitTheFlightAreSaidInTheWindowAndTheNotes();
  void tabWalksTheWorkflowAndShortcutsAreNamed();

 private:
  void new_window();
  void click_run() { win_->process_panel()->run_button()->click(); }
  QTableWidget* flights() const { return win_->flights_panel()->table(); }
  void expect_idle() const;

  fs::path tmp_, demo_, long_, nobase_, moved_;
  MainWindow* win_ = nullptr;
  std::vector<Message> messages_;
  std::vector<QString> questions_;  // yes/no questions asked (answered yes)
  fs::path stray_;
  std::vector<fs::path> opened_;
  int scans_ = 0;
};

void TestMainWindow::initTestCase() {
  tmp_ = fs::temp_directory_path() / fmt::format("trv_ui_test_{}", ::getpid());
  fs::remove_all(tmp_);
  fs::create_directories(tmp_);
  demo_ = tmp_ / "demo_survey";
  const std::string cmd = fmt::format("\"{}\" \"{}\" >/dev/null", TRV_DEMO_EXE, demo_.string());
  QCOMPARE(std::system(cmd.c_str()), 0);
  nobase_ = tmp_ / "nobase_survey";
  fs::copy(demo_, nobase_, fs::copy_options::recursive);
  blank_base_position(nobase_ / "base" / "BASE.obs");
  long_ = tmp_ / "long_survey";
  make_long_survey(long_);
  // The same survey with its base file carrying a coordinate 50 km away: one recording, two
  // stations as far as the headers say.
  moved_ = tmp_ / "moved_survey";
  fs::copy(demo_, moved_, fs::copy_options::recursive);
  shift_base_position(moved_ / "base" / "BASE.obs", 50000.0);
  // The demo with its first flight's photos dated a year early (as many as its exposures) and
  // its second flight's photos missing.
  stray_ = tmp_ / "stray_survey";
  fs::copy(demo_, stray_, fs::copy_options::recursive);
  for (const auto& entry : fs::directory_iterator(stray_ / "flight_1")) {
    if (entry.path().extension() == ".JPG") shift_photo_year(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(stray_ / "flight_2")) {
    if (entry.path().extension() == ".JPG") fs::remove(entry.path());
  }
}

void TestMainWindow::cleanupTestCase() { fs::remove_all(tmp_); }

void TestMainWindow::new_window() {
  delete win_;
  messages_.clear();
  opened_.clear();
  scans_ = 0;
  win_ = new MainWindow(AppSettings{}, default_translator());
  win_->set_message_handler([this](MessageKind kind, const QString& title, const QString& text) {
    messages_.push_back({kind, title, text});
  });
  win_->set_report_opener([this](const fs::path& file) { opened_.push_back(file); });
  questions_.clear();
  win_->set_question_handler([this](const QString&, const QString& text) {
    questions_.push_back(text);
    return true;
  });
  win_->set_scanner([this](const fs::path& folder) {
    ++scans_;
    return scan_folder(folder);
  });
  win_->resize(1360, 860);
  win_->show();
}

void TestMainWindow::init() {
  default_translator().set_language("en");
  new_window();
}

void TestMainWindow::cleanup() {
  if (win_->worker()) {
    QSignalSpy ended(win_, &MainWindow::jobEnded);
    win_->process_panel()->cancel_button()->click();
    QVERIFY(ended.wait(60000));
  }
  delete win_;
  win_ = nullptr;
  QTRY_COMPARE_WITH_TIMEOUT(active_worker_count(), std::size_t{0}, 10000);
  QVERIFY(!has_children());
}

void TestMainWindow::expect_idle() const {
  QVERIFY(!win_->worker());
  // The worker's thread is released when its finish signal reaches the UI thread.
  QTRY_COMPARE_WITH_TIMEOUT(active_worker_count(), std::size_t{0}, 10000);
  ProcessPanel* p = win_->process_panel();
  QVERIFY(p->run_button()->isEnabled());
  QVERIFY(!p->cancel_button()->isEnabled());
  QCOMPARE(p->progress_bar()->maximum(), 1000);  // not left busy
  QVERIFY(win_->folder_panel()->isEnabled());
  QVERIFY(win_->flights_panel()->isEnabled());
}

void TestMainWindow::addFolderListsFlightsAndBase() {
  FolderLayerPanel* panel = win_->folder_panel();
  QVERIFY(panel->add_folder(q(demo_)));
  QListWidget* list = panel->list();
  QCOMPARE(list->count(), 3);  // the folder and its two flights
  QCOMPARE(list->item(0)->toolTip(), q(demo_));
  QVERIFY(list->item(0)->text().endsWith("demo_survey"));
  QCOMPARE(list->item(1)->text(), QString::fromUtf8("    \u2514 flight_1"));

  QCOMPARE(flights()->rowCount(), 2);
  QCOMPARE(flights()->item(0, 0)->text(), QString("flight_1"));
  QCOMPARE(flights()->item(0, 0)->checkState(), Qt::Checked);
  QCOMPARE(flights()->item(0, 1)->text(), QString("23"));
  QCOMPARE(flights()->item(0, 2)->text(), QString::fromUtf8("05:00\u201305:04"));
  auto* base = qobject_cast<QComboBox*>(flights()->cellWidget(1, 3));
  QVERIFY(base);
  QCOMPARE(base->currentText(), QString("BASE.obs"));
  QCOMPARE(flights()->horizontalHeaderItem(3)->text(), en("panel.role_base"));

  QTableWidget* bases = win_->bases_panel()->table();
  QCOMPARE(bases->rowCount(), 1);
  // The station as its recording names it (the report's name), the file in the tooltip.
  QCOMPARE(bases->item(0, 0)->text(), QString("SYNBASE"));
  QVERIFY2(bases->item(0, 0)->toolTip().contains(q(demo_ / "base" / "BASE.obs")), qPrintable(bases->item(0, 0)->toolTip()));
  // Shown in the TM3 grid first; the degrees are one mode away.
  QVERIFY2(bases->item(0, 4)->text().startsWith("K(X)="), qPrintable(bases->item(0, 4)->text()));
  win_->bases_panel()->set_mode(CoordMode::DEG);
  QVERIFY2(bases->item(0, 4)->text().startsWith("39.45"), qPrintable(bases->item(0, 4)->text()));

  QCOMPARE(win_->status_text(), QString::fromUtf8("2 flights \u00B7 Ready"));
  QCOMPARE(win_->process_panel()->output_text(), q(demo_ / "Trevana"));
  QVERIFY(win_->process_panel()->disk_hint().contains("Free:"));

  // The same folder again: refused, no second scan.
  QVERIFY(!panel->add_folder(q(demo_)));
  QCOMPARE(panel->folders().size(), 1);
  QCOMPARE(list->count(), 3);
  QCOMPARE(scans_, 1);
}

void TestMainWindow::dropAddsFoldersAndRefusesFiles() {
  QMimeData file_only;
  file_only.setUrls({QUrl::fromLocalFile(q(demo_ / "base" / "BASE.obs"))});
  QDragEnterEvent refused(QPoint(20, 20), Qt::CopyAction, &file_only, Qt::LeftButton, Qt::NoModifier);
  refused.ignore();
  QApplication::sendEvent(win_, &refused);
  QVERIFY(!refused.isAccepted());

  QMimeData folders;
  folders.setUrls({QUrl::fromLocalFile(q(demo_)), QUrl::fromLocalFile(q(long_)),
                   QUrl::fromLocalFile(q(demo_ / "base" / "BASE.obs"))});
  QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &folders, Qt::LeftButton, Qt::NoModifier);
  enter.ignore();
  QApplication::sendEvent(win_, &enter);
  QVERIFY(enter.isAccepted());
  QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &folders, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(win_, &drop);

  QCOMPARE(win_->folder_panel()->folders(), QStringList({q(demo_), q(long_)}));
  QCOMPARE(scans_, 2);
  QCOMPARE(flights()->rowCount(), 4);
  QCOMPARE(win_->bases_panel()->table()->rowCount(), 2);
  QCOMPARE(win_->status_text(), QString::fromUtf8("4 flights \u00B7 Ready"));
}

void TestMainWindow::untickingAFlightLowersCountAndDiskAtOnce() {
  QVERIFY(win_->folder_panel()->add_folder(q(demo_)));
  const std::uintmax_t both = MainWindow::input_size(win_->flights_panel()->flights());
  QVERIFY(both > 0);
  // Free space just under 1.1 x both flights' size: the low-space warning shows while both are
  // ticked and goes as soon as one flight (about half the input) is unticked.
  win_->process_panel()->set_free_space_query([both](const fs::path&) { return std::optional<std::uintmax_t>(both); });
  QVERIFY(win_->process_panel()->disk_hint().contains(en("panel.disk_low")));

  QSignalSpy toggled(win_->flights_panel(), &FlightsPanel::flightToggled);
  flights()->item(0, 0)->setCheckState(Qt::Unchecked);
  QCOMPARE(toggled.count(), 1);
  QCOMPARE(toggled.at(0).at(1).toBool(), false);
  QCOMPARE(win_->status_text(), QString::fromUtf8("1 flight \u00B7 Ready"));
  QVERIFY(!win_->process_panel()->disk_hint().contains(en("panel.disk_low")));
  // The row stays where it was, greyed, its base choice disabled; the folder list marks it.
  QCOMPARE(flights()->item(0, 0)->text(), QString("flight_1"));
  QCOMPARE(flights()->item(0, 0)->foreground().color(), pal_color("muted"));
  QVERIFY(!flights()->cellWidget(0, 3)->isEnabled());
  QCOMPARE(win_->folder_panel()->list()->item(1)->text(),
           QString::fromUtf8("    \u2514 flight_1 (") + en("panel.flight_excluded") + ")");
  QCOMPARE(win_->flights_panel()->included_flights().size(), std::size_t{1});

  flights()->item(0, 0)->setCheckState(Qt::Checked);
  QCOMPARE(toggled.count(), 2);
  QCOMPARE(win_->status_text(), QString::fromUtf8("2 flights \u00B7 Ready"));
  QVERIFY(flights()->cellWidget(0, 3)->isEnabled());
}

void TestMainWindow::jobRunsWithProgressAndOpensTheReport() {
  QVERIFY(win_->folder_panel()->add_folder(q(demo_)));
  QSignalSpy progress(win_, &MainWindow::progressShown);
  QSignalSpy ended(win_, &MainWindow::jobEnded);
  // What the user reads at each report: the stage line and what the quality bars stand for.
  struct Seen {
    QString stage, line;
    StatusBars::Caption caption;
    QString caption_text;
  };
  std::vector<Seen> seen;
  StatusBars* bars = win_->process_panel()->status_bars();
  connect(win_, &MainWindow::progressShown, this, [&](double, const QString& stage) {
    seen.push_back({stage, win_->process_panel()->stage_text(), bars->caption(), bars->caption_label()->text()});
  });
  // The window keeps answering while the job runs: a 50 ms timer never stalls for long.
  QElapsedTimer clock;
  qint64 last_tick = 0, longest_gap = 0;
  QTimer ticker;
  connect(&ticker, &QTimer::timeout, this, [&] {
    const qint64 now = clock.elapsed();
    longest_gap = std::max(longest_gap, now - last_tick);
    last_tick = now;
  });

  click_run();
  clock.start();
  ticker.start(50);
  QVERIFY(win_->worker());
  QVERIFY(!win_->process_panel()->run_button()->isEnabled());
  QVERIFY(win_->process_panel()->cancel_button()->isEnabled());
  QVERIFY(!win_->folder_panel()->isEnabled());
  QVERIFY(!win_->process_panel()->rinex_button()->isEnabled());
  QVERIFY(ended.wait(600000));
  ticker.stop();
  // A job on the UI thread would stall the timer for most of the job; a loaded machine may
  // delay single ticks by a few seconds.
  const qint64 job_ms = clock.elapsed();
  QVERIFY2(longest_gap * 3 < job_ms,
           qPrintable(QString("the window stalled for %1 ms of a %2 ms job").arg(longest_gap).arg(job_ms)));

  QStringList stages;
  double last = 0.0;
  for (const auto& args : progress) {
    const double f = args.at(0).toDouble();
    QVERIFY(f >= 0.0 && f <= 1.0);
    last = f;
    if (!stages.contains(args.at(1).toString())) stages << args.at(1).toString();
  }
  QVERIFY2(stages.contains("ppk") && stages.contains("tag") && stages.contains("report"), qPrintable(stages.join(",")));
  QCOMPARE(last, 1.0);
  // Every stage is named, the preview and the report included, and the live bars say they
  // follow the forward pass.
  std::map<QString, QString> lines;
  for (const Seen& v : seen) {
    lines[v.stage] = v.line;
    if (v.stage == "ppk") {
      QCOMPARE(v.caption, StatusBars::Caption::LIVE);
      QCOMPARE(v.caption_text, en("panel.bars_live"));
    }
  }
  QVERIFY2(lines["preview"].startsWith(en("panel.progress_preview")), qPrintable(lines["preview"]));
  QVERIFY2(lines["report"].startsWith(en("panel.progress_report")), qPrintable(lines["report"]));
  QVERIFY2(lines["tag"].startsWith("Tagging"), qPrintable(lines["tag"]));
  // At the end the bars are the combined solution's, and say so.
  QCOMPARE(bars->caption(), StatusBars::Caption::FINAL);
  QCOMPARE(bars->caption_label()->text(), en("panel.bars_final"));
  QVERIFY(bars->caption_label()->isVisibleTo(win_));
  // Figures stand beside the bars, where any fill leaves them readable.
  const int fixed = bars->bar(SolutionStatus::FIXED)->value();
  QCOMPARE(bars->percent_text(SolutionStatus::FIXED), QString::number(std::lround(fixed / 10.0)) + " %");
  QVERIFY(!bars->bar(SolutionStatus::FIXED)->isTextVisible());
  QCOMPARE(win_->process_panel()->progress_percent(), QString("100 %"));

  const ResultPtr result = win_->last_result();
  QVERIFY(result);
  QVERIFY(!result->cancelled);
  QCOMPARE(result->flights.size(), std::size_t{2});
  QCOMPARE(opened_.size(), std::size_t{1});
  QCOMPARE(opened_[0], *result->report_html);
  QVERIFY(fs::is_regular_file(opened_[0]));
  QVERIFY(opened_[0].string().rfind((demo_ / "Trevana").string(), 0) == 0);
  QVERIFY(win_->survey_armed());

  expect_idle();
  ProcessPanel* p = win_->process_panel();
  QVERIFY(p->report_button()->isEnabled());
  QCOMPARE(p->progress_bar()->value(), 1000);
  QCOMPARE(p->result_text(), en("panel.done", {{"tagged", 46}, {"culled", 0}, {"skipped", 0}}));
  QVERIFY(p->status_bars()->bar(SolutionStatus::FIXED)->value() > 900);

  // The report button opens the same report again; the result line follows the language.
  p->report_button()->click();
  QCOMPARE(opened_.size(), std::size_t{2});
  default_translator().set_language("tr");
  QVERIFY(p->result_text().startsWith(QString::fromUtf8("Tamamland\u0131: 46")));
  QCOMPARE(bars->caption_label()->text(), QString::fromStdString(Translator("tr").tr("panel.bars_final")));
  default_translator().set_language("en");

  // Another folder: the last job's figures belong to the old set and leave the screen.
  QVERIFY(win_->folder_panel()->add_folder(q(long_)));
  QCOMPARE(p->result_text(), QString());
  QCOMPARE(p->stage_text(), en("panel.progress_idle"));
  QCOMPARE(p->progress_bar()->value(), 0);
  QCOMPARE(bars->bar(SolutionStatus::FIXED)->value(), 0);
  QCOMPARE(bars->caption(), StatusBars::Caption::NONE);
  QVERIFY(!bars->caption_label()->isVisibleTo(win_));
}

void TestMainWindow::cancelHalfWayStopsAtOnceWithoutWorkerProcesses() {
  QVERIFY(win_->folder_panel()->add_folder(q(long_)));
  QCOMPARE(flights()->rowCount(), 2);
  bool half_way = false;
  connect(win_, &MainWindow::progressShown, this, [&](double f, const QString& stage) {
    if (stage == "ppk" && f >= 0.2) half_way = true;
  });
  QSignalSpy ended(win_, &MainWindow::jobEnded);
  click_run();
  QTRY_VERIFY_WITH_TIMEOUT(half_way, 600000);
  QVERIFY(ended.isEmpty());
  QVERIFY2(has_children(), "both flights should be solving in worker processes");

  QElapsedTimer clock;
  clock.start();
  win_->process_panel()->cancel_button()->click();
  QVERIFY(ended.wait(30000));
  QVERIFY2(clock.elapsed() < 2000, qPrintable(QString("cancel took %1 ms").arg(clock.elapsed())));
  QVERIFY(!has_children());
  const ResultPtr result = win_->last_result();
  QVERIFY(result);
  QVERIFY(result->cancelled);
  QVERIFY(opened_.empty());
  QVERIFY(!win_->survey_armed());
  QVERIFY(messages_.empty());
  expect_idle();
}

void TestMainWindow::refusalsWarnAndStartNothing() {
  struct Case {
    const char* name;
    fs::path survey;
    std::function<void(MainWindow&)> arrange;
    std::function<QString(MainWindow&)> want;
  };
  const auto needed = [](MainWindow& w) {
    return static_cast<double>(MainWindow::input_size(w.flights_panel()->included_flights()));
  };
  const std::vector<Case> cases = {
      {"no flight ticked", demo_,
       [](MainWindow& w) {
         for (int r = 0; r < 2; ++r) w.flights_panel()->table()->item(r, 0)->setCheckState(Qt::Unchecked);
       },
       [](MainWindow&) { return en("val.no_flight_selected"); }},
      {"ticked flights without a base", demo_,
       [](MainWindow& w) {
         for (int r = 0; r < 2; ++r) qobject_cast<QComboBox*>(w.flights_panel()->table()->cellWidget(r, 3))->setCurrentIndex(0);
       },
       [](MainWindow&) { return en("val.no_base_chosen", {{"flights", "flight_1, flight_2"}}); }},
      {"base coordinate never entered", nobase_, [](MainWindow&) {},
       [](MainWindow&) { return "flight_1: " + en("val.no_base"); }},
      {"one byte less than 1.05 x the input free", demo_,
       [&](MainWindow& w) {
         const auto free = static_cast<std::uintmax_t>(std::ceil(needed(w) * 1.05)) - 1;
         w.process_panel()->set_free_space_query([free](const fs::path&) { return std::optional<std::uintmax_t>(free); });
       },
       [&](MainWindow& w) {
         const double free = std::ceil(needed(w) * 1.05) - 1;
         return en("val.disk_full", {{"free", fmt::format("{:.1f}", free / 1e9)}, {"need", fmt::format("{:.2f}", needed(w) / 1e9)}});
       }},
  };
  for (const Case& c : cases) {
    new_window();
    QVERIFY2(win_->folder_panel()->add_folder(q(c.survey)), c.name);
    c.arrange(*win_);
    click_run();
    QVERIFY2(messages_.size() == 1, c.name);
    QCOMPARE(messages_[0].kind, MessageKind::WARNING);
    QCOMPARE(messages_[0].title, en("gen.warning"));
    QCOMPARE(messages_[0].text, c.want(*win_));
    expect_idle();
    QCOMPARE(win_->process_panel()->stage_text(), en("panel.progress_idle"));
  }

  // Exactly 1.05 x the input free is enough: the job starts.
  new_window();
  QVERIFY(win_->folder_panel()->add_folder(q(demo_)));
  const auto free = static_cast<std::uintmax_t>(std::ceil(needed(*win_) * 1.05));
  win_->process_panel()->set_free_space_query([free](const fs::path&) { return std::optional<std::uintmax_t>(free); });
  click_run();
  QVERIFY(messages_.empty());
  QVERIFY(win_->worker());
}

void TestMainWindow::scanErrorShowsTheBoxAndChangesNothingElse() {
  QVERIFY(win_->folder_panel()->add_folder(q(demo_)));
  const QString output = win_->process_panel()->output_text();
  win_->set_scanner([](const fs::path& folder) -> FlightFolder {
    throw std::runtime_error("cannot read " + folder.string());
  });
  QVERIFY(win_->folder_panel()->add_folder(q(long_)));
  QCOMPARE(messages_.size(), std::size_t{1});
  QCOMPARE(messages_[0].kind, MessageKind::CRITICAL);
  QCOMPARE(messages_[0].title, en("err.title"));
  QCOMPARE(messages_[0].text, en("err.processing", {{"error", "cannot read " + long_.string()}}));
  QCOMPARE(flights()->rowCount(), 2);
  QCOMPARE(win_->bases_panel()->table()->rowCount(), 1);
  QCOMPARE(win_->process_panel()->output_text(), output);
  QCOMPARE(win_->status_text(), QString::fromUtf8("2 flights \u00B7 Ready"));
  // The folder stays listed (it can be removed) but has no flight lines.
  QCOMPARE(win_->folder_panel()->folders().size(), 2);
  QCOMPARE(win_->folder_panel()->list()->count(), 4);
}

void TestMainWindow::languageSwitchRerendersVisibleTexts() {
  QVERIFY(win_->folder_panel()->add_folder(q(demo_)));
  const auto texts = [this] {
    return QStringList{win_->windowTitle(),
                       win_->status_text(),
                       win_->process_panel()->run_button()->text(),
                       win_->process_panel()->stage_text(),
                       flights()->horizontalHeaderItem(0)->text(),
                       win_->findChild<QPushButton*>("aboutButton")->text()};
  };
  const QStringList english = texts();
  QCOMPARE(english[0], en("app.title"));
  default_translator().set_language("tr");
  const QStringList turkish = texts();
  Translator tr("tr");
  QCOMPARE(turkish[0], q(tr.tr("app.title")));
  QCOMPARE(turkish[1], QString::fromUtf8("2 u\u00E7u\u015F \u00B7 Haz\u0131r"));
  QCOMPARE(turkish[2], QString::fromUtf8("\u25B6  ") + q(tr.tr("panel.process")));
  QCOMPARE(turkish[3], q(tr.tr("panel.progress_idle")));
  QCOMPARE(turkish[4], q(tr.tr("rep.flight")));
  QCOMPARE(turkish[5], q(tr.tr("app.about")));
  // Nothing was rebuilt: the rows and the folder list are the same.
  QCOMPARE(flights()->rowCount(), 2);
  QCOMPARE(scans_, 1);
  default_translator().set_language("en");
  QCOMPARE(texts(), english);
}

void TestMainWindow::editedBaseCoordinateFeedsTheDistanceCheck() {
  QVERIFY(win_->folder_panel()->add_folder(q(demo_)));
  BasesPanel* bases = win_->bases_panel();
  bases->set_mode(CoordMode::DEG);
  const QString lat = bases->table()->item(0, 1)->text();
  QCOMPARE(flights()->item(0, 4)->text(), QString());
  // Half a degree north (about 55 km): both flights are now too far from their base.
  bases->commit_edit(0, 1, QString::number(lat.toDouble() + 0.5, 'f', 8));
  for (int row = 0; row < 2; ++row) {
    QCOMPARE(flights()->item(row, 4)->text(), QString::fromUtf8("\u26A0\uFE0F"));
    QVERIFY(flights()->item(row, 4)->toolTip().contains("km"));
  }
  // What a job takes is the edited marker.
  const Vec3 marker = bases->marker_and_antenna(win_->flights_panel()->flights()[0].base.value()).first;
  QVERIFY(std::abs(ecef_to_geodetic(marker).lat_deg() - (lat.toDouble() + 0.5)) < 1e-8);
  bases->commit_edit(0, 1, lat);
  QCOMPARE(flights()->item(0, 4)->text(), QString());
}

void TestMainWindow::rinexAnalysisRunsOffTheWindowAndNeverOverwrites() {
  // The demo base with its navigation file beside it, in a folder of its own.
  const fs::path folder = tmp_ / "rinex_check";
  fs::create_directories(folder);
  fs::copy_file(demo_ / "base" / "BASE.obs", folder / "BASE.obs", fs::copy_options::overwrite_existing);
  for (const auto& entry : fs::recursive_directory_iterator(demo_)) {
    if (entry.path().extension() == ".nav") fs::copy_file(entry.path(), folder / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
  fs::remove(folder / "BASE_RINEX_Analizi.html");
  fs::remove(folder / "BASE_RINEX_Analizi_2.html");
  QString asked_title;
  QString pick = q(folder / "BASE.obs");
  win_->set_file_picker([&](const QString& title, const QString&) {
    asked_title = title;
    return pick;
  });
  QSignalSpy ended(win_, &MainWindow::rinexEnded);
  for (int run = 1; run <= 2; ++run) {
    win_->process_panel()->rinex_button()->click();
    QCOMPARE(asked_title, en("panel.rinex_pick"));
    // The analysis runs on its own thread: the window is back at once, the button waits.
    QCOMPARE(win_->status_text(), en("panel.rinex_running"));
    QVERIFY(!win_->process_panel()->rinex_button()->isEnabled());
    QVERIFY(ended.wait(120000));
    QVERIFY2(messages_.empty(), messages_.empty() ? "" : qPrintable(messages_[0].text));
    QCOMPARE(opened_.size(), std::size_t(run));
    QVERIFY(win_->process_panel()->rinex_button()->isEnabled());
    QVERIFY(win_->status_text().startsWith("RINEX analysis done"));
  }
  // Two reports side by side: the second run took the next free name.
  QCOMPARE(opened_[0], folder / "BASE_RINEX_Analizi.html");
  QCOMPARE(opened_[1], folder / "BASE_RINEX_Analizi_2.html");
  for (const auto& report : opened_) QVERIFY(fs::file_size(report) > 1000);
  QTRY_COMPARE_WITH_TIMEOUT(active_worker_count(), std::size_t{0}, 10000);

  // A file that is no RINEX: the error box, and the button usable again.
  std::ofstream(folder / "notes.obs") << "not a rinex file\n";
  pick = q(folder / "notes.obs");
  win_->process_panel()->rinex_button()->click();
  QVERIFY(ended.wait(60000));
  QCOMPARE(messages_.size(), std::size_t{1});
  QCOMPARE(messages_[0].kind, MessageKind::CRITICAL);
  QCOMPARE(messages_[0].title, en("err.title"));
  QCOMPARE(opened_.size(), std::size_t{2});
  QVERIFY(win_->process_panel()->rinex_button()->isEnabled());

  // A cancelled pick does nothing.
  pick.clear();
  win_->process_panel()->rinex_button()->click();
  QCOMPARE(ended.count(), 3);
  QCOMPARE(messages_.size(), std::size_t{1});
}

void TestMainWindow::duplicateBaseWithOtherCoordinatesIsKeptAndLeavesWithItsFolder() {
  const auto header_marker = [](const fs::path& survey) {
    const FlightGroups g = group_flights({scan_folder(survey)});
    return g.bases.at(0).header->approx_xyz.value();
  };
  const Vec3 first = header_marker(demo_), second = header_marker(moved_);
  QVERIFY((first - second).norm() > 49000.0);

  QVERIFY(win_->folder_panel()->add_folder(q(demo_)));
  QVERIFY(win_->folder_panel()->add_folder(q(moved_)));
  BasesPanel* bases = win_->bases_panel();
  // Both files are listed, told apart by their folders, each with its own coordinate.
  QCOMPARE(bases->table()->rowCount(), 2);
  QCOMPARE(bases->table()->item(0, 0)->text(), QString::fromUtf8("SYNBASE \u00B7 BASE.obs (demo_survey/base)"));
  QCOMPARE(bases->table()->item(1, 0)->text(), QString::fromUtf8("SYNBASE \u00B7 BASE.obs (moved_survey/base)"));
  QVERIFY(bases->table()->item(0, 4)->text() != bases->table()->item(1, 4)->text());
  const auto* choice = qobject_cast<QComboBox*>(flights()->cellWidget(0, 3));
  QCOMPARE(choice->count(), 3);

  // An edit of the first station stays with the first file.
  bases->set_mode(CoordMode::XYZ);
  bases->commit_edit(0, 1, QString::number(first.x() + 1.0, 'f', 4));
  const std::vector<Flight> both = win_->flights_panel()->flights();
  QCOMPARE(both.size(), std::size_t{4});

  // Removing the first folder removes its station: the second survey's flights use the
  // coordinate of the file that is on screen, not the first one's.
  win_->folder_panel()->list()->setCurrentRow(0);
  win_->folder_panel()->remove_selected();
  QCOMPARE(bases->table()->rowCount(), 1);
  QCOMPARE(bases->table()->item(0, 0)->text(), QString("SYNBASE"));
  QCOMPARE(bases->table()->item(0, 1)->text(), QString::fromStdString(fmt::format("{:.3f}", second.x())));
  const std::vector<Flight> left = win_->flights_panel()->flights();
  QCOMPARE(left.size(), std::size_t{2});
  for (const Flight& f : left) {
    QVERIFY(f.base);
    QVERIFY(f.base->path.string().rfind(moved_.string(), 0) == 0);
    QVERIFY((bases->marker_and_antenna(*f.base).first - second).norm() < 1e-6);
  }
  // Added again, the first folder's station comes back with its edit.
  QVERIFY(win_->folder_panel()->add_folder(q(demo_)));
  QCOMPARE(bases->table()->rowCount(), 2);
  int row = bases->table()->item(0, 0)->text().contains("demo_survey") ? 0 : 1;
  QCOMPARE(bases->table()->item(row, 1)->text(), QString::fromStdString(fmt::format("{:.3f}", first.x() + 1.0)));
}

void TestMainWindow::cancelInEveryStageEndsCancelledAndSaysWhatWasWritten_data() {
  QTest::addColumn<QString>("stage");
  QTest::newRow("solving") << "ppk";
  QTest::newRow("tagging") << "tag";
  QTest::newRow("preview") << "preview";
}

void TestMainWindow::cancelInEveryStageEndsCancelledAndSaysWhatWasWritten() {
  QFETCH(QString, stage);
  const fs::path survey = tmp_ / ("cancel_" + s(stage));
  fs::remove_all(survey);
  fs::copy(demo_, survey, fs::copy_options::recursive);
  fs::remove_all(survey / "Trevana");  // an earlier job's output
  QVERIFY(win_->folder_panel()->add_folder(q(survey)));
  QSignalSpy ended(win_, &MainWindow::jobEnded);
  click_run();
  QPointer<PipelineWorker> worker = win_->worker();
  QVERIFY(worker);
  // The job waits in its progress report of the stage until the user has pressed Cancel, so
  // the press lands in that stage whatever the machine's speed.
  std::atomic<bool> reached{false}, pressed{false};
  connect(worker, &PipelineWorker::progressed, worker, [&](double, const QVariantMap& info) {
    if (reached || info.value("stage").toString() != stage) return;
    reached = true;
    while (!pressed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }, Qt::DirectConnection);
  QTRY_VERIFY_WITH_TIMEOUT(reached, 600000);
  QElapsedTimer clock;
  clock.start();
  win_->process_panel()->cancel_button()->click();
  pressed = true;
  QCOMPARE(win_->process_panel()->stage_text(), QString::fromUtf8("\u25CF ") + en("panel.cancelling"));
  QVERIFY(ended.wait(30000));
  QVERIFY2(clock.elapsed() < 2000, qPrintable(QString("cancel took %1 ms").arg(clock.elapsed())));

  const ResultPtr result = win_->last_result();
  QVERIFY(result && result->cancelled);
  QVERIFY(!result->report_html);
  QVERIFY(opened_.empty());
  QVERIFY(messages_.empty());
  expect_idle();
  ProcessPanel* p = win_->process_panel();
  QVERIFY(p->progress_bar()->value() < 1000);
  QCOMPARE(p->stage_text(), QString::fromUtf8("\u25A0 ") + en("panel.cancelled"));
  QVERIFY(!p->report_button()->isEnabled());
  QCOMPARE(win_->status_text(), QString::fromUtf8("2 flights \u00B7 Ready"));

  // The result line counts what is on disk now; nothing unfinished has a final name, and no
  // report was written.
  const fs::path out = survey / "Trevana";
  const auto photos = files_named(out, [](const std::string& n) { return n.ends_with(".JPG") || n.ends_with(".jpg"); });
  const auto others = files_named(out, [](const std::string& n) {
    return !(n.ends_with(".JPG") || n.ends_with(".jpg")) && !n.ends_with(".part") && n.front() != '.';
  });
  QVERIFY(files_named(out, [](const std::string& n) { return n.ends_with(".part"); }).empty());
  QVERIFY(files_named(out, [](const std::string& n) { return n.ends_with(".html"); }).empty());
  if (photos.empty() && others.empty()) {
    QCOMPARE(p->result_text(), en("panel.cancelled_nothing"));
  } else {
    QCOMPARE(p->result_text(), en("panel.cancelled_written", {{"photos", photos.size()}, {"files", others.size()},
                                                               {"path", out.string()}}));
  }
  for (const fs::path& photo : photos) {
    // A finished JPEG copy ends with its end-of-image marker.
    std::ifstream in(photo, std::ios::binary);
    in.seekg(-2, std::ios::end);
    char tail[2] = {};
    in.read(tail, 2);
    QVERIFY2(static_cast<unsigned char>(tail[0]) == 0xFF && static_cast<unsigned char>(tail[1]) == 0xD9,
             photo.c_str());
  }
  if (stage != "ppk") QVERIFY(!photos.empty());
}

void TestMainWindow::closingDuringAJobAsksCancelsAndCloses() {
  QVERIFY(win_->folder_panel()->add_folder(q(long_)));
  QSignalSpy ended(win_, &MainWindow::jobEnded);
  click_run();
  QVERIFY(win_->worker());
  int asked = 0;
  bool answer = false;
  win_->set_question_handler([&](const QString& title, const QString& text) {
    ++asked;
    [&] {
      QCOMPARE(title, en("app.close_running_title"));
      QCOMPARE(text, en("app.close_running"));
    }();
    return answer;
  });
  // "No": the window and the job go on.
  QVERIFY(!win_->close());
  QCOMPARE(asked, 1);
  QVERIFY(win_->isVisible());
  QVERIFY(win_->worker() && !win_->worker()->cancel_requested());
  // "Yes": the job is cancelled and the window closes once it has ended.
  answer = true;
  QVERIFY(!win_->close());
  QCOMPARE(asked, 2);
  QVERIFY(ended.wait(30000));
  QTRY_VERIFY_WITH_TIMEOUT(!win_->isVisible(), 5000);
  QVERIFY(win_->last_result() && win_->last_result()->cancelled);
  QVERIFY(opened_.empty());
  QVERIFY(messages_.empty());
  QTRY_COMPARE_WITH_TIMEOUT(active_worker_count(), std::size_t{0}, 10000);
  QVERIFY(!has_children());
  // Without a job, closing asks nothing.
  new_window();
  int asked_idle = 0;
  win_->set_question_handler([&](const QString&, const QString&) { return ++asked_idle, true; });
  QVERIFY(win_->close());
  QCOMPARE(asked_idle, 0);
}

void TestMainWindow::exitAfterTheEventLoopDoesNotWaitForever() {
  // At exit the application cancels what still runs and waits for it on the UI thread, with no
  // event loop left to deliver anything to that thread.
  QVERIFY(win_->folder_panel()->add_folder(q(long_)));
  click_run();
  QVERIFY(win_->worker());
  QTRY_VERIFY_WITH_TIMEOUT(win_->process_panel()->progress_bar()->maximum() == 1000, 600000);
  QElapsedTimer clock;
  clock.start();
  cancel_and_wait_for_workers();
  QVERIFY2(clock.elapsed() < 5000, qPrintable(QString("waited %1 ms").arg(clock.elapsed())));
  QVERIFY(!has_children());
}

void TestMainWindow::baseDistanceIgnoresTriggersWithoutAFixAndAsksBeforeAFarBase() {
  // Trigger files written without a position fix: every event at 0, 0.
  const fs::path survey = tmp_ / "nofix_survey";
  fs::remove_all(survey);
  fs::copy(demo_, survey, fs::copy_options::recursive);
  fs::remove_all(survey / "Trevana");
  for (const auto& e : fs::recursive_directory_iterator(survey)) {
    if (e.path().extension() != ".MRK") continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    const std::regex position(R"([-0-9.]+,Lat\t[-0-9.]+,Lon)");
    std::ofstream(e.path(), std::ios::trunc) << std::regex_replace(text.str(), position, "0.0000000000,Lat\t0.0000000000,Lon");
  }
  QVERIFY(win_->folder_panel()->add_folder(q(survey)));
  // The base is some 230 m from the route, not "~11479.5 km" (the distance to 0, 0).
  QCOMPARE(win_->flights_panel()->warning_text(), QString());
  QCOMPARE(flights()->item(0, 4)->text(), QString());

  // Half a degree north: the warning is computed from the rover's own position and shown in words.
  BasesPanel* bases = win_->bases_panel();
  bases->set_mode(CoordMode::DEG);
  const double lat = bases->table()->item(0, 1)->text().toDouble();
  bases->commit_edit(0, 1, QString::number(lat + 0.5, 'f', 8));
  const std::vector<Flight> rows = win_->flights_panel()->flights();
  const Geodetic rover = ecef_to_geodetic(rows[0].rover->header->approx_xyz.value());
  const Vec3 route = geodetic_to_ecef(rover.lat, rover.lon, 0.0);
  const double km = (route - bases->marker_and_antenna(*rows[0].base).first).norm() / 1000.0;
  QVERIFY(km > 40.0 && km < 70.0);
  QVERIFY2(win_->flights_panel()->warning_text().contains("flight_1: " + en("val.base_too_far", {{"km", km}})),
           qPrintable(win_->flights_panel()->warning_text()));

  // Start asks first; "no" starts nothing. (Where no antenna calibrations are installed,
  // that question comes first and is answered yes here.)
  win_->set_question_handler([this](const QString&, const QString& text) {
    if (text == en("val.antex_missing")) return true;
    questions_.push_back(text);
    return false;
  });
  click_run();
  QCOMPARE(questions_.size(), std::size_t{1});
  QVERIFY2(questions_[0].startsWith(en("val.base_too_far_confirm", {{"flights", fmt::format("flight_1 (~{:.1f} km), flight_2", km)}}).left(40)),
           qPrintable(questions_[0]));
  QVERIFY(questions_[0].contains("flight_1 (~"));
  QVERIFY(questions_[0].contains("flight_2 (~"));
  QVERIFY(messages_.empty());
  expect_idle();
  QCOMPARE(win_->process_panel()->stage_text(), en("panel.progress_idle"));
}

void TestMainWindow::foldersWithoutFlightsSayWhyAtOnce() {
  // Photos alone: said when the folder is added, and again at Start.
  const fs::path photos = tmp_ / "photos_only";
  fs::create_directories(photos / "DCIM");
  for (const char* name : {"DJI_0001.JPG", "DJI_0002.JPG"}) fs::copy_file(demo_ / "flight_1" / name, photos / "DCIM" / name,
                                                                         fs::copy_options::overwrite_existing);
  QVERIFY(win_->folder_panel()->add_folder(q(photos)));
  QCOMPARE(messages_.size(), std::size_t{1});
  QCOMPARE(messages_[0].kind, MessageKind::WARNING);
  QCOMPARE(messages_[0].text, en("val.folder_photos_only", {{"path", photos.string()}, {"photos", 2}}));
  click_run();
  QCOMPARE(messages_.size(), std::size_t{2});
  QCOMPARE(messages_[1].text, en("val.no_flight_found"));
  expect_idle();

  // A folder of base and navigation files alone is a normal addition: nothing is said.
  new_window();
  QVERIFY(win_->folder_panel()->add_folder(q(demo_ / "base")));
  QVERIFY(messages_.empty());
  QCOMPARE(win_->bases_panel()->table()->rowCount(), 1);

  // A survey on a read-only place: its automatic output folder is the one that cannot be
  // written, so nothing is started and another folder is asked for (root writes everywhere).
  if (::geteuid() != 0) {
    new_window();
    const fs::path locked = tmp_ / "locked_survey";
    fs::remove_all(locked);
    fs::copy(demo_, locked, fs::copy_options::recursive);
    fs::remove_all(locked / "Trevana");
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    QVERIFY(win_->folder_panel()->add_folder(q(locked)));
    click_run();
    QCOMPARE(messages_.size(), std::size_t{1});
    QCOMPARE(messages_[0].text, en("out.not_writable", {{"path", (locked / "Trevana").string()}}));
    expect_idle();
    fs::permissions(locked, fs::perms::owner_all);
  }
}

void TestMainWindow::loadedCalibrationsAndGridAreSaidAsTheyAreAndAskedFor() {
  // Settings names what a job will really use: the chosen ANTEX file with its antenna count,
  // a chosen file that cannot be read, or the built-in table only when there is one.
  const fs::path atx = tmp_ / "two.atx";
  std::ofstream(atx) << kTwoAntennas;
  const AntexTable* bundled = load_bundled_antex();
  const auto geoid = load_bundled_geoid();
  const QString geoid_line = geoid ? en("settings.geoid_loaded", {{"name", geoid->name()}}) : en("settings.geoid_none");
  {
    SettingsDialog dialog(win_->settings(), default_translator(), win_);
    QLineEdit* field = dialog.antex_field();
    const auto loaded = [&] { return dialog.loaded_label()->text(); };
    const QString built_in = bundled && !bundled->empty() ? en("settings.antex_loaded", {{"count", bundled->size()}})
                                                          : en("settings.antex_none");
    QCOMPARE(loaded(), built_in + "\n" + geoid_line);
    field->setText(q(atx));
    emit field->editingFinished();
    QCOMPARE(loaded(), en("settings.antex_chosen", {{"file", "two.atx"}, {"count", 2}}) + "\n" + geoid_line);
    field->setText(q(tmp_ / "gone.atx"));
    emit field->editingFinished();
    QVERIFY2(loaded().startsWith(en("settings.antex_unreadable", {{"file", "gone.atx"}, {"error", "@"}}).section('@', 0, 0)),
             qPrintable(loaded()));
    // The help texts no longer promise what may not be installed.
    QVERIFY(!field->toolTip().contains("BUILT INTO"));
  }

  // Before a job: ticked TG-20 without a grid and no calibrations at all are asked about; a
  // "no" starts nothing.
  QVERIFY(win_->folder_panel()->add_folder(q(demo_)));
  win_->process_panel()->findChild<QCheckBox*>("tg20Option")->setChecked(true);
  win_->set_question_handler([this](const QString&, const QString& text) {
    questions_.push_back(text);
    return false;
  });
  click_run();
  expect_idle();
  QVERIFY(messages_.empty());
  const bool no_antex = bundled == nullptr || bundled->empty();
  if (!geoid) {
    QCOMPARE(questions_.size(), std::size_t{1});
    QCOMPARE(questions_[0], en("val.tg20_missing"));
    win_->process_panel()->findChild<QCheckBox*>("tg20Option")->setChecked(false);
    questions_.clear();
    click_run();
    expect_idle();
  }
  if (!no_antex) QSKIP("built-in antenna calibrations are installed here");
  QCOMPARE(questions_.size(), std::size_t{1});
  QCOMPARE(questions_[0], en("val.antex_missing"));
  // With a chosen file nothing is asked about calibrations: the job starts and reads it.
  win_->process_panel()->findChild<QCheckBox*>("tg20Option")->setChecked(false);
  win_->settings().antex_path = atx.string();
  questions_.clear();
  click_run();
  QVERIFY(questions_.empty());
  QVERIFY(win_->worker());
}

void TestMainWindow::photosThatDoNotFitTheFlightAreSaidInTheWindowAndTheNotes() {
  // flight_1: 23 photos for 23 exposures, but dated a year before the flight; flight_2: 23
  // exposures and no photo. Both said under the table in words, before anything runs.
  QVERIFY(win_->folder_panel()->add_folder(q(stray_)));
  const QString notice = win_->flights_panel()->warning_text();
  QVERIFY2(notice.contains("flight_1: " + en("val.photo_time_outside", {{"photos", "@"}, {"flight", "@"}}).section('@', 0, 0)),
           qPrintable(notice));
  QVERIFY2(notice.contains("flight_2: " + en("val.photo_count_mismatch", {{"events", 23}, {"photos", 0}})), qPrintable(notice));
  QVERIFY(win_->flights_panel()->findChild<QLabel*>("notice")->isVisibleTo(win_));

  QSignalSpy ended(win_, &MainWindow::jobEnded);
  click_run();
  // The count is asked about at the start (answered yes here).
  QVERIFY(std::any_of(questions_.begin(), questions_.end(), [](const QString& t) { return t.contains("flight_2 (23/0)"); }));
  QVERIFY(win_->worker());
  QVERIFY(ended.wait(600000));
  const ResultPtr result = win_->last_result();
  QVERIFY(result && !result->cancelled);
  std::set<std::pair<std::string, std::string>> notes;
  for (const JobNote& n : result->notes) notes.emplace(n.flight, n.key);
  QVERIFY(notes.count({"flight_1", "job.photo_time_outside"}));
  QVERIFY(notes.count({"flight_2", "job.photo_count_mismatch"}));
  // The result line says it too, not only a count that reads like a success.
  const QString line = win_->process_panel()->result_text();
  QVERIFY2(line.endsWith(en("panel.done_photo_gap", {{"tagged", 23}, {"events", 46}})), qPrintable(line));
  QVERIFY(win_->process_panel()->findChild<QLabel*>("resultLine")->isVisibleTo(win_));
}

void TestMainWindow::tabWalksTheWorkflowAndShortcutsAreNamed() {
  QVERIFY(win_->folder_panel()->add_folder(q(demo_)));
  // The status bar's update button joins after construction, as the application adds it.
  auto* update = new QPushButton("update", win_);
  update->setObjectName("updateButton");
  win_->statusBar()->addPermanentWidget(update);
  win_->hide();
  win_->show();
  // Tab from the add button, as the focus chain walks it (only enabled, visible stops).
  const auto next_stop = [](QWidget* w) {
    for (QWidget* n = w->nextInFocusChain(); n != w; n = n->nextInFocusChain()) {
      if ((n->focusPolicy() & Qt::TabFocus) && n->isEnabled() && n->isVisibleTo(n->window())) return n;
    }
    return w;
  };
  const auto section = [this](QWidget* w) -> QString {
    if (win_->folder_panel()->isAncestorOf(w)) return "folders";
    if (win_->flights_panel()->isAncestorOf(w)) return "flights";
    if (win_->bases_panel()->isAncestorOf(w)) return "bases";
    if (w == win_->process_panel()->run_button()) return "start";
    if (w == win_->process_panel()->findChild<QLineEdit*>("outputEdit")) return "output";
    if (win_->process_panel()->isAncestorOf(w)) return "options";
    if (win_->statusBar()->isAncestorOf(w)) return "status";
    return "header";
  };
  QWidget* start = win_->folder_panel()->add_button();
  QStringList walk;
  int table_stops = 0;
  QWidget* w = start;
  for (int i = 0; i < 200; ++i) {
    if (w == win_->flights_panel()->table()) ++table_stops;
    const QString name = section(w);
    if (walk.isEmpty() || walk.back() != name) walk << name;
    w = next_stop(w);
    if (w == start) break;
  }
  QCOMPARE(w, start);  // the walk comes round, it is not caught in a table
  QCOMPARE(table_stops, 1);
  QCOMPARE(walk, QStringList({"folders", "flights", "bases", "output", "options", "start", "status", "header"}));
  // The flights table gives Tab back instead of walking its cells.
  QVERIFY(!win_->flights_panel()->table()->tabKeyNavigation());
  QVERIFY(!win_->bases_panel()->table()->tabKeyNavigation());

  // Shortcuts for add folder, start, cancel and settings, each named in its tooltip.
  QStringList keys;
  for (const QShortcut* sc : win_->findChildren<QShortcut*>()) keys << sc->key().toString();
  for (const char* k : {"Ctrl+O", "Ctrl+Return", "F5", "Esc", "Ctrl+,"}) QVERIFY2(keys.contains(k), k);
  QVERIFY(win_->folder_panel()->add_button()->toolTip().contains("Ctrl+O"));
  QVERIFY(win_->process_panel()->run_button()->toolTip().contains("F5"));
  QVERIFY(win_->process_panel()->cancel_button()->toolTip().contains("Esc"));
  QVERIFY(win_->findChild<QPushButton*>("iconBtn")->toolTip().contains("Ctrl+,"));
}

int main(int argc, char** argv) {
  // The jobs' worker processes are this executable relaunched.
  if (argc >= 2 && std::strcmp(argv[1], pipeline::POOL_WORKER_ARG) == 0 && std::getenv(pipeline::POOL_WORKER_ENV)) {
    setup_logging_headless();
    register_pipeline_tasks();
    return pipeline::pool_worker_main(argc, argv);
  }
  // Settings the window saves never reach the user's own configuration.
  const fs::path config = fs::temp_directory_path() / fmt::format("trv_ui_test_config_{}", ::getpid());
  fs::create_directories(config / "Velmora" / "Trevana");
  // Jobs run here save report cards and ask for environment data: no network in tests.
  std::ofstream(config / "Velmora" / "Trevana" / "settings.json")
      << R"({"telemetry_enabled": false, "extra": {"network_services": false}})";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setup_logging_headless();
  QApplication app(argc, argv);
  apply_theme(app, "dark");
  TestMainWindow test;
  const int rc = QTest::qExec(&test, argc, argv);
  fs::remove_all(config);
  return rc;
}

#include "main_window_test.moc"
