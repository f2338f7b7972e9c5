// The transport settings a connection starts with: a path that may leave this machine
// gets a congestion controller whose window is not held at Cubic's floor by a smallest
// round trip far below the one a transfer sees; a path inside the machine keeps the
// transport's default with its large datagrams.
#include <gtest/gtest.h>

#include "net/endpoint_core.h"

using namespace qiv::endpoint::detail;

TEST(EndpointSettings, ANetworkPathIsGovernedByBbr2AndProbesItsMtu) {
  ngtcp2_settings s;
  init_settings(s, 0);
  EXPECT_EQ(s.cc_algo, NGTCP2_CC_ALGO_BBR2);
  EXPECT_EQ(s.no_pmtud, 0);
  EXPECT_EQ(s.no_tx_udp_payload_size_shaping, 0);
  EXPECT_EQ(s.max_stream_window, MAX_STREAM_WINDOW);
  EXPECT_EQ(s.max_window, MAX_CONN_WINDOW);
}

TEST(EndpointSettings, APathInsideTheMachineKeepsCubicAndItsDatagrams) {
  ngtcp2_settings s;
  init_settings(s, 4096);
  EXPECT_EQ(s.cc_algo, NGTCP2_CC_ALGO_CUBIC);
  EXPECT_EQ(s.max_tx_udp_payload_size, 4096u);
  EXPECT_EQ(s.no_pmtud, 1);
}
