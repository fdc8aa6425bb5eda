/*
 * Drives AppSettings through real files: a test writes raw text or saves an object, loads it back
 * and compares whole AppSettings values. Fixture tests work in a temporary folder of their own,
 * where a count of the entries shows whether a save left anything extra behind. The cases cover
 * defaults, the layout of the text, tolerance for damaged input, failed writes, a reader running
 * beside a writer, and the choice of the configuration folder from environment variables. Tests
 * that change process-wide state, such as a resource limit or a variable, put it back before the
 * next step relies on it.
 */
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "i18n/settings.h"

#ifdef __linux__
#include <csignal>
#include <sys/resource.h>
#endif

namespace fs = std::filesystem;

namespace trv {
namespace {

// A fresh folder under the system temp folder; the real user configuration is never touched.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two random draws go into the name so that test processes running side by side do not share,
    // or delete, each other's folder.
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("trv_settings_test_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    // Only the path is set here; no file exists until a test writes or saves one, which
    // MissingFileGivesDefaults relies on.
    file_ = dir_ / "settings.json";
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Replaces any earlier content. Binary mode keeps bytes such as a byte order mark or broken
  // UTF-8 exactly as given, and the stream closes on return, so a following load sees the whole
  // text.
  void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  // Returns the raw bytes, or an empty string if the file cannot be opened.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts direct entries only; a subfolder is one entry whatever it holds.
  std::size_t file_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  // Every field differs from the defaults listed in MissingFileGivesDefaults, so a field lost on
  // save or load cannot pass unnoticed by falling back to its default. The fractions (31.75, 2.25)
  // are exact in binary, which keeps comparisons after a trip through text exact.
  static AppSettings changed() {
    AppSettings s;
    s.language = "en";
    s.theme = "ocean";
    s.ortho_preview = false;
    s.kml = true;
    s.separate_by_flight = false;
    s.apply_tg20 = true;
    s.last_flight_folder = "/veri/Uçuş Günü/İzmir \"kuzey\"";
    s.quality_filter = true;
    s.blur_floor = 31.75;
    s.systems = "GRECJIS";
    s.elevation_mask_deg = 15.0;
    s.ratio_threshold = 2.25;
    s.ratio_dynamic = true;
    s.antex_path = "C:\\antex\\ngs20.atx";
    s.onboarding_done = true;
    s.telemetry_server = "https://example.invalid/api";
    s.telemetry_enabled = false;
    s.extra = {{"ratio_migrated_v13", true}, {"zeta", {1, 2, 3}}, {"alpha", "ş"}};
    return s;
  }
  fs::path dir_;
  fs::path file_;
};

// The defaults are spelled out before the comparison with AppSettings{}, because that comparison
// alone would still pass if a default in the struct were changed.
TEST_F(SettingsTest, MissingFileGivesDefaults) {
  const AppSettings s = AppSettings::load(file_);
  EXPECT_EQ(s.language, "tr");
  EXPECT_EQ(s.theme, "dark");
  EXPECT_EQ(s.systems, "GREC");
  EXPECT_TRUE(s.telemetry_enabled);
  EXPECT_TRUE(s.ortho_preview);
  EXPECT_TRUE(s.separate_by_flight);
  EXPECT_FALSE(s.kml || s.apply_tg20 || s.quality_filter || s.ratio_dynamic || s.onboarding_done);
  EXPECT_EQ(s.blur_floor, 25.0);
  EXPECT_EQ(s.elevation_mask_deg, 10.0);
  EXPECT_EQ(s.ratio_threshold, 1.5);
  EXPECT_TRUE(s.last_flight_folder.empty() && s.antex_path.empty() && s.telemetry_server.empty());
  EXPECT_TRUE(s.extra.is_object() && s.extra.empty());
  EXPECT_EQ(s, AppSettings{});
  EXPECT_FALSE(fs::exists(file_));  // loading writes nothing
}

TEST_F(SettingsTest, SaveThenLoadRoundTrip) {
  const AppSettings s = changed();
  ASSERT_TRUE(s.save(file_));
  EXPECT_EQ(AppSettings::load(file_), s);
  EXPECT_EQ(file_count(), 1u);  // no temporary left behind

  // Saving over an existing file replaces it.
  AppSettings t = s;
  t.language = "tr";
  // Emptying extra makes the second text shorter than the first, so a tail left over from the old
  // file would spoil the load.
  t.extra = nlohmann::ordered_json::object();
  ASSERT_TRUE(t.save(file_));
  EXPECT_EQ(AppSettings::load(file_), t);
  EXPECT_EQ(file_count(), 1u);
}

TEST_F(SettingsTest, FileLayout) {
  ASSERT_TRUE(changed().save(file_));
  const std::string text = read(file_);
  // Fields in order, two-space indentation, non-ASCII as it is.
  const char* keys[] = {"language", "theme", "ortho_preview", "kml", "separate_by_flight", "apply_tg20",
                        "last_flight_folder", "quality_filter", "blur_floor", "systems", "elevation_mask_deg",
                        "ratio_threshold", "ratio_dynamic", "antex_path", "onboarding_done", "telemetry_server",
                        "telemetry_enabled", "extra"};
  std::size_t last = 0;
  for (const char* k : keys) {
    // The line break and exactly two spaces restrict the match to top-level keys, as nested ones
    // are indented further. The first key is found at offset 1, just after the opening brace,
    // which is why last can start at 0.
    const std::size_t at = text.find(std::string("\n  \"") + k + "\": ");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  // rfind with position 0 tries only the start of the text, so this is a prefix test that yields 0
  // or npos.
  EXPECT_EQ(text.rfind("{\n  \"language\": \"en\",\n", 0), 0u);
  EXPECT_NE(text.find("Uçuş Günü/İzmir \\\"kuzey\\\""), std::string::npos);
  EXPECT_NE(text.find("\"blur_floor\": 31.75"), std::string::npos);
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  const auto parsed = nlohmann::json::parse(text);
  // Eighteen is the length of the key list above; a field added to the settings needs both
  // updated.
  EXPECT_EQ(parsed.size(), 18u);
}

TEST_F(SettingsTest, LoadTolerance) {
  struct Case {
    const char* name;
    std::string text;
    AppSettings expected;
  };
  // A stored ratio of 3 without the flag set to true returns to the default 1.5, and the flag is
  // recorded so that a later choice of 3.0 is kept.
  AppSettings migrated;
  migrated.extra["ratio_migrated_v13"] = true;
  // With the flag already true, 3.0 counts as the user's own choice and stays.
  AppSettings kept_three;
  kept_three.ratio_threshold = 3.0;
  kept_three.extra["ratio_migrated_v13"] = true;
  AppSettings partial;
  partial.theme = "light";
  partial.kml = true;
  partial.blur_floor = 40.0;
  AppSettings lang_de;
  lang_de.language = "de";
  // A ratio other than 3 triggers no migration, so even a false flag stays as stored, next to the
  // unrelated key.
  AppSettings with_extra;
  with_extra.extra = {{"ratio_migrated_v13", false}, {"beta", 1}};
  with_extra.ratio_threshold = 2.0;

  const Case cases[] = {
      {"old default ratio migrates", R"({"ratio_threshold": 3.0})", migrated},
      {"integer 3 migrates too", R"({"ratio_threshold": 3, "extra": {}})", migrated},
      {"migrated flag keeps 3.0", R"({"ratio_threshold": 3.0, "extra": {"ratio_migrated_v13": true}})", kept_three},
      {"flag that is not true does not count",
       R"({"ratio_threshold": 3.0, "extra": {"ratio_migrated_v13": "yes"}})",
       [] {
         // Equal to migrated: the text "yes" does not count as true, so the threshold drops to 1.5
         // and the flag is overwritten with true.
         AppSettings s;
         s.extra["ratio_migrated_v13"] = true;
         return s;
       }()},
      {"other ratio and extra kept", R"({"ratio_threshold": 2, "extra": {"ratio_migrated_v13": false, "beta": 1}})",
       with_extra},
      {"wrong types keep their defaults, the rest loads",
       R"({"theme": "light", "kml": true, "blur_floor": 40, "language": 5, "systems": null,
           "ortho_preview": "no", "telemetry_enabled": 0, "elevation_mask_deg": "10", "extra": [1]})",
       partial},
      {"unknown keys are ignored", R"({"server_url": "http://x", "kml": false, "nested": {"a": [1, {}]}})",
       AppSettings{}},
      {"unknown language code kept as stored", R"({"language": "de"})", lang_de},
      {"byte order mark", "\xEF\xBB\xBF{\"language\": \"de\"}", lang_de},
      {"not JSON", "language = en", AppSettings{}},
      {"JSON array", R"(["language", "en"])", AppSettings{}},
      {"JSON string", R"("en")", AppSettings{}},
      {"truncated", R"({"language": "en", "theme": "li)", AppSettings{}},
      {"empty file", "", AppSettings{}},
      {"invalid UTF-8", "{\"language\": \"\xC3\x28\"}", AppSettings{}},
      {"nesting too deep", "{\"extra\": {\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}}",
       AppSettings{}},
  };
  // All cases reuse one path, so each write replaces the text of the case before. Text that does
  // not parse to an object must give plain defaults, with no field taken from its readable part.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(file_, c.text);
    EXPECT_EQ(AppSettings::load(file_), c.expected);
  }
}

