// The output system in the desktop: the searchable system choice and the geoid line, the base
// panel taking the marker in UTM and in the chosen system (refusing a place outside the
// system's area with the area's name), and the same job result whether the base was typed in
// UTM or in ECEF.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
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
#include "core/log.h"
#include "crs/crs.h"
#include "i18n/translator.h"
#include "pipeline/pipeline.h"
#include "synthetic/scenario.h"
#include "ui/bases_panel.h"
#include "ui/crs_choice.h"
#include "ui/process_panel.h"
#include "ui/qt_text.h"

namespace fs = std::filesystem;
using namespace trv;
using namespace trv::ui;

namespace {

// Builds a scanned base file in memory from degrees and metres. The angles are turned into radians
// before the conversion because geodetic_to_ecef takes radians; the header then carries the marker
// as ECEF metres.
ScannedFile base_at(const std::string& name, double lat_deg, double lon_deg, double h) {
  ScannedFile f;
  f.path = fs::path("/survey/base") / name;
  f.kind = FileKind::RINEX_OBS;
  RinexHeader header;
  header.approx_xyz = geodetic_to_ecef(lat_deg * DEG2RAD, lon_deg * DEG2RAD, h);
  f.header = header;
  return f;
}

// The same file with the marker given directly in ECEF, so a test can place it an exact number of
// metres from another point.
ScannedFile base_with(const std::string& name, const Vec3& ecef) {
  ScannedFile f;
  f.path = fs::path("/survey/base") / name;
  f.kind = FileKind::RINEX_OBS;
  RinexHeader header;
  header.approx_xyz = ecef;
  f.header = header;
  return f;
}

// Columns 1 to 3 hold the coordinates, so a value's index in the returned list is its column minus
// one. The row must already be filled, since the items are dereferenced unchecked.
QStringList cells(QTableWidget* t, int row) {
  return {t->item(row, 1)->text(), t->item(row, 2)->text(), t->item(row, 3)->text()};
}

}  // namespace

// The slots share no members: each builds its own translator and widgets and can run alone. Two of
// them drive the widgets by themselves; the last carries the marker from the panel on into the
// processing, so a rounding or axis-order error in the panel would show up in the computed events.
class TestCrsDesktop : public QObject {
  Q_OBJECT
 private slots:
  void systemChoiceSearchesByCodeAndNameWithRecentFirst();
  void baseTakesUtmAndTheChosenSystemAndRefusesPlacesOutsideItsArea();
  void baseTypedInUtmGivesTheSameJobAsInEcef();
};

