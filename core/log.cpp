/*
 * Hands out named loggers that share one sink and one level, both kept here under a mutex. A setup
 * call replaces the two and pushes them to the loggers already registered, while later ones pick
 * them up on creation, so setup may come before or after the first logger call.
 */
#include "core/log.h"

#include <mutex>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace trv {
namespace {

// "%(levelname)-7s": upper-case level padded to seven columns.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by the numeric level, so the order must follow spdlog's level enum.
    static constexpr const char* kNames[] = {"TRACE  ", "DEBUG  ", "INFO   ", "WARNING",
                                             "ERROR  ", "CRITICAL", "OFF    "};
    const char* name = kNames[static_cast<int>(msg.level)];
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::mutex g_mutex;
spdlog::sink_ptr g_sink;
spdlog::level::level_enum g_level = spdlog::level::info;

spdlog::sink_ptr make_sink(bool full) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  if (full) {
    sink->set_formatter(full_formatter());
  } else {
    sink->set_pattern("%v");
  }
  return sink;
}

void apply(spdlog::sink_ptr sink, spdlog::level::level_enum level) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
  g_level = level;
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    l->sinks().assign(1, g_sink);
    l->set_level(g_level);
  });
}

}  // namespace

std::unique_ptr<spdlog::formatter> full_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag has to be added before set_pattern, which compiles the pattern and looks up custom
  // flags at that moment.
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %v");
  return f;
}

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(g_mutex);
  // Looked up again under the lock: another thread may have registered the name since the first
  // check, and register_logger throws on a duplicate.
  if (auto existing = spdlog::get(name)) return existing;
  if (!g_sink) g_sink = make_sink(true);
  auto l = std::make_shared<spdlog::logger>(name, g_sink);
  l->set_level(g_level);
  spdlog::register_logger(l);
  return l;
}

void setup_logging_full() { apply(make_sink(true), spdlog::level::info); }
void setup_logging_headless() { apply(make_sink(false), spdlog::level::warn); }

}  // namespace trv
