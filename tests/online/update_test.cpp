// Version comparison, address helpers and the verified download, against a loopback server.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "online/update.h"
#include "tests/online/loopback_server.h"

namespace trv::online {
namespace {
namespace fs = std::filesystem;
using trv::testing::LoopbackServer;
using trv::testing::Reply;
using trv::testing::Seen;

// SHA-256 of "abc" (FIPS 180-2 example).
constexpr const char* ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Each instance owns a folder of its own, so entries() counts exactly what one download left
// behind, without traces of another case.
class TempDir {
 public:
  // The process id separates parallel test runs and the counter separates instances within one
  // run. Clearing comes before creating because a folder left by an earlier process with the same
  // id would falsify entries().
  TempDir() : dir_(fs::temp_directory_path() / ("trv_update_" + std::to_string(::getpid()) + "_" + std::to_string(n_++))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~TempDir() { fs::remove_all(dir_); }
  const fs::path& path() const { return dir_; }
  // A default-constructed directory_iterator is the end marker, so the distance is the number of
  // direct children; files deeper down are not counted.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

 private:
  fs::path dir_;
  static inline int n_ = 0;
};

TEST(UpdateVersion, NewerOlderAndEqual) {
  // The pairs pin number-by-number comparison: 1.10 beats 1.9 although it sorts lower as text, and
  // 1.2 equals 1.2.0, so an absent part weighs as much as a zero. An empty latest version is not
  // newer, while any real one beats an empty current version.
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.2", "1.2", false},    {"1.2.1", "1.2", true},  {"1.2", "1.2.0", false}, {"1.10", "1.9", true},
      {"1.9", "1.10", false},   {"26-2", "26-1", true},  {"v2", "1.99", true},    {"beta", "0", false},
      {"1.3", "", true},        {"", "1.0", false},      {"2.0.0.1", "2", true},  {"1.2-rc3", "1.2-rc12", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

TEST(UpdateAddresses, ResolvingNamingAndPlatforms) {
  // With or without a slash on either side, the joined address has exactly one. An address that
  // brings its own scheme, in any letter case, replaces the base and comes back unchanged.
  EXPECT_EQ(resolve_url("https://u.example/api/", "/downloads/x.exe"), "https://u.example/api/downloads/x.exe");
  EXPECT_EQ(resolve_url("https://u.example/api", "downloads/x.exe"), "https://u.example/api/downloads/x.exe");
  EXPECT_EQ(resolve_url("https://u.example/api", "HTTPS://cdn.example/y.dmg"), "HTTPS://cdn.example/y.dmg");

  // The query is cut off before the name is taken. An address with no usable last segment gives
  // the default name, and characters such as > : " | * are dropped while %3C stays as literal
  // text, not decoded.
  EXPECT_EQ(file_name_for("https://u.example/d/Trevana-1.3.exe?sig=1"), "Trevana-1.3.exe");
  EXPECT_EQ(file_name_for("https://u.example/d/"), "Trevana_Setup.exe");
  EXPECT_EQ(file_name_for("https://u.example"), "Trevana_Setup.exe");
  EXPECT_EQ(file_name_for("https://u.example/d/a%3Cb>c:d\"e|f*g.exe"), "a%3Cbcdefg.exe");
  EXPECT_EQ(file_name_for("https://u.example/d/.."), "Trevana_Setup.exe") << "never the folder's parent";

  EXPECT_TRUE(installer_matches_platform("Setup.EXE", "Windows"));
  EXPECT_FALSE(installer_matches_platform("Setup.dmg", "Windows"));
  EXPECT_TRUE(installer_matches_platform("Trevana.pkg", "Darwin"));
  EXPECT_FALSE(installer_matches_platform("Trevana_Setup.exe", "Darwin"));
  EXPECT_TRUE(installer_matches_platform("trevana_1.3_amd64.deb", "Linux"));
  EXPECT_FALSE(installer_matches_platform("Trevana_Setup.exe", "Linux"));
}

TEST(UpdateAnswer, FieldsAreReadTolerantly) {
  // The version arrives as a JSON number here, not as a string, and must still read as "1.3"; the
  // unknown "extra" field must not spoil the rest.
  const UpdateInfo info = parse_update_info(
      R"({"available": true, "latest": 1.3, "current": "1.2", "url": "/d/x.deb", "notes": "n", "sha256": " AB ",
          "size": 1536, "extra": [1]})");
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.latest, "1.3");
  EXPECT_EQ(info.url, "/d/x.deb");
  EXPECT_EQ(info.size, 1536);
  EXPECT_EQ(normalised_digest(info.sha256), "ab");
  // Valid JSON that is not an object counts as a bad server answer, not as "no update".
  EXPECT_EQ(parse_update_info("[]").reason, "server");

  // The handler says "ok" only if the request target contains "os=", so seeing that reason proves
  // the parameter was sent.
  LoopbackServer server([](const Seen& s) {
    Reply r;
    r.body = s.target.find("os=") != std::string::npos ? R"({"available": false, "reason": "ok"})" : "{}";
    return r;
  });
  ServiceAddresses services;
  services.maker = server.base();
  EXPECT_EQ(check_for_update(services).reason, "ok");
  // Nothing listens on this port, so the connection itself fails. The result must still carry the
  // installed version, which does not depend on the server.
  services.maker = "http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port());
  const UpdateInfo down = check_for_update(services);
  EXPECT_EQ(down.reason, "network");
  EXPECT_FALSE(down.current.empty());
}

TEST(UpdateDownload, VerifiedFileArrivesWithProgressAndDigestCaseIsIgnored) {
  LoopbackServer server([](const Seen&) {
    Reply r;
    r.body = "abc";
    return r;
  });
  TempDir dir;
  const fs::path dest = dir.path() / "Trevana.deb";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // Returning true lets the transfer go on. The digest is given in capitals with a trailing space,
  // so it matches only if it is normalised before comparing.
  const fs::path got = download(server.base() + "/x", dest, [&](std::uint64_t done, std::uint64_t total) {
    calls.emplace_back(done, total);
    return true;
  }, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD ");
  EXPECT_EQ(got, dest);
  ASSERT_FALSE(calls.empty());
  // The body "abc" is three bytes long, so the last report must be 3 of 3.
  EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  EXPECT_EQ(sha256_of(dest), ABC_SHA256);
  EXPECT_TRUE(verify(dest, " BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD "));
  EXPECT_FALSE(verify(dest, "")) << "no digest announced: never verified";
  EXPECT_EQ(dir.entries(), 1u) << "no partial file left";
}

TEST(UpdateDownload, FailuresLeaveNeitherThePartialNorTheDestination) {
  // Declared before the server because the handler captures it by reference; destruction runs in
  // reverse, so the server goes first.
  const std::string big(2'000'000, 'z');
  LoopbackServer server([&](const Seen& s) {
    Reply r;
    if (s.target == "/wrong") r.body = "abd";
    if (s.target == "/missing") r.status = 404;
    // Sends 100,000 bytes while announcing 2,000,000, which looks to the client like a connection
    // lost in mid-transfer.
    if (s.target == "/truncated") {
      r.body = big.substr(0, 100000);
      r.announced = big.size();
    }
    // 2,000,000 bytes in pieces of 65,536 make 31 chunks; at 20 ms each the transfer lasts about
    // 0.6 s, long enough to be interrupted.
    if (s.target == "/slow") {
      r.body = big;
      r.chunk = 65536;
      r.chunk_delay_ms = 20;
    }
    if (s.target == "/huge") r.body = big;
    return r;
  });
  struct Case {
    const char* name;
    std::string path;
    std::string digest;
    std::string code;
  } cases[] = {
      {"digest mismatch", "/wrong", ABC_SHA256, "digest"},
      {"error status", "/missing", "", "server"},
      {"connection lost half-way", "/truncated", "", "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path dest = dir.path() / "Trevana.deb";
    try {
      // The empty braces pass no progress callback. Reaching the next line means that no exception
      // came, which is itself a failure.
      download(server.base() + c.path, dest, {}, c.digest);
      ADD_FAILURE() << "no error";
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
    EXPECT_EQ(dir.entries(), 0u);
  }

  // Cancel half-way, from the progress callback and from the stop flag.
  {
    TempDir dir;
    bool partial_seen = false;
    const fs::path dest = dir.path() / "T.deb";
    EXPECT_THROW(download(server.base() + "/slow", dest, [&](std::uint64_t done, std::uint64_t) {
      // Seeing the partial file during the transfer shows that the empty folder afterwards is the
      // result of a cleanup, not of nothing having been written.
      partial_seen = partial_seen || fs::exists(dest.string() + PARTIAL_SUFFIX);
      // Turns false once 1,000,000 bytes have arrived, which must abort the download with an
      // UpdateError.
      return done < big.size() / 2;
    }), UpdateError);
    EXPECT_TRUE(partial_seen);
    EXPECT_EQ(dir.entries(), 0u);
  }
  {
    TempDir dir;
    // Atomic because the helper thread sets it while download() reads it on this one. The 150 ms
    // delay falls well inside the transfer of about 0.6 s.
    std::atomic<bool> stop{false};
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      stop = true;
    });
    try {
      download(server.base() + "/slow", dir.path() / "T.deb", {}, {}, DOWNLOAD_TIMEOUT_S, &stop);
      ADD_FAILURE() << "no error";
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.code(), "stopped");
    }
    // The thread holds a reference to the flag, and destroying a thread that is still joinable
    // ends the process, so the join must come before the scope closes.
    t.join();
    EXPECT_EQ(dir.entries(), 0u);
  }
  {
    TempDir dir;
    // The last argument allows 1,000,000 bytes and the body has twice that.
    EXPECT_THROW(download(server.base() + "/huge", dir.path() / "T.deb", {}, {}, DOWNLOAD_TIMEOUT_S, nullptr, 1000000),
                 UpdateError)
        << "an answer larger than announced is cut off";
    EXPECT_EQ(dir.entries(), 0u);
  }
}

TEST(UpdateInstall, NothingIsStartedWhereThePackageManagerInstalls) {
  // On a system that starts installers the script below would really run, so the test has meaning
  // only elsewhere.
  if (installer_runs_here()) GTEST_SKIP() << "this system starts installers";
  TempDir dir;
  const fs::path file = dir.path() / "marker.sh";
  std::ofstream(file) << "#!/bin/sh\ntouch " << (dir.path() / "ran").string() << "\n";
  // The script is made executable so that a missing "ran" file cannot be put down to a lack of
  // permission.
  fs::permissions(file, fs::perms::owner_all);
  EXPECT_FALSE(launch_installer(file, true));
  EXPECT_FALSE(launch_installer(file, false));
  // Leaves time for a process started in the background to create its marker; checking at once
  // could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST(UpdateInstall, DownloadFolderIsPrivate) {
  const fs::path dir = download_dir();
  EXPECT_EQ(dir.filename(), DOWNLOAD_FOLDER);
  EXPECT_TRUE(fs::is_directory(dir));
  // Every group and other bit must be clear: mode 0700 passes, while 0750 leaves 0050 and fails.
  EXPECT_EQ(fs::status(dir).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

}  // namespace
}  // namespace trv::online