void TestCrsDesktop::systemChoiceSearchesByCodeAndNameWithRecentFirst() {
  Translator tr("en");
  CrsChoice choice(tr);
  QCOMPARE(choice.crs(), std::string{});  // automatic
  // Entry 0 stays the automatic choice, so the recent systems start at entry 1 in the order given,
  // ahead of the full catalogue.
  choice.set_recent({"EPSG:2193", "EPSG:32654"});
  QCOMPARE(choice.crs_box()->itemData(1).toString(), QString("EPSG:2193"));
  QCOMPARE(choice.crs_box()->itemData(2).toString(), QString("EPSG:32654"));
  QVERIFY(choice.crs_box()->count() > 1000);
  // A recent system is listed once.
  int seen = 0;
  // Each comparison adds 0 or 1, so a recent system that also remained at its catalogue place
  // would give 2.
  for (int i = 0; i < choice.crs_box()->count(); ++i) seen += choice.crs_box()->itemData(i).toString() == "EPSG:2193";
  QCOMPARE(seen, 1);

  // Part of a name or a code finds the system.
  QCompleter* completer = choice.crs_box()->completer();
  // The prefix is lower case and sits in the middle of the entry, which begins with its code. A
  // completer that matched only the start, or minded the case, would find nothing.
  completer->setCompletionPrefix("utm zone 35n");
  bool found = false;
  // setCurrentRow returns false past the last match, which ends the loop. The space after the code
  // keeps a longer code with the same first digits from matching.
  for (int i = 0; completer->setCurrentRow(i); ++i) found = found || completer->currentCompletion().startsWith("EPSG:32635 ");
  QVERIFY(found);
  completer->setCompletionPrefix("3006");
  QVERIFY(completer->completionCount() >= 1);

  choice.set_crs("EPSG:32635");
  QCOMPARE(choice.crs(), std::string("EPSG:32635"));
  // Remembering moves the current code to the front of the recent ones, and the selection must
  // survive that change of the list; hence the same check on crs() before and after.
  choice.remember_current();
  QCOMPARE(choice.recent().front(), std::string("EPSG:32635"));
  QCOMPARE(choice.crs(), std::string("EPSG:32635"));

  // The geoid in use is shown.
  QCOMPARE(choice.geoid_text(), q(tr.tr("panel.geoid_not_in_use")));
  choice.set_geoid("egm96");
  QCOMPARE(choice.geoid(), std::string("egm96"));
  QCOMPARE(choice.geoid_text(), q(tr.tr("panel.geoid_in_use", {{"name", "EGM96"}})));
  // A geoid can also be a file. Its path comes back unchanged, space included, while the line
  // shown has to contain at least the file name.
  choice.set_geoid("/grids/local geoid.gtx");
  QCOMPARE(choice.geoid(), std::string("/grids/local geoid.gtx"));
  QVERIFY(choice.geoid_text().contains("local geoid.gtx"));

  // The TG20 box of the process panel and the geoid choice follow each other.
  ProcessPanel panel(tr);
  auto* box = panel.findChild<QCheckBox*>("tg20Option");
  QVERIFY(box);
  box->setChecked(true);
  QCOMPARE(panel.crs_choice()->geoid(), std::string("tg20"));
  panel.crs_choice()->geoid_box()->setCurrentIndex(1);
  // Qt sends activated() for a user's pick but not for setCurrentIndex(), so the signal is emitted
  // by hand to stand for the pick. Entry 1 is egm96, which must clear the TG20 box.
  emit panel.crs_choice()->geoid_box()->activated(1);
  QCOMPARE(panel.crs_choice()->geoid(), std::string("egm96"));
  QVERIFY(!box->isChecked());
}

