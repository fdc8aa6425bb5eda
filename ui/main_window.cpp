/*
 * Runs the main window: it turns added folders into flights and bases, warns about implausible
 * ones and connects the panels to the job, the RINEX analysis and the settings. scans_ is the
 * source list; add_folder() and remove_folder() change it, and rebuild() derives flights_, bases_,
 * nav_ and the per-flight caches from it. Those caches are keyed by the flight's root path and
 * feed check_distances(), which can therefore run on a mere coordinate edit without reading
 * trigger files again. A set worker_ means a job is running, which blocks folder drops, a new
 * RINEX analysis and plain closing. Texts are set again by retranslate() when the translator
 * reports a change.
 */
#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMap>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/coords.h"
#include "core/data_dir.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "core/version.h"
#include "lidar/lidar.h"
#include "mark/mrk.h"
#include "photos/tagging.h"
#include "ui/bases_panel.h"
#include "ui/crs_choice.h"
#include "ui/flights_panel.h"
#include "ui/folder_panel.h"
#include "ui/process_panel.h"
#include "ui/qt_text.h"
#include "ui/rinex_worker.h"
#include "ui/theme.h"
#include "report/rinex_quality.h"

namespace trv::ui {
namespace fs = std::filesystem;
namespace {

// Takes its own copy because it sorts. The list must hold at least one value, since an empty one
// would make n / 2 - 1 wrap around. Odd counts give the middle value (3, 1, 2 gives 2), even
// counts the mean of the middle two (1, 2, 3, 4 gives 2.5).
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// A logged position that is really one: a trigger file written without a position fix carries
// 0, 0 (or nothing) in its events.
bool real_position(const TriggerEvent& e) {
  // This test comes first because the lines below dereference both values.
  if (!e.lat || !e.lon || !std::isfinite(*e.lat) || !std::isfinite(*e.lon)) return false;
  if (std::abs(*e.lat) > 90.0 || std::abs(*e.lon) > 180.0) return false;
  // One coordinate away from zero is enough, so points on the equator or the zero meridian count:
  // 0, 30 passes while 0, 0 fails.
  return std::abs(*e.lat) > 1e-6 || std::abs(*e.lon) > 1e-6;
}

// One representative route point of a flight (no PPK needed): the median latitude and
// longitude of the real positions of the first trigger file that has any, else the rover
// file's header position.
std::optional<std::pair<double, double>> reference_point(const Flight& flight) {
  for (const auto& mrk : flight.mrk_files) {
    std::vector<TriggerEvent> events;
    try {
      events = read_mrk(mrk, 0);
    } catch (const std::exception&) {
      continue;  // an unreadable trigger file gives no point
    }
    std::vector<double> lat, lon;
    for (const auto& e : events) {
      if (real_position(e)) {
        lat.push_back(*e.lat);
        lon.push_back(*e.lon);
      }
    }
    // Latitude and longitude are sorted separately, so the result need not be a logged point, but
    // a few stray positions hardly move it. Later trigger files are not read once one has given a
    // point.
    if (!lat.empty()) return std::make_pair(median(lat), median(lon));
  }
  if (flight.rover && flight.rover->header && flight.rover->header->approx_xyz) {
    const Vec3& x = *flight.rover->header->approx_xyz;
    // The norm is the distance from the Earth's centre in metres, about 6.37 million at the
    // surface, so an all-zero header position fails here.
    if (x.norm() > 6.0e6) {  // on the Earth, not a placeholder
      const Geodetic g = ecef_to_geodetic(x);
      return std::make_pair(g.lat_deg(), g.lon_deg());
    }
  }
  return std::nullopt;
}

// Trigger events of a flight, over all its trigger files (unreadable ones count nothing).
std::size_t trigger_event_count(const Flight& flight) {
  std::size_t n = 0;
  for (const auto& mrk : flight.mrk_files) {
    try {
      // Counts what read_mrk() returns without the real_position() test, because an event without
      // a fix can still belong to a photo. A throw leaves n as it was.
      n += read_mrk(mrk, 0).size();
    } catch (const std::exception&) {
    }
  }
  return n;
}

// One local folder among the dragged items is enough; dropEvent() tests the items again one by one
// and skips the rest.
bool has_local_folder(const QMimeData* mime) {
  if (mime == nullptr || !mime->hasUrls()) return false;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir()) return true;
  }
  return false;
}

}  // namespace

