// The catalogue as data: complete, well formed and consistent between the two languages.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "i18n/strings.h"

namespace trv {
namespace {

// Placeholder names with their format specs, as a sorted multiset-free set.
std::set<std::string> placeholders(std::string_view text) {
  static const std::regex re(R"(\{([^{}]*)\})");
  std::set<std::string> out;
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

TEST(Catalogue, HasEveryEntryOnceWithBothLanguages) {
  EXPECT_EQ(STRINGS.bad_lines(), 0u);
  EXPECT_EQ(STRINGS.size(), 628u);
  const std::regex key_re(R"([a-z]+\.[a-z0-9_]+)");
  for (const CatalogueEntry& e : STRINGS) {
    SCOPED_TRACE(std::string(e.key));
    EXPECT_TRUE(std::regex_match(std::string(e.key), key_re));
    EXPECT_EQ(STRINGS.find(e.key), &e);
    for (std::size_t lang = 0; lang < LANGUAGES.size(); ++lang) {
      EXPECT_FALSE(e.text(lang).empty()) << LANGUAGES[lang];
      EXPECT_TRUE(valid_utf8(e.text(lang))) << LANGUAGES[lang];
    }
  }
}

TEST(Catalogue, GroupSizes) {
  const std::map<std::string, std::size_t> expected{
      {"app", 14}, {"settings", 13}, {"panel", 103}, {"tip", 25}, {"val", 31}, {"photo", 8},
      {"rep", 129}, {"chart", 7}, {"int", 20}, {"kml", 21}, {"sys", 7}, {"update", 21},
      {"first", 3}, {"about", 7}, {"theme", 1}, {"help", 4}, {"survey", 24}, {"err", 2},
      {"gen", 9}, {"out", 4}, {"pipeline", 3}, {"crs", 2}, {"geoid", 1}, {"rq", 109},
      {"input", 12}, {"job", 14}, {"cli", 30}, {"env", 3}, {"onboarding", 1}};
  std::map<std::string, std::size_t> counted;
  for (const CatalogueEntry& e : STRINGS) ++counted[std::string(e.key.substr(0, e.key.find('.')))];
  EXPECT_EQ(counted, expected);
}

TEST(Catalogue, BothLanguagesUseTheSamePlaceholders) {
  for (const CatalogueEntry& e : STRINGS) {
    SCOPED_TRACE(std::string(e.key));
    const auto tr = placeholders(e.text(0));
    EXPECT_EQ(tr, placeholders(e.text(1)));
    for (const std::string& p : tr) {
      // Braces appear only as placeholders; the one format spec in use is ".1f" on km.
      EXPECT_TRUE(std::regex_match(p, std::regex("[a-z_]+(:\\.1f)?"))) << p;
      if (p.find(':') != std::string::npos) {
        EXPECT_EQ(p, "km:.1f");
      }
    }
  }
}

TEST(Catalogue, TextsThatOtherCodeDependsOn) {
  struct Case {
    const char* key;
    const char* tr;
    const char* en;
  };
  const Case cases[] = {
      // The percent sign goes before the number in Turkish and after it in English.
      {"update.downloading", "İndiriliyor… %{percent}", "Downloading… {percent}%"},
      {"app.title", "Trevana — PPK İşleme ve Coğrafi Etiketleme", "Trevana — PPK Processing & Geotagging"},
      // A double quote inside the text.
      {"panel.mode_dms", "Coğrafi (D°D'D\")", "Geographic (DMS)"},
      {"panel.add_more", "＋ Klasör Ekle", "＋ Add Folder"},
      {"kml.status_none", "Yok", "None"},
      {"rep.env_wind_high_note", "Rüzgâr 10 m/s üzerine çıktı — platform titreşimi çözümü etkilemiş olabilir.",
       "Wind exceeded 10 m/s — platform vibration may have affected the solution."},
      {"help.usage", "«Klasör Ekle» düğmesine basarak dosya yolunuzu gösterin ve «GZK Başlat» düğmesine tıklayın.",
       "Press «Add Folder…» to point to your data folder, then click «GZK-PPK Start»."},
      // Line breaks are real line breaks.
      {"out.unavailable",
       "{where} kullanılamıyor (bağlı değil ya da yazılamıyor).\nÇıktı konumu girdi klasörüne göre güncellendi:\n{path}",
       "{where} is not available (not connected or not writable).\nThe output folder was updated to follow the "
       "input folder:\n{path}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const CatalogueEntry* e = STRINGS.find(c.key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text(*language_index("tr")), c.tr);
    EXPECT_EQ(e->text(*language_index("en")), c.en);
  }
  // The report labels its SNR series with the heading's text before its first dash.
  for (std::size_t lang = 0; lang < LANGUAGES.size(); ++lang) {
    EXPECT_NE(STRINGS.find("rep.snr_time")->text(lang).find("—"), std::string_view::npos);
  }
  // Every photo skip reason, every solution status and every reason of a rover choice has its text.
  for (const char* k : {"photo.zero_byte", "photo.unreadable", "photo.corrupt", "photo.no_exif_time",
                        "photo.blurred", "photo.unmatched", "photo.event_unsolved", "photo.tag_failed",
                        "kml.status_fixed", "kml.status_float", "kml.status_single", "kml.status_none",
                        "cli.rover_why_readable", "cli.rover_why_span", "cli.rover_why_header",
                        "cli.rover_why_coverage", "cli.rover_why_name", "cli.rover_why_shorter",
                        "cli.rover_why_order"}) {
    EXPECT_NE(STRINGS.find(k), nullptr) << k;
  }
}

TEST(Catalogue, FileAndBuiltInTableAgree) {
  // The build embeds strings.tsv; a stale or mangled embedding would differ from the file.
  std::ifstream in(TRV_SOURCE_DIR "/i18n/strings.tsv", std::ios::binary);
  ASSERT_TRUE(in);
  std::string line;
  std::size_t entries = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++entries;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
    EXPECT_NE(STRINGS.find(line.substr(0, line.find('\t'))), nullptr) << line;
  }
  EXPECT_EQ(entries, STRINGS.size());
}

}  // namespace
}  // namespace trv