void TestCrsDesktop::baseTakesUtmAndTheChosenSystemAndRefusesPlacesOutsideItsArea() {
  Translator tr("en");
  const std::vector<ScannedFile> bases{base_at("TOKYO.obs", 35.6812345, 139.7671234, 45.25)};
  BasesPanel panel(tr);
  panel.populate(bases);
  QTableWidget* t = panel.table();
  QSignalSpy changed(&panel, &BasesPanel::coordsChanged);
  // The place before any edit, against which the later shifts are measured. The pair holds the
  // marker first and the antenna second.
  const Vec3 start = panel.marker_and_antenna(bases[0]).first;

  // UTM: the marker's own zone, easting first, as the system defines it.
  panel.set_mode(CoordMode::UTM);
  // UTM zones are 6 degrees wide from 180 degrees west: (139.767 + 180) / 6 = 53.3, so the marker
  // lies in zone 54, and the northern zones are numbered 32600 plus the zone.
  const CrsTransform utm("EPSG:32654");
  const auto e = utm.forward(35.6812345, 139.7671234, 45.25);
  QVERIFY(e.has_value());
  QCOMPARE(cells(t, 0), QStringList({q(fmt::format("{:.3f}", (*e)[0])), q(fmt::format("{:.3f}", (*e)[1])), "45.2500"}));
  QCOMPARE(t->horizontalHeaderItem(1)->text(), QString("Easting [m]"));
  QVERIFY(t->item(0, 4)->text().startsWith("EPSG:32654 WGS 84 / UTM zone 54N"));
  // Typing the shown values back lands within the display's millimetre.
  for (int column = 1; column <= 3; ++column) {
    const QString shown = cells(t, 0)[column - 1];
    panel.begin_edit(0);
    panel.commit_edit(0, column, shown);
  }
  // Rounding to the millimetre moves easting and northing by at most 0.5 mm each and the height by
  // 0.05 mm, about 0.7 mm together, so 2 mm leaves room.
  QVERIFY((panel.marker_and_antenna(bases[0]).first - start).norm() < 0.002);
  // A northing 100 m further north moves the marker 100 m north, height kept.
  panel.begin_edit(0);
  panel.commit_edit(0, 2, q(fmt::format("{:.3f}", (*e)[1] + 100.0)));
  const Vec3 moved = panel.marker_and_antenna(bases[0]).first;
  const Geodetic g0 = ecef_to_geodetic(start);
  const Vec3 enu = ecef_to_enu(moved - start, g0.lat, g0.lon);
  // Grid metres are not quite ground metres, and grid north here is about 0.7 degrees off true
  // north. That costs a few centimetres of the 100 m northwards and adds over a metre sideways, so
  // the east part is left unchecked.
  QVERIFY(std::abs(enu[1] - 100.0) < 0.1);
  QVERIFY(std::abs(enu[2]) < 0.01);

  // The chosen system: Japan's plane IX, northing first.
  panel.set_output_crs("EPSG:6677");
  panel.set_mode(CoordMode::CRS);
  QCOMPARE(t->horizontalHeaderItem(1)->text(), QString("Northing [m]"));
  const QStringList before = cells(t, 0);
  const Vec3 kept = panel.marker_and_antenna(bases[0]).first;
  // 3000 km south of Tokyo: outside Japan, refused with the area's name.
  const int count = changed.count();
  panel.begin_edit(0);
  panel.commit_edit(0, 1, q(fmt::format("{:.3f}", before[0].toDouble() - 3.0e6)));
  QCOMPARE(changed.count(), count);
  // Exact equality on purpose: a refusal has to leave the stored marker as it was, not recompute
  // it from the rounded cells.
  QCOMPARE(panel.marker_and_antenna(bases[0]).first, kept);
  QCOMPARE(cells(t, 0), before);
  QVERIFY2(panel.notice_text().contains("Japan"), qPrintable(panel.notice_text()));
  QVERIFY(panel.notice_text().contains("EPSG:6677"));
  // Inside the area the value is taken.
  panel.begin_edit(0);
  panel.commit_edit(0, 1, q(fmt::format("{:.3f}", before[0].toDouble() + 10.0)));
  QCOMPARE(changed.count(), count + 1);
  QVERIFY(panel.notice_text().isEmpty());
  const Vec3 north = ecef_to_enu(panel.marker_and_antenna(bases[0]).first - kept, g0.lat, g0.lon);
  // The same relative tolerance as for UTM: 1 cm on 10 m, as 10 cm on 100 m.
  QVERIFY(std::abs(north[1] - 10.0) < 0.01);
}

