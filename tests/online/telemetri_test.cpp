// Environment data, the report card and its pool and upload, against servers on loopback.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "online/http.h"
#include "online/telemetri.h"
#include "tests/online/loopback_server.h"

namespace trv::online {
namespace {
namespace fs = std::filesystem;
using trv::testing::LoopbackServer;
using trv::testing::Reply;
using trv::testing::Seen;

// A private configuration folder (and a clean report-card environment) for one test.
class ConfigFolder {
 public:
  // The counter keeps several folders of one process apart, the process id those of parallel runs.
  // The two variables are cleared because they take precedence over the settings file, so a value
  // from the developer's shell would change the results.
  ConfigFolder() {
    dir_ = fs::temp_directory_path() / ("trv_online_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ::unsetenv("TRV_SUNUCU");
    ::unsetenv("TRV_TELEMETRI");
  }
  ~ConfigFolder() { fs::remove_all(dir_); }
  const fs::path& path() const { return dir_; }
  // Each call replaces the whole file, so a test can go through several configurations one after
  // the other.
  void settings(const std::string& json) const {
    fs::create_directories(config_dir());
    std::ofstream(config_dir() / "settings.json") << json;
  }
  // Does not create the folder, so settings() has to be called before it; otherwise the stream
  // fails to open and nothing is written. The added newline makes the reader strip white space.
  void credential(const std::string& token) const { std::ofstream(config_dir() / CLIENT_TOKEN_FILE) << token << "\n"; }

 private:
  fs::path dir_;
  static inline int counter_ = 0;
};

// A window on the fixed day 2026-05-10, the day used by the sample answers below.
UtcWindow window(int h0, int m0, int h1, int m1) {
  return {make_calendar(2026, 5, 10, h0, m0), make_calendar(2026, 5, 10, h1, m1)};
}

// A missing file gives an empty list. A last line without a newline is returned like the others.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// --- HTTP client ----------------------------------------------------------------------------

TEST(Http, OnlyHttpsOrLoopbackAddressesAreContacted) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://services.swpc.noaa.gov/products/x.json", true},
      {"http://127.0.0.1:8080/api", true},
      {"http://localhost/api", true},
      {"http://[::1]:99/", true},
      {"http://example.org/api", false},       // a credential would travel in the clear
      {"http://127.0.0.1.example.org/", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"services.swpc.noaa.gov/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(address_allowed(c.url), c.allowed) << c.url;
  // Cuts from the '?' on, which here removes the coordinates from the address.
  EXPECT_EQ(without_query("https://a.b/v1/archive?latitude=39.1&longitude=32.8"), "https://a.b/v1/archive");
}

TEST(Http, AnswersAreBoundedInSizeTimeAndByTheStopFlag) {
  LoopbackServer server([](const Seen& s) {
    Reply r;
    // 2 << 20 is 2 MiB, twice the limit of 1 MiB that the request sets below.
    if (s.target == "/big") r.body = std::string(2 << 20, 'x');
    if (s.target == "/slow") r.delay_ms = 3000;
    if (s.target == "/short") {
      // Sends 4 bytes but announces 100, then the connection closes.
      r.body = "[1,2";
      r.announced = 100;
    }
    if (s.target == "/ok") r.body = "[]";
    return r;
  });
  // One request object serves all steps, so a limit set in one step stays in force for the next
  // ones unless it is set again.
  HttpRequest req;
  req.url = server.base() + "/ok";
  EXPECT_TRUE(http_request(req).ok());

  req.url = server.base() + "/big";
  req.max_body_bytes = 1 << 20;
  HttpResponse big = http_request(req);
  EXPECT_FALSE(big.error.empty());
  // The part received before the limit was reached must not be handed out either.
  EXPECT_TRUE(big.body.empty());

  req.url = server.base() + "/short";
  EXPECT_FALSE(http_request(req).error.empty()) << "a truncated body is no answer";

  req.url = server.base() + "/slow";
  // The server answers only after 3 s, so finishing within 2 s proves that the timeout ended the
  // call and not the answer.
  req.timeout_s = 0.3;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(http_request(req).error.empty());
  EXPECT_LT(seconds_since(t0), 2.0);

  std::atomic<bool> stop{false};
  // Raised so that the timeout cannot be what ends this call. Only the flag, set after 200 ms, can
  // do so before the answer is due at 3 s.
  req.timeout_s = 10.0;
  req.stop = &stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_request(req).error, "stopped");
  // The thread writes to the local flag and must be joined before the test returns. The check
  // above is an EXPECT for that reason: leaving early with a running thread would end the whole
  // process.
  stopper.join();
  EXPECT_LT(seconds_since(t0), 2.5);
}

// --- environment ------------------------------------------------------------------------------

TEST(Environment, KpSeriesKeepsWellFormedRowsOnly) {
  const auto series = parse_kp_series(R"([
    {"time_tag": "2026-05-10T03:00:00", "kp": 3.0, "observed": "observed"},
    {"time_tag": "2026-05-10T06:00:00", "kp": "4", "observed": "observed"},
    {"time_tag": "", "kp": 2.0},
    {"kp": 2.0},
    [1, 2],
    {"time_tag": "2026-05-10T09:00:00", "kp": 5.33, "observed": "predicted"}
  ])");
  // Only the first and last rows survive. The others have a K value given as text, an empty time,
  // no time at all, or are an array instead of an object.
  ASSERT_EQ(series.size(), 2u);
  EXPECT_TRUE(series[0].observed);
  // A predicted value is kept, just not marked as observed.
  EXPECT_FALSE(series[1].observed);
  EXPECT_DOUBLE_EQ(series[1].kp, 5.33);
  // Valid JSON of the wrong shape and text that is no JSON both give an empty series, with no
  // exception reaching the caller.
  EXPECT_TRUE(parse_kp_series(R"({"kp": 3})").empty());
  EXPECT_TRUE(parse_kp_series("not json").empty());
}

TEST(Environment, KpWindowTakesTheIntervalsTheFlightOverlaps) {
  // The times come in three spellings: with 'T', with a space and with a trailing 'Z'. The
  // unreadable row has the highest value, so it would show in the maximum if it were let in.
  const std::vector<KpValue> series = {
      {"2026-05-10T00:00:00", 1.0, true},  {"2026-05-10T03:00:00", 3.0, true},
      {"2026-05-10 06:00:00", 5.0, true},  {"2026-05-10T09:00:00Z", 4.33, false},
      {"2026-05-10T12:00:00", 7.0, false}, {"garbage", 9.0, true},
  };
  // 03:30-11:59 touches the intervals starting at 03, 06 and 09.
  const KpWindow storm = kp_window(series, window(3, 30, 11, 59));
  ASSERT_TRUE(storm.available);
  EXPECT_EQ(storm.n, 3);
  // (3.0 + 5.0 + 4.33) / 3 = 4.11. The interval from 09 is only predicted but counts like the
  // observed ones; the one from 12 starts after the flight has ended.
  EXPECT_DOUBLE_EQ(round_to(*storm.mean, 2), 4.11);
  EXPECT_DOUBLE_EQ(*storm.max, 5.0);
  // A maximum of 5.0 already counts as a storm; the 3.0 of the next case does not.
  EXPECT_TRUE(storm.storm);
  // A 20-minute flight inside one interval still has its K index.
  const KpWindow calm = kp_window(series, window(4, 10, 4, 30));
  ASSERT_TRUE(calm.available);
  EXPECT_EQ(calm.n, 1);
  EXPECT_DOUBLE_EQ(*calm.mean, 3.0);
  EXPECT_FALSE(calm.storm);
  // Older than the product's coverage: unavailable.
  const UtcWindow old{make_calendar(2025, 1, 1, 10), make_calendar(2025, 1, 1, 11)};
  EXPECT_FALSE(kp_window(series, old).available);
}

TEST(Environment, WeatherCountsOnlyTheHoursOfTheWindow) {
  // Rows at 09..13 h; the flight runs 10:20-12:40, so the hours 10, 11 and 12 count.
  const std::string body = R"({"hourly": {
    "time": ["2026-05-10T09:00", "2026-05-10T10:00", "2026-05-10T11:00", "2026-05-10T12:00", "2026-05-10T13:00"],
    "wind_speed_10m": [20.0, 3.0, null, 5.0, 30.0],
    "wind_gusts_10m": [40.0, 6.5, 9.0],
    "temperature_2m": [-10.0, 12.0, 14.5, 13.0, 40.0],
    "precipitation": [9.0, 0.1, 0.2, 0.0, 9.0]}})";
  // The start 10:20 is taken back to its full hour, so the 10:00 row counts. The rows at 09 and 13
  // hold extreme values, so letting either one in would change the results below.
  const WeatherWindow w = weather_window(body, window(10, 20, 12, 40));
  ASSERT_TRUE(w.available);
  // This counts all the rows of the answer, not the three inside the window.
  EXPECT_EQ(w.n_hours, 5);
  // The null at 11:00 is left out of the divisor as well: (3.0 + 5.0) / 2 = 4.0.
  EXPECT_DOUBLE_EQ(*w.wind_mean_ms, 4.0);
  EXPECT_DOUBLE_EQ(*w.wind_max_ms, 5.0);
  EXPECT_DOUBLE_EQ(*w.gust_max_ms, 9.0);  // the gust column is shorter than the times
  EXPECT_DOUBLE_EQ(*w.temp_min_c, 12.0);
  EXPECT_DOUBLE_EQ(*w.temp_max_c, 14.5);
  // 0.1 + 0.2 + 0.0; the sum is not exact in binary, hence the tolerance.
  EXPECT_NEAR(*w.precip_mm, 0.3, 1e-12);

  EXPECT_FALSE(weather_window(body, window(20, 0, 21, 0)).available) << "no row in the window";
  EXPECT_FALSE(weather_window(R"({"hourly": {"time": []}})", window(10, 0, 11, 0)).available);
  EXPECT_FALSE(weather_window(R"([1,2])", window(10, 0, 11, 0)).available);
  // Precipitation alone does not make the weather available.
  EXPECT_FALSE(weather_window(R"({"hourly": {"time": ["2026-05-10T10:00"], "precipitation": [1.0]}})",
                              window(10, 0, 11, 0))
                   .available)
      << "without wind and temperature";
}

