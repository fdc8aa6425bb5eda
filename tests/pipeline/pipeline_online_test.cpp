// The job's online steps end to end: environment data for the report, the report card in the
// pool and at the server, against services started on loopback.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "i18n/translator.h"
#include "online/telemetri.h"
#include "pipeline/pipeline.h"
#include "rinex/obs_reader.h"
#include "synthetic/scenario.h"
#include "tests/online/loopback_server.h"

namespace trv {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using trv::testing::LoopbackServer;
using trv::testing::Reply;
using trv::testing::Seen;

// Scenario files are generated once and shared by the suite, while each test gets a fresh
// configuration folder, so a token, settings file or pooled card from one test cannot be seen by
// the next.
class PipelineOnlineTest : public ::testing::Test {
 protected:
  // The process id keeps simultaneous runs apart, and the folder is emptied first because an
  // earlier process may have had the same id.
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("trv_pipeline_online_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    scenario_ = new synthetic::Scenario(synthetic::generate(root_ / "flight"));
    // The services' answers must be dated to the flight, so the day is taken from the first epoch
    // in the rover header, cut to the ten characters of YYYY-MM-DD.
    const GPSTime first = *ObsReader(scenario_->folder / "ROVER.obs").header().time_first;
    flight_day_ = online::iso_utc(first.to_utc_datetime()).substr(0, 10);
  }
  static void TearDownTestSuite() {
    delete scenario_;
    fs::remove_all(root_);
  }
  // Environment variables belong to the whole process, so the previous XDG_CONFIG_HOME is kept for
  // TearDown, and the two TRV_ variables are cleared so that values from the calling shell do not
  // reach the job.
  void SetUp() override {
    config_ = root_ / ("config_" + std::to_string(n_++));
    fs::create_directories(config_ / "Velmora" / "Trevana");
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_config_ = old;
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ::unsetenv("TRV_SUNUCU");
    ::unsetenv("TRV_TELEMETRI");
    // The line break is part of the file only: the sent card is later expected to carry the token
    // without it.
    std::ofstream(config_ / "Velmora" / "Trevana" / "client_token") << "test-token\n";
  }
  void TearDown() override {
    if (old_config_) ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }

  // Must run before run_pipeline. Doubled braces are fmt's escape for literal ones, and the
  // arguments are passed as card, kp, weather to follow the JSON, not the parameter order. The
  // addresses are inserted as they are, so they may hold no quote or backslash.
  void settings(const std::string& kp, const std::string& weather, const std::string& card) {
    std::ofstream(config_ / "Velmora" / "Trevana" / "settings.json") << fmt::format(
        R"({{"telemetry_enabled": true, "telemetry_server": "{}", "extra": {{"kp_service": "{}", "weather_service": "{}"}}}})",
        card, kp, weather);
  }
  // Without events the trigger file list stays empty, so the flight is still solved but has no
  // camera event.
  MultiJob job(const std::string& out, bool with_events = true) {
    FlightSpec spec;
    spec.name = "A";
    spec.rover_obs = scenario_->folder / "ROVER.obs";
    spec.base_obs = scenario_->folder / "BASE.obs";
    if (with_events) spec.mrk_files = {scenario_->folder / "FLIGHT_Timestamp.MRK"};
    spec.base_marker_ecef = scenario_->base_pos;
    MultiJob j;
    j.flights = {spec};
    j.nav_files = {scenario_->folder / "BRDC.nav"};
    j.output_dir = root_ / out;
    j.engine.systems = "G";
    j.ortho_preview = false;
    return j;
  }
  // Blank lines and lines starting with '#' are passed over, and a line that is not JSON throws
  // and fails the test. A missing folder counts as no cards.
  std::vector<Json> pooled_cards() const {
    std::vector<Json> out;
    const fs::path dir = config_ / "Velmora" / "Trevana" / "gelisim";
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') out.push_back(Json::parse(line));
      }
    }
    return out;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static inline fs::path root_;
  static inline synthetic::Scenario* scenario_ = nullptr;
  static inline std::string flight_day_;
  // Static because gtest builds a new fixture object for each test; a plain member would give each
  // the same folder name.
  static inline int n_ = 0;
  fs::path config_;
  std::optional<std::string> old_config_;
};

