// The ECEF .pos track file and the per-set geotagging step.
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/platform.h"
#include "core/log.h"
#include "lidar/lidar.h"

namespace trv {

namespace fs = std::filesystem;

namespace {

// Writes `text` to path + ".tmp" and replaces `path` with it.
void replace_file(const fs::path& path, std::string_view text) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (out) out.flush();
    if (!out) {
      out.close();
      std::error_code ignore;
      fs::remove(tmp, ignore);
      const int err = errno ? errno : EIO;
      throw Error(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(err)));
    }
  }
  // The content is on disk before the name points at it: a crash right after the rename must
  // not leave an empty or partial trajectory under the final name.
  if (auto err = platform::sync_file(tmp)) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    throw Error(*err);
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    throw Error(fmt::format("cannot replace {}: {}", path.string(), ec.message()));
  }
  platform::sync_folder(path.parent_path());
}

// Hard link `src` as `dst`, or copy it keeping its modification time when linking fails (other
// drive, file system without links) or is not wanted. An existing destination is kept: a second
// run into the same folder must not duplicate gigabytes of raw pulses.
void link_or_copy(const fs::path& src, const fs::path& dst, bool link) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dst, ec))) return;
  if (link) {
    fs::create_hard_link(src, dst, ec);
    if (!ec) return;
  }
  ec.clear();
  fs::copy_file(src, dst, fs::copy_options::none, ec);
  if (ec) throw Error(fmt::format("cannot copy {} to {}: {}", src.string(), dst.string(), ec.message()));
  const auto mtime = fs::last_write_time(src, ec);
  if (!ec) fs::last_write_time(dst, mtime, ec);  // a lost timestamp is not worth failing the set
}

nlohmann::ordered_json vec_json(const auto& v) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (Eigen::Index i = 0; i < v.size(); ++i) a.push_back(v[i]);
  return a;
}

}  // namespace

// Q of the RTKLIB solution layout; 0 for epochs that are not written.
int q_code(SolutionStatus s) {
  switch (s) {
    case SolutionStatus::FIXED: return 1;
    case SolutionStatus::FLOAT: return 2;
    case SolutionStatus::SINGLE: return 5;
    case SolutionStatus::NONE: return 0;
  }
  return 0;
}

SolutionArrays solution_arrays(std::span<const SolutionEpoch> solutions) {
  SolutionArrays a;
  a.t.reserve(solutions.size());
  a.ecef.reserve(solutions.size());
  a.status.reserve(solutions.size());
  a.std_enu.reserve(solutions.size());
  a.nsats.reserve(solutions.size());
  a.sys_sats.reserve(solutions.size());
  for (const SolutionEpoch& s : solutions) {
    a.t.push_back(s.time.total_seconds());
    a.ecef.push_back(s.position);
    a.status.push_back(s.status);
    a.std_enu.push_back(s.std_enu);
    a.nsats.push_back(s.nsats);
    a.sys_sats.push_back(s.sys_sats);
  }
  return a;
}

int write_pos(const fs::path& path, std::span<const double> sol_t, std::span<const Vec3> sol_ecef,
              std::span<const SolutionStatus> sol_status, std::span<const Vec3> sol_std, std::span<const int> nsats,
              std::string_view pos_mode, std::string_view satellites) {
  if (sol_ecef.size() != sol_t.size() || sol_status.size() != sol_t.size() ||
      (!sol_std.empty() && sol_std.size() != sol_t.size()) || (!nsats.empty() && nsats.size() != sol_t.size())) {
    throw Error(fmt::format("{}: solution arrays differ in length", path.string()));
  }
  std::string text;
  text.reserve(128 * (sol_t.size() + 5));
  text += "% program   : Trevana (Velmora)\n";
  fmt::format_to(std::back_inserter(text), "% pos mode  : {}\n", pos_mode);
  text +=
      "% ref pos   : none (ECEF)\n"
      "% (x/y/z-ecef=WGS84,Q=1:fix,2:float,5:single,ns=# of satellites)\n";
  if (!satellites.empty())
    fmt::format_to(std::back_inserter(text), "% satellites: {} (median per fixed or float epoch)\n", satellites);
  text +=
      "%  GPST                  x-ecef(m)      y-ecef(m)      z-ecef(m)   Q  ns   sdx(m)   sdy(m)   sdz(m)\n";
  int lines = 0;
  for (std::size_t i = 0; i < sol_t.size(); ++i) {
    const int q = q_code(sol_status[i]);
    const double t = sol_t[i];
    // A time that cannot be a GPS week (NaN, negative, absurd) would make a broken line.
    if (q == 0 || !std::isfinite(t) || t < 0.0 || t > 1.0e11 || !sol_ecef[i].allFinite()) continue;
    const double week = std::floor(t / 604800.0);
    const Vec3 sd = sol_std.empty() ? Vec3::Zero() : sol_std[i];
    const int ns = nsats.empty() ? 0 : nsats[i];
    const Vec3& x = sol_ecef[i];
    fmt::format_to(std::back_inserter(text), "{:4d} {:12.3f} {:14.4f} {:14.4f} {:14.4f} {:3d} {:3d} {:8.4f} {:8.4f} {:8.4f}\n",
                   static_cast<long long>(week), t - week * 604800.0, x.x(), x.y(), x.z(), q, ns, sd.x(), sd.y(),
                   sd.z());
    ++lines;
  }
  replace_file(path, text);
  return lines;
}