TEST(Environment, BothServicesAnswerTogetherAndTheQueryIsInUtc) {
  LoopbackServer server([](const Seen& s) {
    Reply r;
    // The target includes the query, so the path is compared as a prefix.
    if (s.target.rfind(KP_PATH, 0) == 0) {
      r.body = R"([{"time_tag": "2026-05-10T09:00:00", "kp": 2.67, "observed": "observed"}])";
    } else if (s.target.rfind(WEATHER_PATH, 0) == 0) {
      // The weather arrives well after the K index. Both parts being available below shows that
      // collect_env waits for the slower one.
      r.delay_ms = 300;
      r.body = R"({"hourly": {"time": ["2026-05-10T10:00"], "wind_speed_10m": [4.2], "wind_gusts_10m": [7.0],
                  "temperature_2m": [18.0], "precipitation": [0.0]}})";
    } else {
      r.status = 404;
    }
    return r;
  });
  ServiceAddresses services;
  services.kp = services.weather = server.base();
  // The position has six decimals here, but the query must carry only four: 39.925533 becomes
  // 39.9255 and 32.866287 becomes 32.8663.
  const EnvData env = collect_env(services, 39.925533, 32.866287, window(10, 5, 10, 35));
  EXPECT_TRUE(env.fetched);
  EXPECT_TRUE(env.kp.available);
  EXPECT_TRUE(env.weather.available);
  EXPECT_EQ(env.start_utc, "2026-05-10T10:05:00");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) EXPECT_EQ(s.headers.at("user-agent"), USER_AGENT);
  // The two requests may arrive in either order, so the weather query is picked by its path and
  // not by its index.
  const std::string query = seen[0].target.find(WEATHER_PATH) == 0 ? seen[0].target : seen[1].target;
  for (const char* part : {"latitude=39.9255", "longitude=32.8663", "start_date=2026-05-10", "end_date=2026-05-10",
                           "hourly=wind_speed_10m,wind_gusts_10m,temperature_2m,precipitation",
                           "wind_speed_unit=ms", "timezone=GMT"}) {
    EXPECT_NE(query.find(part), std::string::npos) << part << " in " << query;
  }
}

