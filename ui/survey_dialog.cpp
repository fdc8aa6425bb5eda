/*
 * Asks a short series of questions about a finished result and hands the answers to a background
 * upload. One dialog shows one page at a time: a page method empties the shared body, builds its
 * widgets and connects buttons that lead on. A no to the first question goes to a closing page; a
 * yes goes through a rating, three yes/no questions and a note, then optionally to a choice of
 * files. The paths meet in finish, which packs answers_ with the summary, sends them and closes
 * the dialog.
 */
#include "ui/survey_dialog.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QUrl>
#include <QVBoxLayout>
#include <thread>

#include "core/log.h"
#include "core/version.h"
#include "online/services.h"
#include "online/telemetri.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace trv::ui {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Json survey_summary(const MultiResult& result) {
  const int sum = result.counts.total();
  // With no solutions at all the divisor becomes 1, so the shares are 0 and nothing is divided by
  // zero. Being a double, it also prevents integer division: 750 of 1000 gives 0.75, not 0.
  const double total = sum > 0 ? sum : 1;
  Json ucus;
  ucus["ucus_sayisi"] = result.flights.size();
  ucus["sabit_oran"] = online::round_to(result.counts[SolutionStatus::FIXED] / total, 3);
  ucus["kayan_oran"] = online::round_to(result.counts[SolutionStatus::FLOAT] / total, 3);
  ucus["tekil_oran"] = online::round_to(result.counts[SolutionStatus::SINGLE] / total, 3);
  Json summary;
  summary["surum"] = PROGRAM_VERSION;
  summary["ucus"] = ucus;
  // These two stay empty objects, so their keys are present although nothing is filled in here.
  summary["gnss"] = Json::object();
  summary["ortam"] = Json::object();
  return summary;
}

SurveyDialog::SurveyDialog(Translator& translator, Json summary, fs::path report_folder, QWidget* parent,
                           fs::path report_path)
    : QDialog(parent),
      tr_(translator),
      summary_(std::move(summary)),
      report_folder_(std::move(report_folder)),
      report_path_(std::move(report_path)) {
  // The pages reach the network, the file chooser and the browser through these three stored
  // functions, not directly. The upload gets its own thread, so the window does not wait for the
  // network.
  send_ = [](online::SurveyUpload upload) {
    // Outlives the dialog with its own copies; ends with the process if the application quits.
    std::thread([upload = std::move(upload)]() mutable { online::run_survey_upload(std::move(upload)); }).detach();
  };
  pick_ = [](QWidget* p, const QString& caption, const QString& filter) {
    return QFileDialog::getOpenFileNames(p, caption, QString(), filter);
  };
  open_page_ = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };

  setModal(true);
  setFixedSize(580, 400);
  setWindowTitle(qtr(tr_, "survey.title"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 20, 22, 18);
  layout->setSpacing(14);
  body_ = new QWidget(this);
  body_layout_ = new QVBoxLayout(body_);
  body_layout_->setContentsMargins(0, 0, 0, 0);
  body_layout_->setSpacing(14);
  layout->addWidget(body_);
  // Takes up the spare height, so short pages stay at the top of the fixed-size window.
  layout->addStretch(1);
  // Fills body_layout_, so it has to come after the layout is set up.
  page_q1();
}

void SurveyDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Centres the dialog on its parent each time it is shown; without a parent the position is left
  // alone. A parent frame of 1000 x 800 at (100, 100) puts the 580 x 400 dialog at (310, 300).
  if (QWidget* p = parentWidget()) {
    const QRect frame = p->frameGeometry();
    move(frame.center() - rect().center());
  }
}

// Taking an item out of a layout does not remove its widget, which is a child of body_, so widgets
// are deleted separately. The deletion must be deferred: this usually runs inside the click
// handler of a button on the page being cleared, and deleting that button at once would destroy
// the handler while it is running.
void SurveyDialog::clear_body() {
  while (QLayoutItem* item = body_layout_->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    // Button rows are layouts nested one level deep, and the clearing goes no deeper. Widgets
    // placed in a further nested layout would stay on screen.
    if (QLayout* l = item->layout()) {
      while (QLayoutItem* inner = l->takeAt(0)) {
        if (QWidget* w = inner->widget()) w->deleteLater();
        delete inner;
      }
    }
    delete item;
  }
}

