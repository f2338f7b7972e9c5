/*
 * Builds the output lines of an attach stream by appending text directly, and tracks which output
 * chunks a client has yet to show.
 */
#include "net/attach_records.h"

#include <limits>

QIV_NDJSON_INSTANTIATE(qiv::wire::AttachRecord);

namespace qiv::wire {

std::string output_line(uint64_t seq, std::string_view data_b64) {
  // Text JSON would escape (never in base64) goes the long way.
  for (unsigned char c : data_b64)
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f)
      return ndjson::encode_record(AttachRecord{AttachOutput{seq, std::string(data_b64)}});
  std::string line;
  // The fixed text is 39 bytes, leaving room for a nine-digit seq; a longer one may cost a
  // reallocation.
  line.reserve(48 + data_b64.size());
  line += "{\"kind\":\"output\",\"seq\":";
  line += std::to_string(seq);
  line += ",\"data_b64\":\"";
  line += data_b64;
  line += "\"}\n";
  return line;
}

// Keys must keep the order of AttachRawOutput::record_fields, after the kind tag.
std::string raw_output_head(uint64_t seq, uint64_t length) {
  std::string line = "{\"kind\":\"output_raw\",\"seq\":";
  line += std::to_string(seq);
  line += ",\"length\":";
  line += std::to_string(length);
  line += "}\n";
  return line;
}

std::string ring_output_line(uint64_t seq, uint64_t pos, uint64_t length) {
  std::string line = "{\"kind\":\"output_ring\",\"seq\":";
  line += std::to_string(seq);
  line += ",\"pos\":";
  line += std::to_string(pos);
  line += ",\"length\":";
  line += std::to_string(length);
  line += "}\n";
  return line;
}

bool OutputCursor::accept(uint64_t seq) {
  if (exhausted_ || seq < next_) return false;
  // Here seq + 1 would wrap to 0 and let replayed chunks through again, so a flag ends the
  // numbering.
  if (seq == std::numeric_limits<uint64_t>::max()) exhausted_ = true;
  else next_ = seq + 1;
  return true;
}

}  // namespace qiv::wire
