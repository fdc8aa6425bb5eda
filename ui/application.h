// Start of the desktop application: logging, settings, translator, style, icon, window.
#pragma once

namespace trv::ui {

// Runs the application with the given arguments until its window closes; the exit code.
int run_application(int argc, char** argv);

}  // namespace trv::ui