TEST_F(PipelineOnlineTest, WithTheServicesTheReportShowsTheEnvironmentAndTheCardIsPooledAndSent) {
  LoopbackServer server([](const Seen& s) {
    Reply r;
    if (s.target.rfind(online::KP_PATH, 0) == 0) {
      Json rows = Json::array();
      // Three-hour steps from 0 to 21 give eight rows that cover the flight's day, whatever hour
      // it was flown.
      for (int h = 0; h < 24; h += 3) {
        rows.push_back({{"time_tag", fmt::format("{}T{:02d}:00:00", flight_day_, h)}, {"kp", 5.33}, {"observed", "observed"}});
      }
      r.body = rows.dump();
    } else if (s.target.rfind(online::WEATHER_PATH, 0) == 0) {
      Json hourly;
      for (int h = 0; h < 24; ++h) {
        hourly["time"].push_back(fmt::format("{}T{:02d}:00", flight_day_, h));
        hourly["wind_speed_10m"].push_back(3.25);
        hourly["wind_gusts_10m"].push_back(6.0);
        hourly["temperature_2m"].push_back(17.0);
        hourly["precipitation"].push_back(0.0);
      }
      r.body = Json{{"hourly", hourly}}.dump();
    } else if (s.target != "/kart") {
      // The card address falls through to the default reply; any other target gets a 404, so a
      // request to a wrong path cannot pass as answered.
      r.status = 404;
    }
    return r;
  });
  settings(server.base(), server.base(), server.base() + "/kart");
  MultiJob j = job("with_services");
  Translator tr("en");
  const MultiResult result = run_pipeline(j, tr);
  ASSERT_TRUE(result.report_html);
  // Environment data is asked for only when a camera event was solved, so the checks below mean
  // nothing without one.
  ASSERT_FALSE(result.flights[0].events.empty());

  const std::string html = read(*result.report_html);
  EXPECT_EQ(html.find(tr.tr("rep.env_none")), std::string::npos);
  EXPECT_NE(html.find(tr.tr("rep.env_kp_storm_note")), std::string::npos);

  const auto cards = pooled_cards();
  ASSERT_EQ(cards.size(), 1u);
  const Json& card = cards[0];
  EXPECT_EQ(card["t"], flight_day_);
  EXPECT_EQ(card["ortam"]["kaynak"], "noaa+open-meteo");
  EXPECT_DOUBLE_EQ(card["ortam"]["kp_max"].get<double>(), 5.33);
  EXPECT_EQ(card["ortam"]["kp_firtina"], true);
  EXPECT_EQ(card["ucus"]["epok"], 241);
  EXPECT_EQ(card["gnss"]["takim_yildiz"], Json::array({"G"}));

  std::vector<Json> sent;
  // The same server also received the environment requests, so the card posts are picked out by
  // their target.
  for (const Seen& s : server.requests()) {
    if (s.target == "/kart") sent.push_back(Json::parse(s.body));
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["token"], "test-token");
  EXPECT_EQ(sent[0]["kayit"], card);

  // No coordinate of the flight (nor of its base) appears in the card, in any common spelling.
  const std::string text = online::json_line(card);
  const Geodetic base = ecef_to_geodetic(scenario_->base_pos);
  const auto& e = result.flights[0].events.front();
  // Each angle is searched with two decimals, with a point and with a comma: 41.256 would be
  // looked for as 41.26 and as 41,26.
  for (double deg : {e.lat, e.lon, base.lat_deg(), base.lon_deg()}) {
    for (const std::string& spelled : {fmt::format("{:.2f}", deg), fmt::format("{:.2f}", deg).replace(
                                                                       fmt::format("{:.2f}", deg).find('.'), 1, ",")}) {
      EXPECT_EQ(text.find(spelled), std::string::npos) << spelled << " in " << text;
    }
  }
  EXPECT_EQ(text.find(fmt::format("{:.0f}", base.height)), std::string::npos);
}

TEST_F(PipelineOnlineTest, EveryServiceDownTheJobFinishesWithTheSectionMarkedMissing) {
  // Nothing listens on this port, so connections are refused.
  const std::string down = "http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port());
  settings(down, down, down + "/kart");
  MultiJob j = job("services_down");
  Translator tr("en");
  const auto t0 = std::chrono::steady_clock::now();
  const MultiResult result = run_pipeline(j, tr);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 60.0);
  ASSERT_TRUE(result.report_html);
  EXPECT_FALSE(result.cancelled);
  EXPECT_NE(read(*result.report_html).find(tr.tr("rep.env_none")), std::string::npos);
  const auto cards = pooled_cards();
  ASSERT_EQ(cards.size(), 1u) << "the card is pooled even when nothing can be sent";
  EXPECT_EQ(cards[0]["ortam"]["kaynak"], "yok");
  // Missing values stay in the card as null, not as 0. The lookup is on a const object, so each
  // key has to be present.
  for (const char* key : {"kp_ort", "kp_max", "kp_firtina", "ruzgar_ort_ms", "temp_min_c", "yagis_mm"}) {
    EXPECT_TRUE(cards[0]["ortam"][key].is_null()) << key;
  }
}

// The server would answer any request, so zero connections shows that none was made. Sending is
// switched off by TRV_TELEMETRI, which keeps the card out of that count, yet the card is still
// pooled.
TEST_F(PipelineOnlineTest, WithoutASolvedCameraEventNoEnvironmentIsAskedFor) {
  LoopbackServer server([](const Seen&) { return Reply{200, "[]"}; });
  settings(server.base(), server.base(), "");
  ::setenv("TRV_TELEMETRI", "0", 1);
  MultiJob j = job("no_events", false);
  Translator tr("en");
  const MultiResult result = run_pipeline(j, tr);
  ::unsetenv("TRV_TELEMETRI");
  ASSERT_TRUE(result.report_html);
  EXPECT_TRUE(result.flights[0].events.empty());
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_EQ(pooled_cards().size(), 1u);
}

}  // namespace
}  // namespace trv