MainWindow::MainWindow(AppSettings settings, Translator& translator, QWidget* parent)
    : QMainWindow(parent), settings_(std::move(settings)), tr_(translator) {
  // The default outside actions are kept as callables. add_folder(), rinex_analysis() and
  // rinex_finished() go through them, so replacing one changes the behaviour without touching
  // those methods.
  open_file_ = [](const fs::path& file) { QDesktopServices::openUrl(QUrl::fromLocalFile(q(file))); };
  scan_ = [](const fs::path& folder) { return scan_folder(folder); };
  pick_file_ = [this](const QString& title, const QString& filter) {
    const QString start = settings_.last_flight_folder.empty() ? QString() : q(settings_.last_flight_folder);
    return QFileDialog::getOpenFileName(this, title, start, filter);
  };
  // The widgets have to exist before the subscription, since retranslate() uses them without null
  // checks.
  build();
  sub_ = tr_.subscribe([this] { retranslate(); });
}

MainWindow::~MainWindow() {
  tr_.unsubscribe(sub_);
  // A job still running keeps its thread; it must not report to a window that is gone.
  if (worker_) {
    worker_->cancel();
    worker_->disconnect(this);
  }
}

void MainWindow::build() {
  resize(1360, 860);
  fit_to_screen();
  setAcceptDrops(true);

  // The panels scroll inside the window when the screen is smaller than they need (small
  // screens, large scaling): every control stays reachable and none is squeezed below the size
  // its text needs.
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("centralScroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);  // Tab goes to the controls, not to their frame
  auto* central = new QWidget(scroll);
  central->setObjectName("central");
  auto* body = new QVBoxLayout(central);
  body->setContentsMargins(10, 4, 10, 10);
  body->setSpacing(6);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(14, 10, 14, 4);
  header->setSpacing(10);
  if (const fs::path icon = find_asset_file("icon.png"); !icon.empty()) {
    QPixmap pix(q(icon));
    if (!pix.isNull()) {
      auto* logo = new QLabel(central);
      logo->setPixmap(pix.scaled(40, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation));
      header->addWidget(logo);
    }
  }
  title_ = new QLabel("Trevana", central);
  title_->setObjectName("title");
  title_->setProperty("role", "app");
  header->addWidget(title_);
  header->addStretch(1);
  settings_button_ = new QPushButton(QString::fromUtf8("\u2699"), central);
  settings_button_->setObjectName("iconBtn");
  settings_button_->setCursor(Qt::PointingHandCursor);
  about_button_ = new QPushButton(central);
  about_button_->setObjectName("aboutButton");
  about_button_->setCursor(Qt::PointingHandCursor);
  header->addWidget(settings_button_);
  header->addWidget(about_button_);
  body->addLayout(header);

  auto* splitter = new QSplitter(Qt::Horizontal, central);
  // Keeps either side from being dragged down to nothing.
  splitter->setChildrenCollapsible(false);
  auto* left = new QWidget(splitter);
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(0, 0, 4, 0);
  left_layout->setSpacing(8);
  folders_ = new FolderLayerPanel(tr_, left);
  folders_->setObjectName("folderPanel");
  flights_panel_ = new FlightsPanel(tr_, left);
  flights_panel_->setObjectName("flightsPanel");
  left_layout->addWidget(folders_, 2);
  left_layout->addWidget(flights_panel_, 3);
  auto* right = new QWidget(splitter);
  auto* right_layout = new QVBoxLayout(right);
  right_layout->setContentsMargins(4, 0, 0, 0);
  right_layout->setSpacing(8);
  bases_panel_ = new BasesPanel(tr_, right);
  bases_panel_->setObjectName("basesPanel");
  process_ = new ProcessPanel(tr_, right);
  process_->setObjectName("processPanel");
  right_layout->addWidget(bases_panel_, 3);
  right_layout->addWidget(process_, 3);
  splitter->addWidget(left);
  splitter->addWidget(right);
  // The widths add up to the 1360 of the initial resize; QSplitter shares out any difference from
  // the real width in proportion.
  splitter->setSizes({460, 900});
  body->addWidget(splitter, 1);
  scroll->setWidget(central);
  setCentralWidget(scroll);

  // Options from the settings, before their change signal is wired.
  process_->set_systems(settings_.systems);
  // save_options() reads the whole set back from the panel. If it ran after just one of these
  // setters, it would overwrite settings not loaded yet with the panel's own defaults.
  process_->set_options(settings_.quality_filter, settings_.apply_tg20, settings_.ortho_preview, settings_.kml);
  process_->set_separate_by_flight(settings_.separate_by_flight);
  {
    // Output system and geoid live in the settings' free-form part.
    CrsChoice* choice = process_->crs_choice();
    std::vector<std::string> recent;
    // The free-form part may lack this entry or hold another type, so both the array and its
    // elements are checked, and elements that are not strings are skipped.
    if (const auto it = settings_.extra.find("recent_crs"); it != settings_.extra.end() && it->is_array()) {
      for (const auto& code : *it) {
        if (code.is_string()) recent.push_back(code.get<std::string>());
      }
    }
    choice->set_recent(recent);
    choice->set_crs(settings_.extra.value("output_crs", std::string{}));
    const std::string geoid = settings_.extra.value("geoid", std::string{});
    // A stored geoid is applied in either case, an empty one just when apply_tg20 is off. With
    // apply_tg20 on and nothing stored, the choice keeps the state it already has.
    if (!geoid.empty() || !settings_.apply_tg20) choice->set_geoid(geoid);
    // Later changes reach this panel through save_options(), which is not connected yet, so the
    // loaded system is handed over here.
    bases_panel_->set_output_crs(choice->crs());
  }

  status_ = new QLabel(this);
  status_->setObjectName("statusLine");
  statusBar()->addWidget(status_, 1);

  connect(folders_, &FolderLayerPanel::folderAdded, this, &MainWindow::add_folder);
  connect(folders_, &FolderLayerPanel::folderRemoved, this, &MainWindow::remove_folder);
  connect(folders_->list(), &QListWidget::itemDoubleClicked, folders_, &FolderLayerPanel::remove_selected);
  // A new base or edited coordinates affect the warnings alone. Flights and cached route points
  // stay valid, so no rebuild() is needed.
  connect(flights_panel_, &FlightsPanel::baseChanged, this, &MainWindow::check_distances);
  connect(flights_panel_, &FlightsPanel::flightToggled, this, &MainWindow::toggle_flight);
  connect(bases_panel_, &BasesPanel::coordsChanged, this, &MainWindow::check_distances);
  connect(process_, &ProcessPanel::processRequested, this, &MainWindow::start_job);
  connect(process_, &ProcessPanel::cancelRequested, this, &MainWindow::cancel_job);
  connect(process_, &ProcessPanel::openReportRequested, this, &MainWindow::open_report);
  connect(process_, &ProcessPanel::rinexRequested, this, &MainWindow::rinex_analysis);
  connect(process_, &ProcessPanel::outputEdited, this, &MainWindow::output_edited);
  connect(process_, &ProcessPanel::optionsChanged, this, &MainWindow::save_options);
  connect(settings_button_, &QPushButton::clicked, this, &MainWindow::open_settings);

  // Keyboard: add a folder, start, cancel, settings.
  connect(new QShortcut(QKeySequence::Open, this), &QShortcut::activated, this, [this] {
    // The same lock as in dropEvent(): no folder is picked while a job runs.
    if (!worker_) folders_->pick_folder();
  });
  for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::Key_F5)}) {
    connect(new QShortcut(keys, this), &QShortcut::activated, this, [this] {
      // Asks the button rather than repeating its conditions, so the keys start a job just when a
      // click could.
      if (process_->run_button()->isEnabled()) start_job();
    });
  }
  // Escape cancels only while a job runs; otherwise it stays with the editors and dialogs.
  cancel_shortcut_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  cancel_shortcut_->setEnabled(false);
  connect(cancel_shortcut_, &QShortcut::activated, this, [this] {
    if (worker_ && process_->cancel_button()->isEnabled()) cancel_job();
  });
  connect(new QShortcut(QKeySequence::Preferences, this), &QShortcut::activated, this, &MainWindow::open_settings);
  // The standard Preferences key has no binding on some platforms, Windows among them, so Ctrl+,
  // is also registered by hand.
  connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this), &QShortcut::activated, this,
          &MainWindow::open_settings);
  connect(about_button_, &QPushButton::clicked, this, &MainWindow::about_box);
  apply_tab_order();
}

