// The desktop's dialogs, themes, start screen and base-station panel, driven as a user drives
// them: themes previewed and kept or dropped, languages picked, coordinates typed in every
// display mode, the start screen waited for and clicked away.
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSignalSpy>
#include <QTableWidget>
#include <QtTest>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

#include "core/constants.h"
#include "core/coords.h"
#include "core/geoid.h"
#include "core/log.h"
#include "i18n/settings.h"
#include "i18n/translator.h"
#include "ui/bases_panel.h"
#include "ui/flights_panel.h"
#include "ui/language_dialog.h"
#include "ui/main_window.h"
#include "ui/qt_text.h"
#include "ui/settings_dialog.h"
#include "ui/splash_screen.h"
#include "ui/theme.h"
#include "ui/process_panel.h"
#include "ui/update_check.h"

namespace fs = std::filesystem;
using namespace trv;
using namespace trv::ui;

namespace {

// The expected English text. It has a translator of its own, so it stays English while a test
// switches the shared default translator to Turkish.
QString en(std::string_view key, const TrParams& params = {}) {
  static Translator t("en");
  return q(t.tr(key, params));
}

// Valid only once main() has built the QApplication; the cast relies on the instance being of that
// type.
QApplication& app() { return *static_cast<QApplication*>(QCoreApplication::instance()); }

// The colour the window really shows at a point of its background.
QColor window_background(QWidget& w) { return w.grab().toImage().pixelColor(3, 3); }

// A base with a marker and an antenna 1.5 m above it. The offset lets a test see that marker and
// antenna are kept apart.
ScannedFile base_at(const std::string& name, double lat_deg, double lon_deg, double h) {
  ScannedFile f;
  f.path = fs::path("/survey/base") / name;
  f.kind = FileKind::RINEX_OBS;
  RinexHeader header;
  header.approx_xyz = geodetic_to_ecef(lat_deg * DEG2RAD, lon_deg * DEG2RAD, h);
  header.antenna_delta_hen = Vec3(1.5, 0.0, 0.0);
  f.header = header;
  return f;
}

// Delivers the close event directly and waits for its handler, as if the window's frame had been
// used. This lets tests tell closing by the frame from Escape or a button.
void send_close(QWidget& w) {
  QCloseEvent close;
  QApplication::sendEvent(&w, &close);
}

}  // namespace

// Tests on real widgets that share state across the process: the settings file, the default
// translator, the application's style sheet and the current palette. init() resets these before
// each slot, so the slots do not depend on their order. Dialogs work on the settings object they
// are given, so most tests compare three things: that object, the file read back with load(), and
// what the window shows.
class TestDesktop : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void themesProduceTheirPaletteAndFallBackToNight();
  void themeTextIsReadableOnEverySurface();
  void previewThenEscapeRestoresTheStoredTheme();
  void previewThenSaveKeepsAndStoresTheTheme();
  void settingsSaveWritesEveryChoice();
  void settingsFrameCloseSavesOnlyTheFirstRunMark();
  void languageDialogSwitchesAtOnceAndSaves();
  void firstRunAsksOnceAndNeverAgain();

  void splashTimingFollowsLoading();
  void splashFinishesOnceOnClickOrWhenDone();

  void coordinatesRoundTripAtTheDisplayedPrecision();
  void gridEditMovesLatitudeAndKeepsHeight();
  void gridEditWithoutMarkerUsesTheMiddleZone();
  void typingKeyByKeyFollowsInTheSummary();
  void typingAGridEastingStaysInItsZone();
  void editorRefusesWhatIsNoNumber();
  void invalidCoordinateIsRefusedAndKeepsThePreviousValue();
  void modeAndEditsSurviveLanguageSwitchAndRescan();
  void summaryShowsOrthometricHeightWithAGeoid();
  void gridValuesOnlyInsideTheirZones();
  void firstRunShowsTheSharingChoiceBesideTheLanguage();
  void updateFailuresSayWhatToDo();
  void disabledTickBoxesStayVisible();
  void focusedStartButtonKeepsItsLabelClear();
  void tickBoxLeavesTheFlightNameClear();
  void outputLayoutChoiceGrowsWithItsLanguage();

 private:
  // Asked anew at each call, so the path follows the configuration folder that main() sets.
  fs::path settings_file() const { return settings_path(); }
  AppSettings settings_;
};

// Qt Test calls this before each slot. Removing a file that does not exist is no error, so a first
// run and one after a save start alike. The translator is set to English although the default
// settings say "tr"; some tests rely on that difference.
void TestDesktop::init() {
  fs::remove(settings_file());
  settings_ = AppSettings{};
  default_translator().set_language("en");
  apply_theme(app(), "dark");
}

// Runs after failed slots too, so a theme left in preview does not stay on the application.
void TestDesktop::cleanup() { apply_theme(app(), "dark"); }

// --- theme ----------------------------------------------------------------------------------

void TestDesktop::themesProduceTheirPaletteAndFallBackToNight() {
  struct Case {
    std::string code;
    const char* accent;
    const char* bg;
  };
  for (const Case& c : std::vector<Case>{{"dark", "#14b8a6", "#0b1220"},
                                         {"light", "#0b7a99", "#eef1f6"},
                                         {"ocean", "#5b9dff", "#070d1c"},
                                         {"sepia", "#14b8a6", "#0b1220"}}) {
    // stylesheet() also makes the theme's palette the current one, which pal() reads. It has to be
    // called before the accent is checked.
    const QString sheet = stylesheet(c.code);
    QCOMPARE(pal("accent"), QString(c.accent));
    QVERIFY2(sheet.startsWith(QString("QWidget { background: ") + c.bg), qPrintable(sheet.left(80)));
    // Every placeholder filled; the check mark is an absolute path with forward slashes.
    QVERIFY2(!sheet.contains(QRegularExpression(R"(\{[a-z_0-9]+\})")), c.code.c_str());
    // Qt style sheets treat a backslash as an escape, so a path written with backslashes would not
    // be found.
    QVERIFY(!sheet.contains('\\'));
#ifndef __APPLE__
    QVERIFY(sheet.section('\n', 0, 0).contains("font-family: 'Segoe UI', sans-serif;"));
#endif
  }
  // An unknown theme code gives exactly the first theme's sheet, not just the same accent.
  QCOMPARE(stylesheet("sepia"), stylesheet("dark"));
  // An unknown palette name yields a grey, or the caller's own fallback, instead of an invalid
  // colour.
  QCOMPARE(pal("no_such_entry"), QString("#888888"));
  QCOMPARE(pal("no_such_entry", "#123456"), QString("#123456"));
}

