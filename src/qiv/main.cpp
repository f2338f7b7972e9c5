#include <csignal>
#include <string>
#include <vector>

#include "qiv/dispatch.h"

int main(int argc, char** argv) {
  // A closed pipe must show as an error from write, never kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return qiv::cli::run(args);
}
