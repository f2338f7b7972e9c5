// A listener's digest records written on a thread of their own, in the order they were
// handed over: a drain of a long backlog prints its next batch while the records of the
// last one are mirrored and written, instead of after them.
//
// Recording never fails or waits on the log (record_digest_events' rules). What was
// handed over is written before flush returns and before the writer is dropped; a process
// killed meanwhile loses the records still queued, as one killed between a print and its
// record always did.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::live {

class DigestWriter {
 public:
  explicit DigestWriter(std::filesystem::path perch_dir);
  ~DigestWriter();  // flushes, then stops its thread
  DigestWriter(const DigestWriter&) = delete;
  DigestWriter& operator=(const DigestWriter&) = delete;

  // Records each body as record_digest_events does, stamped now; the thread starts with
  // the first.
  void record(std::string_view context_kind, std::vector<std::string> bodies);
  // Returns once everything handed over is written.
  void flush();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qiv::live