void TestDesktop::themeTextIsReadableOnEverySurface() {
  // Body text at WCAG AA (4.5): normal and secondary text on every surface it is drawn on, text
  // on accent-coloured backgrounds, accent labels inside cards.
  struct Pair {
    const char* fg;
    const char* bg;
  };
  // Foreground and background by palette name. A new surface that carries text needs an entry here
  // to be covered.
  const std::vector<Pair> pairs{{"text", "bg"},     {"text", "panel"},    {"text", "panel2"}, {"text", "input"},
                                {"text", "hover"},  {"muted", "bg"},      {"muted", "panel"}, {"muted", "panel2"},
                                {"muted", "input"}, {"sel_text", "accent"}, {"accent", "panel"}};
  for (const Theme& theme : TEMALAR) {
    // Called for its side effect: it switches the palette from which pal_color() reads below.
    // Without it each pass would measure the same theme.
    stylesheet(theme.code);
    for (const Pair& p : pairs) {
      const double ratio = contrast_ratio(pal_color(p.fg), pal_color(p.bg));
      QVERIFY2(ratio >= 4.5, qPrintable(QString("%1: %2 on %3 is %4").arg(theme.code, p.fg, p.bg).arg(ratio)));
    }
  }
  // Checks the formula itself: black on white is (1 + 0.05) / (0 + 0.05) = 21, the largest ratio
  // possible.
  QCOMPARE(std::round(contrast_ratio(QColor("#000000"), QColor("#ffffff"))), 21.0);
}

void TestDesktop::previewThenEscapeRestoresTheStoredTheme() {
  MainWindow window(settings_, default_translator());
  window.show();
  QCOMPARE(window_background(window), QColor("#0b1220"));
  // The dialog gets the window's own settings object, so a preview that wrote into it too early
  // would show in window.settings() below.
  SettingsDialog dialog(window.settings(), default_translator(), &window);
  dialog.show();
  // Entry 2 is the ocean theme; the order is dark, light, ocean.
  dialog.theme_choice()->setCurrentIndex(2);
  // The open main window restyles at once.
  QCOMPARE(app().styleSheet(), stylesheet("ocean"));
  QCOMPARE(window_background(window), QColor("#070d1c"));
  QTest::keyClick(&dialog, Qt::Key_Escape);
  QCOMPARE(dialog.result(), int(QDialog::Rejected));
  QCOMPARE(app().styleSheet(), stylesheet("dark"));
  QCOMPARE(pal("accent"), QString("#14b8a6"));
  // The pixel is checked besides the style sheet, because an open window could keep its old
  // colours although the sheet was put back.
  QCOMPARE(window_background(window), QColor("#0b1220"));
  QCOMPARE(window.settings().theme, std::string("dark"));
  // init() removed the file, so its absence shows that neither the preview nor Escape saved
  // anything.
  QVERIFY(!fs::exists(settings_file()));
}

void TestDesktop::previewThenSaveKeepsAndStoresTheTheme() {
  MainWindow window(settings_, default_translator());
  window.show();
  SettingsDialog dialog(window.settings(), default_translator(), &window);
  dialog.show();
  // Two previews in a row: the save must keep the last one shown, not the first.
  dialog.theme_choice()->setCurrentIndex(1);
  dialog.theme_choice()->setCurrentIndex(2);
  dialog.save_button()->click();
  QCOMPARE(dialog.result(), int(QDialog::Accepted));
  QCOMPARE(app().styleSheet(), stylesheet("ocean"));
  QCOMPARE(window_background(window), QColor("#070d1c"));
  QCOMPARE(window.settings().theme, std::string("ocean"));
  // Read back from the file, as the next start of the program would; the line above covers the
  // object in memory.
  QCOMPARE(AppSettings::load().theme, std::string("ocean"));
}

void TestDesktop::settingsSaveWritesEveryChoice() {
  settings_.language = "de";  // not offered: shown as English, saved as English
  settings_.theme = "sepia";  // unknown: the first theme is shown
  settings_.antex_path = "/old/igs14.atx";
  SettingsDialog dialog(settings_, default_translator());
  QCOMPARE(dialog.language_choice()->currentText(), QString("English"));
  QCOMPARE(dialog.theme_choice()->currentText(), QString::fromUtf8("TRV Gece"));
  QCOMPARE(dialog.antex_field()->text(), QString("/old/igs14.atx"));
  // The defaults, opposite to what is set further down, so that each box is seen to change.
  QVERIFY(!dialog.ratio_dynamic_box()->isChecked());
  QVERIFY(dialog.telemetry_box()->isChecked());
  QCOMPARE(dialog.windowTitle(), en("settings.title"));

  // Browse puts the picked file into the field; a cancelled pick changes nothing.
  QString picked = "/cal/igs20.atx";
  QString asked_title, asked_filter;
  // Replaces the system's file dialog, which would wait for a user. The callback reads picked by
  // reference, so the test can change the answer between clicks.
  dialog.set_file_picker([&](const QString& title, const QString& filter) {
    asked_title = title;
    asked_filter = filter;
    return picked;
  });
  dialog.browse_button()->click();
  QCOMPARE(asked_title, en("panel.antex_file"));
  QCOMPARE(asked_filter, QString("ANTEX (*.atx);;All files (*.*)"));
  QCOMPARE(dialog.antex_field()->text(), picked);
  // An empty path stands for a cancelled dialog.
  picked.clear();
  dialog.browse_button()->click();
  QCOMPARE(dialog.antex_field()->text(), QString("/cal/igs20.atx"));

  dialog.antex_field()->setText("   ");  // only spaces: the built-in calibrations
  dialog.ratio_dynamic_box()->setChecked(true);
  dialog.telemetry_box()->setChecked(false);
  dialog.save_button()->click();
  const AppSettings stored = AppSettings::load();
  QCOMPARE(stored.language, std::string("en"));
  QCOMPARE(stored.theme, std::string("dark"));
  QCOMPARE(stored.antex_path, std::string());
  QVERIFY(stored.ratio_dynamic);
  QVERIFY(!stored.telemetry_enabled);
  // Saving the settings also marks the first run as done, although no control in the dialog stands
  // for it.
  QVERIFY(stored.onboarding_done);
  // The save has to bring the file and the caller's object to the same state; a field written to
  // one of them alone fails here.
  QCOMPARE(stored, settings_);

  // A language chosen here switches with the save, this dialog included.
  SettingsDialog again(settings_, default_translator());
  // Entry 0 is Turkish. Unlike a theme, a picked language is not previewed.
  again.language_choice()->setCurrentIndex(0);
  QCOMPARE(default_translator().language(), std::string("en"));  // not before the save
  again.save_button()->click();
  QCOMPARE(AppSettings::load().language, std::string("tr"));
  QCOMPARE(default_translator().language(), std::string("tr"));
  QCOMPARE(again.windowTitle(), q(Translator("tr").tr("settings.title")));
}

