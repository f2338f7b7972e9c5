/*
 * Fetches a URL with libcurl, which is opened at run time and reached only through a table of
 * function pointers. Client::build obtains that table and one easy handle; each get then resets
 * the handle, sets every option anew, runs the transfer and returns status and body. Failures to
 * load, to set up or to transfer come back as text, while an HTTP error status is an ordinary
 * response. The table is shared by the whole process, the handle belongs to its client.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>

#include "platform/program_pair.h"

namespace qiv::http {

namespace {

// libcurl and the two dozen libraries it pulls in are opened on the first HTTP request,
// not at every start of qiv: loading them costs more than most commands take to run.
struct CurlApi {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
};

// F is deduced from the field passed in, so the cast takes the field's own signature; nothing
// checks that it matches the library's function.
template <class F>
bool bind_symbol(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

// The library, initialised once; or why it could not be.
const std::expected<CurlApi, std::string>& curl_api() {
  // The static runs this once, even when threads arrive together, and keeps a failure as well:
  // later calls get the same error without another try.
  static const std::expected<CurlApi, std::string> api = []() -> std::expected<CurlApi, std::string> {
    // A static program has no loader to open it with (program_pair.h): its dynamic
    // companion serves the commands that need HTTP.
    if (program_pair::linked_statically())
      return std::unexpected(std::string("the HTTP library could not be loaded: this qiv is linked statically and "
                                         "its companion program (qiv-dyn) is missing or from another build"));
    void* lib = nullptr;
    // The first name that opens wins; if neither does, dlerror below tells of the last one tried.
    // RTLD_NOW resolves the library's symbols here, so an unresolvable one fails the open rather
    // than a later call.
    for (const char* name : {"libcurl-gnutls.so.4", "libcurl.so.4"})
      if ((lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    if (!lib) return std::unexpected(fmt::format("the HTTP library could not be loaded: {}", ::dlerror()));
    CurlApi a;
    // The chain stops at the first missing symbol, so the dlerror text below names that one.
    bool ok = bind_symbol(lib, "curl_global_init", a.global_init) && bind_symbol(lib, "curl_easy_init", a.easy_init) &&
              bind_symbol(lib, "curl_easy_cleanup", a.easy_cleanup) && bind_symbol(lib, "curl_easy_reset", a.easy_reset) &&
              bind_symbol(lib, "curl_easy_setopt", a.easy_setopt) &&
              bind_symbol(lib, "curl_easy_perform", a.easy_perform) &&
              bind_symbol(lib, "curl_easy_getinfo", a.easy_getinfo) &&
              bind_symbol(lib, "curl_easy_strerror", a.easy_strerror);
    if (!ok) return std::unexpected(fmt::format("the HTTP library lacks a function: {}", ::dlerror()));
    // Must succeed before any easy handle is made; as part of the static's initialiser it cannot
    // run twice or at the same time as itself.
    if (CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      return std::unexpected(std::string(a.easy_strerror(rc)));
    return a;  // the library stays loaded for the life of the process
  }();
  return api;
}

// libcurl hands over the body in pieces, each size * n bytes and not NUL-terminated. Returning any
// other count than that would make it abort the transfer.
size_t append_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Prefers the message libcurl wrote for this very request; the buffer starts empty and may stay
// so, and then the general text for the code serves.
std::string curl_text(const CurlApi& api, CURLcode code, const char* detail) {
  return detail[0] ? std::string(detail) : std::string(api.easy_strerror(code));
}

}  // namespace

// Owns the easy handle and the settings that outlast a single request, since each get resets the
// handle and applies them again.
struct Client::Handle {
  CURL* curl = nullptr;
  std::string user_agent;
  std::optional<std::string> ca_file;
  ~Handle() {
    // A non-null handle came from easy_init in this same table, so the table is known to be loaded
    // here.
    if (curl) curl_api()->easy_cleanup(curl);
  }
};

Client::Client(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
Client::~Client() = default;

// On failure no client exists, which is what lets get use the table without checking it. The CA
// file is only stored here; a bad path shows up at a request, not now.
std::expected<Client, std::string> Client::build(std::string_view user_agent,
                                                const std::optional<std::string>& ca_file) {
  const auto& api = curl_api();
  if (!api) return std::unexpected(api.error());
  auto h = std::make_unique<Handle>();
  h->curl = api->easy_init();
  if (!h->curl) return std::unexpected(std::string("failed to initialise the HTTP library"));
  h->user_agent = std::string(user_agent);
  h->ca_file = ca_file;
  return Client(std::move(h));
}

// Although const, this works on the client's one handle, and libcurl does not allow a handle to be
// used by two threads at once: calls on the same client must not overlap.
std::expected<Response, std::string> Client::get(std::string_view url_view) const {
  const CurlApi& api = *curl_api();  // loaded: this client was built
  CURL* c = h_->curl;
  // Drops the options of the previous request, including its pointers to that call's locals, but
  // keeps live connections and the DNS cache for reuse.
  api.easy_reset(c);
  // The view need not end in a NUL, which libcurl's C string option requires.
  const std::string url(url_view);
  Response resp;
  char detail[CURL_ERROR_SIZE] = {0};
  // Redirects may go from http to https, never the other way.
  const bool secure = url.starts_with("https:") || url.starts_with("HTTPS:");
  CURLcode rc = CURLE_OK;
  // Once one option fails the rest are skipped, and rc keeps the first error for the check below.
  // The value goes through C varargs, so its type must be exactly what the option reads: hence 1L,
  // not 1.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = api.easy_setopt(c, opt, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_ERRORBUFFER, detail);
  set(CURLOPT_USERAGENT, h_->user_agent.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // With a CA file given, the default certificate directory is switched off too, so that
  // directory's certificates do not count beside the file's.
  if (h_->ca_file) {
    set(CURLOPT_CAINFO, h_->ca_file->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that stalls (under 1 byte/s for a minute) is given up.
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, 60L);
  set(CURLOPT_WRITEFUNCTION, append_body);
  set(CURLOPT_WRITEDATA, &resp.body);
  if (rc != CURLE_OK) return std::unexpected(curl_text(api, rc, detail));
  rc = api.easy_perform(c);
  // A transfer that breaks off midway gives only the error; the part of the body already received
  // is dropped with resp.
  if (rc != CURLE_OK) return std::unexpected(curl_text(api, rc, detail));
  // After redirects this is the last response's status. A 404 or 500 arrives here too, with its
  // body, so callers must look at the status themselves.
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

// Number and reason phrase from a fixed table, not from what the server sent: 404 gives "404 Not
// Found", and an unlisted 299 gives "299 <unknown status code>".
std::string status_line(long status) {
  std::string_view reason;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: reason = "<unknown status code>"; break;
  }
  return fmt::format("{} {}", status, reason);
}

}  // namespace qiv::http
