/*
 * Fills `{key}` templates and runs the result as a program under a time limit. A template is split
 * into words, each word is filled, the first one is resolved to a program, and the child's output
 * is gathered until it ends or the limit passes. The functions build on each other in that order,
 * and the role code enters the same chain at build_command, start_program and bounded_wait. Each
 * stage stops at its first failure and passes it up as a RuntimeError.
 */
#include "runtime/template.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/duration.h"
#include "platform/utf8.h"

namespace qiv::runtime {

namespace fs = std::filesystem;

// Each factory sets just the fields its kind uses; the others keep their defaults, and message()
// does not read them for that kind.
RuntimeError RuntimeError::missing_key(std::string key, std::string command) {
  RuntimeError e;
  e.kind = Kind::MissingKey;
  e.name = std::move(key);
  e.command = std::move(command);
  return e;
}

// Relies on EmptyCommand being the default of `kind`; another default in the struct would change
// this error.
RuntimeError RuntimeError::empty_command() { return RuntimeError{}; }

RuntimeError RuntimeError::unknown_role(std::string role) {
  RuntimeError e;
  e.kind = Kind::UnknownRole;
  e.name = std::move(role);
  return e;
}

RuntimeError RuntimeError::spawn(IoError io) {
  RuntimeError e;
  e.kind = Kind::Spawn;
  e.io = std::move(io);
  return e;
}

RuntimeError RuntimeError::timeout(std::string command, std::chrono::nanoseconds after) {
  RuntimeError e;
  e.kind = Kind::Timeout;
  e.command = std::move(command);
  e.after = after;
  return e;
}

std::string RuntimeError::message() const {
  switch (kind) {
    // A doubled brace prints one literal brace, so the key `url` shows as {url}.
    case Kind::MissingKey: return fmt::format("no value for substitution key {{{}}} in command: {}", name, command);
    case Kind::EmptyCommand: return "command template produced an empty command";
    case Kind::UnknownRole: return fmt::format("manifest declares no [session.{}] role", name);
    case Kind::Spawn: return fmt::format("failed to spawn session: {}", io.message);
    case Kind::Timeout:
      return fmt::format("bounded invocation timed out after {} (killed): {}", duration_debug(after), command);
  }
  return {};
}

bool output_succeeded(const BoundedOutput& out) { return out.code && *out.code == 0; }

// Values go straight to `out` while the scan continues in `rest`, behind the closing brace. With a
// = "{b}", the text "x{a}y" therefore gives "x{b}y". A closing brace with no opening one before it
// is copied as text.
Result<std::string> fill_template(std::string_view tmpl, const Keys& keys) {
  std::string out;
  std::string_view rest = tmpl;
  for (;;) {
    size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    std::string_view tail = rest.substr(open + 1);
    size_t close = tail.find('}');
    if (close == std::string_view::npos) {
      // Steps by whole characters, not bytes, so the reported name is not cut inside a multi-byte
      // one. "{abc" reports "abc".
      size_t end = 0;
      for (int n = 0; n < 16 && end < tail.size(); ++n) (void)utf8::next(tail, end);
      return std::unexpected(RuntimeError::missing_key(std::string(tail.substr(0, end)), std::string(tmpl)));
    }
    // The key runs to the first closing brace, whatever lies between: "{a{b}" looks up "a{b", and
    // "{}" the empty key.
    std::string_view key = tail.substr(0, close);
    auto it = keys.find(key);
    if (it == keys.end()) return std::unexpected(RuntimeError::missing_key(std::string(key), std::string(tmpl)));
    out.append(it->second);
    rest = tail.substr(close + 1);
  }
}

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // `has_word` is kept apart from `word` because a quoted empty word has no text but still counts.
  // `a "b c"d ""` gives three words: a, b cd and an empty one.
  bool quoted = false, has_word = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t cp = utf8::next(text, i);
    if (cp == U'"') {
      quoted = !quoted;
      has_word = true;
    } else if (!quoted && utf8::is_whitespace(cp)) {
      if (has_word) words.push_back(std::exchange(word, {}));
      has_word = false;
    } else {
      // The bytes as written, so a malformed one passes through unchanged.
      word.append(text.substr(at, i - at));
      has_word = true;
    }
  }
  if (has_word) words.push_back(std::move(word));
  return words;
}

