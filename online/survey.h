// The post-report survey's records and uploads, without any widget: the answers record that
// goes to the report-card pool and endpoint, and the optional upload of the job's report and
// the user's flight-plan reports as one zip archive.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "online/services.h"

namespace trv::online {

inline constexpr std::size_t SURVEY_ARCHIVE_MAX = 3400000;  // largest report archive, bytes
inline constexpr std::size_t SURVEY_MAX_PLANS = 10;         // plan files kept
inline constexpr std::size_t SURVEY_NOTE_MAX = 1000;        // note length, characters
inline constexpr double SURVEY_REPORT_TIMEOUT_S = 60.0;

// The note as stored: trimmed, then cut to SURVEY_NOTE_MAX characters (never inside a UTF-8
// sequence).
std::string survey_note(const std::string& text);

// The record sent: "t" (local date), "tur" "anket", "dil", "ucus", "gnss", "ortam" (empty
// objects when the summary lacks them) and "anket" (the answers).
nlohmann::ordered_json survey_record(const nlohmann::ordered_json& answers, const nlohmann::ordered_json& summary,
                                     const std::string& language, const std::string& local_date);
// The pool copy: the record plus "surum" from the summary ("" when missing).
nlohmann::ordered_json survey_pool_copy(const nlohmann::ordered_json& record, const nlohmann::ordered_json& summary);
// Today's local date, YYYY-MM-DD.
std::string local_date_today();

// Appends the pool copy to the pool (a failure is ignored) and uploads the record to the
// maker's report-card endpoint (failures logged as "anket gönderilemedi"). `credential` empty:
// nothing is sent.
void send_survey_answers(const nlohmann::ordered_json& record, const nlohmann::ordered_json& summary,
                         const ServiceAddresses& services, const std::string& credential,
                         const std::filesystem::path& pool_folder = {});

// An in-memory zip (deflate, level 9) of the entries (archive name, file), added in order and
// stopping after the first one that takes the archive beyond `limit` bytes. Missing files are
// skipped. Empty when no entry could be added.
std::string build_report_zip(const std::vector<std::pair<std::string, std::filesystem::path>>& entries,
                             std::size_t limit = SURVEY_ARCHIVE_MAX);

// What the background upload needs, copied out of the dialog.
struct SurveyUpload {
  nlohmann::ordered_json answers;          // the answers so far
  nlohmann::ordered_json summary;          // the job summary
  std::string language;                    // the active language code
  std::filesystem::path report;            // the job's report; may be empty
  std::vector<std::filesystem::path> plans;  // chosen plan files (at most SURVEY_MAX_PLANS)
  bool share_reports = true;               // false: only the answers record is sent
  ServiceAddresses services;
  std::string credential;
  std::filesystem::path pool_folder;       // empty: the configuration folder's pool
};

// The report upload (when `share_reports`) followed, in every case, by the answers record (with "rapor_id" when the
// endpoint gave one). Runs on the caller's thread; never throws.
void run_survey_upload(SurveyUpload job);

}  // namespace trv::online
