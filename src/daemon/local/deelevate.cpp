/*
 * Works out which user a root process was started for and starts the daemon as that user; a
 * separate, pure part edits Windows environment blocks. current_context gathers the uid check, the
 * drop target and the home root into a Context, and spawn_unelevated turns that Context into one
 * detached command. Account data is looked up separately in drop_target, for a group, and in
 * child_environment, for the name and home, with nothing cached between them. The block functions
 * share no state with the start.
 */
#include "daemon/local/deelevate.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "platform/program_pair.h"
#include "platform/utf8.h"

namespace qiv::deelevate {

bool is_process_elevated() { return ::geteuid() == 0; }

namespace {

// The whole text must be decimal digits that fit in 32 bits: from_chars skips no spaces and takes
// no sign for an unsigned type, and the end check refuses trailing text. So "1000" gives 1000,
// while "1000x", "-1" and "4294967296" give nothing.
std::optional<uint32_t> parse_id(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
  return v;
}

struct Account {
  gid_t gid = 0;
  std::string name, home;
};

// Copies the strings, because the pointers in pw lead into the lookup's own buffer, which is gone
// once the lookup returns. A null pointer becomes an empty string, since std::string cannot be
// built from null.
Account account_from(const struct passwd& pw) {
  return Account{pw.pw_gid, pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : ""};
}

// A statically linked program must not reach the system's lookup modules (libc would
// open them as shared libraries into a process that has no loader of its own): there,
// the accounts file alone is read, and a user it does not list is not found.
std::optional<Account> account_in_passwd_file(uid_t uid) {
  std::FILE* f = std::fopen("/etc/passwd", "re");
  if (!f) return std::nullopt;
  std::optional<Account> out;
  struct passwd pw {};
  struct passwd* entry = nullptr;
  std::string buf(16384, '\0');
  // Each read overwrites pw and buf. The scan stops at the first entry with the uid, so when two
  // names share one uid the earlier line wins.
  while (::fgetpwent_r(f, &pw, buf.data(), buf.size(), &entry) == 0 && entry) {
    if (pw.pw_uid != uid) continue;
    out = account_from(pw);
    break;
  }
  std::fclose(f);
  return out;
}

std::optional<Account> account_of(uid_t uid) {
  if (program_pair::linked_statically()) return account_in_passwd_file(uid);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  // getpwuid_r returns 0 with a null result when no account matches, so the return value and found
  // must both be tested.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return account_from(pw);
}

}  // namespace

std::optional<DropTarget> drop_target(const perch::EnvLookup& env) {
  if (auto uid = parse_id(env("SUDO_UID"))) {
    // Uid 0 ends the search here, without a look at PKEXEC_UID; only a missing or malformed
    // SUDO_UID goes on to it.
    if (*uid == 0) return std::nullopt;
    std::optional<uint32_t> gid = parse_id(env("SUDO_GID"));
    // With SUDO_UID=1000 and no usable SUDO_GID, an account whose group is 100 gives 100; with no
    // account either, the group takes the uid's number, 1000.
    if (!gid)
      if (auto acct = account_of(*uid)) gid = acct->gid;
    return DropTarget{*uid, gid.value_or(*uid), "SUDO_UID"};
  }
  if (auto uid = parse_id(env("PKEXEC_UID"))) {
    if (*uid == 0) return std::nullopt;
    auto acct = account_of(*uid);
    if (!acct) return std::nullopt;
    return DropTarget{*uid, acct->gid, "PKEXEC_UID"};
  }
  return std::nullopt;
}

std::vector<process::EnvChange> child_environment(const DropTarget& target, const std::string& home_root) {
  std::vector<process::EnvChange> env{{"QIV_HOME", home_root}};
  if (auto acct = account_of(target.uid)) {
    if (!acct->home.empty()) env.push_back({"HOME", acct->home});
    if (!acct->name.empty()) {
      env.push_back({"USER", acct->name});
      env.push_back({"LOGNAME", acct->name});
    }
  }
  return env;
}

Context current_context() {
  Context ctx;
  ctx.elevated = is_process_elevated();
  ctx.target = drop_target(perch::process_env);
  ctx.home_root = perch::home_root().string();
  return ctx;
}

IoResult<std::optional<uint32_t>> spawn_unelevated(const std::string& exe, const std::vector<std::string>& args,
                                                   const Context& ctx) {
  // Having nothing to start is a success that holds no pid, so the caller can tell it from a start
  // that failed.
  if (!ctx.elevated || !ctx.target) return std::optional<uint32_t>();
  process::Command cmd;
  cmd.argv.push_back(exe);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.cwd = "/";
  cmd.env = child_environment(*ctx.target, ctx.home_root);
  cmd.env.insert(cmd.env.end(), ctx.env.begin(), ctx.env.end());
  cmd.run_as = process::Command::Identity{ctx.target->uid, ctx.target->gid};
  cmd.in = process::Stdio::null();
  cmd.out = cmd.err = ctx.log_file.empty() ? process::Stdio::null() : process::Stdio::append_to(ctx.log_file);
  auto pid = process::spawn_detached(cmd);
  if (!pid) return std::unexpected(pid.error());
  return std::optional<uint32_t>(static_cast<uint32_t>(*pid));
}

namespace {

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = utf8::next(s, i);
    // Code points above the 16-bit range become a surrogate pair: U+1F600 less 0x10000 is 0xF600,
    // whose upper bits give 0xD83D and lower ten bits 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3ff));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// The key of an entry, ASCII-upper-cased; non-ASCII units stand for themselves, which
// compares as the lossy decoding would for every key an extra can name.
std::u16string upper_key(std::u16string_view entry) {
  // Without a "=" find returns npos and the whole entry is the key; an entry that starts with "="
  // gives an empty key.
  std::u16string key(entry.substr(0, entry.find(u'=')));
  for (auto& c : key)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return key;
}

}  // namespace

EnvBlock env_block_to_vars(const char16_t* block) {
  EnvBlock out;
  // The block carries no length, so it must hold a pair of zero units or the loop reads past its
  // end. The i > 0 test keeps the first step from looking before the block.
  for (size_t i = 0;; ++i) {
    out += block[i];
    if (block[i] == 0 && i > 0 && block[i - 1] == 0) return out;
  }
}

EnvBlock env_block_pairs(const EnvBlock& block, const std::vector<std::pair<std::string, std::string>>& extras) {
  std::vector<std::u16string> entries;
  std::u16string cur;
  bool ended = false;
  for (char16_t u : block) {
    if (u != 0) {
      cur += u;
      continue;
    }
    if (cur.empty()) {
      ended = true;
      break;
    }
    entries.push_back(std::move(cur));
    // A moved-from string has no specified content, so it is cleared before the next entry is
    // gathered.
    cur.clear();
  }
  if (!ended && !cur.empty()) entries.push_back(std::move(cur));
  // With the entry "Path=a" and the extra PATH=b, both keys are "PATH", so the old entry goes and
  // "PATH=b" is put at the end. If two extras share a name, the later one removes what the earlier
  // one added.
  for (const auto& [name, value] : extras) {
    std::u16string want = upper_key(to_utf16(name));
    std::erase_if(entries, [&](const std::u16string& e) {
      std::u16string key = upper_key(e);
      return !key.empty() && key == want;
    });
    entries.push_back(to_utf16(name + "=" + value));
  }
  EnvBlock out;
  for (const auto& e : entries) {
    out += e;
    out += u'\0';
  }
  out += u'\0';
  return out;
}

}  // namespace qiv::deelevate
