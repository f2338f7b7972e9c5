/*
 * Writes and reads the lines of a file-transfer stream, with a direct path for chunk lines and the
 * general JSON codec for other records. Readers try read_chunk_line first and fall back to
 * decode_line when it declines. read_xfer_records handles a stream of lines only, while XferReader
 * also switches to raw bytes after a raw head. XferReader keeps its place between calls, so each
 * stream needs its own reader, fed in order of arrival.
 */
#include "net/transfer_records.h"

#include <fmt/format.h>

#include <sys/types.h>

#include <limits>

#include "platform/base64.h"
#include "platform/utf8.h"

QIV_NDJSON_INSTANTIATE(qiv::wire::XferRecord);

namespace qiv::wire {

namespace {
// The writer and the reader share these pieces. They must match the general encoder byte for byte,
// key order included, so a change to XferChunk's fields has to be made here too.
constexpr std::string_view kChunkHead = R"({"kind":"chunk","xfer_id":)";
constexpr std::string_view kChunkOffset = R"(,"offset":)";
constexpr std::string_view kChunkData = R"(,"data_b64":")";
constexpr std::string_view kChunkTail = "\"}";
}  // namespace

std::string chunk_line(std::string_view xfer_id, uint64_t offset, std::string_view bytes) {
  std::string line;
  // Base64 takes 4 characters for every 3 bytes begun: 5 bytes need (5 + 2) / 3 * 4 = 8. The 40 is
  // an allowance for the rest, and exceeding it costs only a reallocation.
  line.reserve(kChunkHead.size() + xfer_id.size() + 40 + (bytes.size() + 2) / 3 * 4);
  line += kChunkHead;
  line += json_compact_lossy(Json(std::string(xfer_id)));
  line += kChunkOffset;
  line += fmt::format("{}", offset);
  line += kChunkData;
  line += base64::encode(bytes);
  line += kChunkTail;
  line += '\n';
  return line;
}

std::optional<XferChunk> read_chunk_line(std::string_view line) {
  if (!line.starts_with(kChunkHead)) return std::nullopt;
  line.remove_prefix(kChunkHead.size());
  if (line.empty() || line[0] != '"') return std::nullopt;
  size_t end = line.find('"', 1);
  if (end == std::string_view::npos) return std::nullopt;
  // The id is taken without unescaping, so one with a backslash is left to the general decoder.
  std::string_view id = line.substr(1, end - 1);
  for (char c : id)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  if (!utf8::valid(id)) return std::nullopt;
  line.remove_prefix(end + 1);
  if (!line.starts_with(kChunkOffset)) return std::nullopt;
  line.remove_prefix(kChunkOffset.size());
  size_t digits = 0;
  uint64_t offset = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
    const uint64_t d = static_cast<uint64_t>(line[digits] - '0');
    // Tested before multiplying, so the offset cannot wrap: 18446744073709551615 is accepted, and
    // the same number ending in 6 is declined.
    if (offset > (UINT64_MAX - d) / 10) return std::nullopt;
    offset = offset * 10 + d;
    ++digits;
  }
  // JSON allows no leading zeros: "0" passes, "07" does not.
  if (digits == 0 || (digits > 1 && line[0] == '0')) return std::nullopt;
  line.remove_prefix(digits);
  if (!line.starts_with(kChunkData) || !line.ends_with(kChunkTail)) return std::nullopt;
  std::string_view data = line.substr(kChunkData.size(), line.size() - kChunkData.size() - kChunkTail.size());
  for (char c : data)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
      return std::nullopt;
  return XferChunk{std::string(id), offset, std::string(data)};
}

std::vector<XferRecord> read_xfer_records(ndjson::RecvBuffer& buf, std::string_view received) {
  std::vector<XferRecord> out;
  ndjson::for_each_line(buf, received, [&](std::string_view line) {
    if (auto c = read_chunk_line(line)) {
      out.emplace_back(std::move(*c));
    } else if (auto r = ndjson::decode_line<XferRecord>(line)) {
      out.push_back(std::move(*r));
    }
  });
  return out;
}

std::string raw_head(std::string_view xfer_id, uint64_t offset, uint64_t length) {
  return to_line(XferRaw{std::string(xfer_id), offset, length});
}

bool XferReader::feed(std::string_view received, const OnRecord& on_record, const OnRaw& on_raw) {
  while (!received.empty()) {
    if (raw_left_ > 0) {
      // A piece ends at the raw chunk's end or at the end of what arrived. For a chunk of 10 bytes
      // arriving as 4 and then 9, the handler gets 4 and 6, and the last 3 are read as a line.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(raw_left_, received.size()));
      const std::string_view piece = received.substr(0, n);
      received.remove_prefix(n);
      // The position moves on before the handler runs, so the piece's own offset is saved first.
      const uint64_t at = raw_at_;
      raw_at_ += n;
      raw_left_ -= n;
      if (!on_raw(head_, at, piece)) return false;
      continue;
    }
    // Up to the end of the next line: a raw head switches to raw bytes after it.
    const size_t lf = received.find('\n');
    const size_t take = lf == std::string_view::npos ? received.size() : lf + 1;
    std::optional<XferRecord> got;
    bool stop = false;
    ndjson::for_each_line(lines_, received.substr(0, take), [&](std::string_view line) {
      if (stop) return;
      if (auto c = read_chunk_line(line)) {
        got = XferRecord{std::move(*c)};
      } else if (auto r = ndjson::decode_line<XferRecord>(line)) {
        got = std::move(*r);
      }
    });
    received.remove_prefix(take);
    // Either the line is still incomplete, its start waiting in lines_, or it did not decode.
    if (!got) continue;
    if (auto* raw = std::get_if<XferRaw>(&*got)) {
      if (raw->length > kRawChunkMax) {
        error_ = fmt::format("raw chunk of {} bytes is longer than {}", raw->length, kRawChunkMax);
        return false;
      }
      if (raw->offset > UINT64_MAX - raw->length) {
        error_ = fmt::format("raw chunk at {} with {} bytes lies past any file", raw->offset, raw->length);
        return false;
      }
      // A raw head is kept here and never reaches on_record. With length 0 no raw bytes are
      // expected, on_raw is not called and the next line is read.
      head_ = std::move(*raw);
      raw_left_ = head_.length;
      raw_at_ = head_.offset;
      continue;
    }
    if (!on_record(std::move(*got))) return false;
    (void)stop;
  }
  return true;
}

std::optional<std::string> chunk_misfit(uint64_t at, uint64_t size, std::optional<uint64_t> total) {
  // Testing the start first keeps the subtraction from wrapping. With total 100 and a chunk at 90,
  // 10 bytes fit and 11 do not.
  if (total && (at > *total || size > *total - at))
    return fmt::format("chunk at {} with {} bytes runs past the total {}", at, size, *total);
  if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - size)
    return fmt::format("chunk at {} lies past any file", at);
  return std::nullopt;
}

}  // namespace qiv::wire