QLabel* SurveyDialog::title(const std::string& key) {
  auto* label = new QLabel(qtr(tr_, key), body_);
  label->setObjectName("title");
  label->setWordWrap(true);
  body_layout_->addWidget(label);
  return label;
}

void SurveyDialog::hint(const std::string& key) {
  auto* label = new QLabel(qtr(tr_, key), body_);
  label->setObjectName("muted");
  label->setWordWrap(true);
  body_layout_->addWidget(label);
}

QPushButton* SurveyDialog::button(const std::string& key, bool primary) {
  auto* b = new QPushButton(qtr(tr_, key), body_);
  b->setCursor(Qt::PointingHandCursor);
  if (primary) b->setObjectName("primary");
  return b;
}

// Adds a no/yes row that records the choice under answer_key and then calls next. The callback has
// to build the following page or finish, because nothing here removes the current one.
void SurveyDialog::yes_no(const char* answer_key, std::function<void()> next) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  QPushButton* no = button("survey.no", false);
  QPushButton* yes = button("survey.yes", true);
  // Marks the buttons in a way that does not depend on their translated text.
  no->setProperty("answer", "no");
  yes->setProperty("answer", "yes");
  row->addWidget(no);
  row->addWidget(yes);
  body_layout_->addLayout(row);
  // Copied into a string, so the handlers do not depend on the caller's pointer staying valid.
  const std::string key = answer_key;
  connect(no, &QPushButton::clicked, this, [this, key, next] {
    // Stored before next runs, because the callbacks of page_q1 and page_final read the answer
    // back.
    answers_[key] = false;
    next();
  });
  connect(yes, &QPushButton::clicked, this, [this, key, next] {
    answers_[key] = true;
    next();
  });
}

void SurveyDialog::page_q1() {
  clear_body();
  title("survey.q1");
  yes_no("routewise", [this] {
    if (answers_["routewise"].get<bool>()) page_rating();
    else page_no();
  });
}

// Both buttons end in finish(false), so a no to the first question is sent as well; one of them
// opens a web page first.
void SurveyDialog::page_no() {
  clear_body();
  title("survey.no_msg");
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  QPushButton* close = button("survey.close", false);
  QPushButton* open = button("survey.open_routewise", true);
  close->setProperty("answer", "close");
  open->setProperty("answer", "open");
  row->addWidget(close);
  row->addWidget(open);
  body_layout_->addLayout(row);
  connect(open, &QPushButton::clicked, this, [this] {
    open_page_(QString::fromUtf8(online::ROUTEWISE_PAGE));
    finish(false);
  });
  connect(close, &QPushButton::clicked, this, [this] { finish(false); });
}

void SurveyDialog::page_rating() {
  clear_body();
  title("survey.q2");
  hint("survey.q2_hint");
  auto* row = new QHBoxLayout;
  row->setSpacing(6);
  for (int i = 1; i <= 10; ++i) {
    auto* b = new QPushButton(QString::number(i), body_);
    b->setObjectName(QString("rate%1").arg(i));
    b->setMinimumWidth(38);
    b->setCursor(Qt::PointingHandCursor);
    row->addWidget(b);
    connect(b, &QPushButton::clicked, this, [this, i] {
      // Clicking 8 stores the number 8. The nested callbacks then fix the order of the three
      // questions, each page being built after the previous answer is stored.
      answers_["tutarlilik"] = i;
      page_yes_no("survey.q3a", "sure_dogru", [this] {
        page_yes_no("survey.q3b", "hava_tutarli", [this] { page_yes_no("survey.q3c", "rapor_tutarsiz", [this] { page_final(); }); });
      });
    });
  }
  body_layout_->addLayout(row);
}

void SurveyDialog::page_yes_no(const std::string& key, const char* answer_key, std::function<void()> next) {
  clear_body();
  title(key);
  yes_no(answer_key, std::move(next));
}

