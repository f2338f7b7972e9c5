// Small fixtures shared by the store tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "store/sqlite.h"

namespace qiv::storetest {

// A plain connection (no store setup) for fixtures that edit a database directly.
inline sqlite::Db raw_db(const std::filesystem::path& file) {
  auto db = sqlite::Db::open(file);
  EXPECT_TRUE(db) << db.error().message;
  return std::move(*db);
}

inline void exec(sqlite::Db& db, std::string_view sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r) << r.error().message;
}

// The id of a child that has exited and been reaped.
inline uint32_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<uint32_t>(pid);
}

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qiv::storetest
