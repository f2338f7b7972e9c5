// Helpers for the record tests: read one line through the stream reader, the way a
// peer's record reaches its service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/ndjson.h"

namespace qiv::wire::testing {

// The record that `line` (without its line feed) reads as on a stream, or none when the
// reader drops it.
template <class T>
std::optional<T> read_line(std::string_view line) {
  ndjson::RecvBuffer buf;
  auto got = ndjson::read_record<T>(buf, std::string(line) + "\n");
  if (got.size() != 1) return std::nullopt;
  return std::move(got[0]);
}

// The line written for `record` and whether reading it back gives the same record.
template <class T>
bool round_trips(const T& record) {
  auto back = read_line<T>(ndjson::encode_record(record));
  return back && *back == record;
}

}  // namespace qiv::wire::testing
