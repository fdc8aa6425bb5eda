/*
 * Gathers the K index and the weather around a flight, condenses a job's figures into one JSON
 * record, appends it to a monthly text file and posts it to a server. Each fetch hands the
 * answer's text to a separate parser, and collect_env joins both results into an EnvData that
 * ortam_summary later turns into card fields. EnvFetch runs collect_env on its own thread; its
 * result may be read only after the join that get() does. Network trouble becomes an unavailable
 * part or a "tamam": false answer, while save_pool throws when the file cannot be written.
 */
#include "online/telemetri.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "i18n/translator.h"
#include "online/http.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <fstream>
#include <mutex>
#endif

namespace trv::online {
namespace fs = std::filesystem;
namespace {

auto log() { return logger("telemetri"); }

// "YYYY-MM-DD[T ]HH[:MM[:SS]]" (anything after the seconds ignored) as an instant; none when
// the text does not start that way. The product has written both a "T" and a space there.
std::optional<CalendarTime> parse_time(std::string_view text) {
  // Reads a number from a fixed column. The parse has to consume the whole field, so "1x" in a
  // two-character field gives none instead of 1.
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    if (at + len > text.size()) return std::nullopt;
    int v = 0;
    const auto r = std::from_chars(text.data() + at, text.data() + at + len, v);
    if (r.ec != std::errc() || r.ptr != text.data() + at + len) return std::nullopt;
    return v;
  };
  // The length test comes first because the fixed positions 4, 7 and 10 are indexed right after
  // it. Thirteen characters reach exactly to the end of the hour.
  if (text.size() < 13 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ')) {
    return std::nullopt;
  }
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2);
  if (!y || !mo || !d || !h || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 24) return std::nullopt;
  // Minutes and seconds stay 0 when the text ends early: "2024-05-01T09" means 09:00:00. A part
  // that is there but malformed rejects the whole text.
  int mi = 0, s = 0;
  if (text.size() >= 16 && text[13] == ':') {
    const auto m = num(14, 2);
    if (!m || *m > 59) return std::nullopt;
    mi = *m;
    if (text.size() >= 19 && text[16] == ':') {
      const auto sec = num(17, 2);
      // 60 passes because UTC writes a leap second as :60.
      if (!sec || *sec > 60) return std::nullopt;
      s = *sec;
    }
  }
  return make_calendar(*y, *mo, *d, *h, mi, s);
}

// Cuts iso_utc's text to "YYYY-MM-DDTHH". The fields are zero-padded and run from year to hour, so
// comparing two such strings as text orders them by time; weather_window relies on that.
std::string hour_text(CalendarTime t) { return iso_utc(t).substr(0, 13); }
std::string date_text(CalendarTime t) { return iso_utc(t).substr(0, 10); }

// Parses with exceptions turned off: malformed text comes back as a discarded value, which is
// turned into none here so that callers have a single failure to test.
std::optional<Json> parse_json(std::string_view body) {
  Json j = Json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Returns the body of a successful answer and folds every other outcome into none, logged at debug
// level only. The weather query carries the coordinates, so the address passes through
// without_query before it is logged.
std::optional<std::string> get_ok(const std::string& url, const std::atomic<bool>* stop) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", USER_AGENT}, {"Accept", "application/json"}};
  req.timeout_s = ENV_TIMEOUT_S;
  req.stop = stop;
  HttpResponse res = http_request(req);
  if (!res.ok()) {
    log()->debug("no answer from {}: {}", without_query(url), res.error.empty() ? fmt::format("status {}", res.status) : res.error);
    return std::nullopt;
  }
  return std::move(res.body);
}

// A missing or non-finite figure becomes JSON null, which keeps "not known" apart from a measured
// 0.
Json number_or_null(const std::optional<double>& v, int decimals) {
  return v && std::isfinite(*v) ? Json(round_to(*v, decimals)) : Json(nullptr);
}