void SurveyDialog::page_final() {
  clear_body();
  title("survey.thanks");
  hint("survey.note_label");
  auto* note = new QPlainTextEdit(body_);
  note->setObjectName("surveyNote");
  note->setFixedHeight(90);
  note->setStyleSheet(QString("QPlainTextEdit#surveyNote { background: %1; color: %2; border: 1px solid %3; "
                              "border-radius: 8px; padding: 6px; } QPlainTextEdit#surveyNote:focus { border-color: %4; }")
                          .arg(pal("input"), pal("text"), pal("line"), pal("accent")));
  body_layout_->addWidget(note);
  auto* share = new QLabel(qtr(tr_, "survey.share_q"), body_);
  share->setWordWrap(true);
  body_layout_->addWidget(share);
  yes_no("rapor_paylasim", [this, note] {
    // The note goes in before the sharing answer: keys keep the order of answering.
    const bool shared = answers_["rapor_paylasim"].get<bool>();
    // Overwriting an existing key would leave it at its old position, so it is erased first and
    // added again behind the note.
    answers_.erase("rapor_paylasim");
    // The text is read here, before page_plans clears the editor away.
    answers_["not"] = online::survey_note(s(note->toPlainText()));
    answers_["rapor_paylasim"] = shared;
    if (shared) page_plans();
    else finish(false);
  });
}

// Choosing files is optional: with an empty plans_ the send button still works, and finish passes
// on the report path without extra files.
void SurveyDialog::page_plans() {
  clear_body();
  title("survey.plan_q");
  hint("survey.plan_hint");
  auto* list = new QLabel(body_);
  list->setObjectName("muted");
  list->setWordWrap(true);
  body_layout_->addWidget(list);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  QPushButton* pick = button("survey.plan_pick", false);
  pick->setProperty("answer", "pick");
  QPushButton* send = button("survey.plan_send", true);
  send->setProperty("answer", "send");
  row->addWidget(pick);
  row->addWidget(send);
  body_layout_->addLayout(row);
  connect(pick, &QPushButton::clicked, this, [this, list] {
    const QStringList files = pick_(this, qtr(tr_, "survey.plan_pick"),
                                    "Reports (*.pdf *.html *.htm *.kml *.kmz *.csv *.txt *.jpg *.png);;All (*.*)");
    // Cancelling the chooser keeps the earlier selection, while a new selection replaces it as a
    // whole.
    if (files.isEmpty()) return;
    plans_.clear();
    QStringList names;
    for (const QString& f : files) {
      // Files past the limit are left out in the order the chooser returned them; the label lists
      // just the names that were kept.
      if (plans_.size() >= online::SURVEY_MAX_PLANS) break;
      plans_.push_back(to_path(f));
      names << q(plans_.back().filename());
    }
    list->setText(names.join('\n'));
  });
  connect(send, &QPushButton::clicked, this, [this] { finish(true); });
}

void SurveyDialog::finish(bool with_reports) {
  online::SurveyUpload upload;
  upload.answers = answers_;
  upload.summary = summary_;
  upload.language = tr_.language();
  upload.share_reports = with_reports;
  // Without sharing, the report and plans fields keep their defaults, so none of these paths
  // enters the upload.
  if (with_reports) {
    upload.report = report_path_;
    upload.plans = plans_;
  }
  upload.services = online::service_addresses();
  upload.credential = online::client_credential();
  // Handed over before accept, because closing a dialog made by offer_survey also leads to its
  // deletion.
  send_(std::move(upload));
  accept();
}

void offer_survey(QWidget* parent, Translator& translator, const MultiResult& result) {
  // Without an HTML report the path is empty, and so is the folder derived from it.
  const fs::path report = result.report_html.value_or(fs::path{});
  // Window-modal without a nested event loop; the dialog deletes itself when it closes.
  auto* dialog = new SurveyDialog(translator, survey_summary(result), report.parent_path(), parent, report);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName("surveyDialog");
  dialog->open();
}

}  // namespace trv::ui
