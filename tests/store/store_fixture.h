// Shared by the whole-file store tests: a temporary home root set as QIV_HOME for one
// test, and small file probes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::storetest {

// QIV_HOME points at a fresh directory for the fixture's life; each test runs in a
// process of its own, so no other test sees the change.
class HomeFixture : public ::testing::Test {
 protected:
  HomeFixture() {
    if (const char* old = std::getenv("QIV_HOME")) old_ = old;
    ::setenv("QIV_HOME", dir_.str().c_str(), 1);
  }
  ~HomeFixture() override {
    if (old_) ::setenv("QIV_HOME", old_->c_str(), 1);
    else ::unsetenv("QIV_HOME");
  }
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path identity() const { return dir_.path() / "identity"; }

 private:
  qiv::testing::TempDir dir_;
  std::optional<std::string> old_;
};

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline ino_t inode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Names in dir that start with prefix, sorted.
inline std::vector<std::string> names_with_prefix(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qiv::storetest