void MainWindow::apply_tab_order() {
  // Every widget Tab stops at, section by section, each section in its own current order
  // (which is the order its widgets were made in, rows of a table included).
  std::vector<QWidget*> stops;
  // The focus chain is a ring, so the walk starts after the window and ends on coming back to it.
  // The search in stops keeps a widget from being listed twice, and a section that takes Tab
  // itself counts as a stop.
  const auto collect = [&](QWidget* section) {
    if (section == nullptr) return;
    for (QWidget* w = nextInFocusChain(); w != this; w = w->nextInFocusChain()) {
      if ((w->focusPolicy() & Qt::TabFocus) && (w == section || section->isAncestorOf(w)) &&
          std::find(stops.begin(), stops.end(), w) == stops.end()) {
        stops.push_back(w);
      }
    }
  };
  collect(folders_);
  collect(flights_panel_);
  collect(bases_panel_);
  collect(process_);
  collect(statusBar());
  collect(settings_button_);
  collect(about_button_);
  // Relinking starts after the collecting is finished, because setTabOrder() changes the chain
  // that collect() walks. Stops A, B, C give the pairs A-B and B-C; fewer than two stops change
  // nothing.
  for (std::size_t i = 1; i < stops.size(); ++i) setTabOrder(stops[i - 1], stops[i]);
}

