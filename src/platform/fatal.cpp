#include "platform/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace qiv {

void fatal(std::string_view sentence) {
  std::string line(sentence);
  line += '\n';
  std::fflush(nullptr);
  // One write so that the sentence is not interleaved with other threads' output.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(FATAL_EXIT_STATUS);
}

}  // namespace qiv