void TestDesktop::settingsFrameCloseSavesOnlyTheFirstRunMark() {
  SettingsDialog dialog(settings_, default_translator());
  dialog.show();
  // Three choices changed and then dropped. Only the first-run mark may reach the file.
  dialog.theme_choice()->setCurrentIndex(1);
  dialog.telemetry_box()->setChecked(false);
  dialog.language_choice()->setCurrentIndex(0);
  send_close(dialog);
  QCOMPARE(dialog.result(), int(QDialog::Rejected));
  QVERIFY(!dialog.isVisible());
  const AppSettings stored = AppSettings::load();
  QVERIFY(stored.onboarding_done);
  // The box was unticked before the close, so a true here shows that the controls were not read.
  QVERIFY(stored.telemetry_enabled);
  QCOMPARE(stored.theme, std::string("dark"));
  QCOMPARE(stored.language, std::string("tr"));  // the stored default, not the dropped choice
  QCOMPARE(app().styleSheet(), stylesheet("dark"));
  // The running language stays what init() set, although the file says "tr": closing by the frame
  // must not apply the stored language either.
  QCOMPARE(default_translator().language(), std::string("en"));
}

void TestDesktop::languageDialogSwitchesAtOnceAndSaves() {
  // One way to leave the dialog per case, with what it must lead to: whether the file is written,
  // and the dialog's result.
  struct Case {
    const char* name;
    std::function<void(LanguageDialog&)> finish;
    bool saved;
    int result;
  };
  const std::vector<Case> cases{
      {"continue", [](LanguageDialog& d) { d.continue_button()->click(); }, true, QDialog::Accepted},
      {"window frame", [](LanguageDialog& d) { send_close(d); }, true, QDialog::Accepted},
      {"escape", [](LanguageDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, false, QDialog::Rejected},
  };
  for (const Case& c : cases) {
    // Each case needs an absent file, or the one saved by the case before would hide that Escape
    // writes none.
    fs::remove(settings_file());
    // Starts from Turkish so that the switch to English can be seen in the window's title.
    default_translator().set_language("tr");
    AppSettings settings;  // language "tr"
    MainWindow window(settings, default_translator());
    window.show();
    LanguageDialog dialog(window.settings(), default_translator(), &window);
    dialog.show();
    QVERIFY2(dialog.turkish_button()->isChecked(), c.name);
    QCOMPARE(window.windowTitle(), q(Translator("tr").tr("app.title")));
    dialog.english_button()->setChecked(true);
    // Behind the dialog, before it is confirmed.
    QCOMPARE(window.windowTitle(), en("app.title"));
    c.finish(dialog);
    QCOMPARE(dialog.result(), c.result);
    QVERIFY2(!dialog.isVisible(), c.name);
    QCOMPARE(default_translator().language(), std::string("en"));
    // Holds for Escape as well: the picked language stays in use and in the settings object, and
    // just the save to the file is left out.
    QCOMPARE(window.settings().language, std::string("en"));
    QVERIFY2(fs::exists(settings_file()) == c.saved, c.name);
    if (c.saved) QCOMPARE(AppSettings::load().language, std::string("en"));
  }
}

void TestDesktop::firstRunAsksOnceAndNeverAgain() {
  int shown = 0;
  // Takes the place of the dialog's own event loop: it shows the dialog, answers it and returns.
  // The counter tells whether the question was really asked.
  const auto pick_english = [&](LanguageDialog& d) {
    ++shown;
    d.show();
    QCOMPARE(d.windowTitle(), QString("Dil / Language"));
    d.english_button()->setChecked(true);
    QTest::keyClick(&d, Qt::Key_Escape);  // even a dismissed question counts as asked
  };
  AppSettings settings = AppSettings::load();
  QVERIFY(!settings.onboarding_done);
  // Returns true when the question was asked and false when the settings already carry the mark.
  QVERIFY(run_first_start(settings, default_translator(), nullptr, pick_english));
  QCOMPARE(shown, 1);
  QVERIFY(settings.onboarding_done);
  QVERIFY(!run_first_start(settings, default_translator(), nullptr, pick_english));
  // The next start of the program reads the file: not asked again, the language kept.
  AppSettings next = AppSettings::load();
  QVERIFY(next.onboarding_done);
  QCOMPARE(next.language, std::string("en"));
  QVERIFY(!run_first_start(next, default_translator(), nullptr, pick_english));
  QCOMPARE(shown, 1);
}

// --- splash ---------------------------------------------------------------------------------

void TestDesktop::splashTimingFollowsLoading() {
  // Expected times for splash_frame: the product stage starts when loading is ready but not before
  // 1300 ms, and after 40000 ms at the latest. The screen is done 2900 + 260 ms later, and only if
  // loading is ready by then. Ready at 200 ms gives 1300 + 2900 + 260 = 4460 ms.
  struct Case {
    const char* name;
    double ready_at;  // ms; negative: never
    double start;     // when the product stage starts
    double done;      // first moment the screen is done; negative: never
  };
  for (const Case& c : std::vector<Case>{{"ready early", 200, 1300, 1300 + 2900 + 260},
                                         {"ready late", 3000, 3000, 3000 + 2900 + 260},
                                         {"ready after the longest wait", 41000, 40000, 40000 + 2900 + 260},
                                         {"never ready", -1, 40000, -1}}) {
    std::optional<double> t0;
    std::optional<double> done_at;
    // Steps of 1 ms, so that start and end can be compared exactly. The limit lies well beyond the
    // latest expected end, 43160 ms.
    for (double t = 0; t <= 100000; t += 1) {
      const bool ready = c.ready_at >= 0 && t >= c.ready_at;
      // t0 is passed by reference: splash_frame sets it at the moment the product stage starts,
      // and the caller keeps it from one call to the next.
      const SplashFrame f = splash_frame(t, ready, t0);
      if (!t0) QVERIFY2(f.brand == 1.0 && f.product == 0.0, c.name);
      if (f.done) {
        done_at = t;
        break;
      }
    }
    QVERIFY2(t0 && *t0 == c.start, c.name);
    if (c.done < 0) {
      // Waiting starts the product stage at 40000 ms, but it does not end the screen: without
      // ready the loop runs out with done_at still empty.
      QVERIFY2(!done_at, c.name);
    } else {
      QVERIFY2(done_at && *done_at == c.done, qPrintable(QString("%1: done at %2").arg(c.name).arg(done_at.value_or(-1))));
    }
  }
  // The cross-fade: halfway through it both stages are half visible.
  std::optional<double> t0 = 1000.0;
  const SplashFrame mid = splash_frame(1000 + SPLASH_CROSS_FADE_MS / 2, true, t0);
  QCOMPARE(mid.brand, 0.5);
  QCOMPARE(mid.product, 0.5);
  // The overshooting curve still has to end exactly at 1, or the picture would rest at a wrong
  // size or place.
  QCOMPARE(ease_overshoot(1.0), 1.0);
  // Inputs outside 0 to 1 are clamped, so a time before or after a stage gives its first or last
  // picture.
  QCOMPARE(ease_smooth(-3.0), 0.0);
  QCOMPARE(ease_out(2.0), 1.0);
}

void TestDesktop::splashFinishesOnceOnClickOrWhenDone() {
  double now = 0;
  {
    SplashScreen splash(true);
    // The clock is a variable of the test, so the stages are reached by setting now, without
    // waiting.
    splash.set_clock([&] { return now; });
    QSignalSpy finished(&splash, &SplashScreen::finished);
    splash.show();
    // Painting every stage works, whatever images are there.
    for (double t : {200.0, 1500.0, 2500.0, 4200.0}) {
      now = t;
      QVERIFY(!splash.grab().isNull());
    }
    now = 200;
    // From here the screen counts as loaded at 200 ms, the "ready early" case above, whose end is
    // due at 4460 ms.
    splash.hazir();
    // The last moment before the product stage, its first moment, and 1 ms before the end: none
    // may finish the screen.
    for (double t : {1299.0, 1300.0, 4459.0}) {
      now = t;
      splash.tick();
    }
    QCOMPARE(finished.count(), 0);
    now = 4460;
    splash.tick();
    QCOMPARE(finished.count(), 1);
    QVERIFY(!splash.isVisible());
    now = 5000;
    splash.tick();
    // A later tick or a skip must not send finished() again; whoever waits for it could otherwise
    // act twice.
    splash.gec();
    QCOMPARE(finished.count(), 1);
  }
  {
    now = 100;
    SplashScreen splash(true);
    splash.set_clock([&] { return now; });
    QSignalSpy finished(&splash, &SplashScreen::finished);
    splash.show();
    // A click at 100 ms ends the screen although loading was not reported ready.
    QTest::mouseClick(&splash, Qt::LeftButton);
    QCOMPARE(finished.count(), 1);
    QTest::mouseClick(&splash, Qt::LeftButton);
    splash.tick();
    QCOMPARE(finished.count(), 1);
    QVERIFY(splash.is_finished());
  }
  SplashScreen centred;
  centred.center_on(QRect(0, 0, 1920, 1080));
  // Centring a screen of 640 by 440: (1920 - 640) / 2 = 640 and (1080 - 440) / 2 = 320.
  QCOMPARE(centred.pos(), QPoint(640, 320));
  centred.gec();
}

// --- base-station panel -----------------------------------------------------------------------

namespace {

// The three editable cells of a row as shown.
QStringList cells(QTableWidget* t, int row) {
  return {t->item(row, 1)->text(), t->item(row, 2)->text(), t->item(row, 3)->text()};
}

}  // namespace

void TestDesktop::coordinatesRoundTripAtTheDisplayedPrecision() {
  // Places a centimetre either side of TM3 zone edges (27|30 at 28.5°, 33|36 at 34.5°, 42|45
  // at 43.5°), where the grid values are 1.5° from the central meridian, and one inside.
  const std::vector<ScannedFile> bases{base_at("EDGE_W.obs", 40.1234567891, 28.4999999, 112.3456),
                                       base_at("EDGE_M.obs", 36.9, 34.5000001, 5.0),
                                       base_at("EDGE_E.obs", 41.2, 43.4999999, 1820.25),
                                       base_at("ANKARA.obs", 39.8876543, 32.7654321, 938.7712)};
  BasesPanel panel(default_translator());
  panel.populate(bases);
  QTableWidget* t = panel.table();
  QSignalSpy changed(&panel, &BasesPanel::coordsChanged);
  // The mode changes while the edited markers stay, so rounding from one mode is carried into the
  // next. The limit below is therefore taken against the marker at the start of each mode.
  for (const CoordMode mode : {CoordMode::DMS, CoordMode::DEG, CoordMode::ITRF, CoordMode::XYZ}) {
    panel.set_mode(mode);
    for (int row = 0; row < t->rowCount(); ++row) {
      const Vec3 before = panel.marker_and_antenna(bases[row]).first;
      // Read once before the three edits. Taking the cells anew after each edit would hide a value
      // that drifts while another one is typed.
      const QStringList shown = cells(t, row);
      // Typing back what is shown, one value after another, changes nothing that shows.
      for (int column = 1; column <= 3; ++column) {
        // begin_edit notes the state that an edit starts from, as opening the cell's editor does.
        panel.begin_edit(row);
        panel.commit_edit(row, column, shown[column - 1]);
      }
      QCOMPARE(cells(t, row), shown);
      const Vec3 after = panel.marker_and_antenna(bases[row]).first;
      // 8 decimals of a degree are about a millimetre on the ground; heights have 4.
      QVERIFY2((after - before).norm() < 0.002,
               qPrintable(QString("mode %1 row %2 moved %3 m").arg(int(mode)).arg(row).arg((after - before).norm())));
    }
  }
  // 4 modes, 4 bases and 3 columns make 48 accepted edits; each sends one signal even when the
  // typed value equals the shown one.
  QCOMPARE(changed.count(), 4 * 4 * 3);

  // Decimal degrees, grid and ECEF agree on one place.
  panel.set_mode(CoordMode::DEG);
  panel.commit_edit(3, 1, "39.9");
  panel.commit_edit(3, 2, "32.8");
  panel.commit_edit(3, 3, "900");
  const Vec3 x = panel.marker_and_antenna(bases[3]).first;
  // Far tighter than above, because the typed numbers are exact here and no rounded display lies
  // between.
  QVERIFY((x - geodetic_to_ecef(39.9 * DEG2RAD, 32.8 * DEG2RAD, 900.0)).norm() < 1e-6);
  panel.set_mode(CoordMode::ITRF);
  // The zones are 3 degrees wide around their meridians, so 32.8 belongs to 33, which covers 31.5
  // to 34.5.
  const GridPoint g = geodetic_to_tm3(39.9 * DEG2RAD, 32.8 * DEG2RAD, 33);
  // In grid mode the table shows the northing first and then the easting. Both have three
  // decimals, the height four.
  QCOMPARE(cells(t, 3), QStringList({q(fmt::format("{:.3f}", g.northing)), q(fmt::format("{:.3f}", g.easting)), "900.0000"}));
  QVERIFY(t->item(3, 4)->text().endsWith(QString::fromUtf8("TM3 dilim (merkezi meridyen)=33\u00B0")));
  panel.set_mode(CoordMode::XYZ);
  QCOMPARE(cells(t, 3)[0], q(fmt::format("{:.3f}", x[0])));
  panel.set_mode(CoordMode::DMS);
  QCOMPARE(t->item(3, 4)->text(), q(deg_to_dms(39.9, "lat") + "  " + deg_to_dms(32.8, "lon") + "  |  h=900.000m"));
  QCOMPARE(t->horizontalHeaderItem(1)->text(), en("panel.col_lat"));
}

void TestDesktop::gridEditMovesLatitudeAndKeepsHeight() {
  const std::vector<ScannedFile> bases{base_at("B.obs", 39.5, 35.2, 1000.0)};
  BasesPanel panel(default_translator());
  panel.populate(bases);
  QCOMPARE(panel.mode(), CoordMode::ITRF);  // the first mode shown
  const Geodetic before = ecef_to_geodetic(panel.marker_and_antenna(bases[0]).first);
  const double northing = panel.table()->item(0, 1)->text().toDouble();
  panel.commit_edit(0, 1, QString::number(northing + 1000.0, 'f', 3));
  const Geodetic after = ecef_to_geodetic(panel.marker_and_antenna(bases[0]).first);
  // 1000 m is about 1000 / 111000 = 0.009 degrees of latitude. The tolerance of 0.001 degrees
  // allows for that round figure and for the grid's scale.
  QVERIFY(std::abs((after.lat - before.lat) * RAD2DEG - 1000.0 / 111000.0) < 1e-3);
  QVERIFY(after.lon != before.lon);  // off the central meridian the grid north is not true north
  // At 35.2 degrees the base lies 0.8 degrees west of its meridian 36. Grid north is then about
  // half a degree off, which shifts the marker some 9 m sideways, or 0.0001 degrees.
  QVERIFY(std::abs(after.lon - before.lon) * RAD2DEG < 1e-3);
  QVERIFY(std::abs(after.height - 1000.0) < 1e-6);
}

void TestDesktop::gridEditWithoutMarkerUsesTheMiddleZone() {
  ScannedFile blank = base_at("BLANK.obs", 0, 0, 0);
  // A header without a position, as opposed to one at latitude and longitude 0.
  blank.header->approx_xyz.reset();
  BasesPanel panel(default_translator());
  panel.populate({blank});
  QCOMPARE(panel.table()->item(0, 4)->text(), QString::fromUtf8("\u2014"));
  QCOMPARE(panel.table()->item(0, 1)->text(), QString("0.000"));
  // One value alone makes a marker: the missing ones are filled in with the middle zone's
  // meridian, 33, and height 0.
  panel.commit_edit(0, 1, "4400000");
  // On the zone's central meridian, so the easting typed next is read in the same zone.
  Geodetic g = ecef_to_geodetic(panel.marker_and_antenna(blank).first);
  QVERIFY(std::abs(g.lon_deg() - 33.0) < 1e-9);
  QVERIFY(std::abs(g.height) < 1e-6);
  QVERIFY(panel.table()->item(0, 4)->text().endsWith(QString::fromUtf8("=33\u00B0")));
  panel.commit_edit(0, 2, "400000");
  g = ecef_to_geodetic(panel.marker_and_antenna(blank).first);
  // tm3_to_geodetic takes the easting first, the reverse of the table's order, and returns
  // radians.
  const auto [lat, lon] = tm3_to_geodetic(400000.0, 4400000.0, 33);
  QVERIFY(std::abs(g.lat - lat) < 1e-10 && std::abs(g.lon - lon) < 1e-10);
}

void TestDesktop::typingKeyByKeyFollowsInTheSummary() {
  const std::vector<ScannedFile> bases{base_at("B.obs", 39.5, 35.2, 1000.0)};
  BasesPanel panel(default_translator());
  // The panel is shown at a real size, because the test types into the cell's own editor.
  panel.resize(900, 300);
  panel.show();
  panel.populate(bases);
  panel.set_mode(CoordMode::XYZ);
  QTableWidget* t = panel.table();
  QSignalSpy changed(&panel, &BasesPanel::coordsChanged);
  t->editItem(t->item(0, 1));
  auto* editor = t->findChild<QLineEdit*>();
  QVERIFY(editor);
  // With everything selected, the first key replaces the old value instead of being added to it.
  editor->selectAll();
  const QString typed = "4404218,301";  // a comma is read as a decimal point
  for (int i = 0; i < typed.size(); ++i) {
    QTest::keyClick(editor, typed[i].toLatin1());
    QCOMPARE(editor->text(), typed.left(i + 1));  // every keystroke stays in the editor
    // Right after the comma no new digit has arrived, so the summary is not compared. One key
    // later "4404218,3" must show as "X = 4404218.3".
    if (typed[i] != ',') {
      QVERIFY2(t->item(0, 4)->text().startsWith("X = " + typed.left(i + 1).replace(',', '.')),
               qPrintable(t->item(0, 4)->text()));
    }
  }
  QCOMPARE(changed.count(), 0);  // half-typed numbers trigger nothing
  QTest::keyClick(editor, Qt::Key_Return);
  // Waits for the signal, since the editor may hand over its value only after events are
  // processed.
  QTRY_COMPARE(changed.count(), 1);
  QCOMPARE(panel.marker_and_antenna(bases[0]).first[0], 4404218.301);
  QCOMPARE(t->item(0, 1)->text(), QString("4404218.301"));

  // Escape after typing: the value from before the editor opened.
  t->editItem(t->item(0, 2));
  // Looked up again, because the first editor was closed with its edit and the old pointer must
  // not be used.
  editor = t->findChild<QLineEdit*>();
  QVERIFY(editor);
  const double y = panel.marker_and_antenna(bases[0]).first[1];
  editor->selectAll();
  QTest::keyClicks(editor, "12");
  // The half-typed value is already in the marker, with no commit. That is why Escape has
  // something to undo.
  QCOMPARE(panel.marker_and_antenna(bases[0]).first[1], 12.0);
  QTest::keyClick(editor, Qt::Key_Escape);
  QTRY_COMPARE(panel.marker_and_antenna(bases[0]).first[1], y);
  // Still the one signal from Return: neither live typing nor undoing it counts as a change.
  QCOMPARE(changed.count(), 1);
}

void TestDesktop::typingAGridEastingStaysInItsZone() {
  // While "512345.678" is typed, "51234" lies hundreds of kilometres west, nearer another
  // zone's meridian; the number must still be read in the zone the editor opened in.
  const std::vector<ScannedFile> bases{base_at("B.obs", 39.5, 33.2, 1000.0)};
  BasesPanel panel(default_translator());
  panel.populate(bases);
  const double northing = panel.table()->item(0, 1)->text().toDouble();
  const QString easting = "512345.678";
  // Must come before the first keystroke, as it fixes the zone in which the whole number is read.
  panel.begin_edit(0);
  // Feeds "5", "51", "512" and so on, each moving the marker. If the zone were taken from the
  // moved marker, the final value would land in a wrong one.
  for (int i = 1; i <= easting.size(); ++i) panel.live_edit(0, 2, easting.left(i));
  panel.commit_edit(0, 2, easting);
  const Geodetic g = ecef_to_geodetic(panel.marker_and_antenna(bases[0]).first);
  const auto [lat, lon] = tm3_to_geodetic(512345.678, northing, 33);
  // Within the millimetre the shown northing was rounded to.
  QVERIFY2(std::abs(g.lon - lon) * RAD2DEG < 1e-8, qPrintable(QString::number(g.lon_deg(), 'f', 9)));
  QVERIFY(std::abs(g.lat - lat) * RAD2DEG < 1e-8);
  QCOMPARE(panel.table()->item(0, 2)->text(), easting);
}

void TestDesktop::editorRefusesWhatIsNoNumber() {
  const std::vector<ScannedFile> bases{base_at("B.obs", 39.5, 35.2, 1000.0)};
  BasesPanel panel(default_translator());
  panel.show();
  panel.populate(bases);
  panel.table()->editItem(panel.table()->item(0, 1));
  auto* editor = panel.table()->findChild<QLineEdit*>();
  QVERIFY(editor && editor->validator());
  struct Case {
    QString text;
    bool accepted;
  };
  // The limits are ten digits before the decimal mark and nine after it: one digit more on either
  // side is refused, as are a second mark, letters and exponents.
  for (const Case& c : std::vector<Case>{{"4404218.301", true}, {"-12,5", true}, {"1234567890.123456789", true},
                                         {"-", true}, {"4404a", false}, {"1.2.3", false}, {"1,2.3", false},
                                         {"12345678901", false}, {"1.1234567890", false}, {"1e5", false}}) {
    QString text = c.text;
    int pos = 0;
    // validate() may change its arguments, hence the copies. An intermediate state counts as
    // accepted, because "-" has to be allowed while a number is being typed.
    const auto state = editor->validator()->validate(text, pos);
    QVERIFY2((state != QValidator::Invalid) == c.accepted, qPrintable(c.text));
  }
  QCOMPARE(parse_coord("12,25"), std::optional<double>(12.25));
  // What the editor lets pass on the way need not be a number: a lone "-" is fine as a keystroke
  // but gives no value.
  QVERIFY(!parse_coord("-"));
  QVERIFY(!parse_coord(""));
}

void TestDesktop::invalidCoordinateIsRefusedAndKeepsThePreviousValue() {
  const std::vector<ScannedFile> bases{base_at("B.obs", 39.5, 35.2, 1000.0)};
  BasesPanel panel(default_translator());
  panel.populate(bases);
  QSignalSpy changed(&panel, &BasesPanel::coordsChanged);
  const Vec3 start = panel.marker_and_antenna(bases[0]).first;
  struct Case {
    CoordMode mode;
    int column;
    QString text;
  };
  // Out of range or no number at all: a latitude above 90, a longitude below -180, a height of
  // 12000 m, an easting far outside its zone, and two texts without digits.
  for (const Case& c : std::vector<Case>{{CoordMode::DEG, 1, "95"},
                                         {CoordMode::DMS, 2, "-181"},
                                         {CoordMode::DEG, 3, "12000"},
                                         {CoordMode::ITRF, 2, "9999999"},
                                         {CoordMode::ITRF, 1, "-"},
                                         {CoordMode::XYZ, 1, "."}}) {
    panel.set_mode(c.mode);
    const QStringList shown = cells(panel.table(), 0);
    panel.begin_edit(0);
    // For "95" the first keystroke "9" is a valid latitude and moves the marker. The refusal must
    // therefore go back to the value before the edit, not to the last live one.
    panel.live_edit(0, c.column, c.text.left(1));  // a keystroke that was still a place
    panel.commit_edit(0, c.column, c.text);
    // Compared exactly and against the very first marker, so that nothing adds up over the six
    // cases.
    QCOMPARE(panel.marker_and_antenna(bases[0]).first, start);
    QCOMPARE(cells(panel.table(), 0), shown);
    QCOMPARE(panel.notice_text(), QString::fromUtf8("\u26A0\uFE0F ") + en("val.bad_coord", {{"value", s(c.text)}}));
  }
  QCOMPARE(changed.count(), 0);
  // The message follows the language and goes with the next accepted edit.
  default_translator().set_language("tr");
  // The last refused text was ".", so the notice is built again in Turkish with that value, not
  // just left in English.
  QVERIFY(panel.notice_text().contains(q(Translator("tr").tr("val.bad_coord", {{"value", "."}}))));
  default_translator().set_language("en");
  panel.set_mode(CoordMode::DEG);
  panel.commit_edit(0, 1, "39.6");
  QCOMPARE(changed.count(), 1);
  QCOMPARE(panel.notice_text(), QString());
}

void TestDesktop::modeAndEditsSurviveLanguageSwitchAndRescan() {
  const std::vector<ScannedFile> bases{base_at("B.obs", 39.5, 35.2, 1000.0), base_at("C.obs", 38.0, 27.1, 50.0)};
  BasesPanel panel(default_translator());
  panel.populate(bases);
  panel.set_mode(CoordMode::DMS);
  // Edits the height alone, in a mode other than the first, so that both the mode and the value
  // have something to lose.
  panel.commit_edit(0, 3, "1234.5");
  const Vec3 edited = panel.marker_and_antenna(bases[0]).first;
  default_translator().set_language("tr");
  QCOMPARE(panel.mode(), CoordMode::DMS);
  QCOMPARE(panel.mode_choice()->currentText(), q(Translator("tr").tr("panel.mode_dms")));
  QCOMPARE(panel.table()->horizontalHeaderItem(3)->text(), q(Translator("tr").tr("panel.col_ellh")));
  default_translator().set_language("en");
  panel.populate({});  // the folder removed ...
  QCOMPARE(panel.table()->rowCount(), 0);
  // The order is reversed, so the edited base moves from row 0 to row 1. The edit must follow the
  // file and not the row.
  panel.populate({bases[1], bases[0]});  // ... and added again, in another order
  QCOMPARE(panel.marker_and_antenna(bases[0]).first, edited);
  QCOMPARE(panel.table()->item(1, 3)->text(), QString("1234.5000"));
  const auto [marker, antenna] = panel.marker_and_antenna(bases[0]);
  // The antenna offset still comes from the file's header; editing the marker does not touch it.
  QCOMPARE(antenna, Vec3(1.5, 0.0, 0.0));
}

void TestDesktop::summaryShowsOrthometricHeightWithAGeoid() {
  const std::vector<ScannedFile> bases{base_at("B.obs", 39.5, 35.5, 1000.0)};
  BasesPanel panel(default_translator());
  // A grid of one cell with 36 m at all four corners gives 36 m wherever the base lies inside it,
  // so H = 1000 - 36 = 964 m.
  panel.set_geoid(std::make_shared<GeoidModel>(std::vector<double>{39.0, 40.0}, std::vector<double>{35.0, 36.0},
                                               std::vector<double>{36.0, 36.0, 36.0, 36.0}));
  panel.populate(bases);
  panel.set_mode(CoordMode::DEG);
  QCOMPARE(panel.table()->item(0, 4)->text(),
           QString::fromUtf8("39.50000000\u00B0, 35.50000000\u00B0  |  h=1000.000m  H(TG20)=964.000m"));
  // Without a model the orthometric height disappears from the summary at once, with no new
  // populate().
  panel.set_geoid(nullptr);
  QCOMPARE(panel.table()->item(0, 4)->text(), QString::fromUtf8("39.50000000\u00B0, 35.50000000\u00B0  |  h=1000.000m"));
}

void TestDesktop::gridValuesOnlyInsideTheirZones() {
  // A base in Japan has no TM3 grid value: the cells say so and cannot be edited; the other
  // modes still show and edit it. A base near the eastern edge of the last zone still has one.
  const std::vector<ScannedFile> bases{base_at("JP.obs", 35.7, 139.47, 80.0), base_at("EAST.obs", 39.0, 46.2, 900.0)};
  BasesPanel panel(default_translator());
  panel.populate(bases);
  panel.set_mode(CoordMode::ITRF);
  for (int c = 1; c <= 3; ++c) {
    QCOMPARE(panel.table()->item(0, c)->text(), QString::fromUtf8("\u2014"));
    QVERIFY(!(panel.table()->item(0, c)->flags() & Qt::ItemIsEditable));
  }
  QVERIFY2(panel.table()->item(0, 4)->text().startsWith(en("panel.tm3_outside")), qPrintable(panel.table()->item(0, 4)->text()));
  QVERIFY(!panel.table()->item(0, 4)->text().contains("merkezi meridyen"));
  // The function behind the cells refuses as well and returns no marker, so locking the cells is
  // not the only guard.
  QVERIFY(!apply_coord_edit(bases[0].header->approx_xyz.value(), CoordMode::ITRF, 0, 4000000.0));
  // 46.2 lies 1.2 degrees east of meridian 45, within the 1.5 degrees that a zone reaches.
  QVERIFY(panel.table()->item(1, 4)->text().contains(QString::fromUtf8("meridyen)=45\u00B0")));
  QVERIFY(panel.table()->item(1, 1)->flags() & Qt::ItemIsEditable);
  // In degrees the Japanese base is edited as usual: one metre of height is kept.
  panel.set_mode(CoordMode::DEG);
  panel.commit_edit(0, 3, "81.0");
  QVERIFY(panel.notice_text().isEmpty());
  QVERIFY(std::abs(ecef_to_geodetic(panel.marker_and_antenna(bases[0]).first).height - 81.0) < 1e-6);
}

void TestDesktop::firstRunShowsTheSharingChoiceBesideTheLanguage() {
  // Run with the box left alone and with it unticked, so that a save which ignores the box fails
  // in one of the two.
  for (const bool untick : {false, true}) {
    fs::remove(settings_file());
    default_translator().set_language("tr");
    AppSettings settings;
    QVERIFY(settings.telemetry_enabled);  // the stored default stays on
    LanguageDialog dialog(settings, default_translator());
    dialog.show();
    QVERIFY(dialog.sharing_box()->isVisible());
    QVERIFY(dialog.sharing_box()->isChecked());
    QCOMPARE(dialog.sharing_box()->text(), q(Translator("tr").tr("settings.telemetry")));
    // The line on what is sent follows the language picked above it.
    dialog.english_button()->setChecked(true);
    QCOMPARE(dialog.sharing_box()->text(), en("settings.telemetry"));
    QCOMPARE(dialog.sharing_note(), en("onboarding.telemetry_note"));
    if (untick) dialog.sharing_box()->setChecked(false);
    dialog.continue_button()->click();
    // Read from the file: the sharing choice has to be stored by the same button that confirms the
    // language.
    QCOMPARE(AppSettings::load().telemetry_enabled, !untick);
  }
  default_translator().set_language("en");
}

void TestDesktop::updateFailuresSayWhatToDo() {
  struct Case {
    std::string reason;
    QString want;
  };
  // The two known reasons have a text of their own. Any other reason is put as it is into the
  // general message.
  for (const Case& c : std::vector<Case>{{"network", en("update.error_network")},
                                         {"server", en("update.error_server")},
                                         {"digest mismatch", en("update.error", {{"error", "digest mismatch"}})}}) {
    QCOMPARE(update_failure_text(default_translator(), c.reason), c.want);
  }
  // No bare reason code: what to do is said in both languages.
  QVERIFY(en("update.error_network").contains("proxy"));
  // The general message would end in the bare code "network"; this shows that the reason's own
  // text is used.
  QVERIFY(!update_failure_text(default_translator(), "network").endsWith("network"));
}

void TestDesktop::outputLayoutChoiceGrowsWithItsLanguage() {
  // Made in Turkish, switched to English: the longer entry is shown whole, not cut off.
  default_translator().set_language("tr");
  ProcessPanel panel(default_translator());
  panel.resize(900, 700);
  panel.show();
  auto* choice = panel.findChild<QComboBox*>("outputLayout");
  QVERIFY(choice);
  // English, Turkish and English again, so that the box is seen to grow once more after holding
  // the other language.
  for (const char* lang : {"en", "tr", "en"}) {
    default_translator().set_language(lang);
    // Lets the layout take the new text into account before the width is measured.
    QCoreApplication::processEvents();
    const int needed = choice->fontMetrics().horizontalAdvance(choice->currentText());
    // The width has to exceed the bare text, since the box also draws its frame and arrow.
    QVERIFY2(choice->width() > needed, qPrintable(QString("%1: %2 px for %3 px of text").arg(lang).arg(choice->width()).arg(needed)));
  }
}

void TestDesktop::disabledTickBoxesStayVisible() {
  // The flights table is locked during a job; its tick boxes must still be seen against the
  // table (3:1 for a control's outline), in every theme.
  static const QRegularExpression rule(R"(QTableWidget::indicator:disabled \{ border-color: (#[0-9a-f]{6}); \})");
  for (const Theme& theme : TEMALAR) {
    // The call also switches the palette, so the surfaces below belong to the same theme as the
    // border colour taken from this sheet.
    const QString sheet = stylesheet(theme.code);
    const auto m = rule.match(sheet);
    // A changed spelling of the rule in the style sheet ends here, before an empty capture could
    // be taken for a colour.
    QVERIFY2(m.hasMatch(), theme.code);
    for (const char* surface : {"panel", "panel2"}) {
      const double ratio = contrast_ratio(QColor(m.captured(1)), pal_color(surface));
      QVERIFY2(ratio >= 3.0, qPrintable(QString("%1 on %2: %3").arg(theme.code, surface).arg(ratio)));
    }
  }
}

void TestDesktop::focusedStartButtonKeepsItsLabelClear() {
  // Keyboard focus shows on the button's edge; nothing is drawn across its label (a focus
  // frame inside the button used to cross "Start" once another button gave up the focus).
  for (const char* theme : {"dark", "light"}) {
    apply_theme(app(), theme);
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* start = new QPushButton(QString::fromUtf8("\u25B6  Start"), &window);
    start->setObjectName("primary");
    auto* other = new QPushButton("Other", &window);
    layout->addWidget(start);
    layout->addWidget(other);
    window.resize(420, 80);
    window.show();
    window.activateWindow();
    // Qt gives the keyboard focus to widgets of the active window only, so the focus checks need
    // this wait.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    other->setFocus();
    QTRY_VERIFY(other->hasFocus());
    // Taken while the other button has the focus, as the picture to compare with.
    const QImage plain = start->grab().toImage();
    start->setFocus();
    QTRY_VERIFY(start->hasFocus());
    const QImage focused = start->grab().toImage();
    QCOMPARE(focused.size(), plain.size());
    QVERIFY2(focused != plain, theme);  // the focus is seen
    // Inside the edge (border and rounded corners) the two pictures are the same.
    const QRect inner = QRect(QPoint(0, 0), plain.size()).adjusted(8, 6, -8, -6);
    QCOMPARE(focused.copy(inner), plain.copy(inner));
  }
}

void TestDesktop::tickBoxLeavesTheFlightNameClear() {
  // Rendered: the columns of the name's first letter start clear of the tick box's last green
  // column (the box's border used to cover the "f" of "flight_1").
  for (const char* theme : {"light", "dark"}) {
    apply_theme(app(), theme);
    FlightsPanel panel(default_translator());
    panel.resize(640, 240);
    panel.show();
    Flight f;
    f.name = "flight_1";
    f.root = "/survey/flight_1";
    panel.populate({f}, {}, {});
    QTableWidget* table = panel.table();
    QCoreApplication::processEvents();
    // Grabs just the first cell, which holds both the tick box and the name, so x counts from the
    // cell's left edge.
    const QImage img = table->viewport()->grab(table->visualItemRect(table->item(0, 0))).toImage();
    const QColor green("#10b981"), text = pal_color("text");
    // Sums the differences of the three colour channels. Against the green (16, 185, 129), a pixel
    // of (20, 180, 120) gives 4 + 5 + 9 = 18, well under the limit of 60.
    const auto near = [](QRgb p, const QColor& c, int tol) {
      return std::abs(qRed(p) - c.red()) + std::abs(qGreen(p) - c.green()) + std::abs(qBlue(p) - c.blue()) < tol;
    };
    int last_green = -1, first_text = -1;
    // Runs over all columns without stopping, so the last match, the box's right edge, remains.
    for (int x = 0; x < img.width(); ++x) {
      for (int y = 0; y < img.height(); ++y) {
        if (near(img.pixel(x, y), green, 60)) last_green = x;
      }
    }
    // Starts to the right of the box and stops at the first column that holds a text pixel.
    for (int x = last_green + 1; x < img.width() && first_text < 0; ++x) {
      for (int y = 0; y < img.height(); ++y) {
        // A wider tolerance than for the box, because smoothed letter edges are mixtures of text
        // and background colour.
        if (near(img.pixel(x, y), text, 150)) {
          first_text = x;
          break;
        }
      }
    }
    // Both must have been found; with -1 left in either, the distance below would mean nothing.
    QVERIFY2(last_green > 0 && first_text > 0, theme);
    // A difference of 3 leaves two free columns: a box ending at 20 and a name starting at 23 have
    // 21 and 22 between them.
    QVERIFY2(first_text - last_green >= 3, qPrintable(QString("%1: box ends at %2, name starts at %3").arg(theme).arg(last_green).arg(first_text)));
  }
}

int main(int argc, char** argv) {
  // Settings the dialogs save never reach the user's own configuration.
  const fs::path config = fs::temp_directory_path() / fmt::format("trv_desktop_test_config_{}", ::getpid());
  // The folder has to exist and be named in the environment before the first settings are read or
  // saved.
  fs::create_directories(config);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // Set before QApplication, which picks its platform plugin when it is built. A platform chosen
  // by the caller is kept.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setup_logging_headless();
  QApplication app(argc, argv);
  TestDesktop test;
  // The number of failed tests becomes the exit code; it is held here so that the temporary
  // configuration is removed first.
  const int rc = QTest::qExec(&test, argc, argv);
  fs::remove_all(config);
  return rc;
}

#include "desktop_test.moc"