void MainWindow::retranslate() {
  setWindowTitle(qtr(tr_, "app.title"));
  title_->setText("Trevana");
  about_button_->setText(qtr(tr_, "app.about"));
  settings_button_->setToolTip(qtr(tr_, "settings.title") + "  (Ctrl+,)");
  folders_->add_button()->setToolTip(qtr(tr_, "tip.open_folder") + "  (" +
                                     QKeySequence(QKeySequence::Open).toString(QKeySequence::NativeText) + ")");
  process_->run_button()->setToolTip(qtr(tr_, "tip.process") + "  (Ctrl+Enter, F5)");
  process_->cancel_button()->setToolTip(qtr(tr_, "panel.cancel") + "  (Esc)");
  show_idle_status();
  // Warnings are stored in the rows as finished text, so they have to be composed again in the new
  // language.
  check_distances();
  // The last stage and result are kept as functions that compose their text, not as strings, so
  // they can be produced again in the new language. Empty ones mean there is nothing to show.
  if (stage_render_) process_->set_stage_text(stage_render_());
  if (result_render_) process_->set_result_text(result_render_());
}

QString MainWindow::status_text() const { return status_->text(); }

void MainWindow::show_idle_status() {
  // Tests the scanned folders, not the flights: with a folder that gave no flight, the line shows
  // a count of 0.
  if (scans_.empty()) {
    status_->setText(qtr(tr_, "app.ready"));
  } else {
    refresh_totals();
  }
}

void MainWindow::fit_to_screen() {
  const QScreen* sc = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  if (sc == nullptr) return;
  const QRect area = sc->availableGeometry();
  // The frame (title bar, borders) is known once the window is shown; before that a typical
  // one is assumed.
  QSize frame = frameGeometry().size() - geometry().size();
  // Before the first show both geometries are equal, so the difference is 0 x 0 and becomes 16 x
  // 40. An available area of 1280 x 720 then leaves room for 1264 x 680.
  if (!isVisible() || frame.isEmpty()) frame = frame.expandedTo(QSize(16, 40));
  const QSize room = area.size() - frame;
  if (width() <= room.width() && height() <= room.height()) return;
  // Width and height are limited separately, so a window that is too tall alone keeps its width.
  resize(size().boundedTo(room));
  if (!isMaximized() && !isFullScreen()) {
    QRect g = frameGeometry();
    // QRect::right() is left + width - 1, hence the + 1. With an area from 0 to 1279 and a frame
    // 1280 wide, the upper limit is 0. The inner max keeps that limit from falling below the lower
    // one, which std::clamp requires, and lets the left edge win when the frame is too wide.
    g.moveLeft(std::clamp(g.left(), area.left(), std::max(area.left(), area.right() - g.width() + 1)));
    g.moveTop(std::clamp(g.top(), area.top(), std::max(area.top(), area.bottom() - g.height() + 1)));
    move(g.topLeft());
  }
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  apply_tab_order();  // the status bar's update button is added after construction
  // build() fitted the window against an assumed frame; this pass can use the real one.
  if (!isMaximized() && !isFullScreen()) fit_to_screen();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!worker_) {
    QMainWindow::closeEvent(event);
    return;
  }
  // A running job holds the window open: the event is refused first, and the question then decides
  // whether to cancel.
  event->ignore();
  if (close_when_done_) return;  // already cancelling; closes when the job has ended
  if (!ask(qtr(tr_, "app.close_running_title"), qtr(tr_, "app.close_running"))) return;
  // Set before cancel_job(), so that a job ending during that call already finds the wish to
  // close.
  close_when_done_ = true;
  cancel_job();
}

