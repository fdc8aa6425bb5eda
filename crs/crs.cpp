/*
 * Converts WGS 84 positions to and from a horizontal map system, looks up geoid undulations, and
 * chooses or lists EPSG codes. A transform resolves and checks its definition once, in the
 * constructor, and keeps the prepared PROJ operation and the description beside their context;
 * later point calls reuse that state. Geoid heights follow the same pattern, except that a loaded
 * grid model can stand in for the PROJ operation. Failures while preparing are thrown as errors,
 * while a point that cannot be carried yields an empty optional, or NaN in the bulk call.
 */
#include "crs/crs.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fmt/format.h>
#include <proj.h>

#include "core/coords.h"
#include "core/error.h"
#include "core/geoid.h"
#include "core/log.h"

namespace trv {
namespace fs = std::filesystem;

namespace {

// The PROJ handles of this module, released in reverse order of creation.
struct ContextDeleter {
  void operator()(PJ_CONTEXT* c) const { proj_context_destroy(c); }
};
struct PjDeleter {
  void operator()(PJ* p) const { proj_destroy(p); }
};
using ContextPtr = std::unique_ptr<PJ_CONTEXT, ContextDeleter>;
using PjPtr = std::unique_ptr<PJ, PjDeleter>;

// A context of our own per object: PROJ contexts are not shared between threads, and the
// network (grid downloads) stays off whatever the user's PROJ settings say.
ContextPtr new_context() {
  ContextPtr ctx(proj_context_create());
  if (!ctx) throw Error("PROJ context could not be created");
  proj_context_set_enable_network(ctx.get(), 0);
  // PROJ's own logging is off, so failures show only through null handles, error numbers and
  // non-finite coordinates, which the callers have to check.
  proj_log_level(ctx.get(), PJ_LOG_NONE);
  return ctx;
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Units without a short form keep their lower-case name with other characters replaced, so
// "Clarke's foot" gives "clarke_s_foot". An empty unit gives an empty suffix.
std::string unit_suffix(const std::string& unit) {
  const std::string u = lower(unit);
  if (u == "metre" || u == "meter") return "m";
  if (u == "us survey foot") return "ftUS";
  if (u == "foot" || u == "international foot") return "ft";
  if (u == "degree") return "deg";
  std::string out;
  for (const char c : u) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// The out pointers start null and are tested before use, so a value PROJ does not supply becomes
// an empty string. The texts are copied into the result because PROJ's strings belong to `cs`,
// which the caller releases.
CrsAxis axis_of(PJ_CONTEXT* ctx, const PJ* cs, int index) {
  const char* name = nullptr;
  const char* abbrev = nullptr;
  const char* direction = nullptr;
  double factor = 1.0;
  const char* unit = nullptr;
  proj_cs_get_axis_info(ctx, cs, index, &name, &abbrev, &direction, &factor, &unit, nullptr, nullptr);
  CrsAxis a;
  a.name = lower(name ? name : "");
  a.direction = lower(direction ? direction : "");
  a.unit = unit ? unit : "";
  // Some systems leave the axis name empty (British National Grid has only "(E)", "(N)"):
  // the direction names it then.
  if (a.name.empty()) {
    if (a.direction == "east") a.name = "easting";
    else if (a.direction == "north") a.name = "northing";
    else a.name = a.direction.empty() ? fmt::format("axis {}", index + 1) : a.direction;
  }
  // "geodetic latitude" in degrees becomes "geodetic_latitude_deg". The name was filled in above
  // if it was empty, so the column does not start with a bare underscore.
  std::string col;
  for (const char c : a.name) col += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  a.column = col + "_" + unit_suffix(a.unit);
  return a;
}

// The horizontal part of a system: a compound system's first component, else the system.
PjPtr horizontal_crs(PJ_CONTEXT* ctx, PjPtr crs) {
  // The component is a new object with its own lifetime, so the compound system can be released on
  // return. It may be null, which is why the constructor tests its target a second time.
  if (proj_get_type(crs.get()) == PJ_TYPE_COMPOUND_CRS) return PjPtr(proj_crs_get_sub_crs(ctx, crs.get(), 0));
  return crs;
}

}  // namespace

// Longitudes are compared as given, without wrapping. With west 170 and east -170, 175 passes the
// first test of the last line, -175 passes the second, and 0 fails both. Limits are inclusive.
bool CrsArea::contains(double lat_deg, double lon_deg) const {
  if (!std::isfinite(lat_deg) || !std::isfinite(lon_deg)) return false;
  if (lat_deg < south_deg || lat_deg > north_deg) return false;
  if (west_deg <= east_deg) return lon_deg >= west_deg && lon_deg <= east_deg;
  return lon_deg >= west_deg || lon_deg <= east_deg;  // across the antimeridian
}

// A definition without an identifier can be a whole WKT text, hence the cut to 40 characters. If
// no character survives the filter, the tag is "crs".
std::string CrsDescription::file_tag() const {
  std::string out;
  for (const char c : code) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') out += c;
  }
  return out.empty() ? "crs" : out.substr(0, 40);
}

// Members are destroyed in reverse order, so `op` goes before the context it was created in. Keep
// `ctx` first.
struct CrsTransform::Impl {
  ContextPtr ctx;
  PjPtr op;
  CrsDescription desc;
};

CrsTransform::CrsTransform(std::string_view definition) : impl_(std::make_unique<Impl>()) {
  // proj_create needs a terminated string, which a string_view does not guarantee; the copy also
  // serves the error text.
  const std::string def(definition);
  auto unknown = [&]() {
    return Error("crs.unknown", {{"crs", def}}, fmt::format("unknown coordinate system: {}", def));
  };
  impl_->ctx = new_context();
  PJ_CONTEXT* ctx = impl_->ctx.get();
  PjPtr target(proj_create(ctx, def.c_str()));
  // proj_create also accepts things that are not systems: "+proj=utm +zone=32" without +type=crs
  // parses as an operation and is refused here.
  if (!target || !proj_is_crs(target.get())) throw unknown();
  target = horizontal_crs(ctx, std::move(target));
  if (!target) throw unknown();
  // Only projected and geographic systems pass; geocentric, vertical and bound systems end in the
  // same error as an unknown code.
  const PJ_TYPE type = proj_get_type(target.get());
  const bool horizontal = type == PJ_TYPE_PROJECTED_CRS || type == PJ_TYPE_GEOGRAPHIC_2D_CRS ||
                          type == PJ_TYPE_GEOGRAPHIC_3D_CRS;
  if (!horizontal) throw unknown();
  PjPtr cs(proj_crs_get_coordinate_system(ctx, target.get()));
  if (!cs || proj_cs_get_axis_count(ctx, cs.get()) < 2) throw unknown();

  CrsDescription& d = impl_->desc;
  const char* auth = proj_get_id_auth_name(target.get(), 0);
  const char* code = proj_get_id_code(target.get(), 0);
  d.code = auth && code ? fmt::format("{}:{}", auth, code) : def;
  d.name = proj_get_name(target.get()) ? proj_get_name(target.get()) : def;
  d.axes = {axis_of(ctx, cs.get(), 0), axis_of(ctx, cs.get(), 1)};
  double w = 0, s = 0, e = 0, n = 0;
  const char* area = nullptr;
  // PROJ reports unknown bounds as -1000. The area then stays absent, and `in_area` accepts every
  // position.
  if (proj_get_area_of_use(ctx, target.get(), &w, &s, &e, &n, &area) && !(w == -1000 && s == -1000)) {
    d.area = CrsArea{area ? area : "", w, s, e, n};
  }

  // EPSG:4979 takes latitude, longitude, height in degrees and metres. `forward` and `inverse`
  // rely on that order, and no axis normalisation is applied, so the target keeps its own order
  // too.
  PjPtr source(proj_create(ctx, "EPSG:4979"));
  if (!source) throw Error("PROJ database unusable: EPSG:4979 unknown");
  impl_->op.reset(proj_create_crs_to_crs_from_pj(ctx, source.get(), target.get(), nullptr, nullptr));
  if (!impl_->op) throw unknown();
}

// Defined here because unique_ptr needs the complete Impl to destroy it. A moved-from object holds
// a null `impl_` and may only be destroyed or assigned to.
CrsTransform::~CrsTransform() = default;
CrsTransform::CrsTransform(CrsTransform&&) noexcept = default;
CrsTransform& CrsTransform::operator=(CrsTransform&&) noexcept = default;

const CrsDescription& CrsTransform::description() const { return impl_->desc; }

std::optional<std::array<double, 2>> CrsTransform::forward(double lat_deg, double lon_deg, double height) const {
  if (!std::isfinite(lat_deg) || !std::isfinite(lon_deg) || !std::isfinite(height)) return std::nullopt;
  // Clears any error left on the shared operation by an earlier point.
  proj_errno_reset(impl_->op.get());
  const PJ_COORD out = proj_trans(impl_->op.get(), PJ_FWD, proj_coord(lat_deg, lon_deg, height, 0.0));
  if (!std::isfinite(out.v[0]) || !std::isfinite(out.v[1]) || std::abs(out.v[0]) > 1e30) return std::nullopt;
  return std::array<double, 2>{out.v[0], out.v[1]};
}

void CrsTransform::forward(std::span<const double> lat_deg, std::span<const double> lon_deg,
                           std::span<const double> height, std::span<double> out_a, std::span<double> out_b) const {
  // The shortest span sets the count, and output elements beyond it are left untouched. `out_a`
  // must not overlap `lon_deg` or `height`, nor `out_b` overlap `height`, because those inputs are
  // read after the outputs are written.
  const std::size_t n = std::min({lat_deg.size(), lon_deg.size(), height.size(), out_a.size(), out_b.size()});
  // PROJ transforms in place: the inputs are copied into the outputs and a scratch height
  // column, then carried in one call.
  std::copy_n(lat_deg.begin(), n, out_a.begin());
  std::copy_n(lon_deg.begin(), n, out_b.begin());
  std::vector<double> z(height.begin(), height.begin() + static_cast<std::ptrdiff_t>(n));
  proj_errno_reset(impl_->op.get());
  // The return value is not used: each point is judged by its own output below, so one failure
  // does not discard the rest. The transformed heights in `z` are dropped.
  proj_trans_generic(impl_->op.get(), PJ_FWD, out_a.data(), sizeof(double), n, out_b.data(), sizeof(double), n,
                     z.data(), sizeof(double), n, nullptr, 0, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // PROJ marks a point it could not carry with HUGE_VAL.
    if (!std::isfinite(out_a[i]) || !std::isfinite(out_b[i]) || std::abs(out_a[i]) > 1e30) {
      // Both values are cleared together, so a caller can test either one.
      out_a[i] = out_b[i] = std::nan("");
    }
  }
}

// The result is latitude, then longitude, in EPSG:4979 order. The range test drops finite results
// that cannot be a position; longitudes up to 360 either side pass through unwrapped.
std::optional<std::array<double, 2>> CrsTransform::inverse(double a, double b, double height) const {
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(height)) return std::nullopt;
  proj_errno_reset(impl_->op.get());
  const PJ_COORD out = proj_trans(impl_->op.get(), PJ_INV, proj_coord(a, b, height, 0.0));
  if (!std::isfinite(out.v[0]) || !std::isfinite(out.v[1]) || std::abs(out.v[0]) > 90.0 ||
      std::abs(out.v[1]) > 360.0) {
    return std::nullopt;
  }
  return std::array<double, 2>{out.v[0], out.v[1]};
}

bool CrsTransform::in_area(double lat_deg, double lon_deg) const {
  return !impl_->desc.area || impl_->desc.area->contains(lat_deg, lon_deg);
}

// Longitude is first wrapped to start at 0 on the antimeridian: 139.7 becomes 319.7, 319.7 / 6
// floors to 53, so zone 54 and "EPSG:32654" in the north. Longitude 180 wraps to 0, zone 1. The
// clamp catches a tiny negative remainder that rounds up to 360 and would give zone 61.
std::string utm_code(double lat_deg, double lon_deg) {
  double lon = std::fmod(lon_deg + 180.0, 360.0);
  if (lon < 0) lon += 360.0;
  const int zone = std::clamp(static_cast<int>(std::floor(lon / 6.0)) + 1, 1, 60);
  return fmt::format("EPSG:{}", (lat_deg >= 0 ? 32600 : 32700) + zone);
}

std::string tm3_code(int central_meridian_deg) {
  const int cm = std::clamp(central_meridian_deg, 27, 45);
  // Codes step by one per three degrees: 27 gives 5253, 36 gives 5256, 45 gives 5259. Integer
  // division takes a value between meridians down to the lower one, so 35 gives 5255, the code for
  // 33.
  return fmt::format("EPSG:{}", 5253 + (cm - 27) / 3);
}

std::string default_crs_code(double lat_deg, double lon_deg) {
  // Türkiye's area as the TUREF geographic system (EPSG:5252) declares it, onshore and
  // offshore; fixed here so the default needs no database lookup.
  const CrsArea turkiye{"Türkiye (Turkey) - onshore and offshore.", 25.62, 34.42, 44.83, 43.45};
  if (turkiye.contains(lat_deg, lon_deg)) return tm3_code(nearest_tm3_zone(lon_deg));
  return utm_code(lat_deg, lon_deg);
}

std::vector<CrsListEntry> list_crs() {
  ContextPtr ctx = new_context();
  PROJ_CRS_LIST_PARAMETERS* params = proj_get_crs_list_parameters_create();
  const PJ_TYPE types[] = {PJ_TYPE_PROJECTED_CRS, PJ_TYPE_GEOGRAPHIC_2D_CRS};
  params->types = types;
  params->typesCount = 2;
  params->allow_deprecated = 0;
  int count = 0;
  PROJ_CRS_INFO** list = proj_get_crs_info_list_from_database(ctx.get(), "EPSG", params, &count);
  proj_get_crs_list_parameters_destroy(params);
  std::vector<CrsListEntry> out;
  out.reserve(static_cast<std::size_t>(std::max(count, 0)));
  // A failed query returns a null list, and the result is then empty.
  for (int i = 0; list && i < count; ++i) {
    const PROJ_CRS_INFO* c = list[i];
    if (c->deprecated) continue;
    out.push_back({fmt::format("{}:{}", c->auth_name, c->code), c->name ? c->name : "",
                   c->area_name ? c->area_name : ""});
  }
  proj_crs_info_list_destroy(list);
  std::sort(out.begin(), out.end(), [](const CrsListEntry& a, const CrsListEntry& b) {
    // Compares the digits after the colon as numbers; as text, "EPSG:10000" would sort before
    // "EPSG:2000".
    const auto number = [](const std::string& code) { return std::atol(code.c_str() + code.find(':') + 1); };
    return number(a.code) < number(b.code);
  });
  return out;
}

// The factories fill either `model` or the `ctx` and `op` pair. `undulation` tries the model first
// and answers nothing if neither is set. `ctx` precedes `op` so that it is destroyed last.
struct GeoidHeights::Impl {
  std::string name;
  std::shared_ptr<const GeoidModel> model;  // a grid in the cache form
  ContextPtr ctx;                           // or a PROJ grid
  PjPtr op;
};

GeoidHeights::GeoidHeights() : impl_(std::make_unique<Impl>()) {}
GeoidHeights::~GeoidHeights() = default;
GeoidHeights::GeoidHeights(GeoidHeights&&) noexcept = default;
GeoidHeights& GeoidHeights::operator=(GeoidHeights&&) noexcept = default;

namespace {

// PROJ's vertical grid shift with multiplier 1 adds the grid value to the height: at height 0
// it returns N itself. Input longitude, latitude in degrees.
struct GridOp {
  ContextPtr ctx;
  PjPtr op;
};

// `grid` is what PROJ opens and `label` is what the error shows. The unit step is there because
// the grid shift expects radians.
GridOp open_grid(const std::string& grid, const std::string& label) {
  GridOp impl;
  impl.ctx = new_context();
  // Quoted, so a path with blanks stays one value.
  const std::string pipeline = fmt::format(
      "+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=rad +step +proj=vgridshift +grids=\"{}\" "
      "+multiplier=1",
      grid);
  impl.op.reset(proj_create(impl.ctx.get(), pipeline.c_str()));
  if (!impl.op) {
    // The error number is read while `impl` still owns the context.
    const int err = proj_context_errno(impl.ctx.get());
    throw Error("geoid.unusable", {{"file", label}},
                fmt::format("geoid grid {} unusable: {}", label, proj_context_errno_string(impl.ctx.get(), err)));
  }
  return impl;
}

}  // namespace

GeoidHeights GeoidHeights::egm96() {
  GeoidHeights g;
  g.impl_->name = "EGM96";
  // A bare file name leaves the lookup to PROJ's data directories; with the network off, the grid
  // has to be installed.
  auto [ctx, op] = open_grid("egm96_15.gtx", "egm96_15.gtx");
  g.impl_->ctx = std::move(ctx);
  g.impl_->op = std::move(op);
  return g;
}

GeoidHeights GeoidHeights::file(const fs::path& path) {
  // The error code overload keeps a filesystem failure from throwing its own exception type; it is
  // reported as not found instead.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    throw Error("geoid.unusable", {{"file", path.string()}}, fmt::format("geoid grid {} not found", path.string()));
  }
  if (lower(path.extension().string()) == ".npz") {
    GeoidModel m;
    try {
      m = GeoidModel::load(path);
    } catch (const std::exception& e) {
      // Rewraps whatever the loader throws, so callers see the same key for both kinds of grid
      // file.
      throw Error("geoid.unusable", {{"file", path.string()}}, e.what());
    }
    return model(std::make_shared<const GeoidModel>(std::move(m)));
  }
  GeoidHeights g;
  g.impl_->name = path.stem().string();
  // An absolute path keeps PROJ from looking for a relative name in its own data directories.
  auto [ctx, op] = open_grid(fs::absolute(path).string(), path.string());
  g.impl_->ctx = std::move(ctx);
  g.impl_->op = std::move(op);
  return g;
}

