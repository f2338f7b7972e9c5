// The program the exec'd floor of the daemon start bench runs: it binds the abstract Unix
// socket named by its argument, answers one ping (echoes one byte) and exits. As small
// as a program can be, so the floor pays only for a program start, a bind and an answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t n = std::strlen(argv[1]);
  if (n + 1 > sizeof a.sun_path) return 2;
  std::memcpy(a.sun_path + 1, argv[1], n);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(l, reinterpret_cast<const sockaddr*>(&a), len) != 0 || ::listen(l, 4) != 0) return 1;
  int c = ::accept(l, nullptr, nullptr);
  char b;
  if (::read(c, &b, 1) == 1) (void)!::write(c, &b, 1);
  return 0;
}