// --- folders --------------------------------------------------------------------------------

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (has_local_folder(event->mimeData())) event->acceptProposedAction();
}

// Qt sends move events after the enter event was accepted, so the folder test is not repeated
// here.
void MainWindow::dragMoveEvent(QDragMoveEvent* event) { event->acceptProposedAction(); }

void MainWindow::dropEvent(QDropEvent* event) {
  if (worker_) return;  // the folder list is locked while a job runs
  for (const QUrl& url : event->mimeData()->urls()) {
    // This is the panel's add_folder(), not the method of this class; the scan hangs on the
    // panel's folderAdded signal, connected in build().
    if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir()) folders_->add_folder(url.toLocalFile());
  }
  event->acceptProposedAction();
}

// Scans the folder, appends the result to scans_ and derives everything else through rebuild().
// When the scan throws, scans_ and the flights stay as they were.
void MainWindow::add_folder(const QString& path) {
  status_->setText(qtr(tr_, "panel.scanning"));
  FlightFolder scanned;
  try {
    scanned = scan_(to_path(path));
  } catch (const std::exception& e) {
    // The folder stays listed but contributes nothing; the status line says what it did
    // before the attempt rather than a scan that is no longer running.
    show_idle_status();
    error_box(q(std::string(e.what())));
    return;
  }
  scans_.emplace_back(path, std::move(scanned));
  const std::string prefix = s(path);
  // Adding a folder again brings its flights back as included. rfind(prefix, 0) matches at
  // position 0 alone, which makes it a "starts with" test, and erase() returns the next entry so
  // the loop can go on.
  for (auto it = excluded_.begin(); it != excluded_.end();) {
    it = it->rfind(prefix, 0) == 0 ? excluded_.erase(it) : std::next(it);
  }
  settings_.last_flight_folder = prefix;
  settings_.save();
  // Must come before the check below, which looks for the new folder's flights in flights_.
  rebuild();
  // A folder that gives no flight says why at once, not at Start.
  const bool any = std::any_of(flights_.begin(), flights_.end(),
                               [&](const Flight& f) { return f.root.string().rfind(prefix, 0) == 0; });
  if (!any) {
    // A folder of base and navigation files alone is a normal addition; photos without GNSS
    // data beside them, or nothing usable at all, are not.
    const FlightFolder& scan = scans_.back().second;
    // One file of these kinds is enough, so a lone navigation file keeps the folder from being
    // reported as having nothing usable.
    const bool gnss = !scan.mrk_files.empty() || !scan.raw_rover_files.empty() || !scan.obs_files.empty() ||
                      !scan.nav_files.empty();
    if (!scan.photos.empty()) {
      show_message(MessageKind::WARNING, qtr(tr_, "gen.warning"),
                   qtr(tr_, "val.folder_photos_only", {{"path", prefix}, {"photos", scan.photos.size()}}));
    } else if (!gnss) {
      show_message(MessageKind::WARNING, qtr(tr_, "gen.warning"), qtr(tr_, "val.folder_no_flight", {{"path", prefix}}));
    }
  }
}

// A folder whose scan failed has no entry here, so nothing is erased and the rebuild gives the
// same set. Exclusions are left in place; add_folder() clears them if the folder returns.
void MainWindow::remove_folder(const QString& path) {
  scans_.erase(std::remove_if(scans_.begin(), scans_.end(), [&](const auto& e) { return e.first == path; }),
               scans_.end());
  rebuild();
}

void MainWindow::toggle_flight(const QString& root, bool included) {
  if (included) {
    excluded_.erase(s(root));
  } else {
    excluded_.insert(s(root));
  }
  // Excluding a flight changes neither the grouping nor the pairing, so the folder lines and
  // totals are enough.
  refresh_children();
  refresh_totals();
}

