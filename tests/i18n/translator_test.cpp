/*
 * Follows a text key to its finished sentence: lookup in the active language, filling of named
 * placeholders, the singular form for counts, and rendering of Error objects. The other half
 * covers language switches, where subscribers are called in the order they subscribed, may fail,
 * and may change the subscriptions while being notified. Nearly all tests build their own
 * Translator, which starts in Turkish unless told otherwise. The last test uses the shared default
 * translator and has to leave it in Turkish.
 */
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "i18n/translator.h"

namespace trv {
namespace {

// Filling is all or nothing: with one of three parameters given, the text keeps all its
// placeholders instead of mixing values and names. Parameter values are inserted as they are, so
// the braces in "disk {full}" are not read as a placeholder.
TEST(Translator, LookupAndParameters) {
  struct Case {
    const char* name;
    const char* language;
    const char* key;
    TrParams params;
    std::string expected;
  };
  const std::string done_tr = "Tamamlandı: {tagged} fotoğraf etiketlendi, {culled} ayıklanan (bulanık) klasörüne, {skipped} atlandı";
  const Case cases[] = {
      {"unknown key comes back as itself", "tr", "no.such_key", {}, "no.such_key"},
      {"unknown key with parameters", "en", "no.such_key", {{"n", 1}}, "no.such_key"},
      {"no parameters keeps placeholders", "tr", "panel.done", {}, done_tr},
      {"one of three parameters fills nothing", "tr", "panel.done", {{"tagged", 5}}, done_tr},
      {"all parameters", "en", "panel.done", {{"tagged", 120}, {"culled", 3}, {"skipped", 0}},
       "Done: 120 photos tagged, 3 to the culled folder, 0 skipped"},
      {"extra parameters are ignored", "en", "val.few_nav_sats", {{"count", 4}, {"unused", "x"}},
       "Only 4 satellites in the navigation file."},
      {"real with one decimal", "en", "val.base_too_far", {{"km", 23.456}},
       "The selected base station is ~23.5 km from the flight route (>20 km) — the coordinate may be entered "
       "incorrectly, or the PPK solution may be weak."},
      {"integer given for a real format", "tr", "val.base_too_far", {{"km", 21}},
       "Seçili baz istasyonu uçuş rotasından ~21.0 km uzakta (>20 km) — koordinat hatalı girilmiş olabilir veya PPK "
       "çözümü zayıf çıkabilir."},
      {"percent before the number in Turkish", "tr", "update.downloading", {{"percent", 40}}, "İndiriliyor… %40"},
      {"percent after the number in English", "en", "update.downloading", {{"percent", 40}}, "Downloading… 40%"},
      {"text parameter", "en", "err.processing", {{"error", "disk {full}"}}, "Processing error: disk {full}"},
      {"Turkish text parameter", "tr", "kml.doc_name", {{"name", std::string("Uçuş_1")}}, "Uçuş_1 — Kapsama"},
      {"a code without texts renders English", "de", "app.ready", {}, "Ready"},
      {"an empty code renders English", "", "gen.ok", {}, "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Translator t;
    // assign_language takes any code as it stands, which the last two cases need: set_language
    // ignores unknown codes, and the constructor replaces them with Turkish.
    t.assign_language(c.language);
    EXPECT_EQ(t.tr(c.key, c.params), c.expected);
  }
}

// Counted texts read as sentences: English takes the singular entry for exactly one, Turkish
// keeps the noun singular after any numeral; a key without a singular entry serves every count.
TEST(Translator, CountedTexts) {
  // A count of zero takes the plural in English. An unknown key comes back unchanged even for a
  // count of one, with no trace of a singular lookup.
  struct Case {
    const char* language;
    const char* key;
    std::int64_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"en", "cli.flights_processed", 1, "1 flight processed"},
      {"en", "cli.flights_processed", 2, "2 flights processed"},
      {"en", "cli.flights_processed", 0, "0 flights processed"},
      {"tr", "cli.flights_processed", 1, "1 uçuş işlendi"},
      {"tr", "cli.flights_processed", 3, "3 uçuş işlendi"},
      {"en", "cli.photos", 1, "1 photo"},
      {"en", "no.such_key", 1, "no.such_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.key + " " + std::to_string(c.n));
    Translator t;
    t.assign_language(c.language);
    EXPECT_EQ(t.tr_count(c.key, c.n), c.expected);
  }
  // Further parameters travel with the count.
  Translator t;
  t.assign_language("en");
  // Only the file is passed; tr_count supplies the count parameter itself.
  EXPECT_EQ(t.tr_count("cli.antex_file", 1, {{"file", "a.atx"}}), "ANTEX: 1 antenna loaded from a.atx");
}

// Calls format_text directly, so these rules hold for any text, whether or not it is in the
// catalogue.
TEST(Translator, FormatText) {
  struct Case {
    const char* name;
    const char* text;
    TrParams params;
    std::string expected;
  };
  // Any fault in the text or its parameters returns the text untouched, including placeholders
  // that could have been filled. For the rounding row, 0.05 is stored slightly above its decimal
  // value and becomes 0.1, while -1.25 is stored exactly, and the tie goes to the even digit,
  // giving -1.2. The largest unsigned 64-bit number checks that integers are not squeezed through
  // a signed type or a double.
  const Case cases[] = {
      {"integer types", "{a}/{b}/{c}", {{"a", -3}, {"b", std::size_t{7}}, {"c", 18446744073709551615ull}},
       "-3/7/18446744073709551615"},
      {"real in shortest form", "{x} {y}", {{"x", 0.1}, {"y", 2.5f}}, "0.1 2.5"},
      {"real rounding", "{km:.1f} {m:.1f}", {{"km", 0.05}, {"m", -1.25}}, "0.1 -1.2"},
      {"number carried as text takes a real format", "{km:.1f}", {{"km", "23.456"}}, "23.5"},
      {"non-number text with a real format leaves the text", "{km:.1f}", {{"km", "far"}}, "{km:.1f}"},
      {"doubled braces are single braces", "{{x}} {x}", {{"x", 1}}, "{x} 1"},
      {"unclosed brace leaves the text", "a {x", {{"x", 1}}, "a {x"},
      {"lone closing brace leaves the text", "a } {x}", {{"x", 1}}, "a } {x}"},
      {"empty name leaves the text", "{} {x}", {{"x", 1}}, "{} {x}"},
      {"bad spec leaves the text", "{x:Q}", {{"x", 1}}, "{x:Q}"},
      {"width within bounds", "[{s:>4}] [{n:03}]", {{"s", "ab"}, {"n", 7}}, "[  ab] [007]"},
      {"absurd width leaves the text", "{s:>100000000}", {{"s", "ab"}}, "{s:>100000000}"},
      {"repeated placeholder", "{x}-{x}", {{"x", "ab"}}, "ab-ab"},
      {"no placeholder", "plain", {{"x", 1}}, "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_text(c.text, c.params), c.expected);
  }
}

TEST(Translator, RendersErrorsAsKeyAndParameters) {
  Translator t("en");
  // The distance travels as text, yet the catalogue entry asks for one decimal, so "31.04" has to
  // be read as a number and comes out as 31.0.
  const Error keyed("val.base_too_far", {{"km", "31.04"}}, "base too far");
  EXPECT_EQ(t.tr(keyed),
            "The selected base station is ~31.0 km from the flight route (>20 km) — the coordinate may be entered "
            "incorrectly, or the PPK solution may be weak.");
  // The entry also needs count, so the file name is not filled in either.
  const Error missing_param("val.header_warnings", {{"file", "a.obs"}}, "header");
  EXPECT_EQ(t.tr(missing_param), "{file}: {count} header issues read tolerantly.");
  // Built from a message alone, this error has no catalogue text and shows its message as it is.
  const Error internal("internal: matrix not positive definite");
  EXPECT_EQ(t.tr(internal), "internal: matrix not positive definite");
  // An error carries a key and parameters, not a finished sentence, so the language active at
  // rendering time decides the text.
  t.set_language("tr");
  EXPECT_EQ(t.tr(Error("val.unreadable_file", {{"file", "b.obs"}}, "")), "b.obs okunamadı (bozuk dosya).");
}

// Codes are matched exactly, so "EN" is as unknown as "de", and an unknown code falls back to
// Turkish here.
TEST(Translator, ConstructionAndLanguageCodes) {
  EXPECT_EQ(Translator().language(), "tr");
  EXPECT_EQ(Translator("en").language(), "en");
  EXPECT_EQ(Translator("de").language(), "tr");
  EXPECT_EQ(Translator("").language(), "tr");
  EXPECT_EQ(Translator("EN").language(), "tr");
}

TEST(Translator, SwitchNotifiesSubscribersInOrder) {
  Translator t;
  std::vector<std::string> calls;
  t.subscribe([&] { calls.push_back("a:" + t.language()); });
  // subscribe renders once at once, before returning
  EXPECT_EQ(calls, (std::vector<std::string>{"a:tr"}));
  const auto b = t.subscribe([&] { calls.push_back("b:" + t.language()); });
  t.subscribe([&] { calls.push_back("c:" + t.language()); });
  // Drops the calls made by subscribing, so the list below holds only those caused by the switch.
  calls.clear();

  t.set_language("en");
  EXPECT_EQ(calls, (std::vector<std::string>{"a:en", "b:en", "c:en"}));
  EXPECT_EQ(t.tr("app.ready"), "Ready");

  calls.clear();
  // None of these three calls changes the language, so no subscriber runs. An unknown code keeps
  // English active and does not fall back to Turkish as the constructor does.
  t.set_language("en");  // already active
  t.set_language("de");  // unknown
  t.set_language("");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(t.language(), "en");

  t.unsubscribe(b);
  t.unsubscribe(b);        // gone already: nothing
  t.unsubscribe(123456);   // never existed
  t.set_language("tr");
  // With b removed, the others keep their relative order.
  EXPECT_EQ(calls, (std::vector<std::string>{"a:tr", "c:tr"}));
}

TEST(Translator, DuplicateSubscriptionsAreSeparate) {
  Translator t;
  int count = 0;
  auto f = [&] { ++count; };
  // Subscriptions are told apart by id, not by callable, so removing this one leaves the second
  // copy of f in place. The count of 2 comes from one immediate call per subscription.
  const auto first = t.subscribe(f);
  t.subscribe(f);
  EXPECT_EQ(count, 2);
  t.unsubscribe(first);
  count = 0;
  t.set_language("en");
  EXPECT_EQ(count, 1);
}

TEST(Translator, FailingSubscriberDoesNotStopTheSwitch) {
  Translator t;
  std::vector<int> calls;
  // Stays false while subscribing, so that the immediate first calls succeed and the throws happen
  // only inside the switch.
  bool armed = false;
  t.subscribe([&] {
    calls.push_back(1);
    if (armed) throw std::runtime_error("widget gone");
  });
  t.subscribe([&] {
    calls.push_back(2);
    if (armed) throw 42;  // not even a std::exception
  });
  t.subscribe([&] { calls.push_back(3); });
  armed = true;
  calls.clear();
  EXPECT_NO_THROW(t.set_language("en"));
  // The third subscriber still runs after two failures, and the new language stays in force.
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(t.language(), "en");
  // A first render that throws is logged; the subscription stays.
  EXPECT_NO_THROW(t.subscribe([] { throw std::runtime_error("first render"); }));
  // Three from above and the one whose first render threw.
  EXPECT_EQ(t.subscriber_count(), 4u);
}

TEST(Translator, ChangesDuringASwitchCountFromTheNextSwitch) {
  Translator t;
  std::vector<std::string> calls;
  // Declared ahead of its value because the first callback captures it by reference, before the
  // second subscription has an id.
  Translator::SubscriptionId second = 0;
  bool in_switch = false;
  t.subscribe([&] {
    calls.push_back("first");
    // Keeps the immediate call at subscription from touching the list; the changes are meant to
    // happen only within a switch.
    if (!in_switch) return;
    t.unsubscribe(second);
    t.subscribe([&] { calls.push_back("late"); });  // renders once at once
  });
  second = t.subscribe([&] { calls.push_back("second"); });
  in_switch = true;
  calls.clear();
  // The first callback removes "second" and adds "late", whose immediate call is recorded before
  // the loop goes on. Since "late" is not in this switch's copy of the list, it is not called
  // again.
  t.set_language("en");
  // "second" was removed mid-loop but still runs on this switch's copy.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "late", "second"}));
  // Without this reset, the next switch would add another "late" subscriber.
  in_switch = false;
  calls.clear();
  t.set_language("tr");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "late"}));
}

// Only the two complete texts are accepted. The percent sign stands on opposite sides of the
// number in them, so a mixture of the languages would match neither.
TEST(Translator, TextsStayInOneLanguageDuringSwitches) {
  Translator t;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string s = t.tr("update.downloading", {{"percent", 7}});
      if (s != "İndiriliyor… %7" && s != "Downloading… 7%") ++bad;
    }
  });
  // Starts with English on a translator that is in Turkish and then alternates, so all 2000 calls
  // are real switches.
  for (int i = 0; i < 2000; ++i) t.set_language(i % 2 ? "tr" : "en");
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

TEST(Translator, DefaultTranslatorAndFreeFunctions) {
  // The default translator is shared by the whole process, so this stops at once if something
  // earlier left it in another language.
  ASSERT_EQ(current_language(), "tr");
  EXPECT_EQ(&default_translator(), &default_translator());
  EXPECT_EQ(tr("app.ready"), "Hazır");
  int calls = 0;
  const auto id = default_translator().subscribe([&] { ++calls; });
  set_language("en");
  EXPECT_EQ(current_language(), "en");
  EXPECT_EQ(tr("val.few_nav_sats", {{"count", 5}}), "Only 5 satellites in the navigation file.");
  EXPECT_EQ(tr(Error("gen.ok", {}, "")), "OK");
  // One call from subscribing and one from the switch to English.
  EXPECT_EQ(calls, 2);
  // Restores the shared language for tests that run later in the process. The subscriber is still
  // attached and runs once more, after its count was checked.
  set_language("tr");
  // The callback refers to the local variable calls, so it must be gone from the long-lived
  // translator before this test returns.
  default_translator().unsubscribe(id);
  EXPECT_EQ(current_language(), "tr");
}

}  // namespace
}  // namespace trv
