/*
 * Pins down the text of shell frames, the stamp that proves where they come from, and the check of
 * an op against a shell's vocabulary. A builder writes the frame, stamp_frame puts the hex MAC and
 * one blank before it, and open_stamped_frame gives the frame back only if the MAC holds under the
 * key. The expected hash and MAC are computed with libsodium directly, so an error shared by
 * stamping and opening would still show.
 */
#include "daemon/shell/shell_frame.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>

#include "platform/hex.h"

namespace qiv::shellchan {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

// The order of the declared names is the order of binding: the first value goes to direction, the
// second to steps.
manifest::Shell vocabulary() {
  manifest::Shell s;
  s.capabilities["move"].args = {"direction", "steps"};
  s.capabilities["notify"].args = {};
  return s;
}

TEST(LinkMac, TheKeyIsTheSha256OfTheTokenTextAndTheLineStartsWithTheHmac) {
  LinkKey key = shellhost::derive_link_key(kToken);
  unsigned char want[32];
  // The hash covers the 32 characters as written, not the 16 bytes they would decode to.
  crypto_hash_sha256(want, reinterpret_cast<const unsigned char*>(kToken.data()), kToken.size());
  EXPECT_EQ(0, std::memcmp(key.data(), want, 32));

  std::string frame = shell_text_frame("alice", "hi there");
  std::string line = stamp_frame(key, frame);
  unsigned char mac[32];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
  crypto_auth_hmacsha256_final(&st, mac);
  EXPECT_EQ(line, hex::encode(std::string_view(reinterpret_cast<char*>(mac), 32)) + " " + frame);
}

TEST(LinkMac, AStampedLineOpensUnderItsOwnKeyOnly) {
  LinkKey key = shellhost::derive_link_key(kToken);
  // The frame holds blanks of its own, two of them in a row, so a cut at the last blank or a split
  // on runs of blanks would lose part of it.
  std::string frame = shell_text_frame("alice", "a b  c");
  std::string line = stamp_frame(key, frame);
  EXPECT_EQ(open_stamped_frame(key, line), frame) << "cut at the first blank only";
  EXPECT_EQ(open_stamped_frame(shellhost::derive_link_key("fedcba9876543210fedcba9876543210"), line), std::nullopt);
}

TEST(LinkMac, TamperedAndMalformedLinesFail) {
  LinkKey key = shellhost::derive_link_key(kToken);
  std::string frame = shell_text_frame("alice", "hello");
  std::string mac = shellhost::frame_mac(key, frame);
  std::string upper = mac;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The case of the hex digits does not matter when a MAC is verified.
  EXPECT_TRUE(shellhost::verify_frame_mac(key, frame, upper));

  std::string other_digit = mac;
  // The swap always yields a different digit, so the MAC stays well formed but wrong.
  other_digit[5] = other_digit[5] == '0' ? '1' : '0';
  std::string changed = frame;
  // The closing tag has 8 characters, so this hits the last letter of the text: "hello" becomes
  // "helln".
  changed[changed.size() - 9] ^= 1;
  struct Case {
    std::string frame, mac;
  };
  // A full MAC has 64 digits. The 62-digit case is a true prefix and the 66-digit one a true MAC
  // with a byte added, so comparing only the shorter length would accept both.
  for (const Case& c : {Case{changed, mac}, Case{frame, other_digit}, Case{frame, mac.substr(0, 62)},
                        Case{frame, mac + "00"}, Case{frame, mac.substr(0, 63)}, Case{frame, "zz" + mac.substr(2)},
                        Case{frame, ""}})
    EXPECT_FALSE(shellhost::verify_frame_mac(key, c.frame, c.mac)) << c.mac;
  EXPECT_EQ(open_stamped_frame(key, mac), std::nullopt) << "no blank";
}

TEST(CheckOp, BindsArgumentsToTheDeclaredNamesInOrder) {
  auto two = check_op(vocabulary(), "move", std::vector<std::string>{"north", "3"});
  ASSERT_TRUE(two) << two.error();
  // Values stay strings: 3 is not turned into a number.
  EXPECT_EQ(json_compact_lossy(*two), R"({"direction":"north","steps":"3"})");
  // Too few arguments are accepted, and a name without a value is left out rather than set to
  // null.
  auto one = check_op(vocabulary(), "move", std::vector<std::string>{"north"});
  ASSERT_TRUE(one);
  EXPECT_EQ(json_compact_lossy(*one), R"({"direction":"north"})");
}

TEST(CheckOp, RefusesTooManyArgumentsAndUnknownOps) {
  auto many = check_op(vocabulary(), "move", std::vector<std::string>{"a", "b", "c"});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), "op 'move' takes at most 2 arg(s) [direction, steps], got 3");
  auto unknown = check_op(vocabulary(), "jump", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown op 'jump' — the shell's vocabulary is [move, notify]");
  EXPECT_EQ(check_op(manifest::Shell{}, "jump", {}).error(), "unknown op 'jump' — the shell's vocabulary is []");
}

TEST(Frames, EachBuilderWritesItsTypeAndAttributesInOrder) {
  Json args = Json::object();
  args["direction"] = "north";
  struct Case {
    std::string got, want;
  };
  // Quotes and angle brackets are escaped, and a line feed in the text becomes a br tag. That
  // keeps a frame on one line, which matters because a program reads each stamped frame as one
  // line of input.
  for (const Case& c : {
           Case{shell_command_frame("a", "move", args),
                R"(<EVENT type="shell_command" from="a" op="move">{&quot;direction&quot;:&quot;north&quot;}</EVENT>)"},
           Case{shell_text_frame("a", "x<y\nz"), R"(<EVENT type="shell_text" from="a">x&lt;y<br>z</EVENT>)"},
           Case{shell_file_frame("a", "x1", "/f \"q\"", "t"),
                R"(<EVENT type="shell_file" from="a" xfer-id="x1" path="/f &quot;q&quot;">t</EVENT>)"},
           Case{shell_close_frame("a", "bye"), R"(<EVENT type="shell_close" from="a">bye</EVENT>)"},
           Case{drive_frame("a", "steer", "p"), R"(<EVENT type="drive" from="a" drive-type="steer">p</EVENT>)"},
           Case{sensory_frame("a", "seen", "p"), R"(<EVENT type="sensory" from="a" sensory-type="seen">p</EVENT>)"},
       })
    EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace qiv::shellchan