void MainWindow::rebuild() {
  std::vector<FlightFolder> folders;
  // Groups copies, so scans_ stays complete for the next rebuild.
  for (const auto& [_, scan] : scans_) folders.push_back(scan);
  FlightGroups groups = group_flights(folders);
  // Pairing needs groups.bases, so it has to come before the lists are moved into the members.
  for (Flight& f : groups.flights) pair_flight_to_base(f, groups.bases);
  flights_ = std::move(groups.flights);
  bases_ = std::move(groups.bases);
  nav_ = std::move(groups.nav_files);
  flights_panel_->populate(flights_, bases_, excluded_);
  if (!worker_ && (stage_render_ || result_render_)) {
    // The last job's figures belong to the folders it ran on, not to the new set.
    stage_render_ = nullptr;
    result_render_ = nullptr;
    process_->set_stage_idle();
    process_->set_result_text(QString());
    process_->set_progress(0);
    process_->status_bars()->reset();
  }
  // Has to come before check_distances(), which reads the marker coordinates from this panel.
  bases_panel_->populate(bases_);
  apply_tab_order();
  refresh_children();
  // The caches belong to the previous set of flights; without clearing, removed roots would linger
  // and keep their old figures.
  ref_points_.clear();
  event_counts_.clear();
  photo_times_off_.clear();
  for (const Flight& f : flights_) {
    if (auto p = reference_point(f)) ref_points_[f.root.string()] = *p;
    // A flight without trigger files gets no entry, which photo_mismatch() takes as nothing to
    // compare, unlike a count of 0.
    if (!f.mrk_files.empty()) event_counts_[f.root.string()] = trigger_event_count(f);
    if (!f.photos.empty() && f.time_first && f.time_last) {
      // A few photos' camera times against the flight: a folder of another day, or a camera
      // whose clock was never set, shows before anything is paired by order.
      const double first = utc_seconds(*f.time_first), last = utc_seconds(*f.time_last);
      const CaptureWindowCheck w = check_capture_window(f.photos, first, last);
      if (w.outside) {
        // The photos' span comes first and the flight's second; check_distances() puts them into
        // the message in that order.
        photo_times_off_[f.root.string()] = {minute_span(*w.first, *w.last), minute_span(first, last) + " UTC"};
      }
    }
  }
  // Follows the loop because it reads the three caches filled there.
  check_distances();
  refresh_totals();
  apply_auto_output();
}

void MainWindow::refresh_children() {
  QMap<QString, QStringList> children;
  const QStringList listed = folders_->folders();
  for (const Flight& f : flights_) {
    const std::string root = f.root.string();
    for (const QString& folder : listed) {
      // The first listed folder whose path starts the flight's root takes the flight, and the
      // break keeps it from appearing twice. With /data listed before /data/day1, a flight in
      // /data/day1/f1 goes under /data.
      if (root.rfind(s(folder), 0) != 0) continue;
      QString line = q(f.name);
      if (excluded_.count(root)) line += " (" + qtr(tr_, "panel.flight_excluded") + ")";
      children[folder].append(line);
      break;
    }
  }
  folders_->set_children(children);
}

// Straight-line distance in metres from the flight's route point to the marker of its base. It is
// empty without a base, without a route point or with a blank marker, and check_distances() then
// gives no distance warning.
std::optional<double> MainWindow::base_distance_m(const Flight& f) const {
  const auto point = ref_points_.find(f.root.string());
  if (!f.base || point == ref_points_.end()) return std::nullopt;
  const Vec3 marker = bases_panel_->marker_and_antenna(*f.base).first;
  // A marker never entered (all zero) says nothing about the distance.
  if (marker.norm() <= 1.0) return std::nullopt;
  const double deg = M_PI / 180.0;
  // The cached point is in degrees and has no height, so it is converted to radians and placed at
  // height 0. That shifts the distance by no more than the height left out.
  const Vec3 route = geodetic_to_ecef(point->second.first * deg, point->second.second * deg, 0.0);
  return (route - marker).norm();
}

std::optional<std::pair<std::size_t, std::size_t>> MainWindow::photo_mismatch(const Flight& f) const {
  const auto events = event_counts_.find(f.root.string());
  // 120 events and 118 photos give the pair 120, 118, while equal numbers give nothing. Trigger
  // files that could not be read leave a count of 0, so a flight with photos is then reported.
  if (events == event_counts_.end() || events->second == f.photos.size()) return std::nullopt;
  return std::make_pair(events->second, f.photos.size());
}

void MainWindow::check_distances() {
  // The rows come from the panel and not from flights_, because the index is handed back to
  // set_warning() as the row number.
  const std::vector<Flight> rows = flights_panel_->flights();
  for (std::size_t row = 0; row < rows.size(); ++row) {
    QStringList warnings;
    if (const auto d = base_distance_m(rows[row]); d && *d > BASE_DISTANCE_LIMIT_M) {
      warnings << qtr(tr_, "val.base_too_far", {{"km", *d / 1000.0}});
    }
    if (const auto m = photo_mismatch(rows[row])) {
      warnings << qtr(tr_, "val.photo_count_mismatch", {{"events", m->first}, {"photos", m->second}});
    }
    if (const auto off = photo_times_off_.find(rows[row].root.string()); off != photo_times_off_.end()) {
      warnings << qtr(tr_, "val.photo_time_outside", {{"photos", off->second.first}, {"flight", off->second.second}});
    }
    // Set on every pass, with an empty value when nothing is wrong, so that a warning disappears
    // once its cause is gone.
    flights_panel_->set_warning(static_cast<int>(row),
                                warnings.isEmpty() ? std::nullopt : std::optional<QString>(warnings.join(" ")));
  }
}

