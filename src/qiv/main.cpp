#include <csignal>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  // A closed pipe must show as an error from write, never kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::puts("qiv 0.13.0");
    return 0;
  }
  std::fputs("qiv: the command line is not built yet\n", stderr);
  return 2;
}
