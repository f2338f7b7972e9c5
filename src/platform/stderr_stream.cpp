#include "platform/stderr_stream.h"

#include <unistd.h>

#include <streambuf>

#include "platform/io.h"

namespace qiv {
namespace {

class StderrBuf final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return fd_write_all(STDERR_FILENO, &ch, 1) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return fd_write_all(STDERR_FILENO, s, static_cast<size_t>(n)) ? n : 0;
  }
};

}  // namespace

std::ostream& stderr_stream() {
  static StderrBuf buf;
  static std::ostream stream(&buf);
  return stream;
}

}  // namespace qiv
