/*
 * Lays out and runs the processing card: output folder, satellite systems, options, output layout,
 * job buttons, progress and the fixed/float/single bars. build() makes the widgets without their
 * texts and retranslate() fills those in, so a language switch leaves the user's choices alone.
 * User actions leave as signals, and the owner answers through setters such as set_running(),
 * progress_started() and set_progress(), to be called in that order for a job. The widgets
 * themselves hold the settings, so getters read them directly. The disk hint is worked out afresh
 * whenever the output text, the needed bytes, the free-space query or the language changes.
 */
#include "ui/process_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <system_error>

#include "ui/crs_choice.h"
#include "ui/info_label.h"
#include "ui/qt_text.h"

namespace trv::ui {
namespace fs = std::filesystem;
namespace {

// One satellite system box. The letter is both the key into systems_ and the code that systems()
// returns, so it must be unique in the table; ticked is the state before any settings are applied.
struct Constellation {
  char letter;
  const char* key;
  bool ticked;
};
// The table order is the order of the boxes on screen and of the letters in systems(): the
// starting ticks give "GREC".
constexpr std::array<Constellation, 7> kConstellations{{{'G', "sys.gps", true},
                                                        {'R', "sys.glonass", true},
                                                        {'E', "sys.galileo", true},
                                                        {'C', "sys.beidou", true},
                                                        {'J', "sys.qzss", false},
                                                        {'I', "sys.navic", false},
                                                        {'S', "sys.sbas", false}}};

// Position i here belongs to labels_[i], bars_[i] and percents_[i]. The object names in the
// StatusBars constructor and the texts in its retranslate() follow the same order, so all of them
// must change together. SolutionStatus::NONE has no bar.
constexpr std::array<SolutionStatus, 3> kBarStatus{SolutionStatus::FIXED, SolutionStatus::FLOAT,
                                                   SolutionStatus::SINGLE};

// Uses the space open to an ordinary process, which can be less than the total free space. A
// failed query gives no value instead of throwing, and the disk hint then stays empty.
std::optional<std::uintmax_t> disk_free(const fs::path& folder) {
  std::error_code ec;
  const auto info = fs::space(folder, ec);
  if (ec) return std::nullopt;
  return info.available;
}

// The share a bar shows, in words ("42 %"); empty while the bar is busy (no range yet).
QString percent_of(const QProgressBar* bar) {
  // A busy bar has the range 0 to 0, which would make the division below divide by zero.
  if (bar->maximum() <= bar->minimum()) return {};
  // Halves round away from zero: 425 in a range of 0 to 1000 is 42.5 and shows as "43 %".
  return QString::number(std::lround(100.0 * (bar->value() - bar->minimum()) / (bar->maximum() - bar->minimum()))) +
         " %";
}

// The figure beside a bar, right-aligned and wide enough for "100 %" so the bar does not move
// as it changes; it follows the bar's value.
QLabel* percent_label(QProgressBar* bar, const char* name, QWidget* parent) {
  // The label follows valueChanged alone. A change of range does not pass through that signal, so
  // code that switches the bar to or from busy must set the text itself, as set_running() and
  // progress_started() do.
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  label->setMinimumWidth(label->fontMetrics().horizontalAdvance("100 %") + 4);
  QObject::connect(bar, &QProgressBar::valueChanged, label, [label, bar] { label->setText(percent_of(bar)); });
  // The connection reacts to later changes, so the starting figure is written once by hand; the
  // bar's range and value must be set before this function is called.
  label->setText(percent_of(bar));
  return label;
}

}  // namespace

// Climbs from the path towards the root until a folder exists, so that free space can be asked for
// an output folder not yet created. If only /data exists, /data/out/new gives /data. A path to a
// file gives the folder that holds it. The result may still not exist: a relative "out/new" with
// neither part present ends at "out", and the space query then fails.
fs::path nearest_existing_folder(const fs::path& path) {
  if (path.empty()) return {};
  fs::path p = path;
  std::error_code ec;
  // With the error code overload, an unreadable or malformed path counts as "not a folder" and the
  // climb goes on without an exception.
  while (!fs::is_directory(p, ec)) {
    const fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) break;  // the root, or a relative text run out
    p = parent;
  }
  return p;
}