void TestCrsDesktop::baseTypedInUtmGivesTheSameJobAsInEcef() {
  // The process id keeps runs at the same time apart; a folder left under the same name is cleared
  // first.
  const fs::path root = fs::temp_directory_path() / fmt::format("trv_crs_ui_{}", ::getpid());
  fs::remove_all(root);
  const synthetic::Scenario sc = synthetic::generate(root / "flight");

  // The surveyed marker as a user types it: ECEF to the millimetre, or UTM 35N to the millimetre.
  const Vec3 typed_ecef(std::round(sc.base_pos[0] * 1000) / 1000, std::round(sc.base_pos[1] * 1000) / 1000,
                        std::round(sc.base_pos[2] * 1000) / 1000);
  // A rough place is enough here. In ECEF the three values are independent, and all three are
  // replaced below.
  const std::vector<ScannedFile> ecef_base{base_with("BASE.obs", Vec3(4.0e6, 2.0e6, 4.0e6))};
  Translator tr("en");
  BasesPanel by_ecef(tr);
  by_ecef.populate(ecef_base);
  by_ecef.set_mode(CoordMode::XYZ);
  for (int c = 0; c < 3; ++c) by_ecef.commit_edit(0, c + 1, q(fmt::format("{:.3f}", typed_ecef[c])));

  const Geodetic g = ecef_to_geodetic(sc.base_pos);
  const auto utm = CrsTransform("EPSG:32635").forward(g.lat_deg(), g.lon_deg(), g.height);
  QVERIFY(utm.has_value());
  // The header is about 37 m off the true place, so the typed values have work to do, yet it is
  // still in zone 35, the zone in which the typed easting has to be read.
  const std::vector<ScannedFile> utm_base{base_with("BASE.obs", sc.base_pos + Vec3(30.0, -20.0, 10.0))};
  BasesPanel by_utm(tr);
  by_utm.populate(utm_base);
  by_utm.set_mode(CoordMode::UTM);
  by_utm.commit_edit(0, 1, q(fmt::format("{:.3f}", (*utm)[0])));
  by_utm.commit_edit(0, 2, q(fmt::format("{:.3f}", (*utm)[1])));
  by_utm.commit_edit(0, 3, q(fmt::format("{:.3f}", g.height)));

  const Vec3 m_ecef = by_ecef.marker_and_antenna(ecef_base[0]).first;
  const Vec3 m_utm = by_utm.marker_and_antenna(utm_base[0]).first;
  // Each way of typing rounds three values to the millimetre, at most 0.87 mm in space. The two
  // together can differ by 1.73 mm, just inside the limit.
  QVERIFY2((m_ecef - m_utm).norm() < 0.002, qPrintable(QString::number((m_ecef - m_utm).norm())));

  // Runs the whole pipeline on the generated flight. Only the marker and the output folder differ
  // between the two calls, so a difference in the events comes from the marker.
  auto run = [&](const Vec3& marker, const std::string& out) {
    FlightSpec f;
    f.name = "A";
    f.rover_obs = sc.folder / "ROVER.obs";
    f.base_obs = sc.folder / "BASE.obs";
    f.mrk_files = {sc.folder / "FLIGHT_Timestamp.MRK"};
    f.base_marker_ecef = marker;
    MultiJob job;
    job.flights = {f};
    job.nav_files = {sc.folder / "BRDC.nav"};
    job.output_dir = root / out;
    job.engine.systems = "G";
    job.ortho_preview = false;
    job.crs = "EPSG:32635";
    Translator en("en");
    return run_pipeline(job, en);
  };
  const MultiResult a = run(m_ecef, "ecef"), b = run(m_utm, "utm");
  QCOMPARE(a.flights.size(), 1u);
  QCOMPARE(b.flights.size(), 1u);
  const auto& ea = a.flights[0].events;
  const auto& eb = b.flights[0].events;
  // Without this check two empty results would pass the loop below.
  QVERIFY(!ea.empty());
  QCOMPARE(ea.size(), eb.size());
  for (std::size_t i = 0; i < ea.size(); ++i) {
    QCOMPARE(ea[i].status, eb[i].status);
    // Both events are turned into ECEF so that their distance is in metres; differences in degrees
    // would mean different lengths north and east.
    const Vec3 pa = geodetic_to_ecef(ea[i].lat * DEG2RAD, ea[i].lon * DEG2RAD, ea[i].height_ell);
    const Vec3 pb = geodetic_to_ecef(eb[i].lat * DEG2RAD, eb[i].lon * DEG2RAD, eb[i].height_ell);
    // The markers may already be up to 2 mm apart, and that shift carries over into the positions,
    // which leaves 1 mm for the rest.
    QVERIFY2((pa - pb).norm() < 0.003, qPrintable(QString("event %1: %2 m").arg(i).arg((pa - pb).norm())));
  }
  QCOMPARE(a.crs_code, std::string("EPSG:32635"));
  fs::remove_all(root);
}

// The environment is set before QApplication is built, because Qt picks its platform plugin there.
// A platform already chosen by the caller is kept; otherwise the test runs without a display. The
// result is held in rc so the temporary configuration can be removed before returning it.
int main(int argc, char** argv) {
  const fs::path config = fs::temp_directory_path() / fmt::format("trv_crs_ui_config_{}", ::getpid());
  fs::create_directories(config);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setup_logging_headless();
  QApplication app(argc, argv);
  TestCrsDesktop test;
  const int rc = QTest::qExec(&test, argc, argv);
  fs::remove_all(config);
  return rc;
}

#include "crs_panel_test.moc"