nlohmann::ordered_json geotag_lidar(const LidarSet& set, std::span<const double> sol_t, std::span<const Vec3> sol_ecef,
                                    std::span<const SolutionStatus> sol_status, const fs::path& out_dir, bool link,
                                    std::span<const Vec3> sol_std) {
  const auto log = logger("lidar");
  if (sol_ecef.size() != sol_t.size() || sol_status.size() != sol_t.size()) {
    throw Error(fmt::format("{}: solution arrays differ in length", set.stem));
  }
  // 1. Output folder and the trajectory.
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) throw Error(fmt::format("cannot create {}: {}", out_dir.string(), ec.message()));
  const auto rpos_path = set.get(".RPOS");
  if (!rpos_path) throw Error(fmt::format("{}: no RPOS file", set.stem));
  const fs::path rpos_out = out_dir / rpos_path->filename();
  // Replacing the trajectory in the set's own folder would destroy the original.
  if (fs::exists(rpos_out, ec) && fs::equivalent(rpos_out, *rpos_path, ec)) {
    throw Error(fmt::format("{}: output folder holds the original trajectory {}", set.stem, rpos_path->string()));
  }
  RposFile rpos = read_rpos(*rpos_path);

  // 2-3. Fixed and float epochs, weighted 1 and 0.25.
  std::vector<std::uint8_t> ok(sol_t.size());
  std::vector<double> w(sol_t.size());
  int fixed = 0;
  for (std::size_t i = 0; i < sol_t.size(); ++i) {
    ok[i] = sol_status[i] == SolutionStatus::FIXED || sol_status[i] == SolutionStatus::FLOAT;
    w[i] = sol_status[i] == SolutionStatus::FIXED ? 1.0 : 0.25;
    fixed += sol_status[i] == SolutionStatus::FIXED;
  }
  // Corrected in place: a trajectory holds hundreds of MB, no need for a second copy.
  const CorrectionStats st = correct_trajectory_in_place(rpos.records, sol_t, sol_ecef, ok, {}, w);

  // 5. The other files of the set.
  for (const auto& [ext, src] : set.files) {
    if (ext == ".RPOS") continue;
    link_or_copy(src, out_dir / src.filename(), link);
  }
  // 6-7. Corrected trajectory and the antenna track.
  write_rpos(rpos_out, rpos.header, rpos.records, rpos.tail);
  const int pos_epochs = write_pos(out_dir / (set.stem + ".TRVPPK.pos"), sol_t, sol_ecef, sol_status, sol_std);

  // 8. The record, in the sidecar's key order.
  nlohmann::ordered_json rec;
  rec["software"] = "Trevana";
  rec["method"] = "PPK anten → RPOS kayma eğrisi + kol";
  rec["stem"] = set.stem;
  rec["model"] = set.model();
  rec["rpos_source"] = rpos_path->filename().string();
  rec["resid_rms_m"] = st.resid_rms_m ? vec_json(*st.resid_rms_m) : nlohmann::ordered_json(nullptr);
  rec["lever_fwd_right_m"] = vec_json(st.lever_fwd_right_m);
  rec["shift_median_m"] = vec_json(st.shift_median_m);
  rec["shift_range_m"] = vec_json(st.shift_range_m);
  rec["epochs"] = st.epochs;
  rec["origin_h_ell"] = st.origin_h_ell;
  rec["epochs_used"] = "fixed+float(0.25)";
  rec["fixed_ratio"] = sol_t.empty() ? 0.0 : static_cast<double>(fixed) / static_cast<double>(sol_t.size());
  rec["pos_epochs"] = pos_epochs;
  // Replace invalid UTF-8 (from an odd file name) rather than fail after all the work is done.
  replace_file(out_dir / (set.stem + ".TRVPPK.json"),
               rec.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");

  const auto rms = st.resid_rms_m.value_or(Eigen::Vector3d::Zero());
  log->info("{}: {} epochs, residual RMS {:.3f}/{:.3f}/{:.3f} m, lever {:.3f}/{:.3f} m, median shift {:.3f}/{:.3f}/{:.3f} m",
            set.stem, st.epochs, rms.x(), rms.y(), rms.z(), st.lever_fwd_right_m.x(), st.lever_fwd_right_m.y(),
            st.shift_median_m.x(), st.shift_median_m.y(), st.shift_median_m.z());
  return rec;
}

}  // namespace trv
