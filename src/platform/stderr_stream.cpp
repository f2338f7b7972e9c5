#include "platform/stderr_stream.h"

#include <cstdio>
#include <streambuf>

namespace qiv {
namespace {

// Through the C library's stderr, so what replaces it (the daemon's stamped log) sees
// these lines as well; it is unbuffered, so each piece is written at once as before.
class StderrBuf final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(traits_type::to_char_type(c), stderr) != EOF ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return std::fwrite(s, 1, static_cast<size_t>(n), stderr) == static_cast<size_t>(n) ? n : 0;
  }
};

}  // namespace

std::ostream& stderr_stream() {
  static StderrBuf buf;
  static std::ostream stream(&buf);
  return stream;
}

}  // namespace qiv