Result<std::vector<std::string>> build_command(std::string_view tmpl, const Keys& keys) {
  std::vector<std::string> words = split_command_line(tmpl);
  // Filling does not change the number of words: with p = "a b", `run {p}` stays two words, and an
  // empty value leaves an empty argument.
  for (std::string& w : words) {
    auto filled = fill_template(w, keys);
    if (!filled) {
      // The inner error carries just the one word, so it is replaced by the full template.
      RuntimeError e = std::move(filled.error());
      e.command = std::string(tmpl);
      return std::unexpected(std::move(e));
    }
    w = std::move(*filled);
  }
  return words;
}

namespace {

// Follows symbolic links and accepts whatever exists and is not a directory; a failed status query
// counts as no file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

fs::path resolve_program(std::string_view program, const fs::path& dir) {
  // Joining with an absolute program drops `dir` and gives the program itself.
  fs::path direct = dir / fs::path(program);
  if (is_file(direct)) return direct;
  std::string_view last = program.substr(program.find_last_of('/') == std::string_view::npos
                                             ? 0
                                             : program.find_last_of('/') + 1);
  // The search starts at the second character, so a leading dot is no extension: ".tool" is also
  // tried as ".tool.exe", "tool.sh" is not. Dots in the directories before the last slash do not
  // count.
  bool has_extension = last.size() > 1 && last.find('.', 1) != std::string_view::npos;
  if (!has_extension) {
    fs::path exe = dir / fs::path(fmt::format("{}.exe", program));
    if (is_file(exe)) return exe;
  }
  return fs::path(program);
}

std::string start_program(std::string_view program, const std::optional<fs::path>& dir) {
  if (!dir) return std::string(program);
  fs::path found = resolve_program(program, *dir);
  // An unchanged path means that the directory had no such file, or that the program was absolute
  // already; both go on as written.
  if (found == fs::path(program)) return std::string(program);
  std::error_code ec;
  fs::path absolute = fs::absolute(found, ec);
  return (ec ? found : absolute).string();
}

namespace {

// All or nothing: one malformed byte empties the text of that stream, and no error is raised.
std::string valid_or_empty(std::string bytes) { return utf8::valid(bytes) ? std::move(bytes) : std::string(); }

}  // namespace

// A failure while exchanging data with the child is reported as Spawn too, although the process
// had started. On a timeout the output collected so far is dropped.
Result<BoundedOutput> bounded_wait(process::Child& child, std::chrono::nanoseconds limit,
                                   std::string_view command_text, std::optional<std::string_view> input) {
  auto collected = process::communicate(child, input, limit);
  if (!collected) return std::unexpected(RuntimeError::spawn(std::move(collected.error())));
  if (collected->timed_out) return std::unexpected(RuntimeError::timeout(std::string(command_text), limit));
  BoundedOutput out;
  out.stdout_text = valid_or_empty(std::move(collected->out));
  out.stderr_text = valid_or_empty(std::move(collected->err));
  if (collected->status.code) out.code = static_cast<int32_t>(*collected->status.code);
  return out;
}

Result<BoundedOutput> run_bounded_invocation(std::string_view tmpl, const Keys& keys,
                                             std::chrono::nanoseconds limit,
                                             std::optional<std::string_view> input,
                                             const std::optional<fs::path>& adapter_dir) {
  auto words = build_command(tmpl, keys);
  if (!words) return std::unexpected(std::move(words.error()));
  if (words->empty()) return std::unexpected(RuntimeError::empty_command());
  // Must be built before the words are moved into `cmd`. It shows the program as the template
  // names it, not the resolved path.
  std::string text;
  for (const std::string& w : *words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  process::Command cmd;
  cmd.argv = std::move(*words);
  cmd.argv[0] = start_program(cmd.argv[0], adapter_dir);
  cmd.in = input ? process::Stdio::pipe() : process::Stdio::null();
  cmd.out = process::Stdio::pipe();
  cmd.err = process::Stdio::pipe();
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected(RuntimeError::spawn(std::move(child.error())));
  return bounded_wait(*child, limit, text, input);
}

Result<BoundedOutput> run_template(std::string_view tmpl, const Keys& keys, std::chrono::nanoseconds limit,
                                   std::optional<std::string_view> input) {
  return run_bounded_invocation(tmpl, keys, limit, input, std::nullopt);
}

}  // namespace qiv::runtime
