// Standard error as a std::ostream, for code that reports on a caller's stream and falls
// back to this one. It stands in for std::cerr: any file that includes <iostream> makes
// every start of the process build the eight standard streams and the locale behind
// them, which a hook call pays for and never uses. This stream is built on first use and
// writes straight to file descriptor 2 (nothing is held back in a buffer).
#pragma once

#include <ostream>

namespace qiv {

std::ostream& stderr_stream();

}  // namespace qiv
