// The survey's records and its background report upload, against a loopback server.
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "online/survey.h"
#include "online/telemetri.h"
#include "tests/online/loopback_server.h"

namespace trv::online {
namespace {
namespace fs = std::filesystem;
using trv::testing::LoopbackServer;
using trv::testing::Reply;
using trv::testing::Seen;

// Each test gets an empty folder named after the process id, so test processes running side by
// side do not share files. SetUp deletes first, in case an earlier run ended without TearDown.
class SurveyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("trv_survey_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "pool");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Filling with 'a' gives a file that compresses to almost nothing, random bytes one that hardly
  // shrinks. The fixed seed yields the same bytes on every run. The temporary stream closes at the
  // end of its statement, so the file is complete on return.
  fs::path file(const std::string& name, std::size_t size, bool random) {
    std::string bytes(size, 'a');
    if (random) {
      std::mt19937 gen(5);
      for (auto& c : bytes) c = static_cast<char>(gen());
    }
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  // Collects the records of every file in the pool folder, leaving out blank lines and the '#'
  // comment lines.
  std::vector<Json> pooled() const {
    std::vector<Json> out;
    for (const auto& entry : fs::directory_iterator(dir_ / "pool")) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') out.push_back(Json::parse(line));
      }
    }
    return out;
  }
  // A job without files. The pool folder lies inside dir_, so records land where pooled() looks
  // and TearDown cleans up.
  SurveyUpload job(const std::string& base, const std::string& credential) {
    SurveyUpload j;
    j.answers = {{"routewise", true}, {"tutarlilik", 7}, {"rapor_paylasim", true}};
    j.summary = {{"surum", "1.2"}, {"ucus", {{"ucus_sayisi", 1}, {"sabit_oran", 0.95}}}, {"gnss", Json::object()}};
    j.language = "en";
    j.services.maker = base;
    j.credential = credential;
    j.pool_folder = dir_ / "pool";
    return j;
  }

  fs::path dir_;
};

TEST_F(SurveyTest, NoteIsTrimmedAndCutByCharacters) {
  EXPECT_EQ(survey_note("  good flight \n"), "good flight");
  const std::string long_note(1500, 'x');
  EXPECT_EQ(survey_note(long_note).size(), SURVEY_NOTE_MAX);
  // 1200 characters are 2400 bytes here. The expected result is SURVEY_NOTE_MAX characters, twice
  // that in bytes, so the limit counts characters and not bytes.
  std::string turkish;
  for (int i = 0; i < 1200; ++i) turkish += "ş";  // two bytes each
  const std::string cut = survey_note(turkish);
  EXPECT_EQ(cut.size(), 2 * SURVEY_NOTE_MAX) << "cut at a character boundary";
}

TEST_F(SurveyTest, RecordShapeAndPoolCopy) {
  const Json answers = {{"routewise", false}};
  const Json record = survey_record(answers, Json{{"surum", "1.2"}, {"ucus", {{"x", 1}}}}, "tr", "2026-12-16");
  // The summary has no "gnss" or "ortam", yet both appear as empty objects, and its "surum" stays
  // out. Comparing the text also fixes the key order.
  EXPECT_EQ(json_line(record),
            R"({"t": "2026-12-16", "tur": "anket", "dil": "tr", "ucus": {"x": 1}, "gnss": {}, "ortam": {}, )"
            R"("anket": {"routewise": false}})");
  const Json copy = survey_pool_copy(record, Json::object());
  EXPECT_EQ(copy.back(), "");
  EXPECT_EQ(std::prev(copy.end()).key(), "surum");
}

TEST_F(SurveyTest, ReportsAreZippedAndSentThenTheAnswersWithTheirId) {
  LoopbackServer server([](const Seen& s) {
    Reply r;
    r.body = s.target == SURVEY_REPORT_PATH ? R"({"id": "r-42"})" : "{}";
    return r;
  });
  SurveyUpload j = job(server.base(), "tok");
  j.report = file("Trevana_Report.html", 20000, false);
  // The second plan does not exist; the upload must go on with the files that do.
  j.plans = {file("plan.kml", 1000, false), dir_ / "missing.pdf"};
  run_survey_upload(j);
  const auto seen = server.requests();
  // ASSERT, because the lines below index both requests. The report has to go first: the id in its
  // answer becomes "rapor_id" in the second request.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, SURVEY_REPORT_PATH);
  const Json reports = Json::parse(seen[0].body);
  EXPECT_EQ(reports["token"], "tok");
  EXPECT_GT(reports["zip"].get<std::string>().size(), 100u);
  EXPECT_EQ(reports["zip"].get<std::string>().substr(0, 4), "UEsD") << "Base64 of a zip's local header";
  EXPECT_EQ(seen[1].target, CARD_PATH);
  const Json sent = Json::parse(seen[1].body)["kayit"];
  EXPECT_EQ(sent["anket"]["rapor_id"], "r-42");
  EXPECT_EQ(sent["dil"], "en");
  // The pool line carries the id too, so the pool copy has to be made after the report was
  // answered.
  const auto pool = pooled();
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0]["surum"], "1.2");
  EXPECT_EQ(pool[0]["anket"]["rapor_id"], "r-42");
}

TEST_F(SurveyTest, ATooLargeReportIsNotSentButTheAnswersAre) {
  LoopbackServer server([](const Seen&) { return Reply{200, "{}"}; });
  SurveyUpload j = job(server.base(), "tok");
  j.report = file("Trevana_Report.html", 5'000'000, true);  // random bytes do not compress
  run_survey_upload(j);
  const auto seen = server.requests();
  // One request in all: the oversized report is held back before sending, and without its answer
  // the record has no "rapor_id".
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, CARD_PATH);
  EXPECT_FALSE(Json::parse(seen[0].body)["kayit"]["anket"].contains("rapor_id"));
  EXPECT_EQ(pooled().size(), 1u);
}

TEST_F(SurveyTest, WithoutCredentialOnlyThePoolReceivesTheRecord) {
  LoopbackServer server([](const Seen&) { return Reply{200, "{}"}; });
  SurveyUpload j = job(server.base(), "");
  j.report = file("Trevana_Report.html", 2000, false);
  run_survey_upload(j);
  // Checks connections and not requests, so even a connection that was opened and left unused
  // would fail the test.
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_EQ(pooled().size(), 1u);
}

TEST_F(SurveyTest, ArchiveStopsAfterTheEntryThatPassesTheLimit) {
  const fs::path small = file("a.txt", 1000, false);
  const fs::path noisy = file("b.bin", 300000, true);
  // The limit is checked after an entry went in, so the archive may exceed it: a.txt shrinks to
  // little, then the 300,000 random bytes of b.bin pass 200,000.
  const std::string both = build_report_zip({{"x/a.txt", small}, {"x/b.bin", noisy}, {"x/c.txt", small}}, 200000);
  EXPECT_GT(both.size(), 200000u);
  EXPECT_LT(both.size(), 320000u) << "the third entry is never added";
  // With no readable file the result is an empty string, not an archive without entries.
  EXPECT_TRUE(build_report_zip({{"x", dir_ / "none"}}).empty());
}

}  // namespace
}  // namespace trv::online