TEST(Environment, ServicesDownErrorsOrGarbageMarkTheirPartMissing) {
  const int closed = LoopbackServer::closed_port();
  // The two services fail in different ways: one with an error status, the other with status 200
  // and a body that is not JSON. The closed port adds a refused connection.
  LoopbackServer broken([](const Seen& s) {
    Reply r;
    if (s.target.rfind(KP_PATH, 0) == 0) r.status = 503;
    else r.body = "<html>not json</html>";
    return r;
  });
  ServiceAddresses down;
  down.kp = down.weather = "http://127.0.0.1:" + std::to_string(closed);
  ServiceAddresses garbage;
  garbage.kp = garbage.weather = broken.base();
  for (const ServiceAddresses& services : {down, garbage}) {
    const auto t0 = std::chrono::steady_clock::now();
    const EnvData env = collect_env(services, 39.9, 32.8, window(10, 0, 10, 30));
    // fetched says that the attempt was made, not that it brought data; any_available() tells the
    // two apart.
    EXPECT_TRUE(env.fetched);
    EXPECT_FALSE(env.any_available());
    EXPECT_LT(seconds_since(t0), 2.0);
    EXPECT_EQ(ortam_summary(env)["kaynak"], "yok");
  }
}

TEST(Environment, ABackgroundFetchIsStoppedWhenDropped) {
  LoopbackServer slow([](const Seen&) {
    Reply r;
    // Far longer than the 3 s allowed below, so waiting for the answer would fail the test.
    r.delay_ms = 8000;
    return r;
  });
  ServiceAddresses services;
  services.kp = services.weather = slow.base();
  // Taken outside the inner block, so the time fetch's destructor needs is measured too.
  const auto t0 = std::chrono::steady_clock::now();
  {
    EnvFetch fetch;
    fetch.start(services, 39.9, 32.8, window(10, 0, 10, 30));
    // Gives the background job time to get under way, so that it is dropped while running and not
    // before it began.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(seconds_since(t0), 3.0) << "a cancelled job does not wait for the network";
}

// --- report card ------------------------------------------------------------------------------

TEST(ReportCard, RoundingAndTheOneLineFormat) {
  // 0.125, 0.375 and 2.5 are exact in binary and so true ties; they go to the even digit: 0.12,
  // 0.38 and 2.
  struct Case {
    double value;
    int decimals;
    double want;
  } cases[] = {{4.1100000001, 2, 4.11}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.5, 0, 2.0}, {-0.04, 1, 0.0},
               {1.23456, 3, 1.235}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_to(c.value, c.decimals), c.want) << c.value;
  Json j;
  j["a"] = 1;
  j["b"] = Json::array({"ğ", 2.5});
  j["c"] = Json::object();
  j["c"]["d"] = nullptr;
  // Keys keep the order in which they were set, a space follows each colon and comma, letters
  // outside ASCII are not escaped, and null is written out.
  EXPECT_EQ(json_line(j), R"({"a": 1, "b": ["ğ", 2.5], "c": {"d": null}})");
}

