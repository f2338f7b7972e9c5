#include <csignal>
#include <string>
#include <vector>

#include "qiv/dispatch.h"
#include "qiv/front.h"

int main(int argc, char** argv) {
  // The static front hands most commands to its dynamic companion (front.h).
  qiv::front::hand_over_unless_hot(argc, argv);
  // A closed pipe must show as an error from write, never kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return qiv::cli::run(args);
}
