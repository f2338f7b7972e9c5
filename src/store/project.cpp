#include "store/project.h"

#include <optional>
#include <vector>

#include "platform/utf8.h"
#include "store/gitrun.h"

namespace qiv::project {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The user information ("user:password@") ends at the last "@" of the authority; the
// authority of a URL runs to the first "/" after the scheme, that of the short SSH form
// ("user@host:path") to the first ":" when no "/" comes before it. Anything else has no
// authority, and an "@" in a path stays.
std::string_view strip_user_info(std::string_view s, bool url) {
  size_t end;
  if (url) {
    end = s.find('/');
    if (end == std::string_view::npos) end = s.size();
  } else {
    end = s.find(':');
    if (end == std::string_view::npos || s.substr(0, end).find('/') != std::string_view::npos) return s;
  }
  size_t at = s.substr(0, end).rfind('@');
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

// The final component of a path given as text, the way a path library names it: none
// for a root, an empty path, "." or a path ending in "..".
std::optional<std::string> final_component(std::string_view path) {
  std::optional<std::string_view> last;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::optional<std::string> query(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir});
  auto out = gitrun::run_git(args, std::nullopt, std::nullopt, kQueryLimit);
  if (!out || !out->success()) return std::nullopt;
  return gitrun::stdout_trimmed(*out);
}

}  // namespace

std::string normalize_id(std::string_view text) {
  std::string s(utf8::trim(text));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view rest = s;
  size_t scheme = rest.find("://");
  bool url = scheme != std::string_view::npos;
  if (url) rest.remove_prefix(scheme + 3);
  rest = strip_user_info(rest, url);
  if (rest.ends_with(".git")) rest.remove_suffix(4);

  std::string id;
  bool separated = true;
  size_t i = 0;
  while (i < rest.size()) {
    char32_t c = utf8::next(rest, i);
    if (c < 0x80 && ascii_alnum(static_cast<char>(c))) {
      id += static_cast<char>(c);
      separated = false;
    } else if (!separated) {
      id += '-';
      separated = true;
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id;
}

std::string project_id(const std::filesystem::path& dir) {
  const std::string text = utf8::lossy(dir.native());
  if (auto url = query(text, {"remote", "get-url", "origin"})) {
    std::string id = normalize_id(*url);
    if (!id.empty()) return id;
  }
  if (auto top = query(text, {"rev-parse", "--show-toplevel"})) {
    if (auto name = final_component(*top)) {
      std::string id = normalize_id(*name);
      if (!id.empty()) return id;
    }
  }
  if (auto name = final_component(text)) {
    std::string id = normalize_id(*name);
    if (!id.empty()) return id;
  }
  return std::string(kUnnamed);
}

}  // namespace qiv::project
