#include "ui/application.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <filesystem>

#include "core/data_dir.h"
#include "core/log.h"
#include "core/version.h"
#include "i18n/settings.h"
#include "i18n/translator.h"
#include "ui/main_window.h"
#include "ui/pipeline_worker.h"
#include "ui/qt_text.h"
#include "ui/theme.h"
#include "ui/update_check.h"

namespace trv::ui {

int run_application(int argc, char** argv) {
  setup_logging_full();
  const AppSettings settings = AppSettings::load();
  default_translator().assign_language(settings.language);

  QApplication app(argc, argv);
  QApplication::setApplicationName(APPLICATION_NAME);
  QApplication::setApplicationVersion(PROGRAM_VERSION);
  QApplication::setOrganizationName(VENDOR_NAME);
  apply_theme(app, settings.theme);
  QIcon icon;
  for (const char* name : {"icon.png", "icon.ico"}) {
    if (const auto file = find_asset_file(name); !file.empty()) {
      icon = QIcon(q(file));
      break;
    }
  }
  QApplication::setWindowIcon(icon);

  // No splash screen in this build: the window is built on the event loop and shown maximised.
  MainWindow* window = nullptr;
  QTimer::singleShot(60, &app, [&] {
    window = new MainWindow(settings, default_translator());
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->showMaximized();
    install_update_button(window, default_translator());
    QTimer::singleShot(120, window, [window] { check_on_startup(window, default_translator()); });
  });
  const int code = app.exec();
  cancel_and_wait_for_workers();
  return code;
}

}  // namespace trv::ui
