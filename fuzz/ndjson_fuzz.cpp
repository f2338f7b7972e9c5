// NDJSON peer streams: the bytes of a stream, cut into chunks where the input says,
// give the same lines as the whole stream; every line that decodes as one of the peer
// record sets encodes to one line that decodes as the same record.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "net/attach_records.h"
#include "net/feed_records.h"
#include "net/link_records.h"
#include "net/ndjson.h"
#include "net/subreg_records.h"
#include "net/subreg_replicate.h"
#include "net/sync_records.h"
#include "net/transfer_records.h"
#include "net/update_records.h"
#include "platform/json.h"
#include "platform/record.h"

namespace {

using namespace qiv;

// Skips a line that is no T. Otherwise the written text goes back through the stream reader, not
// decode_line, so its framing is tested too; records are compared as JSON text, which needs no
// equality operator on T.
template <class T>
void round_trip(std::string_view line) {
  auto rec = ndjson::decode_line<T>(line);
  if (!rec) return;
  std::string written = ndjson::encode_record(*rec);
  QIV_FUZZ_CHECK(!written.empty() && written.back() == '\n', "a record ends with its line feed");
  QIV_FUZZ_CHECK(written.find('\n') == written.size() - 1, "a record is one line");
  ndjson::RecvBuffer buf;
  auto back = ndjson::read_record<T>(buf, written);
  QIV_FUZZ_CHECK(back.size() == 1, "a written record reads back from a stream");
  QIV_FUZZ_CHECK(json_compact_lossy(rec::to_json(back[0])) == json_compact_lossy(rec::to_json(*rec)),
                 "a written record reads back the same");
}

// Tries the line as each record set in turn; a set that cannot decode it is passed over, so one
// line may exercise several.
void every_record_set(std::string_view line) {
  round_trip<wire::WanMessage>(line);
  round_trip<wire::NotifRecord>(line);
  round_trip<wire::ShellLinkRecord>(line);
  round_trip<wire::RestRecord>(line);
  round_trip<wire::ServeProbeRecord>(line);
  round_trip<wire::XferRecord>(line);
  round_trip<wire::AttachRecord>(line);
  round_trip<wire::UpdRecord>(line);
  round_trip<wire::SyncRecord>(line);
  round_trip<wire::RegistryFeedRecord>(line);
  // The registry has its own decode and encode. An encode that yields nothing ends the check;
  // otherwise encoding the decoded text again must give the same text.
  if (auto reg = subnet_registry::decode(line)) {
    auto text = subnet_registry::encode(*reg);
    if (text) {
      auto back = subnet_registry::decode(*text);
      QIV_FUZZ_CHECK(back && subnet_registry::encode(*back) == text, "a registry reads back the same");
    }
  }
}

// Feeds the chunks in order through one buffer, so a line cut between two chunks is completed by
// the later one. Lines are copied out because the callback gets only views.
std::vector<std::string> lines_of(const std::vector<std::string_view>& chunks, size_t max_line) {
  ndjson::RecvBuffer buf;
  buf.max_line = max_line;
  std::vector<std::string> out;
  for (auto c : chunks) ndjson::for_each_line(buf, c, [&](std::string_view l) { out.emplace_back(l); });
  QIV_FUZZ_CHECK(buf.pending.find('\n') == std::string::npos, "the pending tail holds no line feed");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte cuts the stream, the second bounds a line.
  uint8_t cut = data[0];
  // Multiples of four become 0, the limit the record pass below also uses: 8 gives 0, 7 stays 7.
  size_t max_line = data[1] % 4 == 0 ? 0 : data[1];
  auto stream = qiv::fuzz::bytes(data + 2, size - 2);

  std::vector<std::string_view> chunks;
  // From 1 to 17 (16 gives 17, 17 gives 1); the added one keeps the loop below advancing.
  size_t step = cut % 17 + 1;
  for (size_t pos = 0; pos < stream.size(); pos += step) chunks.push_back(stream.substr(pos, step));
  QIV_FUZZ_CHECK(lines_of(chunks, max_line) == lines_of({stream}, max_line), "chunking does not change the lines");

  for (const auto& line : lines_of({stream}, 0)) every_record_set(line);
  return 0;
}
