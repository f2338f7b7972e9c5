// HTTP(S) GET: the one client operation the command line needs of a web service (release
// downloads and release queries). TLS certificates and host names are always verified,
// against the system's store or, when the client is given a CA file, against the
// certificates of that file only; redirects are followed (at most 10) but never from https to plain http; only
// http and https URLs are fetched. No credentials are sent.
//
//   auto client = http::Client::build("qiv/0.13.0");
//   auto answer = client->get("https://example.org/file");  // any status is an answer
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::http {

struct Response {
  long status = 0;
  std::string body;  // byte for byte
};

class Client {
 public:
  // A client that sends the User-Agent header and nothing else of its own. Fails with
  // the library's text when it cannot be set up.
  // With `ca_file` (a PEM file), servers are trusted only when that file's certificates
  // vouch for them; the system's store is not consulted.
  static std::expected<Client, std::string> build(std::string_view user_agent,
                                                  const std::optional<std::string>& ca_file = std::nullopt);

  // One GET; every status is an answer. Transport failures (name resolution, connection,
  // TLS, too many redirects, a stalled transfer) give the library's error text.
  std::expected<Response, std::string> get(std::string_view url) const;

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  ~Client();

 private:
  struct Handle;
  explicit Client(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

// The status as its number and canonical reason ("404 Not Found"); a code without one is
// followed by "<unknown status code>".
std::string status_line(long status);

}  // namespace qiv::http