TEST(ReportCard, GeometryAndSlantRanges) {
  EXPECT_TRUE(geometry_summary({}).empty());
  // Pairs of elevation in degrees and system letter; the mean elevation is (90 + 0 + 45) / 3 = 45.
  const std::vector<std::pair<double, char>> samples = {{90.0, 'G'}, {0.0, 'G'}, {45.0, 'E'}};
  const Json g = geometry_summary(samples);
  EXPECT_DOUBLE_EQ(g["ort_yukselme_deg"].get<double>(), 45.0);
  EXPECT_DOUBLE_EQ(g["min_yukselme_deg"].get<double>(), 0.0);
  // With an Earth radius of 6371 km and an orbit height of 20200 km, the distance at elevation 0
  // is sqrt(26571² - 6371²), about 25796 km. The lowest satellite is the farthest.
  EXPECT_EQ(g["max_slant_km"].get<long long>(), 25796) << "GPS at the horizon";
  EXPECT_EQ(g["ornek"].get<int>(), 3);
  // Straight overhead the slant range is just the orbit height.
  EXPECT_NEAR(slant_range_km(90.0, 'G'), 20200.0, 1e-6);
}

TEST(ReportCard, CarriesNoPositionAndNullsForMissingEnvironment) {
  EnvData env;
  // The position is filled in on purpose: the search at the end must not find it in the finished
  // card.
  env.lat = 39.91827364;
  env.lon = 32.85419283;
  env.start_utc = "2026-05-10T10:05:00";
  env.kp.available = true;
  env.kp.mean = 4.1066666;
  env.kp.max = 5.0;
  env.kp.storm = true;
  env.kp.n = 3;
  env.kp.series = {{"2026-05-10T09:00:00", 5.0, true}};
  const Json ucus = {{"foto", 23}, {"epok", 241}};
  const Json card = build_karne("2026-05-10", "1.2", "Linux", ucus, Json::object(), Json::object(), env, false,
                                {{"cpu", 2}, {"ram_gb", 8}, {"gpu", "cpu-plain"}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : card.items()) keys.push_back(k);
  // Compares the list as a whole, so a missing, additional or moved key fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "surum", "os", "donanim", "ucus", "gnss", "uydu_geometri", "ortam",
                                            "tg20"}));
  const Json& o = card["ortam"];
  EXPECT_DOUBLE_EQ(o["kp_ort"].get<double>(), 4.11);
  EXPECT_EQ(o["kp_firtina"], true);
  // env.weather was left unset. Its keys must still be there, holding null, so that every card has
  // the same shape.
  EXPECT_TRUE(o["ruzgar_ort_ms"].is_null());
  EXPECT_TRUE(o["yagis_mm"].is_null());
  // Only the K index was available, so its service alone is named as the source.
  EXPECT_EQ(o["kaynak"], "noaa");
  const std::string text = json_line(card);
  // Short prefixes also catch a rounded position, and both decimal marks are tried.
  for (const char* position : {"39.9", "32.8", "39,9", "32,8"}) {
    EXPECT_EQ(text.find(position), std::string::npos) << position << " in " << text;
  }
}