std::uintmax_t MainWindow::input_size(const std::vector<Flight>& flights) {
  std::uintmax_t total = 0;
  for (const Flight& f : flights) {
    for (const auto& photo : f.photos) {
      std::error_code ec;
      const auto n = fs::file_size(photo, ec);
      // A photo whose size cannot be read adds nothing; the error code form keeps file_size() from
      // throwing.
      if (!ec) total += n;
    }
    if (!f.lidar_files.empty()) {
      // Looks the sets up anew from the flight's root at each call; lidar_files just tells whether
      // the search is worth making.
      for (const LidarSet& set : find_sets(f.root)) total += set.size_bytes();
    }
  }
  return total;
}

void MainWindow::refresh_totals() {
  std::vector<Flight> included;
  for (const Flight& f : flights_) {
    if (!excluded_.count(f.root.string())) included.push_back(f);
  }
  process_->set_needed_bytes(input_size(included));
  // The singular text is for exactly one flight; 0 and 2 both take the plural.
  const char* key = included.size() == 1 ? "panel.flights_detected_one" : "panel.flights_detected";
  status_->setText(qtr(tr_, key, {{"count", included.size()}}) + QString::fromUtf8(" \u00B7 ") +
                   qtr(tr_, worker_ ? "app.busy" : "app.ready"));
}

// Holds the folders that were scanned successfully, in the order they were added.
std::vector<fs::path> MainWindow::scan_roots() const {
  std::vector<fs::path> roots;
  for (const auto& [path, _] : scans_) roots.push_back(to_path(path));
  return roots;
}

void MainWindow::apply_auto_output() {
  if (output_by_hand_) return;
  // Without a default the field keeps the text it has.
  if (const auto out = default_output_dir(scan_roots())) process_->set_output_text(q(*out));
}

void MainWindow::output_edited(const QString& text) {
  // Text made of spaces counts as empty: clearing the field hands it back to the automatic choice,
  // which fills it at once. Other text stops later rebuilds from replacing it.
  if (!text.trimmed().isEmpty()) {
    output_by_hand_ = true;
  } else {
    output_by_hand_ = false;
    apply_auto_output();
  }
}

void MainWindow::save_options() {
  settings_.systems = process_->systems();
  settings_.quality_filter = process_->quality_filter();
  settings_.apply_tg20 = process_->tg20();
  settings_.ortho_preview = process_->ortho_preview();
  settings_.kml = process_->kml_enabled();
  settings_.separate_by_flight = process_->separate_by_flight();
  const CrsChoice* choice = process_->crs_choice();
  // These keys must match the ones build() reads at the start, or the choice would be lost between
  // runs.
  settings_.extra["output_crs"] = choice->crs();
  settings_.extra["recent_crs"] = choice->recent();
  settings_.extra["geoid"] = choice->geoid();
  bases_panel_->set_output_crs(choice->crs());
  settings_.save();
}

// --- boxes ------------------------------------------------------------------------------------

void MainWindow::show_message(MessageKind kind, const QString& title, const QString& text) {
  // A handler set here takes the place of the modal box, so the call returns without waiting for
  // the user.
  if (message_) {
    message_(kind, title, text);
    return;
  }
  switch (kind) {
    case MessageKind::WARNING: QMessageBox::warning(this, title, text); break;
    case MessageKind::CRITICAL: QMessageBox::critical(this, title, text); break;
    case MessageKind::INFORMATION: QMessageBox::information(this, title, text); break;
  }
}

bool MainWindow::ask(const QString& title, const QString& text) {
  if (question_) return question_(title, text);
  // Buttons in the window's language; "No" is the default, so Enter never starts or closes
  // anything by accident.
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, this);
  QPushButton* yes = box.addButton(qtr(tr_, "gen.yes"), QMessageBox::YesRole);
  QPushButton* no = box.addButton(qtr(tr_, "gen.no"), QMessageBox::NoRole);
  box.setDefaultButton(no);
  box.setEscapeButton(no);
  box.exec();
  // Anything but a click on "yes", Escape included, counts as a refusal.
  return box.clickedButton() == yes;
}

