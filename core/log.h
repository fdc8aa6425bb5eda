// Logging: one line per record, "2026-12-15 10:58:11,123 INFO    rinex.obs: message".
// Every module logs under its own name through logger("module").
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace trv {

// The named logger, created on first use with the process-wide sinks and level.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// The formatter of the full line format (also used by tests and other sinks).
std::unique_ptr<spdlog::formatter> full_formatter();

// Full format on standard error at INFO (desktop and workers).
void setup_logging_full();
// Headless modes: warnings and errors as bare message text on standard error, nothing else.
void setup_logging_headless();

}  // namespace trv
