// The window's side of a processing job: refusals before any work, the job built from what
// the panels show, the worker thread, progress, outcome, report and the survey offer.
#include <QApplication>
#include <QShortcut>
#include <QDateTime>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/geoid.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "lidar/lidar.h"
#include "rinex/antex.h"
#include "ui/bases_panel.h"
#include "ui/crs_choice.h"
#include "ui/flights_panel.h"
#include "ui/folder_panel.h"
#include "ui/main_window.h"
#include "ui/process_panel.h"
#include "ui/qt_text.h"
#include "ui/survey_dialog.h"

namespace trv::ui {
namespace fs = std::filesystem;

// Locks the panels first, then lets prepare_and_run check everything and start the worker. A false
// return means no job is running, so the lock and the stage line are taken back; after true they
// stay until on_finished or on_failed undoes them.
void MainWindow::start_job() {
  if (worker_) return;  // at most one job
  process_->set_running(true);
  lock_interface(true);
  progress_bar_started_ = false;
  // A function rather than a text, so the line can be made again in whatever language tr_ then
  // has.
  stage_render_ = [this] { return QString::fromUtf8("\u25CF ") + qtr(tr_, "panel.reading"); };
  result_render_ = nullptr;
  // One repaint, so the busy bar shows before the preparation reads the disk.
  repaint();
  if (!prepare_and_run()) {
    process_->set_running(false);
    lock_interface(false);
    stage_render_ = nullptr;
    process_->set_stage_idle();
  }
}

// Checks first, starts last: refusals and questions each return false before the options are saved
// or a worker exists. Only the switch to the automatic output folder, made early, outlives a later
// refusal. True is returned only once the worker has been started.
bool MainWindow::prepare_and_run() {
  const QString warning_title = qtr(tr_, "gen.warning");
  const std::vector<Flight> included = flights_panel_->included_flights();

  // Output folder: an unusable one falls back to the automatic folder when there is one.
  fs::path output = to_path(process_->output_text().trimmed());
  OutputDirCheck check;
  if (!output.empty()) check = check_output_dir(output);
  if (!check.usable) {
    const auto fallback = default_output_dir(scan_roots());
    // The automatic folder helps only when it is another place and one that can be written;
    // otherwise nothing is started and the user is asked for another folder.
    if (!fallback || *fallback == output || !check_output_dir(*fallback).usable) {
      // The message names the automatic folder if the field was empty and there is one, else the
      // folder that was entered.
      show_message(MessageKind::WARNING, warning_title,
                   qtr(tr_, "out.not_writable", {{"path", output.empty() && fallback ? fallback->string() : output.string()}}));
      return false;
    }
    output_by_hand_ = false;
    output = *fallback;
    process_->set_output_text(q(output));
    if (!check.name.empty()) {
      const std::string where = check.kind == "drive" ? tr_.tr("out.where_drive", {{"drive", check.name}})
                                                      : tr_.tr("out.where_folder", {{"path", check.name}});
      show_message(MessageKind::WARNING, warning_title,
                   qtr(tr_, "out.unavailable", {{"where", where}, {"path", output.string()}}));
    }
  }

  std::vector<FlightSpec> specs;
  // without_base and without_rover collect flights left out of the job, and are shown only if no
  // flight remains. Flights in too_far and mismatched stay in the job and are asked about below.
  std::vector<std::string> without_base, without_rover, too_far, mismatched;
  for (const Flight& f : included) {
    if (!f.base) {
      without_base.push_back(f.name);
      continue;
    }
    // Either a rover file or raw rover data is enough.
    if (!f.rover && f.raw_rover.empty()) {
      without_rover.push_back(f.name);
      continue;
    }
    if (const auto d = base_distance_m(f); d && *d > BASE_DISTANCE_LIMIT_M) {
      too_far.push_back(fmt::format("{} (~{:.1f} km)", f.name, *d / 1000.0));
    }
    if (const auto m = photo_mismatch(f)) mismatched.push_back(fmt::format("{} ({}/{})", f.name, m->first, m->second));
    const auto [marker, antenna] = bases_panel_->marker_and_antenna(*f.base);
    // A marker within a metre of the Earth's centre was never entered.
    if (marker.norm() <= 1.0) {
      // Unlike a missing base, this stops the whole job at the first such flight.
      show_message(MessageKind::WARNING, warning_title, q(f.name) + ": " + qtr(tr_, "val.no_base"));
      return false;
    }
    FlightSpec spec;
    spec.name = f.name;
    if (f.rover) spec.rover_obs = f.rover->path;
    spec.base_obs = f.base->path;
    spec.base_marker_ecef = marker;
    spec.base_antenna_hen = antenna;
    spec.mrk_files = f.mrk_files;
    spec.photos = f.photos;
    spec.raw_rover = f.raw_rover;
    if (!f.lidar_files.empty()) spec.lidar_sets = find_sets(f.root);
    if (f.base->header) {
      spec.base_marker_name = f.base->header->marker_name;
      spec.base_receiver = f.base->header->receiver_type;
      spec.base_antenna = f.base->header->antenna_type;
    }
    if (f.rover && f.rover->header) spec.rover_antenna = f.rover->header->antenna_type;
    specs.push_back(std::move(spec));
  }
  // The first matching reason is shown: nothing scanned, no flights, none ticked, no base, no
  // rover. In the last branch without_rover cannot be empty, because each ticked flight that gave
  // no spec went into one of the two lists.
  if (specs.empty()) {
    const auto names = [](const std::vector<std::string>& list) { return fmt::format("{}", fmt::join(list, ", ")); };
    QString text;
    if (flights_.empty()) {
      text = qtr(tr_, scans_.empty() ? "val.no_folder" : "val.no_flight_found");
    } else if (included.empty()) {
      text = qtr(tr_, "val.no_flight_selected");
    } else if (!without_base.empty()) {
      text = qtr(tr_, "val.no_base_chosen", {{"flights", names(without_base)}});
    } else {
      text = qtr(tr_, "val.no_rover_in", {{"flights", names(without_rover)}});
    }
    show_message(MessageKind::WARNING, warning_title, text);
    return false;
  }
  // The grid is looked up only if the correction is wanted, and the question comes only if it is
  // missing; a yes goes on without it.
  if (process_->tg20() && !load_bundled_geoid() && !ask(warning_title, qtr(tr_, "val.tg20_missing"))) return false;
  // A chosen ANTEX file is read by the job itself (an unreadable one ends it with the reader's
  // message); without one, the built-in table must be there or nothing is corrected.
  if (settings_.antex_path.empty()) {
    const AntexTable* bundled = load_bundled_antex();
    if ((bundled == nullptr || bundled->empty()) && !ask(warning_title, qtr(tr_, "val.antex_missing"))) return false;
  }
  if (!mismatched.empty() &&
      !ask(warning_title, qtr(tr_, "val.photo_mismatch_confirm", {{"flights", fmt::format("{}", fmt::join(mismatched, ", "))}}))) {
    return false;
  }
  if (!too_far.empty() &&
      !ask(warning_title, qtr(tr_, "val.base_too_far_confirm", {{"flights", fmt::format("{}", fmt::join(too_far, ", "))}}))) {
    return false;
  }

  const std::uintmax_t needed = input_size(included);
  const auto free = process_->output_free_bytes();
  // Five percent is kept in reserve: 10 GB of input with 10.4 GB free is refused, as 10.5 would be
  // needed. An unknown free space or an input size of 0 skips the test.
  if (free && needed != 0 && static_cast<double>(*free) < static_cast<double>(needed) * 1.05) {
    show_message(MessageKind::WARNING, warning_title,
                 qtr(tr_, "val.disk_full",
                     {{"free", fmt::format("{:.1f}", static_cast<double>(*free) / 1e9)},
                      {"need", fmt::format("{:.2f}", static_cast<double>(needed) / 1e9)}}));
    return false;
  }

  // No refusal follows from here on, so the options can be saved.
  save_options();
  MultiJob job;
  job.flights = std::move(specs);
  for (const auto& n : nav_) job.nav_files.push_back(n.path);
  job.output_dir = output;
  if (!scans_.empty()) {
    const fs::path first = fs::path(s(scans_.front().first)).lexically_normal();
    // A trailing slash leaves an empty last part: for "/data/survey/" the parent "/data/survey"
    // gives "survey". A bare root yields nothing either way and falls to the name below.
    job.project_name = first.filename().empty() ? first.parent_path().filename().string() : first.filename().string();
  }
  if (job.project_name.empty()) job.project_name = "Survey";
  job.engine.systems = process_->systems();
  job.engine.ratio_dynamic = settings_.ratio_dynamic;
  job.engine.ratio_threshold = settings_.ratio_dynamic ? 1.5 : 3.0;
  job.quality_filter = process_->quality_filter();
  job.apply_tg20 = process_->tg20();
  job.crs = process_->crs_choice()->crs();
  job.geoid = process_->crs_choice()->geoid();
  // Called before recent() is stored, so the saved list begins with this job's system; the
  // automatic choice has no code and adds nothing.
  process_->crs_choice()->remember_current();
  settings_.extra["recent_crs"] = process_->crs_choice()->recent();
  settings_.save();
  job.ortho_preview = process_->ortho_preview();
  job.kml = process_->kml_enabled();
  job.blur_floor = settings_.blur_floor;
  job.separate_by_flight = process_->separate_by_flight();

  // Copied now, because the job is moved into the worker on the next line; on_finished shows this
  // folder after a cancel.
  job_output_ = job.output_dir;
  auto* worker = new PipelineWorker(std::move(job), tr_, q(settings_.antex_path));
  connect(worker, &PipelineWorker::progressed, this, &MainWindow::on_progress);
  connect(worker, &PipelineWorker::finished, this, &MainWindow::on_finished);
  connect(worker, &PipelineWorker::failed, this, &MainWindow::on_failed);
  // From here start_job refuses a second job, until on_finished or on_failed clears the pointer.
  worker_ = worker;
  start_in_thread(worker);
  show_idle_status();
  return true;
}

void MainWindow::cancel_job() {
  if (!worker_) return;
  // Only a request: worker_ stays set and the panels stay locked until the worker reports its end.
  worker_->cancel();
  // The job stops at its next check, within about a second; until then it says so.
  process_->cancel_button()->setEnabled(false);
  stage_render_ = [this] { return QString::fromUtf8("\u25CF ") + qtr(tr_, "panel.cancelling"); };
  process_->set_stage_text(stage_render_());
}

void MainWindow::on_progress(double fraction, const QVariantMap& info) {
  // Reports already queued when Cancel was pressed must not paint over "Cancelling…".
  if (worker_ && worker_->cancel_requested()) return;
  const QString stage = info.value("stage").toString();
  // The reading stages return before the bar is started, so it stays in its busy state;
  // progressShown still goes out.
  if (stage == "antex" || stage == "nav") {
    stage_render_ = [this] { return QString::fromUtf8("\u25CF ") + qtr(tr_, "panel.reading"); };
    process_->set_stage_text(stage_render_());
    emit progressShown(fraction, stage);
    return;
  }
  if (!progress_bar_started_) {
    process_->progress_started();
    progress_bar_started_ = true;
  }
  // The bar runs from 0 to 1000: a fraction of 0.4237 becomes 424.
  process_->set_progress(static_cast<int>(std::lround(1000.0 * fraction)));
  const int done = info.value("done").toInt();
  const int total = info.value("total").toInt();
  if (stage == "ppk") {
    process_->status_bars()->update_counts(counts_from_map(info.value("counts").toMap()));
    process_->status_bars()->set_caption(StatusBars::Caption::LIVE);
    const QString flight = info.value("flight").toString();
    stage_render_ = [this, flight] {
      QString head = qtr(tr_, "panel.progress_ppk");
      // Cuts the label at its ellipsis so the flight can follow: "Solving…" and "F1" would give
      // "Solving — F1". A label without one is kept whole.
      const int cut = head.indexOf(QString::fromUtf8("\u2026"));
      if (cut >= 0) head = head.left(cut);
      return head + QString::fromUtf8(" \u2014 ") + flight;
    };
    process_->set_stage_text(stage_render_());
  } else if (stage == "screen" || stage == "tag") {
    const std::string key = stage == "screen" ? "panel.progress_screen" : "panel.progress_tag";
    const QString flight = info.value("flight").toString();
    stage_render_ = [this, key, done, total, flight] {
      QString line = qtr(tr_, key, {{"done", done}, {"total", total}});
      if (!flight.isEmpty()) line += QString::fromUtf8(" \u2014 ") + flight;
      return line;
    };
    process_->set_stage_text(stage_render_());
  } else if (stage == "preview" || stage == "report" || stage == "lidar") {
    // The stage name is part of the text key, "lidar" giving "panel.progress_lidar", so a stage
    // added here needs such a key.
    const std::string key = "panel.progress_" + s(stage);
    const QString flight = info.value("flight").toString();
    stage_render_ = [this, key, flight] {
      QString line = qtr(tr_, key);
      if (!flight.isEmpty()) line += QString::fromUtf8(" \u2014 ") + flight;
      return line;
    };
    process_->set_stage_text(stage_render_());
  }
  // A stage with no branch above still moves the bar and is reported, but leaves the old line
  // standing.
  emit progressShown(fraction, stage);
}

void MainWindow::on_finished(const ResultPtr& result) {
  last_result_ = result;
  worker_ = nullptr;  // forgotten first: unlocking recomputes the run button from it
  process_->set_running(false);
  lock_interface(false);
  const std::size_t tagged = result->tags ? result->tags->tagged.size() : 0;
  const std::size_t culled = result->tags ? result->tags->culled.size() : 0;
  const std::size_t skipped = result->tags ? result->tags->skipped.size() : 0;
  process_->status_bars()->update_counts(result->counts);
  // The live bars followed the forward pass; these figures are the combined solution's. A
  // cancelled job has no combined figures of its own, so its bars say nothing more.
  process_->status_bars()->set_caption(result->cancelled ? StatusBars::Caption::NONE : StatusBars::Caption::FINAL);
  if (result->cancelled) {
    // The bar stays where the job stopped; the lines say what is on disk now.
    std::size_t files = 0;
    for (const FlightResult& f : result->flights) files += f.exports.size();
    if (result->report_html) ++files;
    const std::string folder = job_output_.string();
    stage_render_ = [this] { return QString::fromUtf8("\u25A0 ") + qtr(tr_, "panel.cancelled"); };
    // With 120 tagged, 5 culled and 3 files the line gets 125 photos and 3 files; skipped photos
    // are left out.
    result_render_ = [this, tagged, culled, files, folder] {
      if (tagged + culled + files == 0) return qtr(tr_, "panel.cancelled_nothing");
      return qtr(tr_, "panel.cancelled_written",
                 {{"photos", tagged + culled}, {"files", files}, {"path", folder}});
    };
    process_->set_stage_text(stage_render_());
  } else {
    process_->set_progress(1000);
    stage_render_ = [this] { return QString::fromUtf8("\u2714 ") + qtr(tr_, "panel.finished"); };
    process_->set_stage_text(stage_render_());
    // Photos that do not fit the exposures are said here as well as in the report: a short
    // count alone reads like a success.
    const bool photo_notes = std::any_of(result->notes.begin(), result->notes.end(), [](const JobNote& n) {
      return n.key == "job.photo_count_mismatch" || n.key == "job.photo_time_outside";
    });
    const std::size_t events = result->total_events();
    result_render_ = [this, tagged, culled, skipped, photo_notes, events] {
      QString line = qtr(tr_, tagged == 1 ? "panel.done_one" : "panel.done", {{"tagged", tagged}, {"culled", culled}, {"skipped", skipped}});
      // Culled photos are added to the tagged ones before they are set against the number of
      // events: 95 tagged and 3 culled with 100 events give 98 and 100.
      if (photo_notes) line += "\n" + qtr(tr_, "panel.done_photo_gap", {{"tagged", tagged + culled}, {"events", events}});
      return line;
    };
  }
  process_->set_result_text(result_render_());
  process_->set_report_enabled(result->report_html.has_value());
  show_idle_status();
  // A cancelled job or a closing window gets neither the report nor the survey.
  if (result->report_html && !result->cancelled && !close_when_done_) {
    open_report();
    arm_survey(result);
  }
  emit jobEnded();
  // Posted to the event loop, so the close runs after this slot has returned.
  if (close_when_done_) QTimer::singleShot(0, this, &QWidget::close);
}

// last_result_ is not touched, so open_report still opens the report of an earlier job. The
// pointer is cleared before unlocking, as in on_finished.
void MainWindow::on_failed(const QString& message) {
  worker_ = nullptr;
  process_->set_running(false);
  lock_interface(false);
  stage_render_ = nullptr;
  process_->set_stage_idle();
  show_idle_status();
  if (close_when_done_) {
    // The window is closing: the failure goes to the log only.
    logger("ui")->error("{}", s(message));
    emit jobEnded();
    QTimer::singleShot(0, this, &QWidget::close);
    return;
  }
  error_box(message);
  emit jobEnded();
}

void MainWindow::open_report() {
  if (last_result_ && last_result_->report_html) open_file_(*last_result_->report_html);
}

// One switch for both directions: locking stops the inputs and enables the cancel shortcut. The
// run button needs more than the unlock, namely no worker, so worker_ has to be cleared before
// calling this with false.
void MainWindow::lock_interface(bool locked) {
  folders_->setEnabled(!locked);
  flights_panel_->setEnabled(!locked);
  bases_panel_->setEnabled(!locked);
  process_->lock_inputs(locked);
  process_->set_run_enabled(!locked && !worker_);
  cancel_shortcut_->setEnabled(locked);
}

// --- survey offer -----------------------------------------------------------------------------

void MainWindow::arm_survey(const ResultPtr& result) {
  survey_ = SurveyOffer{result, QDateTime::currentMSecsSinceEpoch() / 1000.0, false};
  // Connected once per window; a second connection would run the slot twice for each change.
  if (!survey_hooked_) {
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &MainWindow::application_state_changed);
    survey_hooked_ = true;
  }
}

// Makes the offer when the user comes back to the program after having left it, and more than 20
// seconds after arming. Armed at 100 s, left, and back at 115: too early, the offer stays. Left
// again and back at 130: the survey is shown.
void MainWindow::application_state_changed(Qt::ApplicationState state) {
  if (!survey_) return;
  if (state != Qt::ApplicationActive) {
    survey_->went_inactive = true;
    return;
  }
  const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
  if (!survey_->went_inactive || now - survey_->armed_at <= 20.0) return;
  const ResultPtr result = survey_->result;
  // Cleared before the timer is set, so each result leads to one offer at most; the lambda keeps
  // its own copy of the pointer.
  survey_.reset();
  QTimer::singleShot(700, this, [this, result] { offer_survey(this, tr_, *result); });
}

}  // namespace trv::ui
