// The multicast-DNS messages of local discovery, without sockets: what a query and an
// answer carry, and that anything malformed from the network reads as nothing.
#include "net/mdns.h"

#include <gtest/gtest.h>

namespace qiv::mdns {
namespace {

identity::PublicKey some_key() { return identity::public_key(identity::generate_secret()); }

TEST(Mdns, NodeNameSplitsTheIdInTwoLabels) {
  auto id = some_key();
  std::string hex = identity::pubkey_hex(id);
  EXPECT_EQ(node_name(id), hex.substr(0, 32) + "." + hex.substr(32) + ".qiv.local");
}

TEST(Mdns, QueryAndResponseRoundTrip) {
  auto id = some_key();
  auto q = decode(encode_query(0x1234, node_name(id)));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, 0x1234);
  EXPECT_FALSE(q->response);
  ASSERT_EQ(q->questions.size(), 1u);
  EXPECT_EQ(q->questions[0].name, node_name(id));
  EXPECT_EQ(q->questions[0].type, TYPE_TXT);

  std::vector<endpoint::TransportAddr> addrs{{endpoint::TransportAddr::Kind::Ip, "10.1.2.3:4433"},
                                             {endpoint::TransportAddr::Kind::Relay, "https://relay.example/"},
                                             {endpoint::TransportAddr::Kind::Ip, "[fe80::1]:4433"}};
  auto r = decode(encode_response(7, node_name(id), txt_of(addrs)));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->response);
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(r->answers[0].name, node_name(id));
  // Only direct addresses travel: a relay is none of the local network's business.
  EXPECT_EQ(r->answers[0].txt, (std::vector<std::string>{"ip=10.1.2.3:4433", "ip=[fe80::1]:4433"}));
  auto back = addrs_of(r->answers[0].txt);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].value, "10.1.2.3:4433");
}

TEST(Mdns, TxtThatIsNoAddressIsSkipped) {
  EXPECT_TRUE(addrs_of({"ip=nonsense", "port=1", "ip=", "ip=1.2.3.4"}).empty());
  EXPECT_EQ(addrs_of({"ip=1.2.3.4:5", "ip=1.2.3.4:5"}).size(), 1u);
}

TEST(Mdns, MalformedMessagesReadAsNothing) {
  const std::string good = encode_query(1, "a.b.qiv.local");
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(decode(good.substr(0, n))) << n;
  // A name pointer to itself, and one pointing forward.
  std::string loop = std::string("\0\1\0\0\0\1\0\0\0\0\0\0", 12) + "\xc0\x0c" + std::string("\0\x10\0\1", 4);
  EXPECT_FALSE(decode(loop));
  std::string forward = std::string("\0\1\0\0\0\1\0\0\0\0\0\0", 12) + "\xc0\x20" + std::string("\0\x10\0\1", 4);
  EXPECT_FALSE(decode(forward));
  // A TXT string longer than its record.
  std::string r = encode_response(1, "a.qiv.local", {"ip=1.2.3.4:5"});
  r[r.size() - 14] = 60;
  EXPECT_FALSE(decode(r));
}

TEST(Mdns, CompressedNamesAreFollowedBackwards) {
  // The answer's name points back at the question's.
  std::string m = std::string("\0\1\x84\0\0\1\0\1\0\0\0\0", 12);
  m += std::string("\3abc\5local\0", 11) + std::string("\0\x10\0\1", 4);
  m += "\xc0\x0c" + std::string("\0\x10\0\1\0\0\0\x78\0\4\3x=y", 14);
  auto d = decode(m);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->answers.size(), 1u);
  EXPECT_EQ(d->answers[0].name, "abc.local");
  EXPECT_EQ(d->answers[0].txt, std::vector<std::string>{"x=y"});
}

TEST(Mdns, ANameOver255BytesIsMalformedEvenThroughPointers) {
  // The first question's name is 245 bytes on the wire; the second adds a label in front
  // of a pointer to it: 255 bytes is a name, 256 is not.
  auto message = [](size_t label) {
    std::string m = std::string("\0\1\0\0\0\2\0\0\0\0\0\0", 12);
    for (int i = 0; i < 4; ++i) m += static_cast<char>(60) + std::string(60, 'a');
    m += '\0';
    m += std::string("\0\x10\0\1", 4);
    m += static_cast<char>(label) + std::string(label, 'b') + "\xc0\x0c" + std::string("\0\x10\0\1", 4);
    return m;
  };
  auto ok = decode(message(9));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->questions.size(), 2u);
  EXPECT_EQ(ok->questions[1].name.size(), 9u + 1 + 4 * 61 - 1);
  EXPECT_FALSE(decode(message(10)));
}

}  // namespace
}  // namespace qiv::mdns