// Load drops keys it does not know, so the next save removes them from the file for good.
TEST_F(SettingsTest, UnknownKeysAreNotWrittenBack) {
  write(file_, R"({"server_url": "http://x", "theme": "light"})");
  const AppSettings s = AppSettings::load(file_);
  ASSERT_TRUE(s.save(file_));
  const std::string text = read(file_);
  EXPECT_EQ(text.find("server_url"), std::string::npos);
  EXPECT_NE(text.find("\"theme\": \"light\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "settings_bad.json"));  // a healthy file is simply replaced
}

TEST_F(SettingsTest, BrokenFileIsKeptAsideNotOverwritten) {
  const std::string broken = "{\"language\": \"en\", \"theme\": \"li";  // cut off mid-write
  write(file_, broken);
  AppSettings s = AppSettings::load(file_);
  EXPECT_EQ(s, AppSettings{});
  EXPECT_EQ(read(file_), broken);  // loading leaves it alone

  // A value other than the default is needed here: if the save had failed to replace the broken
  // file, loading would give defaults and the comparison below would catch it.
  s.theme = "ocean";
  ASSERT_TRUE(s.save(file_));
  EXPECT_EQ(read(dir_ / "settings_bad.json"), broken);
  EXPECT_EQ(AppSettings::load(file_), s);

  // A second broken file never overwrites the first one kept aside.
  write(file_, "[1, 2");
  // The name settings_bad.json is taken by now, so the save has to move on to a numbered one.
  ASSERT_TRUE(s.save(file_));
  EXPECT_EQ(read(dir_ / "settings_bad.json"), broken);
  EXPECT_EQ(read(dir_ / "settings_bad_2.json"), "[1, 2");
  EXPECT_EQ(AppSettings::load(file_), s);

  // An empty file holds nothing worth keeping.
  write(file_, "");
  ASSERT_TRUE(s.save(file_));
  // The settings file and the two kept aside; the empty file added no third copy.
  EXPECT_EQ(file_count(), 3u);
}

TEST_F(SettingsTest, SaveIntoAnImpossibleFolderFailsCleanly) {
  write(dir_ / "plain_file", "x");
  const AppSettings s = changed();
  // A regular file stands where a parent folder is needed, so the folders below it cannot be
  // created.
  EXPECT_FALSE(s.save(dir_ / "plain_file" / "sub" / "settings.json"));
  // The target is a folder: the rename cannot replace it.
  fs::create_directories(dir_ / "settings.json");
  EXPECT_FALSE(s.save(file_));
  EXPECT_TRUE(fs::is_directory(file_));
  // The two entries are plain_file and the folder named settings.json.
  EXPECT_EQ(file_count(), 2u);  // the temporary file was removed
}

#ifdef __linux__
// Tests run as root, where read-only folders do not stop a write; a file-size limit does.
TEST_F(SettingsTest, FailedWriteKeepsThePreviousFile) {
  const AppSettings old_settings = changed();
  ASSERT_TRUE(old_settings.save(file_));
  const std::string old_text = read(file_);

  AppSettings next = old_settings;
  next.last_flight_folder = std::string(4000, 'x');  // the write will stop part way

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ ends the process by default; ignored, it lets the write that passes the limit return
  // an error to save instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is only stored here and checked once the limit is lifted, since test output going
  // to a file would be subject to the same 1024 bytes.
  const bool ok = next.save(file_);
  // The limit goes back before the signal handler; the other way round, a write in between could
  // end the process.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(ok);
  EXPECT_EQ(read(file_), old_text);
  EXPECT_EQ(AppSettings::load(file_), old_settings);
  EXPECT_EQ(file_count(), 1u);  // the partial temporary file is gone
}
#endif

TEST_F(SettingsTest, ReadersNeverSeeAPartialFile) {
  AppSettings a = changed();
  AppSettings b;
  b.last_flight_folder = std::string(20000, 'b');  // large enough to take several writes
  // The file must exist before the reader starts, or the first loads would return defaults and
  // count as bad.
  ASSERT_TRUE(a.save(file_));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> loads{0};
  std::thread reader([&] {
    while (!stop) {
      const AppSettings s = AppSettings::load(file_);
      // Both objects differ from the defaults, so a load that fails and falls back to them is
      // counted as well as one that mixes the two.
      if (!(s == a) && !(s == b)) ++bad;
      ++loads;
    }
  });
  // Even rounds write b and odd rounds a. The file starts as a, so each save changes its content.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE((i % 2 ? a : b).save(file_));
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "of " << loads << " loads";
}

TEST(SettingsText, InvalidUtf8InAFieldStillSaves) {
  AppSettings s;
  s.last_flight_folder = "/data/\xFF\xFE";
  std::string text;
  ASSERT_NO_THROW(text = settings_to_json(s));
  const auto back = parse_settings(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->last_flight_folder, "/data/\xEF\xBF\xBD\xEF\xBF\xBD");
}

#if !defined(_WIN32) && !defined(__APPLE__)
// Sets an environment variable for the length of a scope, or removes it if value is null, and
// restores the earlier state on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string because a later setenv or unsetenv may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not a copy: the name must outlive the object, as a string literal does.
  const char* name_;
  // Empty optional means the variable was not set, which differs from being set to an empty
  // string.
  std::optional<std::string> old_;
};

TEST_F(SettingsTest, ConfigFolderFollowsTheEnvironment) {
  {
    // The inner block restores XDG_CONFIG_HOME before the loop below tries its own values.
    const ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "xdg").c_str());
    const fs::path expected = dir_ / "xdg" / "Velmora" / "Trevana";
    EXPECT_EQ(config_dir(), expected);
    EXPECT_TRUE(fs::is_directory(expected));  // created with its parents
    EXPECT_EQ(settings_path(), expected / "settings.json");
    // Without a path, save and load both use the settings file in the configuration folder, here
    // redirected into the test's folder.
    ASSERT_TRUE(changed().save());
    EXPECT_EQ(AppSettings::load(), changed());
  }
  // Unset, empty and relative values are all passed over in favour of .config under HOME. The cast
  // gives the list one element type, which nullptr beside string literals would not.
  for (const char* xdg_value : {static_cast<const char*>(nullptr), "", "relative/path"}) {
    SCOPED_TRACE(xdg_value ? xdg_value : "(unset)");
    const ScopedEnv home("HOME", (dir_ / "home").c_str());
    const ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value);
    EXPECT_EQ(config_dir(), dir_ / "home" / ".config" / "Velmora" / "Trevana");
  }
}
#endif

}  // namespace
}  // namespace trv
