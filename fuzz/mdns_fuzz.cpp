// Multicast-DNS packets from the local network: a datagram that decodes has sane names
// (lowercase, at most 255 bytes), and what the responder and the querier would make of
// it encodes again to a packet that decodes the same, byte for byte on a second pass.
// The TXT address strings read back from their own encoding.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/mdns.h"

namespace {

// A dotted name the encoder writes as it is: no empty label, none over 63 bytes.
bool plain(std::string_view name) {
  if (name.empty()) return false;
  size_t at = 0;
  for (;;) {
    size_t dot = name.find('.', at);
    size_t end = dot == std::string_view::npos ? name.size() : dot;
    if (end == at || end - at > 63) return false;
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

bool lowercase(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qiv;
  auto m = mdns::decode(fuzz::bytes(data, size));
  if (!m) return 0;
  for (const auto& q : m->questions) {
    QIV_FUZZ_CHECK(q.name.size() <= 255 && lowercase(q.name), "a question's name is lowercase and bounded");
    if (!plain(q.name)) continue;
    const std::string wire = mdns::encode_query(m->id, q.name);
    auto back = mdns::decode(wire);
    QIV_FUZZ_CHECK(back && !back->response && back->id == m->id && back->questions.size() == 1 && back->answers.empty(),
                   "an encoded query decodes as one question");
    QIV_FUZZ_CHECK(back->questions[0].name == q.name && back->questions[0].type == mdns::TYPE_TXT,
                   "an encoded query asks for the same name");
    QIV_FUZZ_CHECK(mdns::encode_query(back->id, back->questions[0].name) == wire, "query encoding is canonical");
  }
  for (const auto& a : m->answers) {
    QIV_FUZZ_CHECK(a.name.size() <= 255 && lowercase(a.name), "an answer's name is lowercase and bounded");
    for (const auto& t : a.txt) QIV_FUZZ_CHECK(!t.empty() && t.size() <= 255, "a TXT string is 1-255 bytes");
    auto addrs = mdns::addrs_of(a.txt);
    QIV_FUZZ_CHECK(mdns::addrs_of(mdns::txt_of(addrs)) == addrs, "addresses read back from their TXT strings");
    if (a.type != mdns::TYPE_TXT || !plain(a.name)) continue;
    const std::string wire = mdns::encode_response(m->id, a.name, a.txt);
    auto back = mdns::decode(wire);
    QIV_FUZZ_CHECK(back && back->response && back->id == m->id && back->questions.empty() && back->answers.size() == 1,
                   "an encoded response decodes as one answer");
    QIV_FUZZ_CHECK(back->answers[0].name == a.name && back->answers[0].type == mdns::TYPE_TXT &&
                       back->answers[0].txt == a.txt,
                   "an encoded response carries the same name and strings");
    QIV_FUZZ_CHECK(mdns::encode_response(back->id, back->answers[0].name, back->answers[0].txt) == wire,
                   "response encoding is canonical");
  }
  return 0;
}
