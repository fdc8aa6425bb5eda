// trevana-screenshots SURVEY OUT_DIR: renders the main window at 1360x860 to PNG files, in
// Turkish and English, in four states: empty, with the survey added, during a job and after
// it; then, after the job, the window, the settings and language dialogs and the base-station
// panel in each of its display modes in every theme, and the start screen at three moments of
// its animation. Run with QT_QPA_PLATFORM=offscreen (scripts/screenshots.sh). The job really
// runs, worker processes included, so this executable also serves as its own pool worker.
//
// trevana-screenshots --grab-screen OUT.png: saves the whole screen of a running X server
// (windows, their frames and the window manager's decorations) as a picture, for
// scripts/x11-screenshots.sh, which drives the real program there.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>

#include "core/log.h"
#include "i18n/settings.h"
#include "i18n/translator.h"
#include "pipeline/pipeline.h"
#include "pipeline/process_pool.h"
#include <QComboBox>
#include <QPushButton>

#include "ui/bases_panel.h"
#include "ui/flights_panel.h"
#include "ui/folder_panel.h"
#include "ui/language_dialog.h"
#include "ui/main_window.h"
#include "ui/process_panel.h"
#include "ui/settings_dialog.h"
#include "ui/splash_screen.h"
#include "ui/theme.h"

using namespace trv;
using namespace trv::ui;

namespace {

struct Shooter {
  QString survey, out_dir;
  std::vector<std::string> languages{"tr", "en"};
  std::size_t next_language = 0;
  MainWindow* window = nullptr;
  bool during_taken = false;
  int failures = 0;

  void shot(const std::string& lang, const char* state) { save(window->grab(), lang, state); }

  void save(const QPixmap& pixmap, const std::string& lang, const QString& state) {
    const QString file = QDir(out_dir).filePath(QString("trevana_%1_%2.png").arg(QString::fromStdString(lang), state));
    if (!pixmap.save(file)) {
      std::cerr << "cannot write " << file.toStdString() << "\n";
      ++failures;
    } else {
      std::cout << file.toStdString() << " " << pixmap.width() << "x" << pixmap.height() << "\n";
    }
  }

  // A dialog laid out and shown as the user sees it, then grabbed.
  QPixmap grab_dialog(QDialog& dialog) {
    dialog.adjustSize();
    dialog.show();
    QApplication::processEvents();
    QPixmap pixmap = dialog.grab();
    dialog.hide();
    return pixmap;
  }

  void themes(const std::string& lang) {
    auto& app = *static_cast<QApplication*>(QCoreApplication::instance());
    for (const Theme& theme : TEMALAR) {
      apply_theme(app, theme.code);
      window->flights_panel()->refresh_colors();
      QApplication::processEvents();
      const QString code = QString::fromLatin1(theme.code);
      shot(lang, qPrintable("5_window_" + code));
      AppSettings settings;
      settings.language = lang;
      settings.theme = theme.code;
      {
        SettingsDialog dialog(settings, default_translator(), window);
        save(grab_dialog(dialog), lang, "6_settings_" + code);
      }
      {
        LanguageDialog dialog(settings, default_translator(), window);
        save(grab_dialog(dialog), lang, "7_language_" + code);
      }
      BasesPanel* bases = window->bases_panel();
      const int mode = bases->mode_choice()->currentIndex();
      for (int m = 0; m < bases->mode_choice()->count(); ++m) {
        bases->mode_choice()->setCurrentIndex(m);
        QApplication::processEvents();
        save(bases->grab(), lang, QString("8_bases_%1_mode%2").arg(code).arg(m));
      }
      bases->mode_choice()->setCurrentIndex(mode);
    }
    apply_theme(app, "dark");
    window->flights_panel()->refresh_colors();
  }

  // The start screen is the same in both languages: three moments of the product stage.
  void splash() {
    for (const double tu : {450.0, 1250.0, 2600.0}) {
      SplashScreen screen;
      double now = SPLASH_MIN_BRAND_MS;
      screen.set_clock([&now] { return now; });
      screen.frame();  // the product stage starts at the shortest brand stage
      now += tu;
      save(screen.grab(), "all", QString("9_splash_%1ms").arg(static_cast<int>(tu)));
      screen.gec();
    }
  }

  void start_language() {
    if (next_language == languages.size()) {
      splash();
      QApplication::exit(failures == 0 ? 0 : 1);
      return;
    }
    const std::string lang = languages[next_language++];
    default_translator().set_language(lang);
    AppSettings settings;
    settings.language = lang;
    delete window;
    window = new MainWindow(settings, default_translator());
    window->set_report_opener([](const std::filesystem::path&) {});
    window->set_message_handler([](MessageKind, const QString& title, const QString& text) {
      std::cerr << title.toStdString() << ": " << text.toStdString() << "\n";
    });
    // Questions before a start (no antenna calibrations installed here, for one) are answered yes.
    window->set_question_handler([](const QString&, const QString&) { return true; });
    window->resize(1360, 860);
    window->show();
    during_taken = false;
    QObject::connect(window, &MainWindow::progressShown, window, [this, lang](double fraction, const QString& stage) {
      // The tagging of the second flight: the bar far along, the status bars filled.
      if (!during_taken && stage == "tag" && fraction > 0.5) {
        during_taken = true;
        shot(lang, "3_job");
      }
    });
    QObject::connect(window, &MainWindow::jobEnded, window, [this, lang] {
      QTimer::singleShot(100, window, [this, lang] {
        shot(lang, "4_done");
        themes(lang);
        QTimer::singleShot(0, [this] { start_language(); });
      });
    });
    QTimer::singleShot(200, window, [this, lang] {
      shot(lang, "1_empty");
      window->folder_panel()->add_folder(survey);
      QTimer::singleShot(200, window, [this, lang] {
        shot(lang, "2_survey");
        window->process_panel()->run_button()->click();
      });
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], pipeline::POOL_WORKER_ARG) == 0 && std::getenv(pipeline::POOL_WORKER_ENV)) {
    setup_logging_headless();
    register_pipeline_tasks();
    return pipeline::pool_worker_main(argc, argv);
  }
  if (argc == 3 && std::strcmp(argv[1], "--grab-screen") == 0) {
    QApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr || !screen->grabWindow(0).save(QString::fromLocal8Bit(argv[2]))) {
      std::cerr << "cannot grab the screen into " << argv[2] << "\n";
      return 1;
    }
    return 0;
  }
  if (argc < 3) {
    std::cerr << "usage: trevana-screenshots SURVEY_FOLDER OUT_DIR | --grab-screen OUT.png\n";
    return 2;
  }
  setup_logging_headless();
  QApplication app(argc, argv);
  apply_theme(app, "dark");
  Shooter shooter;
  shooter.survey = QString::fromLocal8Bit(argv[1]);
  shooter.out_dir = QString::fromLocal8Bit(argv[2]);
  QDir().mkpath(shooter.out_dir);
  QTimer::singleShot(0, [&] { shooter.start_language(); });
  const int code = app.exec();
  delete shooter.window;
  return code;
}