// ---------------------------------------------------------------------------------------------

StatusBars::StatusBars(Translator& translator, QWidget* parent) : QWidget(parent), tr_(translator) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(5);
  caption_label_ = new QLabel(this);
  caption_label_->setObjectName("barsCaption");
  caption_label_->setWordWrap(true);
  caption_label_->setVisible(false);
  grid->addWidget(caption_label_, 0, 0, 1, 3);
  const char* names[3] = {"bar_fixed", "bar_float", "bar_single"};
  for (int i = 0; i < 3; ++i) {
    labels_[i] = new QLabel(this);
    labels_[i]->setObjectName("muted");
    bars_[i] = new QProgressBar(this);
    bars_[i]->setObjectName(names[i]);
    // Steps of a thousandth let the bar move more finely than the whole percents beside it.
    bars_[i]->setRange(0, 1000);
    bars_[i]->setValue(0);
    bars_[i]->setFormat("%p%");
    bars_[i]->setTextVisible(false);
    percents_[i] = percent_label(bars_[i], "barPercent", this);
    grid->addWidget(labels_[i], i + 1, 0);
    grid->addWidget(bars_[i], i + 1, 1);
    grid->addWidget(percents_[i], i + 1, 2);
  }
  grid->setColumnStretch(1, 1);
  // Subscribed last, since retranslate() writes to the labels made above.
  sub_ = tr_.subscribe([this] { retranslate(); });
}

// The subscription holds this object's address, so it has to end before the object does.
StatusBars::~StatusBars() { tr_.unsubscribe(sub_); }

void StatusBars::retranslate() {
  labels_[0]->setText(qtr(tr_, "panel.fixed"));
  labels_[1]->setText(qtr(tr_, "panel.float"));
  labels_[2]->setText(qtr(tr_, "panel.single"));
  set_caption(caption_);
}

// The caption is remembered as a value, not as text, so that retranslate() can set it again in the
// new language. With NONE the label is hidden and takes no room in the grid.
void StatusBars::set_caption(Caption caption) {
  caption_ = caption;
  switch (caption) {
    case Caption::NONE: caption_label_->clear(); break;
    case Caption::LIVE: caption_label_->setText(qtr(tr_, "panel.bars_live")); break;
    case Caption::FINAL: caption_label_->setText(qtr(tr_, "panel.bars_final")); break;
  }
  caption_label_->setVisible(caption != Caption::NONE);
}

// Each bar shows its status's share of counts.total(): 150 fixed out of 200 gives 750, shown as
// "75 %". The shares are rounded one by one, so they need not add up to exactly 1000. A total of
// zero is replaced by 1 to avoid dividing by zero.
void StatusBars::update_counts(const StatusCounts& counts) {
  const int sum = counts.total();
  const double total = sum == 0 ? 1.0 : static_cast<double>(sum);
  for (int i = 0; i < 3; ++i) {
    bars_[i]->setValue(static_cast<int>(std::lround(1000.0 * counts[kBarStatus[i]] / total)));
  }
}

void StatusBars::reset() {
  for (auto* bar : bars_) bar->setValue(0);
  set_caption(Caption::NONE);
}

QString StatusBars::percent_text(SolutionStatus status) const {
  for (int i = 0; i < 3; ++i) {
    if (kBarStatus[i] == status) return percents_[i]->text();
  }
  return {};
}

