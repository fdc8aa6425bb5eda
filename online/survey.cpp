/*
 * Builds the survey's answers record, keeps a copy in the local pool and uploads it, optionally
 * after sending a zip of report files. The order matters: the report goes first because the id in
 * its reply is written into the answers before the record is built. The two steps have separate
 * exception handlers, so a failed report upload still lets the answers go out. The zip is made
 * wholly in memory and travels as base64 text inside a JSON body.
 */
#include "online/survey.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zip.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "core/log.h"
#include "online/http.h"
#include "online/telemetri.h"

namespace trv::online {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
namespace {

auto log() { return logger("anket"); }

Json member_or_empty(const Json& summary, const char* key) {
  if (summary.is_object()) {
    const auto it = summary.find(key);
    if (it != summary.end() && it->is_object()) return *it;
  }
  return Json::object();
}

std::string base64(std::string_view bytes) {
  // Every 3 bytes, or part of 3, become 4 characters: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator and is
  // not counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// The archive of the entries as bytes; empty on any failure.
std::optional<std::string> zip_of(const std::vector<std::pair<std::string, fs::path>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) return std::nullopt;
  // A second reference to the buffer: the archive takes over one and releases it in zip_close,
  // while this one keeps the finished bytes readable afterwards.
  zip_source_keep(buffer);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, &zip_source_free);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (!archive) return std::nullopt;
  for (const auto& [name, file] : entries) {
    zip_source_t* src = zip_source_file(archive, file.string().c_str(), 0, -1);
    if (!src) continue;
    const zip_int64_t index = zip_file_add(archive, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // The archive takes over src only when the add succeeds, so after a failure it has to be
      // freed here.
      zip_source_free(src);
      continue;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  // File contents are read only at this point, so a file that cannot be read makes the close fail.
  // The archive then stays open and must be discarded.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return std::nullopt;
  }
  if (zip_source_open(buffer) != 0) return std::nullopt;
  std::string bytes;
  char block[65536];
  zip_int64_t n = 0;
  while ((n = zip_source_read(buffer, block, sizeof block)) > 0) bytes.append(block, static_cast<std::size_t>(n));
  zip_source_close(buffer);
  if (n < 0) return std::nullopt;
  return bytes;
}

}  // namespace

std::string survey_note(const std::string& text) {
  std::string note = trimmed(text);
  std::size_t chars = 0, i = 0;
  while (i < note.size() && chars < SURVEY_NOTE_MAX) {
    const auto c = static_cast<unsigned char>(note[i]);
    // The lead byte tells the length of the UTF-8 sequence: 0xC5 >> 5 is 0x6, so that character
    // takes 2 bytes. A byte that is no valid lead counts as one character, which keeps the loop
    // moving.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    ++chars;
  }
  // A sequence cut short at the end of the text can push i past the size; min stops resize from
  // padding the note with zero bytes.
  note.resize(std::min(i, note.size()));
  return note;
}

std::string local_date_today() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  // tm_year counts from 1900 and tm_mon from 0, so 125, 0 and 5 give 2025-01-05.
  return fmt::format("{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

Json survey_record(const Json& answers, const Json& summary, const std::string& language, const std::string& local_date) {
  Json record;
  record["t"] = local_date;
  record["tur"] = "anket";
  record["dil"] = language;
  record["ucus"] = member_or_empty(summary, "ucus");
  record["gnss"] = member_or_empty(summary, "gnss");
  record["ortam"] = member_or_empty(summary, "ortam");
  record["anket"] = answers.is_object() ? answers : Json::object();
  return record;
}

Json survey_pool_copy(const Json& record, const Json& summary) {
  Json copy = record;
  std::string version;
  if (summary.is_object()) {
    const auto it = summary.find("surum");
    if (it != summary.end() && it->is_string()) version = it->get<std::string>();
  }
  copy["surum"] = version;
  return copy;
}

void send_survey_answers(const Json& record, const Json& summary, const ServiceAddresses& services,
                         const std::string& credential, const fs::path& pool_folder) {
  try {
    // Pooled before the checks below, so the local copy is kept even when services are off or
    // there is no credential.
    save_pool(survey_pool_copy(record, summary), pool_folder);
  } catch (const std::exception& e) {
    log()->debug("survey record not pooled: {}", e.what());
  }
  // The survey always goes to the maker's own endpoint, whatever the card's address rules say.
  if (!services.enabled || credential.empty()) return;
  // Outside the try block above, so an exception from here on reaches the caller;
  // run_survey_upload catches it.
  const Json result = upload(record, services.card_url(), UPLOAD_TIMEOUT_S, credential);
  if (!result.value("tamam", false)) log()->warn("anket gönderilemedi");
}

std::string build_report_zip(const std::vector<std::pair<std::string, fs::path>>& entries, std::size_t limit) {
  std::vector<std::pair<std::string, fs::path>> taken;
  std::string archive;
  for (const auto& entry : entries) {
    std::error_code ec;
    if (!fs::is_regular_file(entry.second, ec)) continue;
    taken.push_back(entry);
    // Built again with every candidate so that its size is known; the candidates are few and
    // the loop ends as soon as the limit is passed.
    auto bytes = zip_of(taken);
    // The entry just added made the build fail, so it is taken out again; archive still holds the
    // last good build and later entries get their turn.
    if (!bytes) {
      taken.pop_back();
      continue;
    }
    archive = std::move(*bytes);
    // The archive that passed the limit is still returned, not the smaller one before it, so a
    // caller must compare the size itself, as run_survey_upload does.
    if (archive.size() > limit) break;
  }
  return archive;
}

void run_survey_upload(SurveyUpload job) {
  Json answers = job.answers.is_object() ? job.answers : Json::object();
  try {
    if (job.share_reports && !job.credential.empty() && job.services.enabled) {
      std::vector<std::pair<std::string, fs::path>> entries;
      std::error_code ec;
      if (!job.report.empty() && fs::is_regular_file(job.report, ec)) {
        entries.emplace_back("rinex_rapor/" + job.report.filename().string(), job.report);
      }
      std::size_t plans = 0;
      for (const auto& plan : job.plans) {
        // Counts plans looked at, not plans added: a missing file uses up one of the 10 places,
        // and the eleventh path ends the loop.
        if (plans++ >= SURVEY_MAX_PLANS) break;
        if (fs::is_regular_file(plan, ec)) entries.emplace_back("ucus_plani/" + plan.filename().string(), plan);
      }
      const std::string archive = entries.empty() ? std::string{} : build_report_zip(entries);
      if (archive.empty() || archive.size() > SURVEY_ARCHIVE_MAX) {
        log()->warn("anket raporu çok büyük, gönderilmedi");
      } else {
        Json body;
        body["token"] = job.credential;
        body["zip"] = base64(archive);
        HttpRequest req;
        req.method = "POST";
        req.url = job.services.survey_report_url();
        req.headers = {{"Content-Type", "application/json"}, {"User-Agent", USER_AGENT}};
        req.body = body.dump();
        req.timeout_s = SURVEY_REPORT_TIMEOUT_S;
        req.max_body_bytes = 64 * 1024;
        const HttpResponse res = http_request(req);
        if (!res.error.empty() || res.status < 200 || res.status > 299) {
          log()->warn("anket raporu gönderilemedi");
        } else {
          // With exceptions off, a malformed reply gives a discarded value that is not an object,
          // so the answers simply go out without an id.
          const Json reply = Json::parse(res.body, nullptr, false);
          if (reply.is_object() && reply.contains("id")) {
            const Json& id = reply["id"];
            // The id is stored as text either way: the number 17 becomes "17", and other types are
            // ignored.
            const std::string text = id.is_string() ? id.get<std::string>() : id.is_number() ? id.dump() : std::string{};
            if (!text.empty()) answers["rapor_id"] = text;
          }
        }
      }
    }
  } catch (const std::exception& e) {
    log()->warn("anket raporu gönderilemedi");
    log()->debug("{}", e.what());
  }
  try {
    const Json record = survey_record(answers, job.summary, job.language, local_date_today());
    send_survey_answers(record, job.summary, job.services, job.credential, job.pool_folder);
  } catch (const std::exception& e) {
    log()->warn("anket gönderilemedi");
  }
}

}  // namespace trv::online