// Writes the separators by hand, since the library's own dump on one line puts no space after
// commas and colons. It recurses through objects and arrays and leaves only scalars to dump().
void dump_into(const Json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out += ", ";
      first = false;
      // Wrapping the key in a Json value gives it the library's quoting and escaping. The replace
      // handler substitutes invalid UTF-8 where the default one would throw.
      out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ": ";
      dump_into(item, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      dump_into(item, out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string iso_utc(CalendarTime t) {
  using namespace std::chrono;
  // floor rather than a plain cast, so that fractions are dropped toward the earlier second even
  // for instants before 1970.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// --- environment ---------------------------------------------------------------------------

std::vector<KpValue> parse_kp_series(std::string_view body) {
  // Rows are judged one by one: a row without a usable tag or a finite numeric value is skipped
  // and the rest are kept. A series can therefore be shorter than the answer, or empty.
  std::vector<KpValue> out;
  const auto j = parse_json(body);
  if (!j || !j->is_array()) return out;
  for (const auto& row : *j) {
    if (!row.is_object()) continue;
    const auto tag = row.find("time_tag");
    const auto kp = row.find("kp");
    if (tag == row.end() || !tag->is_string() || tag->get<std::string>().empty() || kp == row.end()) continue;
    if (!kp->is_number()) continue;
    const double value = kp->get<double>();
    if (!std::isfinite(value)) continue;
    const auto obs = row.find("observed");
    // A missing or non-text "observed" field counts as not observed; it does not drop the row.
    out.push_back({tag->get<std::string>(), value, obs != row.end() && obs->is_string() && *obs == "observed"});
  }
  return out;
}

std::vector<KpValue> fetch_kp_series(const ServiceAddresses& services, const std::atomic<bool>* stop) {
  // With the services switched off no request is made, and the empty series later yields an
  // unavailable window.
  if (!services.enabled) return {};
  const auto body = get_ok(services.kp_url(), stop);
  return body ? parse_kp_series(*body) : std::vector<KpValue>{};
}

KpWindow kp_window(const std::vector<KpValue>& series, const UtcWindow& window) {
  KpWindow w;
  // The product is 10,800,000,000 microseconds, too large for 32 bits, hence the long long.
  const auto interval = std::chrono::microseconds(static_cast<long long>(KP_INTERVAL_S * 1e6));
  double sum = 0.0;
  for (const KpValue& v : series) {
    const auto t = parse_time(v.time_utc);
    // Keeps a value when [tag, tag + 3 h) meets the window. For a flight from 10:10 to 10:40, the
    // 09:00 value stays because it runs to 12:00, while the 06:00 value ends at 09:00 and is
    // dropped. Values with an unreadable time are skipped as well.
    if (!t || *t > window.end || *t + interval <= window.start) continue;
    w.series.push_back(v);
    sum += v.kp;
    // value_or makes the first kept value the starting maximum.
    w.max = std::max(w.max.value_or(v.kp), v.kp);
    if (v.kp >= KP_STORM) w.storm = true;
  }
  w.n = static_cast<int>(w.series.size());
  // Leaves before the division below; the default window returned here reports itself as
  // unavailable.
  if (w.n == 0) return KpWindow{};
  w.available = true;
  // A plain average: each kept interval weighs the same, however little of it the flight covers.
  w.mean = sum / w.n;
  return w;
}

std::string weather_query_url(const ServiceAddresses& services, double lat_deg, double lon_deg,
                              const UtcWindow& window) {
  // Hours in UTC ("GMT"), so that the rows compare directly with the flight window.
  return fmt::format(
      "{}?latitude={:.4f}&longitude={:.4f}&start_date={}&end_date={}"
      "&hourly=wind_speed_10m,wind_gusts_10m,temperature_2m,precipitation&wind_speed_unit=ms&timezone=GMT",
      services.weather_url(), lat_deg, lon_deg, date_text(window.start), date_text(window.end));
}

// Reads the column-wise answer: "time" and each quantity are parallel arrays joined by index.
// Every structural surprise returns the default, unavailable window instead of throwing.
WeatherWindow weather_window(std::string_view body, const UtcWindow& window) {
  WeatherWindow w;
  const auto j = parse_json(body);
  if (!j || !j->is_object()) return w;
  const auto hourly = j->find("hourly");
  if (hourly == j->end() || !hourly->is_object()) return w;
  const auto times = hourly->find("time");
  if (times == hourly->end() || !times->is_array() || times->empty()) return w;
  // A quantity that is absent or not an array gives a null pointer, which value() below turns into
  // "no reading" for every hour. One missing column thus leaves the others usable.
  auto column = [&](const char* name) -> const Json* {
    const auto it = hourly->find(name);
    return it != hourly->end() && it->is_array() ? &*it : nullptr;
  };
  const Json* wind = column("wind_speed_10m");
  const Json* gust = column("wind_gusts_10m");
  const Json* temp = column("temperature_2m");
  const Json* rain = column("precipitation");
  auto value = [](const Json* col, std::size_t i) -> std::optional<double> {
    // Also covers a column shorter than the time array and null entries for hours without data.
    if (!col || i >= col->size() || !(*col)[i].is_number()) return std::nullopt;
    const double v = (*col)[i].get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  };
  // The window is widened to whole hours at both ends. A flight from 10:40 to 11:05 gives bounds
  // ending in T10 and T11, so both of those hourly rows count.
  const std::string lo = hour_text(window.start), hi = hour_text(window.end);
  std::vector<double> winds, gusts, temps, rains;
  for (std::size_t i = 0; i < times->size(); ++i) {
    const Json& t = (*times)[i];
    if (!t.is_string()) continue;
    const std::string hour = t.get<std::string>().substr(0, 13);
    if (hour < lo || hour > hi) continue;
    // Each quantity collects its own readings, so a gap in one does not remove that hour from the
    // others, and the lists may differ in length.
    if (auto v = value(wind, i)) winds.push_back(*v);
    if (auto v = value(gust, i)) gusts.push_back(*v);
    if (auto v = value(temp, i)) temps.push_back(*v);
    if (auto v = value(rain, i)) rains.push_back(*v);
  }
  // Wind or temperature is the minimum for calling the weather available; gusts or precipitation
  // alone do not suffice.
  if (winds.empty() && temps.empty()) return w;
  w.available = true;
  w.n_hours = static_cast<int>(times->size());
  if (!winds.empty()) {
    double sum = 0.0;
    for (double v : winds) sum += v;
    w.wind_mean_ms = sum / static_cast<double>(winds.size());
    w.wind_max_ms = *std::max_element(winds.begin(), winds.end());
  }
  if (!gusts.empty()) w.gust_max_ms = *std::max_element(gusts.begin(), gusts.end());
  if (!temps.empty()) {
    w.temp_min_c = *std::min_element(temps.begin(), temps.end());
    w.temp_max_c = *std::max_element(temps.begin(), temps.end());
  }
  // Precipitation is summed over the kept hours, not averaged. Without any reading the field stays
  // unset, so that "no data" is not reported as 0 mm.
  if (!rains.empty()) {
    double sum = 0.0;
    for (double v : rains) sum += v;
    w.precip_mm = sum;
  }
  return w;
}

WeatherWindow fetch_weather(const ServiceAddresses& services, double lat_deg, double lon_deg,
                            const UtcWindow& window, const std::atomic<bool>* stop) {
  if (!services.enabled) return {};
  const auto body = get_ok(weather_query_url(services, lat_deg, lon_deg, window), stop);
  return body ? weather_window(*body, window) : WeatherWindow{};
}

// Runs the K index request on a helper thread and the weather request on the calling one, then
// joins and evaluates. It blocks until both have finished.
EnvData collect_env(const ServiceAddresses& services, double lat_deg, double lon_deg, const UtcWindow& window,
                    const std::atomic<bool>* stop) {
  EnvData env;
  env.lat = lat_deg;
  env.lon = lon_deg;
  env.start_utc = iso_utc(window.start);
  env.end_utc = iso_utc(window.end);
  // The two services are independent: asking both at once bounds the wait by one timeout.
  std::vector<KpValue> series;
  std::thread kp_thread([&] {
    // An exception leaving a thread's function would end the process, so it is caught inside the
    // thread and the series simply stays empty.
    try {
      series = fetch_kp_series(services, stop);
    } catch (const std::exception& e) {
      log()->debug("K index: {}", e.what());
    }
  });
  // Caught here so that the join below is reached: destroying a std::thread that is still joinable
  // terminates the program.
  try {
    env.weather = fetch_weather(services, lat_deg, lon_deg, window, stop);
  } catch (const std::exception& e) {
    log()->debug("weather: {}", e.what());
  }
  // The helper writes series without a lock. Only after this join may it be read, so kp_window has
  // to come later.
  kp_thread.join();
  env.kp = kp_window(series, window);
  // Set even when neither service answered: it records that the attempt was made, while the
  // available flags tell what came of it.
  env.fetched = true;
  // With nothing available the line is a warning in the user's language, so that a headless
  // run (which shows only warnings) says once that the report goes without environment data.
  if (env.any_available()) {
    log()->info("environment data: K index {}, weather {}", env.kp.available ? "found" : "missing",
                env.weather.available ? "found" : "missing");
  } else {
    log()->warn(tr("env.none"));
  }
  return env;
}

EnvFetch::~EnvFetch() {
  // The flag has to be raised before the join, otherwise the destructor would wait for the
  // transfer to run its full course.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void EnvFetch::start(ServiceAddresses services, double lat_deg, double lon_deg, UtcWindow window) {
  // One object serves one fetch. A second start() is ignored, also after get(), because done_
  // keeps started() true once the thread has been joined.
  if (started()) return;
  // Services and window are held by value because the thread outlives this call. It also writes
  // through this, so the object must stay in place until the join; the deleted copy operations
  // help to keep that so.
  thread_ = std::thread([this, services = std::move(services), lat_deg, lon_deg, window] {
    try {
      result_ = collect_env(services, lat_deg, lon_deg, window, &stop_);
    } catch (const std::exception& e) {
      // result_ stays empty on this path, and get() then returns none.
      log()->warn(tr("env.failed"));
      log()->debug("{}", e.what());
    }
  });
}

std::optional<EnvData> EnvFetch::get() {
  // Joining is what makes result_ readable without a lock. Later calls skip the join and return
  // the same result again.
  if (thread_.joinable()) thread_.join();
  done_ = true;
  return result_;
}

// Finds the extremes over all flights in GPS time and converts just those two to UTC. Several
// flights give one window that includes the pauses between them.
std::optional<UtcWindow> flight_window_utc(std::span<const std::span<const SolutionEpoch>> flights) {
  std::optional<GPSTime> first, last;
  for (const auto& epochs : flights) {
    for (const SolutionEpoch& s : epochs) {
      if (!first || s.time < *first) first = s.time;
      if (!last || s.time > *last) last = s.time;
    }
  }
  if (!first) return std::nullopt;
  UtcWindow w{first->to_utc_datetime(), last->to_utc_datetime()};
  // A single epoch would give a window of no length; 12:00:00 to 12:00:00 becomes 12:00:00 to
  // 12:00:01.
  if (w.end <= w.start) w.end = w.start + std::chrono::seconds(1);
  return w;
}

std::optional<std::pair<double, double>> center_lat_lon(std::span<const std::span<const EventSolution>> flights) {
  double lat = 0.0, lon = 0.0;
  std::size_t n = 0;
  for (const auto& events : flights) {
    for (const EventSolution& e : events) {
      // One NaN would spoil both sums, so events without finite coordinates are left out along
      // with unsolved ones.
      if (e.status == SolutionStatus::NONE || !std::isfinite(e.lat) || !std::isfinite(e.lon)) continue;
      lat += e.lat;
      lon += e.lon;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  return std::pair{lat / static_cast<double>(n), lon / static_cast<double>(n)};
}

// --- report card ---------------------------------------------------------------------------

double round_to(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // Rounds by printing and reading back, so the result is the double nearest to the printed
  // decimal. With one decimal, 0.25 is an exact tie and gives 0.2, and 0.35 gives 0.3 because its
  // binary value lies just below the tie.
  const std::string text = fmt::format("{:.{}f}", value, decimals);
  double out = value;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out == 0.0 ? 0.0 : out;  // no "-0.0" in the card
}

std::string json_line(const Json& value) {
  std::string out;
  dump_into(value, out);
  return out;
}

Json geometry_summary(std::span<const std::pair<double, char>> samples) {
  Json out = Json::object();
  if (samples.empty()) return out;
  // The minimum starts from the first sample, since starting from 0 would hide every positive
  // elevation.
  double el_sum = 0.0, el_min = samples.front().first, slant_sum = 0.0, slant_max = 0.0;
  for (const auto& [el, sys] : samples) {
    const double slant = slant_range_km(el, sys);
    el_sum += el;
    el_min = std::min(el_min, el);
    slant_sum += slant;
    slant_max = std::max(slant_max, slant);
  }
  const double n = static_cast<double>(samples.size());
  out["ort_yukselme_deg"] = round_to(el_sum / n, 1);
  out["min_yukselme_deg"] = round_to(el_min, 1);
  // The cast makes the card show a whole number without ".0".
  out["ort_slant_km"] = static_cast<long long>(round_to(slant_sum / n, 0));
  out["max_slant_km"] = static_cast<long long>(round_to(slant_max, 0));
  out["ornek"] = samples.size();
  return out;
}

std::vector<std::pair<double, char>> geometry_samples(std::span<const Diagnostics* const> flights) {
  std::vector<std::pair<double, char>> out;
  for (const Diagnostics* d : flights) {
    if (!d) continue;
    for (const auto& [id, stat] : d->sats) {
      for (const SkySample& s : stat.samples) out.emplace_back(s.el, stat.system());
    }
  }
  return out;
}

// Merges the flights into one set of figures. Satellite count, PDOP and SNR are means of
// per-flight means, so a short flight weighs as much as a long one; the extremes run over single
// epochs, and slips are divided by the total minutes.
Json gnss_summary(std::span<const Diagnostics* const> flights) {
  double sat_mean_sum = 0.0, pdop_mean_sum = 0.0, snr_sum = 0.0, minutes = 0.0, pdop_max = 0.0;
  int sat_flights = 0, pdop_flights = 0, snr_flights = 0, slips = 0;
  std::optional<int> sat_min;
  std::string letters;
  for (const Diagnostics* d : flights) {
    if (!d) continue;
    if (!d->nsat_total.empty()) {
      double sum = 0.0;
      for (int n : d->nsat_total) {
        sum += n;
        // The optional tells "nothing seen yet" from a real minimum of 0.
        sat_min = std::min(sat_min.value_or(n), n);
      }
      // Flights averaging 10 and 14 satellites give 12, whatever their numbers of epochs. Each
      // quantity counts its own contributing flights, so one without PDOP does not pull the PDOP
      // mean down.
      sat_mean_sum += sum / static_cast<double>(d->nsat_total.size());
      ++sat_flights;
    }
    double pdop_sum = 0.0;
    int pdop_n = 0;
    for (double p : d->pdop) {
      // Zero, negative and non-finite entries are not taken as PDOP values and enter neither the
      // mean nor the maximum.
      if (p > 0 && std::isfinite(p)) {
        pdop_sum += p;
        ++pdop_n;
        pdop_max = std::max(pdop_max, p);
      }
    }
    if (pdop_n > 0) {
      pdop_mean_sum += pdop_sum / pdop_n;
      ++pdop_flights;
    }
    if (d->mean_snr_overall > 0) {
      snr_sum += d->mean_snr_overall;
      ++snr_flights;
    }
    slips += d->total_slips;
    minutes += d->duration_min;
    for (char c : d->used_systems) {
      if (letters.find(c) == std::string::npos) letters += c;
    }
  }
  // Sorting makes the list independent of the order of flights, so equal sets of systems give
  // equal text.
  std::sort(letters.begin(), letters.end());
  Json out;
  out["ort_uydu"] = sat_flights ? round_to(sat_mean_sum / sat_flights, 1) : 0.0;
  out["min_uydu"] = sat_min.value_or(0);
  out["pdop_ort"] = pdop_flights ? round_to(pdop_mean_sum / pdop_flights, 2) : 0.0;
  out["pdop_max"] = round_to(pdop_max, 2);
  out["snr_ort"] = snr_flights ? round_to(snr_sum / snr_flights, 1) : 0.0;
  // For example, 6 slips in 40 minutes give 0.15. Without any recorded duration the rate is
  // written as 0.0 instead of dividing by zero.
  out["slip_dk"] = minutes > 0 ? round_to(slips / minutes, 3) : 0.0;
  Json systems = Json::array();
  for (char c : letters) systems.push_back(std::string(1, c));
  out["takim_yildiz"] = std::move(systems);
  return out;
}

Json ortam_summary(const EnvData& env) {
  const KpWindow& kp = env.kp;
  const WeatherWindow& w = env.weather;
  const bool wx = w.available;
  // The availability flag decides before the value does: figures of an unavailable part come out
  // as null even if a field happens to be filled.
  auto weather = [&](const std::optional<double>& v, int decimals) {
    return wx ? number_or_null(v, decimals) : Json(nullptr);
  };
  Json out;
  out["kp_ort"] = kp.available ? number_or_null(kp.mean, 2) : Json(nullptr);
  out["kp_max"] = kp.available ? number_or_null(kp.max, 2) : Json(nullptr);
  out["kp_firtina"] = kp.available ? Json(kp.storm) : Json(nullptr);
  out["ruzgar_ort_ms"] = weather(w.wind_mean_ms, 1);
  out["ruzgar_max_ms"] = weather(w.wind_max_ms, 1);
  out["ani_ruzgar_max_ms"] = weather(w.gust_max_ms, 1);
  out["temp_min_c"] = weather(w.temp_min_c, 1);
  out["temp_max_c"] = weather(w.temp_max_c, 1);
  out["yagis_mm"] = weather(w.precip_mm, 2);
  // Names the sources that really contributed; with neither of them it is "yok".
  out["kaynak"] = kp.available && wx ? "noaa+open-meteo" : kp.available ? "noaa" : wx ? "open-meteo" : "yok";
  return out;
}

Json hardware_summary(const HardwareInfo& hw) {
  Json out;
  out["cpu"] = hw.cpu_count;
  // Memory is rounded to whole units, so 15.6 is stored as 16.
  out["ram_gb"] = static_cast<long long>(round_to(hw.total_mem_gb, 0));
  out["gpu"] = hw.device;
  return out;
}

// Json here is the ordered variant, so the order of these assignments is the order of the members
// in the pool line and in the upload. The environment goes through ortam_summary, which leaves out
// the coordinates and times that EnvData holds.
Json build_karne(const std::string& date, const std::string& version, const std::string& os, const Json& ucus,
                 const Json& gnss, const Json& geometry, const EnvData& env, bool tg20, const Json& hardware) {
  Json card;
  card["t"] = date;
  card["surum"] = version;
  card["os"] = os;
  card["donanim"] = hardware;
  card["ucus"] = ucus;
  card["gnss"] = gnss;
  // Anything but an object, such as null, is replaced by {} so that the member keeps one type.
  card["uydu_geometri"] = geometry.is_object() ? geometry : Json::object();
  card["ortam"] = ortam_summary(env);
  card["tg20"] = tg20;
  return card;
}

// --- pool ----------------------------------------------------------------------------------

fs::path pool_dir() {
  const fs::path dir = config_dir() / POOL_FOLDER;
  fs::create_directories(dir);
  return dir;
}

std::string pool_file_name(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  // tm counts years from 1900 and months from 0: 124 and 4 give "2024-05".
  return fmt::format("trevana_gelisim_{:04d}-{:02d}.txt", local.tm_year + 1900, local.tm_mon + 1);
}

namespace {
// Both lines start with "#" and are not JSON, so a reader of the pool has to skip them.
constexpr const char* POOL_HEADER =
    "# Trevana gelişim verisi — parametrik karne, ham veri İÇERMEZ, mutlak konum İÇERMEZ\n"
    "# Her satır bir PPK işinin ortam+sonuç parmak izidir (Routewise iyileştirmesi için).\n";
}  // namespace

fs::path save_pool(const Json& record, const fs::path& dir_in) {
  const fs::path dir = dir_in.empty() ? pool_dir() : dir_in;
  fs::create_directories(dir);
  const fs::path file = dir / pool_file_name(std::chrono::system_clock::now());
  // The text is built before the file is opened, so a failure to serialise leaves the file
  // untouched.
  const std::string line = json_line(record) + "\n";
#ifndef _WIN32
  // Read access is needed for the pread of the last byte below, and O_APPEND puts each write at
  // the current end of the file.
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  // Unlocks and closes on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } closer{fd};
  // One writer at a time across processes: the header of a new file and each line go out
  // whole, and a line is never interleaved with another process's line.
  if (::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + file.string());
  struct stat st {};
  // The size is read only once the lock is held; otherwise two processes could both see an empty
  // file and both write the header.
  if (::fstat(fd, &st) != 0) throw std::runtime_error("cannot stat " + file.string());
  std::string out;
  if (st.st_size == 0) {
    out = POOL_HEADER;
  } else {
    // A line cut short by a crash must not swallow the next record: start on a line of our own.
    char last = '\n';
    // If the byte cannot be read, last keeps its initial newline and nothing extra is added.
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') out = "\n";
  }
  out += line;
  std::size_t done = 0;
  // write() may accept only part of the data or be interrupted by a signal. The loop continues
  // from where it stopped, still under the lock.
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot write " + file.string());
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
#else
  // Serialises the threads of this process, so that the check for a fresh file and the append
  // belong together.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::error_code ec;
  const bool fresh = !fs::exists(file, ec) || fs::file_size(file, ec) == 0;
  std::ofstream f(file, std::ios::binary | std::ios::app);
  if (!f) throw std::runtime_error("cannot open " + file.string());
  if (fresh) f << POOL_HEADER;
  f << line;
  f.flush();
  // Output is buffered, so a failed write may show only after the flush; the stream is therefore
  // tested here.
  if (!f) throw std::runtime_error("cannot write " + file.string());
#endif
  return file;
}

// --- upload --------------------------------------------------------------------------------

std::string server_address(const AppSettings& settings) {
  // An empty string means "do not send", and upload() reports it as such. An address entered in
  // the settings is returned before the services' own switch is looked at.
  if (!settings.telemetry_enabled) return {};
  const std::string own = trimmed(settings.telemetry_server);
  if (!own.empty()) return own;
  const ServiceAddresses services = service_addresses(settings);
  return services.enabled ? services.card_url() : std::string{};
}

std::string server_address() {
  // Checked before TRV_TELEMETRI, so an explicit address wins even when that variable is "0". A
  // blank value counts as unset.
  if (const char* v = std::getenv("TRV_SUNUCU")) {
    const std::string address = trimmed(v);
    if (!address.empty()) return address;
  }
  if (const char* v = std::getenv("TRV_TELEMETRI"); v && std::string_view(v) == "0") return {};
  try {
    return server_address(AppSettings::load());
  } catch (const std::exception&) {
    // Settings that cannot be loaded count as no address, so nothing is sent.
    return {};
  }
}

Json upload(const Json& card, std::optional<std::string> address, double timeout_s,
            std::optional<std::string> credential) {
  Json out;
  try {
    // A given address is final: passing an empty one prevents the upload and does not fall back to
    // the configured address. The credential works the same way.
    const std::string url = address ? trimmed(*address) : server_address();
    if (url.empty()) {
      out["tamam"] = false;
      out["neden"] = "sunucu adresi tanımlı değil — kayıt yerelde hazır, gönderim yapılmadı";
      return out;
    }
    const std::string token = credential ? *credential : client_credential();
    if (token.empty()) {
      out["tamam"] = false;
      out["neden"] = "istemci kimliği yok — kayıt yerelde hazır, gönderim yapılmadı";
      return out;
    }
    Json body;
    // This number belongs to the envelope; the card carries a "surum" of its own inside "kayit".
    body["surum"] = 1;
    body["token"] = token;
    body["kayit"] = card;
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}, {"User-Agent", USER_AGENT}};
    req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.timeout_s = timeout_s;
    req.max_body_bytes = 64 * 1024;
    const HttpResponse res = http_request(req);
    // Without a proper answer the result has "neden" and no "kod". An answer such as 500 takes the
    // other path: "tamam" false with "kod" 500.
    if (!res.error.empty()) {
      out["tamam"] = false;
      out["neden"] = "HttpError: " + res.error;
      return out;
    }
    out["tamam"] = res.status >= 200 && res.status <= 299;
    out["kod"] = res.status;
  } catch (const std::exception& e) {
    // Starts afresh so that members set before the exception do not remain in the result.
    out = Json::object();
    out["tamam"] = false;
    out["neden"] = std::string("Error: ") + e.what();
  }
  return out;
}

}  // namespace trv::online
