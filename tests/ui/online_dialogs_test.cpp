// The survey dialog and the update dialog, driven through their buttons; the update dialog
// downloads from a server on loopback.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>
#include <fstream>

#include <fmt/format.h>

#include "core/log.h"
#include "core/version.h"
#include "online/telemetri.h"
#include "ui/survey_dialog.h"
#include "ui/theme.h"
#include "ui/update_check.h"
#include "tests/online/loopback_server.h"

using namespace trv;
using namespace trv::ui;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using trv::testing::LoopbackServer;
using trv::testing::Reply;
using trv::testing::Seen;

namespace {

// The visible button of the current page with this answer ("yes", "no", ...) or object name.
QPushButton* answer(QDialog& d, const char* which) {
  for (QPushButton* b : d.findChildren<QPushButton*>()) {
    // Pages reuse answers such as "yes", so a button hidden on another page must not match. While
    // the dialog itself is hidden, isVisible() is false for every child, and the filter is dropped
    // or nothing would be found.
    if (!b->isVisible() && d.isVisible()) continue;
    if (b->property("answer").toString() == which || b->objectName() == which) return b;
  }
  return nullptr;
}

// Pages are replaced by deleteLater and new widgets are shown on the next turn of the loop.
void settle() {
  // processEvents() alone leaves deleteLater requests pending here, so they are sent by name
  // first. Otherwise the buttons of a replaced page could still be found.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

void click(QDialog& d, const char* which) {
  settle();
  QPushButton* b = answer(d, which);
  // QVERIFY2 returns from this helper only. The test is marked as failed, but its remaining lines
  // still run.
  QVERIFY2(b, which);
  b->click();
}

// The test servers send the body "abc" for a download that has to pass against this digest.
constexpr const char* ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

}  // namespace

class TestOnlineDialogs : public QObject {
  Q_OBJECT
 private:
  Translator tr_{"en"};
  fs::path dir_;

  // Uploads land here instead of going to a server. One test object runs all slots, so init() has
  // to empty the list.
  std::vector<online::SurveyUpload> sent_;
  std::unique_ptr<SurveyDialog> survey() {
    auto d = std::make_unique<SurveyDialog>(tr_, Json{{"surum", "1.2"}}, dir_, nullptr, dir_ / "Trevana_Report.html");
    d->set_sender([this](online::SurveyUpload u) { sent_.push_back(std::move(u)); });
    d->show();
    return d;
  }

