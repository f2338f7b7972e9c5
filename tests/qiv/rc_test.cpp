// The pieces of `qiv rc` that depend on their arguments alone: the detach keys, the
// mouse-mode scan of the remote program's output, the local terminal's mouse reports,
// pastes and wheel reports, the debug-keys line, the read-error classes, the first-event
// grace, op ids and the banners; and the attach server's error recognisers.
#include <gtest/gtest.h>

#include <set>

#include "daemon/attach.h"
#include "qiv/rc.h"
#include "qiv/rc_input.h"

namespace qiv::rc {
namespace {

using namespace std::chrono_literals;

TEST(RcDetach, ScanTable) {
  struct Case {
    bool armed_before;
    std::string in;
    std::string forward;
    bool detach;
    bool armed_after;
  };
  const Case cases[] = {
      {false, "hello", "hello", false, false},
      {false, "h\x02" "d", "h", true, false},
      {false, "\x02\x02", "\x02", false, false},
      {false, "\x02x", "\x02x", false, false},
      {false, "a\x02", "a", false, true},
      {true, "d", "", true, false},
      {true, "dzz", "", true, false},
      {false, "\x02" "dafter", "", true, false},
      {false, "\x04", "\x04", false, false},
  };
  for (const auto& c : cases) {
    bool armed = c.armed_before;
    auto r = detach_scan(armed, c.in);
    EXPECT_EQ(r.forward, c.forward) << c.in;
    EXPECT_EQ(r.detach, c.detach) << c.in;
    EXPECT_EQ(armed, c.armed_after) << c.in;
  }
}

TEST(RcMouseMode, ScanAcrossChunks) {
  MouseMode m;
  std::string carry;
  m.scan(carry, "hello world\x1b[0m");
  EXPECT_FALSE(m.enabled);
  EXPECT_FALSE(m.sgr);
  m.scan(carry, "before\x1b[?1002;1006hafter");
  EXPECT_TRUE(m.enabled);
  EXPECT_TRUE(m.sgr);
  m.scan(carry, "\x1b[?25h\x1b[?1003h");
  EXPECT_TRUE(m.enabled);
  m.scan(carry, "\x1b[?1003l");
  EXPECT_FALSE(m.enabled);
  EXPECT_TRUE(m.sgr);
  m.scan(carry, "\x1b[?1006l");
  EXPECT_FALSE(m.sgr);

  m.scan(carry, "tail\x1b[?100");
  EXPECT_FALSE(m.sgr);
  EXPECT_EQ(carry, "\x1b[?100");
  m.scan(carry, "6hmore");
  EXPECT_TRUE(m.sgr);
  EXPECT_TRUE(carry.empty());
  m.scan(carry, "x\x1b");
  m.scan(carry, "[?1002h");
  EXPECT_TRUE(m.enabled);
}

TEST(RcMouseMode, EmptyParametersAndLongSequences) {
  MouseMode m;
  std::string carry;
  m.scan(carry, "\x1b[?;1006h");
  EXPECT_TRUE(m.sgr);
  auto d = parse_decset("\x1b[?h");
  EXPECT_EQ(d.kind, DecSet::Kind::Parsed);
  EXPECT_TRUE(d.modes.empty());
  EXPECT_EQ(d.consumed, 4u);
  EXPECT_EQ(parse_decset("\x1b").kind, DecSet::Kind::Incomplete);
  EXPECT_EQ(parse_decset("\x1b[").kind, DecSet::Kind::Incomplete);
  EXPECT_EQ(parse_decset("\x1bx").kind, DecSet::Kind::NotMode);
  EXPECT_EQ(parse_decset("\x1b[1;2H").kind, DecSet::Kind::NotMode);
  EXPECT_EQ(parse_decset("\x1b[?99999999999h").modes, std::vector<uint16_t>{65535});
  // An unfinished sequence longer than the carry bound is forgotten.
  m.scan(carry, "\x1b[?" + std::string(40, '1'));
  EXPECT_TRUE(carry.empty());
}

TEST(RcInput, PastesAndWheel) {
  EXPECT_EQ(bracketed_paste("hi"), "\x1b[200~hi\x1b[201~");
  EXPECT_EQ(bracketed_paste("line1\nline2\nline3"), "\x1b[200~line1\nline2\nline3\x1b[201~");
  EXPECT_EQ(bracketed_paste("").size(), 12u);
  EXPECT_EQ(clipboard_paste([] { return std::optional<std::string>("pasted"); }), "\x1b[200~pasted\x1b[201~");
  EXPECT_EQ(clipboard_paste([] { return std::optional<std::string>(""); }), std::nullopt);
  EXPECT_EQ(clipboard_paste([] { return std::optional<std::string>(); }), std::nullopt);
  EXPECT_EQ(scroll_sgr(true, 0, 0), "\x1b[<64;1;1M");
  EXPECT_EQ(scroll_sgr(false, 0, 0), "\x1b[<65;1;1M");
  EXPECT_EQ(scroll_sgr(true, 4, 9), "\x1b[<64;5;10M");
  EXPECT_EQ(scroll_sgr(false, 79, 23), "\x1b[<65;80;24M");
  EXPECT_EQ(scroll_sgr(true, 65535, 65535), "\x1b[<64;65535;65535M");
}

TEST(RcInput, TheTerminalsMouseReportsAreTakenOutOfTheKeys) {
  TermInputSplitter s;
  auto p = s.feed("ab\x1b[<65;5;10Mcd\x1b[A");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].bytes, "ab");
  ASSERT_TRUE(p[1].mouse);
  EXPECT_EQ(p[1].mouse->button, 65u);
  EXPECT_EQ(p[1].mouse->column, 4);
  EXPECT_EQ(p[1].mouse->row, 9);
  EXPECT_EQ(p[2].bytes, "cd\x1b[A");
  // A report split over two reads.
  auto first = s.feed("x\x1b[<2;1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].bytes, "x");
  auto second = s.feed(";1my");
  ASSERT_EQ(second.size(), 2u);
  ASSERT_TRUE(second[0].mouse);
  EXPECT_FALSE(second[0].mouse->press);
  EXPECT_EQ(second[1].bytes, "y");
  // Escape sequences that are not reports stay keys.
  auto keys = s.feed("\x1b[<x\x1bOP");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].bytes, "\x1b[<x\x1bOP");
}