TEST(ReportCard, PoolStartsEachMonthWithItsCommentsThenOneLinePerCard) {
  ConfigFolder config;
  const fs::path first = save_pool(Json{{"n", 1}});
  EXPECT_EQ(first.parent_path(), config_dir() / "gelisim");
  EXPECT_EQ(first.filename(), pool_file_name(std::chrono::system_clock::now()));
  const fs::path second = save_pool(Json{{"n", 2}});
  EXPECT_EQ(first, second);
  const auto lines = lines_of(first);
  // Two comment lines and two cards: the comments are written when the file is new and not again
  // by the second call.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "# Trevana gelişim verisi — parametrik karne, ham veri İÇERMEZ, mutlak konum İÇERMEZ");
  EXPECT_EQ(lines[1], "# Her satır bir PPK işinin ortam+sonuç parmak izidir (Routewise iyileştirmesi için).");
  EXPECT_EQ(lines[2], R"({"n": 1})");
  EXPECT_EQ(lines[3], R"({"n": 2})");
  // The sum is 40 days after 1 January 2026, so 10 February. Being well inside the month, it gives
  // the same name in any time zone.
  EXPECT_EQ(pool_file_name(std::chrono::system_clock::from_time_t(1767225600 + 86400 * 40)),
            "trevana_gelisim_2026-02.txt");

  // A line cut short by a crash keeps the next card on a line of its own.
  std::ofstream(first, std::ios::app) << R"({"n": 3, "broken)";
  // The text appended above has no newline at its end, so save_pool has to add one before writing
  // its own line.
  save_pool(Json{{"n", 4}});
  EXPECT_EQ(lines_of(first).back(), R"({"n": 4})");
}

TEST(ReportCard, TwoProcessesAppendingAtOnceLoseNothing) {
  ConfigFolder config;
  const fs::path dir = pool_dir();
  constexpr int kLines = 300;
  std::vector<pid_t> kids;
  // Processes rather than threads, so a mutex inside one process would not be enough to pass. Both
  // children may also find the file absent and try to start it.
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so the destructor of config does not run in it and delete
    // the folder that its sibling is still writing to.
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) {
        Json rec;
        rec["p"] = p;
        rec["i"] = i;
        // Lines of 500 and more characters, each with a different length, so that mixed or
        // overwritten writes leave a line that does not parse.
        rec["pad"] = std::string(static_cast<std::size_t>(500 + i), 'x');
        save_pool(rec, dir);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal did not exit normally, so it fails here even though it has no
    // exit code to compare.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = lines_of(dir / pool_file_name(std::chrono::system_clock::now()));
  // 2 + 2 * 300 = 602 lines; a second pair of comment lines would already break the count.
  ASSERT_EQ(lines.size(), 2u + 2 * kLines);
  std::set<std::pair<int, int>> seen;
  for (std::size_t k = 2; k < lines.size(); ++k) {
    // With exceptions off, a broken line comes back as a discarded value, so the check can report
    // its number.
    const Json rec = Json::parse(lines[k], nullptr, false);
    ASSERT_FALSE(rec.is_discarded()) << "line " << k;
    seen.insert({rec["p"].get<int>(), rec["i"].get<int>()});
  }
  // A set of (process, index) pairs: 600 different ones mean that no card was lost or written
  // twice.
  EXPECT_EQ(seen.size(), 2u * kLines);
}