 private slots:
  void init() {
    sent_.clear();
    // The process id keeps parallel runs out of each other's folder. Some tests require the folder
    // to be empty at the end, so leftovers are removed first.
    dir_ = fs::temp_directory_path() / fmt::format("trv_online_dialogs_{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void cleanup() { fs::remove_all(dir_); }

  void surveyNoThenCloseSendsOnlyTheFirstAnswer() {
    auto d = survey();
    click(*d, "no");
    click(*d, "close");
    QCOMPARE(d->result(), int(QDialog::Accepted));
    QCOMPARE(sent_.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(online::json_line(sent_[0].answers)), QString(R"({"routewise": false})"));
    QVERIFY(!sent_[0].share_reports);
  }

  void surveyClosedOnTheSecondQuestionSendsNothing() {
    auto d = survey();
    click(*d, "yes");
    settle();
    // Finding the rating button shows that the first answer was accepted and the second page is up
    // before the dialog is dismissed.
    QVERIFY(answer(*d, "rate7"));
    d->reject();
    QCOMPARE(sent_.size(), std::size_t(0));
  }

  void surveyFullPathKeepsTheOrderTheNoteAndTenPlans() {
    auto d = survey();
    QStringList picked;
    // Twelve paths, two more than the dialog keeps. Only the names are made; the files are not
    // created.
    for (int i = 0; i < 12; ++i) picked << QString::fromStdString((dir_ / fmt::format("plan{}.pdf", i)).string());
    d->set_file_picker([&](QWidget*, const QString&, const QString& filter) {
      // QVERIFY expands to a bare return, which does not compile in a lambda returning a
      // QStringList. The inner void lambda gives it a place to return from.
      [&] { QVERIFY(filter.startsWith("Reports (*.pdf")); }();
      return picked;
    });
    click(*d, "yes");
    click(*d, "rate7");
    click(*d, "yes");
    click(*d, "no");
    click(*d, "yes");
    // click() settles before it presses, not after, so the page opened by the last click needs its
    // own turn of the loop.
    settle();
    auto* note = d->findChild<QPlainTextEdit*>("surveyNote");
    QVERIFY(note);
    // 1501 characters go in and 1000 are expected out. They are plain ASCII, so the byte count of
    // the std::string equals the character count.
    note->setPlainText(QString(" ") + QString(1500, 'n'));
    click(*d, "yes");
    click(*d, "pick");
    QCOMPARE(d->plan_files().size(), std::size_t(10));
    click(*d, "send");
    QCOMPARE(sent_.size(), std::size_t(1));
    const online::SurveyUpload& u = sent_[0];
    QVERIFY(u.share_reports);
    QCOMPARE(u.plans.size(), std::size_t(10));
    QCOMPARE(u.report, dir_ / "Trevana_Report.html");
    QStringList keys;
    // The answers sit in an ordered_json, which iterates in insertion order, so this list also
    // checks the order in which they were recorded.
    for (const auto& [k, v] : u.answers.items()) keys << QString::fromStdString(k);
    QCOMPARE(keys, QStringList({"routewise", "tutarlilik", "sure_dogru", "hava_tutarli", "rapor_tutarsiz", "not",
                                "rapor_paylasim"}));
    QCOMPARE(u.answers["tutarlilik"].get<int>(), 7);
    QCOMPARE(u.answers["not"].get<std::string>().size(), std::size_t(1000));
    QCOMPARE(u.language, std::string("en"));
  }

  void surveySummaryOfAResult() {
    MultiResult r;
    r.flights.resize(2);
    // Two FIXED and one FLOAT make a total of 3, hence 2/3 = 0.667, 1/3 = 0.333 and 0.0 for the
    // remaining ratio. Comparing text also pins key order, spacing and rounding.
    r.counts[SolutionStatus::FIXED] = 2;
    r.counts[SolutionStatus::FLOAT] = 1;
    const Json s = survey_summary(r);
    QCOMPARE(QString::fromStdString(online::json_line(s)),
             QString(R"({"surum": "1.2", "ucus": {"ucus_sayisi": 2, "sabit_oran": 0.667, "kayan_oran": 0.333, )"
                     R"("tekil_oran": 0.0}, "gnss": {}, "ortam": {}})"));
  }

  void humanSizes() {
    QCOMPARE(human_size(0), QString());
    // 1536 / 1024 = 1.5, shown as a whole 2 KB; megabytes keep one decimal, as 15728640 / 1048576
    // = 15.0. Zero gives an empty text.
    QCOMPARE(human_size(1536), QString("2 KB"));
    QCOMPARE(human_size(15728640), QString("15.0 MB"));
  }

  void updateDialogVerifiesRemovesBadFilesAndRunsNothingHere() {
    LoopbackServer server([](const Seen& s) {
      Reply r;
      r.body = s.target == "/bad.deb" ? "abd" : "abc";
      return r;
    });
    int launches = 0;
    auto open_dialog = [&](const std::string& path) {
      online::UpdateInfo info;
      info.available = true;
      info.latest = "9.0";
      info.current = PROGRAM_VERSION;
      info.url = server.base() + path;
      // The padding means the good download passes only if surrounding spaces in the digest are
      // ignored.
      info.sha256 = std::string(" ") + ABC_SHA256 + " ";
      auto d = std::make_unique<UpdateDialog>(info, tr_, nullptr);
      d->set_download_folder(dir_);
      // Counts launches instead of starting an installer.
      d->set_launcher([&](const fs::path&, bool) {
        ++launches;
        return true;
      });
      d->show();
      return d;
    };
    {
      auto d = open_dialog("/bad.deb");
      d->findChild<QPushButton*>("primary")->click();
      // The download runs through the event loop, so the result is polled for up to ten seconds.
      QTRY_COMPARE_WITH_TIMEOUT(d->status_text(), QString::fromStdString(tr_.tr("update.bad_hash")), 10000);
      QVERIFY(fs::is_empty(dir_));
      // An enabled button lets the user try again after a failed download.
      QVERIFY(d->findChild<QPushButton*>("primary")->isEnabled());
    }
    if (!online::installer_runs_here()) {
      auto d = open_dialog("/good.deb");
      d->findChild<QPushButton*>("primary")->click();
      QTRY_VERIFY_WITH_TIMEOUT(d->status_text().contains("good.deb"), 10000);
      QVERIFY(fs::exists(dir_ / "good.deb"));
      QCOMPARE(launches, 0);
    }
  }

  // The silent chain against an update service on loopback: a verified installer is handed to
  // the user in the status line; one whose digest does not match is removed without a word.
  void silentChainVerifiesBeforeAnythingAndClearsItsLineOnFailure() {
    // No launcher is replaced in this test, so it must not run where a verified installer could be
    // started.
    if (online::installer_runs_here()) QSKIP("this system starts installers");
    for (const bool good : {true, false}) {
      LoopbackServer server([good](const Seen& s) {
        Reply r;
        // rfind with position 0 is a starts-with test: the update query gets the JSON, and any
        // other request gets the installer body.
        if (s.target.rfind(online::UPDATE_PATH, 0) == 0) {
          r.body = Json{{"available", true}, {"latest", "99.1"}, {"current", PROGRAM_VERSION},
                        {"url", "/dl/trevana_99.1.deb"}, {"sha256", good ? ABC_SHA256 : std::string(64, '0')}}
                       .dump();
        } else {
          r.body = "abc";
        }
        return r;
      });
      // Each round has a new server address, so the settings are rewritten. This replaces the file
      // from main(), including its network_services entry. The temporary stream closes at the end
      // of the statement, before the check reads the file.
      std::ofstream(fs::path(std::getenv("XDG_CONFIG_HOME")) / "Velmora" / "Trevana" / "settings.json")
          << Json{{"extra", {{"maker_service", server.base()}}}}.dump();
      const fs::path file = online::download_dir() / "trevana_99.1.deb";
      // A file left by an earlier run would satisfy the exists check below.
      fs::remove(file);
      QMainWindow window;
      auto* line = new QLabel(&window);
      // The chain receives only the window, so the label has to be found inside it.
      line->setObjectName("statusLine");
      window.statusBar()->addWidget(line);
      check_on_startup(&window, tr_);
      if (good) {
        QTRY_VERIFY_WITH_TIMEOUT(line->text().contains("trevana_99.1.deb"), 10000);
        QVERIFY(fs::exists(file));
        fs::remove(file);
      } else {
        // Wait for both the query and the download first. The line starts empty and the file
        // absent, so the next condition would otherwise hold before anything had happened.
        QTRY_VERIFY_WITH_TIMEOUT(server.requests().size() == 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(line->text().isEmpty() && !fs::exists(file), 10000);
        QVERIFY(!fs::exists(file.string() + online::PARTIAL_SUFFIX));
      }
    }
  }

  void closingTheUpdateDialogHalfWayRemovesThePartialFile() {
    const std::string big(3'000'000, 'q');
    LoopbackServer server([&](const Seen&) {
      Reply r;
      r.body = big;
      // 3,000,000 bytes in chunks of 32768 make 92 chunks; at 20 ms each the transfer lasts about
      // 1.8 s, long enough to close the dialog midway.
      r.chunk = 32768;
      r.chunk_delay_ms = 20;
      return r;
    });
    online::UpdateInfo info;
    info.available = true;
    info.latest = "9.0";
    info.url = server.base() + "/slow.deb";
    info.sha256 = ABC_SHA256;
    auto d = std::make_unique<UpdateDialog>(info, tr_, nullptr);
    d->set_download_folder(dir_);
    d->show();
    d->findChild<QPushButton*>("primary")->click();
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(dir_ / "slow.deb.indiriliyor"), 10000);
    // Destroys the dialog while the download is running. Removal of the partial file may finish
    // later, so the folder is polled.
    d.reset();
    QTRY_VERIFY_WITH_TIMEOUT(fs::is_empty(dir_), 10000);
  }
};

int main(int argc, char** argv) {
  // A private settings folder keeps the user's own configuration out of the tests. It must exist
  // and be exported before anything loads settings.
  const fs::path config = fs::temp_directory_path() / fmt::format("trv_online_dialogs_config_{}", ::getpid());
  fs::create_directories(config / "Velmora" / "Trevana");
  std::ofstream(config / "Velmora" / "Trevana" / "settings.json")
      << R"({"telemetry_enabled": false, "extra": {"network_services": false}})";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // The platform plugin is chosen when QApplication is constructed, so this comes first. A value
  // set by the caller is kept.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setup_logging_headless();
  QApplication app(argc, argv);
  apply_theme(app, "dark");
  TestOnlineDialogs test;
  // qExec returns 0 when all tests pass, and that value becomes the exit code.
  const int rc = QTest::qExec(&test, argc, argv);
  fs::remove_all(config);
  return rc;
}

#include "online_dialogs_test.moc"
