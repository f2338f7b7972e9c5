// Replacing a whole file so that readers see the old content or the new, never a mix.
//
// write_atomic writes the content to a fresh temporary file beside the target (created
// exclusively, so concurrent writers never share one), flushes it to disk and renames
// it over the target. The parent directory must exist: nothing is created here. On any
// failure the temporary file is removed and the target keeps its old content.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>
#include <sys/types.h>

#include "platform/io.h"

namespace qiv::atomic {

inline constexpr int RENAME_ATTEMPTS = 10;

// mode is the new file's permission bits before the umask; pass 0600 for secrets.
IoResult<> write_atomic(const std::filesystem::path& target, std::string_view content, mode_t mode = 0666);
// The same without the flush, for a file whose loss to a crash costs nothing (a note that
// only saves work): readers still see the old content or the new, and after a crash
// possibly an empty file.
IoResult<> write_atomic_unflushed(const std::filesystem::path& target, std::string_view content,
                                  mode_t mode = 0666);

// A rename that replaces the target, retried while is_transient_rename_error holds, up
// to RENAME_ATTEMPTS tries; the error of the last try otherwise.
IoResult<> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);

// Errors after which another try may succeed: an interrupted or busy call (EINTR,
// EAGAIN, EBUSY), and a permission-denied error that carries no system code.
bool is_transient_rename_error(const IoError& e);

// The pause after the attempt-th failure (counted from 1): min(2 * attempt, 50) ms.
std::chrono::milliseconds retry_delay(int attempt);

// Runs op until it succeeds, fails with an error that is not transient, or has failed
// limit times; returns the first success or the error it stopped at.
template <class Op>
auto retry_transient(int limit, Op&& op) -> decltype(op()) {
  for (int i = 0;;) {
    auto r = op();
    if (r) return r;
    if (++i >= limit || !is_transient_rename_error(r.error())) return r;
    std::this_thread::sleep_for(retry_delay(i));
  }
}

}  // namespace qiv::atomic
