// Test support for the git-backed stores: real git with its configuration isolated in a
// temporary directory, a PATH that can be swapped for one holding a fake git, and an id
// rule shaped like the endpoint-id rule.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/io.h"
#include "testutil.h"

namespace qiv::testing {

// Sets an environment variable for the scope of the object, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A home of its own for git: a global configuration naming someone else (commits must
// not carry it), no system configuration.
class GitTest : public ::testing::Test {
 protected:
  GitTest()
      : home_("HOME", tmp_.str()),
        global_("GIT_CONFIG_GLOBAL", (tmp_.path() / "gitconfig").string()),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1") {
    write_file(tmp_.path() / "gitconfig",
               "[user]\n\tname = Someone Else\n\temail = someone@example.com\n[init]\n\tdefaultBranch = main\n");
  }

  const std::filesystem::path& tmp() const { return tmp_.path(); }

  // An executable script named git in a directory of its own; returns the directory.
  std::filesystem::path fake_git(std::string_view body) {
    auto dir = tmp_.path() / "fakebin";
    std::filesystem::create_directories(dir);
    write_file(dir / "git", std::string("#!/bin/sh\n") + std::string(body) + "\n");
    ::chmod((dir / "git").c_str(), 0755);
    return dir;
  }

  // Runs a git command for checking results, outside the code under test.
  std::string sh_git(const std::vector<std::string>& args, const std::optional<std::string>& cwd = {}) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.cwd = cwd;
    RunResult r = run(argv, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  std::string trimmed_git(const std::vector<std::string>& args, const std::optional<std::string>& cwd = {}) {
    std::string s = sh_git(args, cwd);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  TempDir tmp_;
  ScopedEnv home_, global_, nosystem_;
};

// The shape of the endpoint-id rule for tests: 1 to 64 ASCII letters, digits, "-", "_".
inline std::expected<void, std::string> test_id_check(std::string_view id) {
  if (id.empty() || id.size() > 64) return std::unexpected("endpoint id must be 1 to 64 characters");
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return std::unexpected("endpoint id contains a disallowed character");
  return {};
}

inline IoResult<> test_write(const std::filesystem::path& p, std::string_view content) {
  write_file(p, content);
  return {};
}

}  // namespace qiv::testing
