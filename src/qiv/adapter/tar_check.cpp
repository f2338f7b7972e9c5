/*
 * Decides whether a tar archive held in memory may be unpacked, and afterwards whether the links
 * on disk stay within the destination. The first check reads the headers into a list of entries,
 * folding long-name and pax records into the entry they describe, and then judges names and link
 * targets in two passes, since a name can depend on a symbolic link listed later. The second check
 * resolves the links through the file system and removes those that lead out. Both return the text
 * of the first refusal.
 */
#include "qiv/adapter/tar_check.h"

#include <cstdint>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace qiv::cli {
namespace {

// The unit of the format: a header takes one block, and its data is padded to whole blocks.
constexpr size_t kBlock = 512;

using Parts = std::vector<std::string>;

// Joins the first n components. A larger n gives the whole name, and 0 gives an empty string.
std::string join(const Parts& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}
std::string join(const Parts& parts) { return join(parts, parts.size()); }

// The components of a member name, "" and "." dropped; ".." kept for the caller to judge.
Parts components(std::string_view name) {
  // "./a//b/" gives "a" and "b". A leading slash vanishes too, so absolute names have to be
  // recognised on the raw text.
  Parts out;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// Compares whole components, so a file called "a..b" does not count.
bool has_dotdot(const Parts& parts) {
  for (const auto& p : parts)
    if (p == "..") return true;
  return false;
}

// A value that fills its field has no NUL after it and is taken at full width.
std::string_view field(std::string_view block, size_t off, size_t len) {
  std::string_view f = block.substr(off, len);
  if (size_t nul = f.find('\0'); nul != std::string_view::npos) f = f.substr(0, nul);
  return f;
}

// An octal field (spaces and NULs around it allowed), or GNU's base-256 form.
std::optional<uint64_t> number(std::string_view block, size_t off, size_t len) {
  std::string_view f = block.substr(off, len);
  // The top bit of the first byte marks base-256 and the next bit the sign; the low six bits start
  // the value. A set top byte stops the loop, because the next shift would push it out of 64 bits.
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    uint64_t v = static_cast<unsigned char>(f[0]) & 0x3f;
    if (static_cast<unsigned char>(f[0]) & 0x40) return std::nullopt;  // negative
    for (size_t i = 1; i < f.size(); ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  bool any = false;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    // Refused before the multiplication by 8 could lose high bits. "0000644" reads as 420.
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(f[i] - '0');
    any = true;
  }
  // After the digits only padding may follow, so "12 3" is no number. A field without digits reads
  // as 0.
  for (; i < f.size(); ++i)
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  if (!any) return 0;
  return v;
}

// The checksum field itself is summed as eight spaces, as the format defines it. The sum is
// therefore at least 256, and a blank field, which reads as 0, cannot match.
bool checksum_ok(std::string_view block) {
  auto stored = number(block, 148, 8);
  if (!stored) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(block[i]);
  return sum == *stored;
}

bool all_zero(std::string_view block) { return block.find_first_not_of('\0') == std::string_view::npos; }

// What an extended header overrides for the entry that follows. An unset value leaves the one from
// elsewhere in force.
struct Pax {
  std::optional<std::string> path, linkpath;
  std::optional<uint64_t> size;
  bool sparse = false;
};

// Each record is "length key=value" and a line feed, where the length counts the whole record, its
// own digits included: "12 path=a/b" with its line feed is 12 bytes. When a key is repeated, the
// last value wins.
std::expected<Pax, std::string> parse_pax(std::string_view data) {
  Pax pax;
  size_t i = 0;
  while (i < data.size()) {
    if (data[i] == '\0') break;  // padding some writers leave
    size_t sp = data.find(' ', i);
    if (sp == std::string_view::npos) return std::unexpected(std::string("malformed pax header"));
    uint64_t len = 0;
    for (size_t k = i; k < sp; ++k) {
      // The length so far is compared with the data before each further digit, so a long run of
      // digits is refused before it can overflow.
      if (data[k] < '0' || data[k] > '9' || len > data.size()) return std::unexpected(std::string("malformed pax header"));
      len = len * 10 + static_cast<uint64_t>(data[k] - '0');
    }
    // The record must reach past its own digits and space, end within the data and close with a
    // line feed. In the 12-byte example the digits and space take 3 bytes, which leaves the 8
    // bytes "path=a/b" before the line feed.
    if (len <= sp - i + 1 || i + len > data.size() || data[i + len - 1] != '\n')
      return std::unexpected(std::string("malformed pax header"));
    std::string_view rec = data.substr(sp + 1, i + len - 1 - (sp + 1));
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return std::unexpected(std::string("malformed pax header"));
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") pax.path = std::string(value);
    else if (key == "linkpath") pax.linkpath = std::string(value);
    else if (key == "size") {
      uint64_t v = 0;
      if (value.empty()) return std::unexpected(std::string("malformed pax header"));
      for (char c : value) {
        if (c < '0' || c > '9' || v > (UINT64_MAX / 10)) return std::unexpected(std::string("malformed pax header"));
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      pax.size = v;
    } else if (key.starts_with("GNU.sparse.")) {
      pax.sparse = true;
    }
    i += len;
  }
  return pax;
}

enum class Type { File, Dir, Symlink, Hardlink };

// `parts` stays empty until check_tar_entries fills it. `link` is copied for every type but is
// read only for the two link types.
struct Entry {
  std::string name;  // as written, for messages
  Parts parts;
  Type type = Type::File;
  std::string link;
};

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Walks the archive header by header. Long-name, long-link and pax blocks yield no entry; they
// leave values in the variables here that the next real entry takes up.
std::expected<std::vector<Entry>, std::string> read_entries(std::string_view a) {
  std::vector<Entry> entries;
  std::optional<std::string> long_name, long_link;
  Pax pending;
  size_t pos = 0;
  while (pos + kBlock <= a.size()) {
    std::string_view block = a.substr(pos, kBlock);
    // Must come before the checksum test: a zero block sums to 256 against a stored 0 and would be
    // reported as a bad header.
    if (all_zero(block)) return entries;
    if (!checksum_ok(block)) return refuse(fmt::format("not a tar archive (bad header checksum at offset {})", pos));
    auto size = number(block, 124, 12);
    if (!size) return refuse(fmt::format("not a tar archive (bad size field at offset {})", pos));
    const char type = block[156];
    // A pax size belongs to the real entry, so a metadata block standing between the two keeps the
    // length from its own header.
    if (pending.size && type != 'x' && type != 'g' && type != 'L' && type != 'K') size = pending.size;
    const size_t data_at = pos + kBlock;
    // Written as a subtraction so that a huge size cannot wrap round. The loop condition
    // guarantees that data_at is not past the end.
    if (*size > a.size() - data_at) return refuse(std::string("truncated archive"));
    std::string_view data = a.substr(data_at, static_cast<size_t>(*size));
    // Rounds up to whole blocks: 700 bytes of data advance by 1024, and none by 0. This may step
    // past the end when the last padding is absent, which is accepted below.
    pos = data_at + ((static_cast<size_t>(*size) + kBlock - 1) / kBlock) * kBlock;
    auto until_nul = [](std::string_view d) {
      size_t nul = d.find('\0');
      return std::string(nul == std::string_view::npos ? d : d.substr(0, nul));
    };
    switch (type) {
      case 'L': long_name = until_nul(data); continue;
      case 'K': long_link = until_nul(data); continue;
      case 'x': {
        auto pax = parse_pax(data);
        if (!pax) return std::unexpected(pax.error());
        pending = *pax;
        continue;
      }
      case 'g': {
        auto pax = parse_pax(data);
        if (!pax) return std::unexpected(pax.error());
        // Such values would hold for all later entries, and this reader keeps none of them, so its
        // names would differ from the unpacked ones. Other global keys are ignored.
        if (pax->path || pax->linkpath || pax->size || pax->sparse)
          return refuse(std::string("a global pax header may not set a path, a link or a size"));
        continue;
      }
      case 'V': continue;  // a volume label is not unpacked
      default: break;
    }
    Entry e;
    // The pax path goes before the long name, and that before the header's own fields.
    if (pending.path) e.name = *pending.path;
    else if (long_name) e.name = *long_name;
    else {
      std::string_view magic = block.substr(257, 6);
      // The prefix counts only under the magic with a NUL after "ustar"; the explicit length 6
      // brings that NUL into the comparison. Prefix "a/b" and name "c" give "a/b/c".
      std::string_view prefix = magic == std::string_view("ustar\0", 6) ? field(block, 345, 155) : std::string_view{};
      e.name = prefix.empty() ? std::string(field(block, 0, 100)) : fmt::format("{}/{}", prefix, field(block, 0, 100));
    }
    e.link = pending.linkpath ? *pending.linkpath : long_link ? *long_link : std::string(field(block, 157, 100));
    const bool sparse = pending.sparse;
    // The collected values hold for one entry; left in place, they would rename the next one as
    // well.
    long_name.reset();
    long_link.reset();
    pending = {};
    if (sparse) return refuse(fmt::format("archive entry '{}' is a sparse file", e.name));
    switch (type) {
      case '1': e.type = Type::Hardlink; break;
      case '2': e.type = Type::Symlink; break;
      case '5':
      case 'D': e.type = Type::Dir; break;
      case '3':
      case '4':
      case '6': return refuse(fmt::format("archive entry '{}' is a device or FIFO", e.name));
      case 'S':
      case 'M':
      case 'N': return refuse(fmt::format("archive entry '{}' has an unsupported type '{}'", e.name, type));
      default: e.type = Type::File; break;  // tar unpacks unknown types as files
    }
    entries.push_back(std::move(e));
  }
  // A remainder shorter than one block, with no zero block before it, means the archive was cut
  // off.
  if (pos < a.size()) return refuse(std::string("truncated archive"));
  return entries;
}

// Returns the shortest leading path, within the first n components, that is a symbolic link. For
// a/b/c and n = 2 it tests "a" and "a/b"; callers leave out the last component, which is the entry
// or target itself.
std::optional<std::string> through_link(const Parts& parts, size_t n, const std::set<std::string>& links) {
  for (size_t k = 1; k <= n && k <= parts.size(); ++k) {
    std::string prefix = join(parts, k);
    if (links.contains(prefix)) return prefix;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> check_tar_entries(std::string_view archive) {
  // substr shortens to what is there, so an archive smaller than the signature compares unequal.
  auto starts = [&](std::string_view magic) { return archive.substr(0, magic.size()) == magic; };
  // The xz literal is split because the hex escape would otherwise swallow the "7" after it.
  if (starts("\x1f\x8b") || starts("BZh") || starts(std::string_view("\xfd" "7zXZ\0", 6)) ||
      starts("\x28\xb5\x2f\xfd"))
    return refuse(std::string("compressed archives are not accepted (ship a plain tar archive)"));
  auto entries = read_entries(archive);
  if (!entries) return std::unexpected(entries.error());
  // Filled completely before the second pass, because an entry may pass through a link that the
  // archive lists after it.
  std::set<std::string> links;
  for (auto& e : *entries) {
    if (e.name.starts_with('/')) return refuse(fmt::format("archive entry '{}' has an absolute name", e.name));
    e.parts = components(e.name);
    if (has_dotdot(e.parts)) return refuse(fmt::format("archive entry '{}' climbs out with '..'", e.name));
    if (e.parts.empty() && e.type != Type::Dir)
      return refuse(fmt::format("archive entry '{}' names the destination itself", e.name));
    if (e.type == Type::Symlink) links.insert(join(e.parts));
  }
  for (const auto& e : *entries) {
    // Only a directory entry such as "./" gets here without components. Skipping it also keeps
    // size() - 1 below from wrapping.
    if (e.parts.empty()) continue;
    if (auto via = through_link(e.parts, e.parts.size() - 1, links))
      return refuse(fmt::format("archive entry '{}' passes through the symbolic link '{}'", e.name, *via));
    if (e.type == Type::Hardlink) {
      // A hard link's target is named from the archive's root, not from the link's directory, so
      // no walk is needed and ".." is refused outright.
      Parts target = components(e.link);
      if (e.link.starts_with('/') || has_dotdot(target) || target.empty())
        return refuse(fmt::format("archive entry '{}' is a hard link to '{}' outside the destination", e.name, e.link));
      if (auto via = through_link(target, target.size() - 1, links))
        return refuse(fmt::format("archive entry '{}' links through the symbolic link '{}'", e.name, *via));
    }
    if (e.type == Type::Symlink) {
      if (e.link.empty() || e.link.starts_with('/'))
        return refuse(fmt::format("archive entry '{}' is a symbolic link to '{}' outside the destination", e.name, e.link));
      // A symbolic link's target starts from the directory that holds the link, so the walk does
      // too. For "a/b/l", the target "../../x" ends at "x" and is accepted, while "../../../x"
      // finds `at` empty and is refused.
      Parts at(e.parts.begin(), e.parts.end() - 1);
      Parts target = components(e.link);
      for (size_t k = 0; k < target.size(); ++k) {
        if (target[k] == "..") {
          if (at.empty())
            return refuse(
                fmt::format("archive entry '{}' is a symbolic link to '{}' outside the destination", e.name, e.link));
          at.pop_back();
          continue;
        }
        at.push_back(target[k]);
        // Past a link, the next component would be resolved somewhere other than the text says, so
        // the walk could no longer be relied on. The last component may be a link, as that one is
        // checked as an entry of its own.
        if (k + 1 < target.size() && links.contains(join(at)))
          return refuse(fmt::format("archive entry '{}' links through the symbolic link '{}'", e.name, join(at)));
      }
    }
  }
  return {};
}

std::expected<void, std::string> check_extracted_links(const std::filesystem::path& dest) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Resolved first, so that the resolved targets can be compared with it by their text alone.
  const fs::path base = fs::canonical(dest, ec);
  if (ec) return refuse(ec.message());
  std::optional<std::string> first;
  std::vector<fs::path> bad;
  // With the default options the walk does not descend through links to directories.
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    fs::path target = fs::read_symlink(it->path(), ec);
    // Stays false until shown otherwise, so a link that cannot be read or resolved counts as
    // outside, as does every absolute target.
    bool inside = false;
    if (!ec && target.is_relative()) {
      // The weak form also accepts a target that does not exist, so a dangling link is judged by
      // where it would lead.
      fs::path resolved = fs::weakly_canonical(it->path().parent_path() / target, ec);
      if (!ec) {
        // From base /d, the target /d/a/x gives "a/x" and is inside, while /e gives "../e" and is
        // not.
        auto rel = resolved.lexically_relative(base);
        inside = !rel.empty() && *rel.begin() != "..";
      }
    }
    // The loop condition tests the same variable, so an error left over from one link would end
    // the walk early.
    ec.clear();
    if (!inside) bad.push_back(it->path());
  }
  // Removal waits until the walk is over, so the tree does not change under the iterator. Only the
  // first link is named in the result, but removal is tried for each; it takes away the link, not
  // its target.
  for (const auto& p : bad) {
    if (!first) first = fmt::format("unpacked link '{}' points outside the destination", p.lexically_relative(base).string());
    fs::remove(p, ec);
  }
  if (first) return refuse(*first);
  return {};
}

}  // namespace qiv::cli
