#pragma once
// ALSA without a sound card: a temporary directory whose asoundrc (found through XDG_CONFIG_HOME)
// makes the default device play into out.raw and record from in.raw, over the file plugin on the
// null device, and a directory put first on PATH for shims of arecord/aplay that misbehave.
//
// What the real programs do over this configuration: aplay copies its input exactly, then pads
// its last period with zeros; arecord gives the infile exactly, then unpaced filler, so a test
// compares the first bytes and ends the stream itself. The asym split matters: without it the
// capture side overwrites the playback file.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "support/scoped_env.hpp"

namespace zintra_test_support {

class AlsaFiles {
 public:
  AlsaFiles()
      : dir_(make_dir()),
        xdg_("XDG_CONFIG_HOME", dir_.string()),
        path_("PATH", (dir_ / "bin").string() + ":" + system_path()) {
    std::ofstream(dir_ / "alsa" / "asoundrc")
        << "pcm.!default { type asym\n"
        << "  playback.pcm { type file; slave.pcm \"null\"; file \"" << out().string() << "\"; format \"raw\" }\n"
        << "  capture.pcm { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" << in().string()
        << "\"; format \"raw\" } }\n";
  }
  ~AlsaFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  AlsaFiles(const AlsaFiles&) = delete;
  AlsaFiles& operator=(const AlsaFiles&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path in() const { return dir_ / "in.raw"; }
  std::filesystem::path out() const { return dir_ / "out.raw"; }

  // An executable shell script `name` first on PATH.
  void shim(const std::string& name, const std::string& script) const {
    const auto path = bin() / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  void write_in(const std::string& bytes) const { std::ofstream(in(), std::ios::binary) << bytes; }
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  // The search path the shims go in front of: the environment's, or the system's default
  // when PATH is unset.
  static std::string system_path() {
    if (const char* path = std::getenv("PATH")) return path;
    return "/usr/bin:/bin";
  }
  static std::filesystem::path make_dir() {
    static int counter = 0;
    auto dir = std::filesystem::temp_directory_path() /
               ("zintra-alsa-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir / "alsa");
    std::filesystem::create_directories(dir / "bin");
    return dir;
  }
  std::filesystem::path dir_;
  ScopedEnv xdg_;
  ScopedEnv path_;
};

}  // namespace zintra_test_support