void MainWindow::error_box(const QString& message) {
  // Logged first, because the box may hold this call until the user dismisses it.
  logger("ui")->error("{}", s(message));
  show_message(MessageKind::CRITICAL, qtr(tr_, "err.title"), qtr(tr_, "err.processing", {{"error", s(message)}}));
}

void MainWindow::rinex_analysis() {
  if (worker_ || rinex_running_) return;
  const QString file = pick_file_(qtr(tr_, "panel.rinex_pick"),
                                  QString::fromUtf8("RINEX (*.obs *.rnx *.*O *.*o *.crx);;T\u00FCm\u00FC (*.*)"));
  // Leaving the file dialog without a choice ends here, before the cursor, the flag or the button
  // has changed, so there is nothing to undo.
  if (file.isEmpty()) return;
  const fs::path obs = to_path(file);
  status_->setText(qtr(tr_, "panel.rinex_running"));
  // Qt stacks override cursors, so this call needs exactly one restore; rinex_finished() and
  // rinex_failed() each make it for their outcome.
  QApplication::setOverrideCursor(Qt::BusyCursor);
  rinex_running_ = true;
  process_->rinex_button()->setEnabled(false);
  // The analysis reads the whole file; it runs off the UI thread so the window keeps answering.
  auto* worker = new RinexWorker(obs, sibling_nav_files(obs), default_rinex_report_path(obs), tr_);
  // Connected before the thread starts, so that even a quick result or failure is received.
  connect(worker, &RinexWorker::finished, this, &MainWindow::rinex_finished);
  connect(worker, &RinexWorker::failed, this, &MainWindow::rinex_failed);
  start_in_thread(worker);
}

void MainWindow::rinex_finished(const QString& report, const QString& rtk, const QString& ppk) {
  rinex_running_ = false;
  QApplication::restoreOverrideCursor();
  // The button stays disabled if a job is running by now, since rinex_analysis() would refuse to
  // start anyway.
  process_->rinex_button()->setEnabled(!worker_);
  status_->setText(qtr(tr_, "panel.rinex_done", {{"rtk", s(rtk)}, {"ppk", s(ppk)}}));
  open_file_(to_path(report));
  // Emitted last, when flag, cursor, button and status line are already back in order.
  emit rinexEnded();
}

void MainWindow::rinex_failed(const QString& message) {
  rinex_running_ = false;
  QApplication::restoreOverrideCursor();
  process_->rinex_button()->setEnabled(!worker_);
  // Replaces the "running" text before the error box opens, which could otherwise leave it
  // standing behind the box.
  show_idle_status();
  error_box(message);
  emit rinexEnded();
}

void MainWindow::open_settings() {
  SettingsDialog dialog(settings_, tr_, this);
  dialog.exec();
  // Row colours come from the theme, which may have changed.
  flights_panel_->refresh_colors();
}

void MainWindow::about_box() {
  QMessageBox box(this);
  box.setWindowTitle(qtr(tr_, "about.title"));
  if (const fs::path icon = find_asset_file("icon.png"); !icon.empty()) {
    box.setIconPixmap(QPixmap(q(icon)).scaled(72, 72, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  // The box takes HTML, so the translated texts are escaped below; a "<" or "&" in them would
  // otherwise be read as markup.
  box.setTextFormat(Qt::RichText);
  // Fetched at each opening, so the box follows the palette in force at that moment.
  const QString accent = pal("accent");
  const QString muted = pal("muted");
  box.setText("<h2 style='margin:0'>Trevana</h2><p style='color:" + accent + "'>" + qtr(tr_, "about.tagline").toHtmlEscaped() +
              "</p><p style='max-width:520px'>" + qtr(tr_, "help.what").toHtmlEscaped() + "</p><p><b>" +
              qtr(tr_, "help.usage_title").toHtmlEscaped() + "</b>: " + qtr(tr_, "help.usage").toHtmlEscaped() +
              "</p><p><b>" + qtr(tr_, "about.version").toHtmlEscaped() + "</b> " + QString(PROGRAM_VERSION) + "</p><p style='color:" + muted + "'>" +
              qtr(tr_, "about.copyright").toHtmlEscaped() + "</p>");
  box.exec();
}

}  // namespace trv::ui