// --- upload ---------------------------------------------------------------------------------

TEST(ReportCardUpload, AddressRules) {
  ConfigFolder config;
  EXPECT_EQ(server_address(), DEFAULT_MAKER_SERVICE + std::string(CARD_PATH)) << "no settings file: the default";
  // telemetry_server is a complete address and is used as given, with only the blanks around it
  // removed.
  config.settings(R"({"telemetry_enabled": true, "telemetry_server": "  https://relay.example/k  "})");
  EXPECT_EQ(server_address(), "https://relay.example/k");
  // maker_service is only a base address: the card path is appended, and its trailing slash must
  // not lead to a double one.
  config.settings(R"({"telemetry_enabled": true, "extra": {"maker_service": "http://127.0.0.1:9/"}})");
  EXPECT_EQ(server_address(), "http://127.0.0.1:9/api/v1/gelisim/yukle");
  config.settings(R"({"telemetry_enabled": false})");
  EXPECT_EQ(server_address(), "") << "sharing switched off";
  ::setenv("TRV_SUNUCU", " http://127.0.0.1:1/x ", 1);
  EXPECT_EQ(server_address(), "http://127.0.0.1:1/x") << "the variable wins even with sharing off";
  ::unsetenv("TRV_SUNUCU");
  config.settings(R"({"telemetry_enabled": true})");
  ::setenv("TRV_TELEMETRI", "0", 1);
  // Set to "0", the variable switches sharing off although the settings file allows it.
  EXPECT_EQ(server_address(), "");
  ::unsetenv("TRV_TELEMETRI");
}

TEST(ReportCardUpload, SendsTheCardWithTheCredentialOrOpensNoConnection) {
  ConfigFolder config;
  LoopbackServer server([](const Seen& s) {
    Reply r;
    // 201 shows that success is not tied to status 200; 507 stands for a server that refuses to
    // store the card.
    r.status = s.target == "/full" ? 507 : 201;
    r.body = "{}";
    return r;
  });
  const Json card = {{"t", "2026-05-10"}, {"ucus", {{"foto", 3}}}};

  config.settings(R"({"telemetry_enabled": false})");
  // nullopt leaves the address to the settings. A credential is passed so that the missing address
  // is the only reason to refuse.
  Json result = upload(card, std::nullopt, UPLOAD_TIMEOUT_S, "tok");
  EXPECT_EQ(result["tamam"], false);
  EXPECT_EQ(result["neden"], "sunucu adresi tanımlı değil — kayıt yerelde hazır, gönderim yapılmadı");

  // The reverse case: a working address, but an explicitly empty credential.
  result = upload(card, server.base() + "/k", UPLOAD_TIMEOUT_S, "");
  EXPECT_EQ(result["tamam"], false);
  EXPECT_TRUE(result.contains("neden"));
  EXPECT_EQ(server.connections(), 0u) << "no credential, no connection";

  config.credential("  s3cret-token ");
  // Neither a timeout nor a credential is given, so the token comes from the file. It was written
  // with blanks and a newline around it and must be sent without them.
  result = upload(card, server.base() + "/k");
  EXPECT_EQ(result, (Json{{"tamam", true}, {"kod", 201}}));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  const Json body = Json::parse(seen[0].body);
  EXPECT_EQ(body["surum"], 1);
  EXPECT_EQ(body["token"], "s3cret-token");
  EXPECT_EQ(body["kayit"], card);

  // A refusal by the server is reported with its status in "kod". The objects are compared whole,
  // so no "neden" may be added.
  EXPECT_EQ(upload(card, server.base() + "/full"), (Json{{"tamam", false}, {"kod", 507}}));
  result = upload(card, "http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port()) + "/k");
  EXPECT_EQ(result["tamam"], false);
  // When no answer came there is no status, and "neden" carries the error instead; rfind with
  // position 0 tests for the prefix.
  EXPECT_EQ(result["neden"].get<std::string>().rfind("HttpError: ", 0), 0u);
  result = upload(card, "http://relay.example/k");
  EXPECT_EQ(result["tamam"], false) << "a plain-text address off this machine is refused";
}

}  // namespace
}  // namespace trv::online