TEST(RcInput, WhatAMouseReportSends) {
  MouseMode m;
  auto clip = [] { return std::optional<std::string>("clip"); };
  EXPECT_EQ(mouse_bytes({2, 0, 0, true}, m, clip), "\x1b[200~clip\x1b[201~");
  EXPECT_EQ(mouse_bytes({2, 0, 0, false}, m, clip), std::nullopt);
  EXPECT_EQ(mouse_bytes({0, 0, 0, true}, m, clip), std::nullopt);
  EXPECT_EQ(mouse_bytes({64, 3, 4, true}, m, clip), std::nullopt);  // the program did not ask
  m.enabled = true;
  EXPECT_EQ(mouse_bytes({64, 3, 4, true}, m, clip), std::nullopt);  // not in SGR form
  m.sgr = true;
  EXPECT_EQ(mouse_bytes({64, 3, 4, true}, m, clip), "\x1b[<64;4;5M");
  EXPECT_EQ(mouse_bytes({65, 0, 0, true}, m, clip), "\x1b[<65;1;1M");
  EXPECT_EQ(mouse_bytes({66, 0, 0, true}, m, clip), std::nullopt);  // horizontal
  EXPECT_EQ(mouse_bytes({35, 0, 0, true}, m, clip), std::nullopt);  // a move
}

TEST(RcInput, DebugKeysLine) {
  EXPECT_EQ(debug_keys_line("\x1b[A"), "RC_KEYS n=3 bytes=[1b 5b 41]\n");
  EXPECT_EQ(debug_keys_line(""), "RC_KEYS n=0 bytes=[]\n");
}

