#include "ui/application.h"

#include <QApplication>
#include <QIcon>
#include <QScreen>
#include <QTimer>
#include <filesystem>

#include "core/data_dir.h"
#include "core/log.h"
#include "core/version.h"
#include "i18n/settings.h"
#include "i18n/translator.h"
#include "ui/language_dialog.h"
#include "ui/main_window.h"
#include "ui/pipeline_worker.h"
#include "ui/qt_text.h"
#include "ui/splash_screen.h"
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
  // Ties the windows to the installed menu entry (trevana.desktop), so Wayland shells show its
  // name and icon for them.
  QGuiApplication::setDesktopFileName("trevana");
  apply_theme(app, settings.theme);
  QIcon icon;
  for (const char* name : {"icon.png", "icon.ico"}) {
    if (const auto file = find_asset_file(name); !file.empty()) {
      icon = QIcon(q(file));
      break;
    }
  }
  QApplication::setWindowIcon(icon);

  // The splash plays while the window is built; it waits for the window, and the window is
  // shown once the splash has finished (or was clicked away).
  auto* splash = new SplashScreen(true);
  splash->setAttribute(Qt::WA_DeleteOnClose);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) splash->center_on(screen->geometry());
  splash->show();
  QApplication::processEvents();

  MainWindow* window = nullptr;
  const auto build_window = [&] {
    if (window != nullptr) return;
    window = new MainWindow(settings, default_translator());
    window->setAttribute(Qt::WA_DeleteOnClose);
  };
  QTimer::singleShot(60, &app, [&, splash] {
    build_window();
    splash->hazir();
  });
  QObject::connect(splash, &SplashScreen::finished, &app, [&] {
    build_window();
    window->showMaximized();
    install_update_button(window, default_translator());
    // The language question first (once, at first start), then the silent update check.
    QTimer::singleShot(120, window, [window] {
      run_first_start(window->settings(), default_translator(), window);
      check_on_startup(window, default_translator());
    });
  });
  const int code = app.exec();
  cancel_and_wait_for_workers();
  return code;
}

}  // namespace trv::ui