GeoidHeights GeoidHeights::model(std::shared_ptr<const GeoidModel> model) {
  GeoidHeights g;
  // The name is read before the pointer is moved away. A null model is accepted and gives an empty
  // name and no undulations.
  g.impl_->name = model ? model->name() : "";
  g.impl_->model = std::move(model);
  return g;
}

std::optional<GeoidHeights> GeoidHeights::from_choice(std::string_view choice) {
  const std::string word = lower(std::string(choice));
  if (word == "egm96") return egm96();
  if (word == "tg20") {
    auto bundled = load_bundled_geoid();
    if (!bundled) return std::nullopt;
    return model(std::move(bundled));
  }
  // Uses the text as given, not the lower-cased word, since paths can be case-sensitive. A file
  // actually called "tg20" is reachable as "./tg20".
  return file(fs::path(std::string(choice)));
}

const std::string& GeoidHeights::name() const { return impl_->name; }

// PROJ's answer at height 0 is N itself. Real undulations stay near 100 m or less, so a size above
// 1000 m is treated as no data.
std::optional<double> GeoidHeights::undulation(double lat_deg, double lon_deg) const {
  if (impl_->model) return impl_->model->undulation(lat_deg, lon_deg);
  if (!impl_->op || !std::isfinite(lat_deg) || !std::isfinite(lon_deg)) return std::nullopt;
  proj_errno_reset(impl_->op.get());
  // Longitude goes first here, the reverse of the transform calls above, because the pipeline
  // takes x, y.
  const PJ_COORD out = proj_trans(impl_->op.get(), PJ_FWD, proj_coord(lon_deg, lat_deg, 0.0, 0.0));
  // Outside the grid, or on a node without data, PROJ answers HUGE_VAL.
  if (!std::isfinite(out.v[2]) || std::abs(out.v[2]) > 1000.0) return std::nullopt;
  return out.v[2];
}

std::optional<double> GeoidHeights::orthometric(double lat_deg, double lon_deg, double h_ellipsoidal) const {
  const auto n = undulation(lat_deg, lon_deg);
  if (!n) return std::nullopt;
  // With h = 100 m and N = 36.5 m the height above the geoid is 63.5 m.
  return h_ellipsoidal - *n;
}

}  // namespace trv