TEST(RcLoop, ReadErrorsGraceAndOpIds) {
  EXPECT_EQ(classify_read_err(IoKind::UnexpectedEof), ReadErrClass::BrokerGone);
  EXPECT_EQ(classify_read_err(IoKind::BrokenPipe), ReadErrClass::BrokerGone);
  EXPECT_EQ(classify_read_err(IoKind::ConnectionReset), ReadErrClass::BrokerGone);
  EXPECT_EQ(classify_read_err(IoKind::WouldBlock), ReadErrClass::Retry);
  EXPECT_EQ(classify_read_err(IoKind::TimedOut), ReadErrClass::Retry);
  EXPECT_EQ(classify_read_err(IoKind::InvalidData), ReadErrClass::Fatal);
  EXPECT_EQ(classify_read_err(IoKind::PermissionDenied), ReadErrClass::Fatal);
  EXPECT_TRUE(first_event_stalled(false, 30s));
  EXPECT_TRUE(first_event_stalled(false, 31s));
  EXPECT_FALSE(first_event_stalled(false, 30s - 1ms));
  EXPECT_FALSE(first_event_stalled(false, 1s));
  EXPECT_FALSE(first_event_stalled(true, 90s));
  OpMinter a, b;
  uint64_t x = a.next(), y = a.next(), z = a.next();
  EXPECT_LT(x, y);
  EXPECT_LT(y, z);
  EXPECT_LT(x, uint64_t(1) << 63);
  EXPECT_NE(x, b.next());
}

TEST(RcLoop, Banners) {
  EXPECT_EQ(banner("w1", outcome::Ended{7}), "\r\n[session 'w1' ended (Some(7))]\n");
  EXPECT_EQ(banner("w1", outcome::Ended{}), "\r\n[session 'w1' ended (None)]\n");
  EXPECT_EQ(banner("w1", outcome::Detached{}), "\r\n[detached — 'w1' still running]\n");
  EXPECT_EQ(banner("w1", outcome::Displaced{"n/3"}), "\r\n[displaced — 'w1' was taken over by n/3]\n");
  EXPECT_TRUE(banner("w1", outcome::BrokerLost{}).starts_with("\r\n[daemon connection dropped — "));
  EXPECT_TRUE(banner("w1", outcome::Stalled{}).starts_with("\r\n[no output from 'w1' — "));
  EXPECT_TRUE(banner("w1", outcome::Refused{}).starts_with("\r\n[attach to 'w1' refused — "));
}

TEST(AttachServer, ErrorRecognisers) {
  auto e = attach::behind_error(42);
  EXPECT_EQ(e.kind, IoKind::Other);
  EXPECT_EQ(e.message,
            "controller fell irrecoverably behind the live ring at seq 42 (dropped frames rolled out of the ring)");
  ASSERT_TRUE(attach::irrecoverably_behind(e));
  EXPECT_EQ(attach::irrecoverably_behind(e)->floor, 42u);
  EXPECT_FALSE(attach::irrecoverably_behind(IoError{IoKind::Other, "other"}));
  EXPECT_TRUE(attach::is_output_gap(IoError{IoKind::InvalidData, "output gap: got seq 9 want 3"}));
  EXPECT_FALSE(attach::is_output_gap(IoError{IoKind::Other, "output gap: got seq 9 want 3"}));
  EXPECT_EQ(attach::attach_label("ab", 7), "ab/7");
  EXPECT_EQ(attach::debug(attach::AttachOutcome{attach::outcome::Exited{3}}), "Exited(Some(3))");
  EXPECT_EQ(attach::debug(attach::AttachOutcome{attach::outcome::Refused{}}), "Refused");
  EXPECT_EQ(wire::kOutputTruncatedNotice.size(), 80u);
}

}  // namespace
}  // namespace qiv::rc
