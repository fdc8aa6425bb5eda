// The window on the screens users have: run once per screen (size and scaling come from the
// environment, see CMakeLists), in both languages, with a survey loaded so the tables are
// filled. Every push button and check box shows its whole text, the window never leaves the
// screen (maximised or restored), and every control can be scrolled into view.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QtTest>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/log.h"
#include "i18n/translator.h"
#include "ui/folder_panel.h"
#include "ui/main_window.h"
#include "ui/process_panel.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace fs = std::filesystem;
using namespace trv;
using namespace trv::ui;

namespace {

QString describe(const QWidget* w) {
  const auto* b = qobject_cast<const QAbstractButton*>(w);
  return QString("%1 '%2' (%3)").arg(w->metaObject()->className(), b ? b->text() : QString(), w->objectName());
}

// The controls a user reads or clicks: buttons (push and check), progress bars, single-line labels.
QList<QWidget*> controls(QWidget* root) {
  QList<QWidget*> out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root)) continue;
    if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QProgressBar*>(w)) out << w;
  }
  return out;
}

}  // namespace

class TestLayout : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void everyControlFitsAndIsReachable_data();
  void everyControlFitsAndIsReachable();
  void restoredWindowStaysOnTheScreen();

 private:
  fs::path tmp_, demo_;
};

void TestLayout::initTestCase() {
  tmp_ = fs::temp_directory_path() / fmt::format("trv_ui_layout_{}", ::getpid());
  fs::remove_all(tmp_);
  fs::create_directories(tmp_);
  demo_ = tmp_ / "demo_survey";
  const std::string cmd = fmt::format("\"{}\" \"{}\" >/dev/null", TRV_DEMO_EXE, demo_.string());
  QCOMPARE(std::system(cmd.c_str()), 0);
  const QScreen* screen = QGuiApplication::primaryScreen();
  QVERIFY(screen);
  qInfo("screen %dx%d logical px at scale %s", screen->availableGeometry().width(),
        screen->availableGeometry().height(), qgetenv("QT_SCALE_FACTOR").constData());
}

void TestLayout::cleanupTestCase() { fs::remove_all(tmp_); }

void TestLayout::everyControlFitsAndIsReachable_data() {
  QTest::addColumn<QString>("language");
  QTest::newRow("en") << "en";
  QTest::newRow("tr") << "tr";
}

void TestLayout::everyControlFitsAndIsReachable() {
  QFETCH(QString, language);
  default_translator().set_language(s(language));
  MainWindow win(AppSettings{}, default_translator());
  win.set_message_handler([](MessageKind, const QString&, const QString&) {});
  QVERIFY(win.folder_panel()->add_folder(q(demo_)));
  win.showMaximized();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  QTest::qWait(50);
  const QRect area = win.screen()->availableGeometry();
  QVERIFY2(area.contains(win.frameGeometry()),
           qPrintable(QString("window %1,%2 %3x%4 on a screen of %5x%6")
                          .arg(win.frameGeometry().x()).arg(win.frameGeometry().y())
                          .arg(win.frameGeometry().width()).arg(win.frameGeometry().height())
                          .arg(area.width()).arg(area.height())));

  auto* scroll = qobject_cast<QScrollArea*>(win.centralWidget());
  QVERIFY(scroll);
  const QList<QWidget*> all = controls(&win);
  QVERIFY(all.size() > 20);
  for (QWidget* w : all) {
    // Whole text: a layout never gives a button or a bar less than it asks for.
    const QSize hint = w->minimumSizeHint().expandedTo(qobject_cast<QPushButton*>(w) ? w->sizeHint() : QSize());
    QVERIFY2(w->width() >= hint.width() && w->height() >= hint.height(),
             qPrintable(describe(w) + QString(" is %1x%2, needs %3x%4")
                                          .arg(w->width()).arg(w->height()).arg(hint.width()).arg(hint.height())));
    // Reachable: scrolled into view, it lies inside the visible part of the window and the screen.
    if (scroll->widget()->isAncestorOf(w)) scroll->ensureWidgetVisible(w, 0, 0);
    const QRect global(w->mapToGlobal(QPoint(0, 0)), w->size());
    QVERIFY2(area.contains(global), qPrintable(describe(w) + " lies outside the screen"));
    if (scroll->widget()->isAncestorOf(w)) {
      const QRect in_view(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
      QVERIFY2(scroll->viewport()->rect().contains(in_view), qPrintable(describe(w) + " cannot be scrolled into view"));
    }
  }
  default_translator().set_language("en");
}

void TestLayout::restoredWindowStaysOnTheScreen() {
  MainWindow win(AppSettings{}, default_translator());
  win.showMaximized();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  win.showNormal();
  QTest::qWait(50);
  const QRect area = win.screen()->availableGeometry();
  QVERIFY2(area.contains(win.frameGeometry()),
           qPrintable(QString("restored window %1x%2 on a screen of %3x%4")
                          .arg(win.frameGeometry().width()).arg(win.frameGeometry().height())
                          .arg(area.width()).arg(area.height())));
}

int main(int argc, char** argv) {
  const fs::path config = fs::temp_directory_path() / fmt::format("trv_ui_layout_config_{}", ::getpid());
  fs::create_directories(config / "Velmora" / "Trevana");
  std::ofstream(config / "Velmora" / "Trevana" / "settings.json")
      << R"({"telemetry_enabled": false, "extra": {"network_services": false}})";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setup_logging_headless();
  QApplication app(argc, argv);
  apply_theme(app, "light");
  TestLayout test;
  const int rc = QTest::qExec(&test, argc, argv);
  fs::remove_all(config);
  return rc;
}

#include "layout_test.moc"
