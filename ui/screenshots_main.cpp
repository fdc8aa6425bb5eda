// trevana-screenshots SURVEY OUT_DIR: renders the main window at 1360x860 to PNG files, in
// Turkish and English, in four states: empty, with the survey added, during a job and after
// it. Run with QT_QPA_PLATFORM=offscreen (scripts/screenshots.sh). The job really runs, worker
// processes included, so this executable also serves as its own pool worker.
#include <QApplication>
#include <QDir>
#include <QPixmap>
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
#include "ui/folder_panel.h"
#include "ui/main_window.h"
#include "ui/process_panel.h"
#include <QPushButton>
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

  void shot(const std::string& lang, const char* state) {
    const QString file = QDir(out_dir).filePath(QString("trevana_%1_%2.png").arg(QString::fromStdString(lang), QString::fromLatin1(state)));
    const QPixmap pixmap = window->grab();
    if (!pixmap.save(file)) {
      std::cerr << "cannot write " << file.toStdString() << "\n";
      ++failures;
    } else {
      std::cout << file.toStdString() << " " << pixmap.width() << "x" << pixmap.height() << "\n";
    }
  }

  void start_language() {
    if (next_language == languages.size()) {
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
  if (argc < 3) {
    std::cerr << "usage: trevana-screenshots SURVEY_FOLDER OUT_DIR\n";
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