// Gives null for a status without a bar, such as NONE, so callers must check.
QProgressBar* StatusBars::bar(SolutionStatus status) const {
  for (int i = 0; i < 3; ++i) {
    if (kBarStatus[i] == status) return bars_[i];
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------

ProcessPanel::ProcessPanel(Translator& translator, QWidget* parent)
    : QFrame(parent), tr_(translator), free_space_(disk_free) {
  // The widgets must exist before the subscription, because retranslate() uses them without null
  // checks.
  build();
  sub_ = tr_.subscribe([this] { retranslate(); });
}

ProcessPanel::~ProcessPanel() { tr_.unsubscribe(sub_); }

void ProcessPanel::build() {
  setObjectName("card");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 12);
  layout->setSpacing(8);

  auto* out_row = new QHBoxLayout;
  output_label_ = new QLabel(this);
  output_ = new QLineEdit(this);
  output_->setObjectName("outputEdit");
  browse_ = new QPushButton(this);
  browse_->setObjectName("browseButton");
  out_row->addWidget(output_label_);
  out_row->addWidget(output_, 1);
  out_row->addWidget(browse_);
  layout->addLayout(out_row);

  auto* sys_row = new QHBoxLayout;
  systems_label_ = new QLabel(this);
  systems_label_->setObjectName("muted");
  sys_row->addWidget(systems_label_);
  for (const auto& c : kConstellations) {
    auto* box = new QCheckBox(this);
    box->setObjectName(QString("system_") + c.letter);
    // Ticked before the connection below is made, so building the panel does not report a change
    // of options. The preview box further down follows the same order.
    box->setChecked(c.ticked);
    systems_[c.letter] = box;
    sys_row->addWidget(box);
    connect(box, &QCheckBox::toggled, this, &ProcessPanel::optionsChanged);
  }
  systems_info_ = new InfoLabel(this);
  sys_row->addWidget(systems_info_);
  sys_row->addStretch(1);
  layout->addLayout(sys_row);

  auto* opt_row = new QHBoxLayout;
  quality_ = new QCheckBox(this);
  quality_->setObjectName("qualityFilter");
  tg20_ = new QCheckBox(this);
  tg20_->setObjectName("tg20Option");
  preview_ = new QCheckBox(this);
  preview_->setObjectName("previewOption");
  preview_->setChecked(true);
  kml_ = new QCheckBox(this);
  kml_->setObjectName("kmlOption");
  for (auto* box : {quality_, tg20_, preview_, kml_}) {
    opt_row->addWidget(box);
    connect(box, &QCheckBox::toggled, this, &ProcessPanel::optionsChanged);
  }
  options_info_ = new InfoLabel(this);
  opt_row->addWidget(options_info_);
  opt_row->addStretch(1);
  layout->addLayout(opt_row);

  crs_ = new CrsChoice(tr_, this);
  layout->addWidget(crs_);
  connect(crs_, &CrsChoice::changed, this, &ProcessPanel::optionsChanged);
  // The TG20 box and the geoid choice are one setting seen twice: each follows the other.
  connect(tg20_, &QCheckBox::toggled, this, [this](bool on) {
    // Comparing with the current geoid first avoids setting it again when both already agree.
    // Unticking clears the choice if it is "tg20" and leaves any other geoid as it is.
    if (on && crs_->geoid() != "tg20") crs_->set_geoid("tg20");
    if (!on && crs_->geoid() == "tg20") crs_->set_geoid("");
  });
  connect(crs_, &CrsChoice::changed, this, [this] {
    const QSignalBlocker block(tg20_);
    tg20_->setChecked(crs_->geoid() == "tg20");
  });

  auto* mode_row = new QHBoxLayout;
  layout_label_ = new QLabel(this);
  layout_label_->setObjectName("muted");
  layout_ = new QComboBox(this);
  layout_->setObjectName("outputLayout");
  // Two blank entries fix the meaning of the indexes, 0 for a folder per flight and 1 for a single
  // output; retranslate() supplies the words. They are added before the connection below, as
  // filling an empty box already changes its current index.
  layout_->addItems({QString(), QString()});
  // The entries change length with the language; the choice grows with them instead of
  // cutting the text off ("Separate folder per fli").
  layout_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  layout_info_ = new InfoLabel(this);
  disk_ = new QLabel(this);
  disk_->setObjectName("muted");
  disk_->setWordWrap(true);
  mode_row->addWidget(layout_label_);
  mode_row->addWidget(layout_);
  mode_row->addWidget(layout_info_);
  mode_row->addSpacing(14);
  mode_row->addWidget(disk_, 1);
  layout->addLayout(mode_row);
  connect(layout_, &QComboBox::currentIndexChanged, this, &ProcessPanel::optionsChanged);

  rinex_ = new QPushButton(this);
  rinex_->setObjectName("rinexButton");
  layout->addWidget(rinex_);

  auto* run_row = new QHBoxLayout;
  run_ = new QPushButton(this);
  run_->setObjectName("primary");
  run_->setCursor(Qt::PointingHandCursor);
  cancel_ = new QPushButton(this);
  cancel_->setObjectName("cancelButton");
  cancel_->setEnabled(false);
  report_ = new QPushButton(this);
  report_->setObjectName("reportButton");
  report_->setEnabled(false);
  run_row->addWidget(run_, 1);
  run_row->addWidget(cancel_);
  run_row->addWidget(report_);
  layout->addLayout(run_row);

  auto* progress_row = new QHBoxLayout;
  progress_ = new QProgressBar(this);
  progress_->setObjectName("progressBar");
  progress_->setRange(0, 1000);
  progress_->setValue(0);
  progress_->setFormat("%p%");
  // The figure beside the bar, as with the status bars: readable on any fill.
  progress_->setTextVisible(false);
  progress_percent_ = percent_label(progress_, "progressPercent", this);
  progress_row->addWidget(progress_, 1);
  progress_row->addWidget(progress_percent_);
  layout->addLayout(progress_row);

  stage_ = new QLabel(this);
  stage_->setObjectName("muted");
  layout->addWidget(stage_);

  bars_ = new StatusBars(tr_, this);
  layout->addWidget(bars_);

  result_ = new QLabel(this);
  result_->setObjectName("resultLine");
  result_->setWordWrap(true);
  layout->addWidget(result_);
  layout->addStretch(1);

  connect(run_, &QPushButton::clicked, this, &ProcessPanel::processRequested);
  connect(cancel_, &QPushButton::clicked, this, &ProcessPanel::cancelRequested);
  connect(report_, &QPushButton::clicked, this, &ProcessPanel::openReportRequested);
  connect(rinex_, &QPushButton::clicked, this, &ProcessPanel::rinexRequested);
  connect(browse_, &QPushButton::clicked, this, &ProcessPanel::browse);
  // textChanged also fires for text set by code, so the disk hint follows every change. textEdited
  // fires for typing alone, so set_output_text() is not reported as an edit by the user.
  connect(output_, &QLineEdit::textChanged, this, &ProcessPanel::update_disk_hint);
  connect(output_, &QLineEdit::textEdited, this, &ProcessPanel::outputEdited);
}

void ProcessPanel::retranslate() {
  output_label_->setText(qtr(tr_, "panel.output_folder"));
  output_->setToolTip(qtr(tr_, "tip.output"));
  browse_->setText(qtr(tr_, "gen.browse"));
  systems_label_->setText(qtr(tr_, "rep.systems") + ":");
  for (const auto& c : kConstellations) {
    systems_.at(c.letter)->setText(qtr(tr_, c.key));
    systems_.at(c.letter)->setToolTip(qtr(tr_, "tip.systems"));
  }
  systems_info_->setToolTip(qtr(tr_, "tip.systems"));
  quality_->setText(qtr(tr_, "panel.quality_filter"));
  quality_->setToolTip(qtr(tr_, "tip.quality_filter"));
  tg20_->setText(qtr(tr_, "panel.tg20_option"));
  tg20_->setToolTip(qtr(tr_, "tip.tg20_option"));
  preview_->setText(qtr(tr_, "panel.ortho_preview"));
  preview_->setToolTip(qtr(tr_, "tip.ortho_preview"));
  kml_->setText(qtr(tr_, "panel.kml"));
  kml_->setToolTip(qtr(tr_, "tip.kml"));
  options_info_->setToolTip(qtr(tr_, "tip.tg20_option"));
  layout_label_->setText(qtr(tr_, "panel.output_mode") + ":");
  {
    // Just the wording changes here, not the selection, so listeners must not see it as a change
    // of options.
    const QSignalBlocker block(layout_);
    layout_->setItemText(0, qtr(tr_, "panel.output_per_flight"));
    layout_->setItemText(1, qtr(tr_, "panel.output_single"));
  }
  layout_info_->setToolTip(qtr(tr_, "tip.output_mode"));
  rinex_->setText(QString::fromUtf8("\U0001F6F0  ") + qtr(tr_, "panel.rinex_analysis"));
  rinex_->setToolTip(qtr(tr_, "tip.rinex_analysis"));
  run_->setText(QString::fromUtf8("\u25B6  ") + qtr(tr_, "panel.process"));
  run_->setToolTip(qtr(tr_, "tip.process"));
  cancel_->setText(qtr(tr_, "panel.cancel"));
  report_->setText(qtr(tr_, "panel.open_report"));
  // A stage line set through set_stage_text() is left alone, because its text came from the
  // caller, who has to render it again. The "idle" mark tells the two kinds apart.
  if (stage_->text().isEmpty() || stage_->property("idle").toBool()) set_stage_idle();
  update_disk_hint();
}

// The result is never empty: with no box ticked it is "G", although the boxes stay unticked.
std::string ProcessPanel::systems() const {
  std::string out;
  for (const auto& c : kConstellations) {
    if (systems_.at(c.letter)->isChecked()) out += c.letter;
  }
  return out.empty() ? "G" : out;
}

// Boxes whose letter is absent are unticked, and letters without a box are ignored. Each box that
// changes emits optionsChanged at once, so a listener can run while the set is half applied.
void ProcessPanel::set_systems(const std::string& letters) {
  for (const auto& c : kConstellations) systems_.at(c.letter)->setChecked(letters.find(c.letter) != std::string::npos);
}

bool ProcessPanel::separate_by_flight() const { return layout_->currentIndex() == 0; }
void ProcessPanel::set_separate_by_flight(bool separate) { layout_->setCurrentIndex(separate ? 0 : 1); }
bool ProcessPanel::quality_filter() const { return quality_->isChecked(); }
bool ProcessPanel::tg20() const { return tg20_->isChecked(); }
bool ProcessPanel::ortho_preview() const { return preview_->isChecked(); }
bool ProcessPanel::kml_enabled() const { return kml_->isChecked(); }

// Each box that changes emits optionsChanged on its own, and a change of the TG20 box also runs
// the link to the geoid choice made in build().
void ProcessPanel::set_options(bool quality_filter, bool tg20, bool ortho_preview, bool kml) {
  quality_->setChecked(quality_filter);
  tg20_->setChecked(tg20);
  preview_->setChecked(ortho_preview);
  kml_->setChecked(kml);
}

QString ProcessPanel::output_text() const { return output_->text(); }
void ProcessPanel::set_output_text(const QString& text) { output_->setText(text); }

void ProcessPanel::set_running(bool running) {
  if (running) {
    run_->setEnabled(false);
    cancel_->setEnabled(true);
    // An empty range makes the bar show a busy animation until progress_started() gives it a
    // scale.
    progress_->setRange(0, 0);
    progress_percent_->clear();
    bars_->reset();
    result_->clear();
    // Ending the run does not enable the report button again; the owner does that through
    // set_report_enabled() once there is a report to open.
    report_->setEnabled(false);
    set_stage_text(QString::fromUtf8("\u25CF ") + qtr(tr_, "panel.reading"));
  } else {
    run_->setEnabled(true);
    cancel_->setEnabled(false);
    // Takes a bar out of the busy state if the job ended before any progress arrived. A bar that
    // already has its scale keeps the value it reached.
    progress_started();
  }
}

// May be called on every progress report: the first call finds the maximum at 0 and sets the
// scale, and later ones leave range and value alone. The figure is written by hand because a value
// that was already 0 causes no valueChanged.
void ProcessPanel::progress_started() {
  if (progress_->maximum() == 0) {
    progress_->setRange(0, 1000);
    progress_->setValue(0);
  }
  progress_percent_->setText(progress_percent());
}

QString ProcessPanel::progress_percent() const { return percent_of(progress_); }

// Expects 0 to 1000 after progress_started(); Qt ignores values outside the range, and while the
// bar is busy no figure appears beside it.
void ProcessPanel::set_progress(int permille) { progress_->setValue(permille); }

void ProcessPanel::set_stage_text(const QString& text) {
  stage_->setProperty("idle", false);
  stage_->setText(text);
}

// The mark lets retranslate() replace this text after a language switch.
void ProcessPanel::set_stage_idle() {
  stage_->setText(qtr(tr_, "panel.progress_idle"));
  stage_->setProperty("idle", true);
}

void ProcessPanel::set_result_text(const QString& text) { result_->setText(text); }
void ProcessPanel::set_report_enabled(bool enabled) { report_->setEnabled(enabled); }
void ProcessPanel::set_run_enabled(bool enabled) { run_->setEnabled(enabled); }

// Covers the inputs but not the run, cancel and report buttons, which set_running() and the two
// enable setters control.
void ProcessPanel::lock_inputs(bool locked) {
  for (QWidget* w : std::initializer_list<QWidget*>{output_, browse_, rinex_, quality_, tg20_, crs_, preview_, kml_, layout_}) {
    w->setEnabled(!locked);
  }
  for (auto& [_, box] : systems_) box->setEnabled(!locked);
}

void ProcessPanel::set_needed_bytes(std::uintmax_t bytes) {
  needed_ = bytes;
  update_disk_hint();
}

void ProcessPanel::set_free_space_query(FreeSpaceQuery query) {
  free_space_ = std::move(query);
  update_disk_hint();
}

// No value means unknown, not zero: the text is blank, no query is set, or the query itself
// failed.
std::optional<std::uintmax_t> ProcessPanel::output_free_bytes() const {
  const QString text = output_->text().trimmed();
  if (text.isEmpty() || !free_space_) return std::nullopt;
  return free_space_(nearest_existing_folder(to_path(text)));
}

QString ProcessPanel::disk_hint() const { return disk_->text(); }
QString ProcessPanel::stage_text() const { return stage_->text(); }
QString ProcessPanel::result_text() const { return result_->text(); }

void ProcessPanel::update_disk_hint() {
  if (output_->text().trimmed().isEmpty()) {
    disk_->clear();
    return;
  }
  QStringList parts;
  // With the free space unknown the whole hint is left blank, the needed size included, since
  // there is nothing to compare it with.
  if (const auto free = output_free_bytes()) {
    parts << qtr(tr_, "panel.disk_out") + QString::fromUtf8(" \u2014 ") +
                 qtr(tr_, "panel.disk_free", {{"free", fmt::format("{:.1f}", static_cast<double>(*free) / 1e9)}});
    if (needed_ != 0) {
      parts << qtr(tr_, "panel.disk_need", {{"need", fmt::format("{:.2f}", static_cast<double>(needed_) / 1e9)}}) +
                   " " + qtr(tr_, "panel.disk_same");
      // Warns unless a tenth more than the need is free. For a need of 100 GB the limit is 110 GB,
      // so 105 GB free brings the warning and 120 GB does not. Sizes are decimal gigabytes, 1e9
      // bytes.
      if (static_cast<double>(*free) < static_cast<double>(needed_) * 1.1) {
        parts << QString::fromUtf8("\u26A0\uFE0F ") + qtr(tr_, "panel.disk_low");
      }
    }
  }
  // Removable and network drives are only told apart on Windows; this build gives no such hint.
  disk_->setText(parts.join(QString::fromUtf8("   \u00B7   ")));
}

void ProcessPanel::browse() {
  const QString dir = QFileDialog::getExistingDirectory(this, qtr(tr_, "panel.output_folder"), output_->text());
  // An empty path means the dialog was cancelled, and the present folder stays.
  if (dir.isEmpty()) return;
  output_->setText(dir);
  // Setting the text by code does not emit textEdited, so the choice is reported here to count as
  // an edit by hand, like typing.
  emit outputEdited(dir);
}

}  // namespace trv::ui
