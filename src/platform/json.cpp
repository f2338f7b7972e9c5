#include "platform/json.h"
#include "platform/json_append.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "platform/utf8.h"
#include "platform/word_scan.h"

namespace qiv {

namespace {
std::expected<std::string, std::string> dump(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    // nlohmann prefixes "[json.exception.type_error.316] "; keep the sentence.
    std::string what = e.what();
    auto pos = what.find("] ");
    return std::unexpected(pos == std::string::npos ? what : what.substr(pos + 2));
  }
}

// The compact writer, byte for byte the library's own output for valid UTF-8, but
// copying texts in runs instead of decoding them character by character: records
// carry base64 chunks of 87 KiB, and the peer streams write them at disk speed.
constexpr char kHex[] = "0123456789abcdef";

// Where the first byte at or after `from` that a JSON text writes escaped (a control, a
// quote, a backslash) may be, or the end; `high` is set when a byte above 0x7f was
// passed. Sixteen bytes, then eight, are looked at a time: a long text mostly has none.
size_t next_escaped(std::string_view s, size_t from, bool& high) {
  size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    using namespace words;
    const __m128i b = load16(s, i);
    if (_mm_movemask_epi8(b) != 0) high = true;
    if (any16(or16(below16(b, 0x20), or16(eq16(b, '"'), eq16(b, '\\'))))) break;
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    const uint64_t w = words::load(s, i);
    if (words::has_high(w)) high = true;
    if (words::has_below(w, 0x20) || words::has_byte(w, '"') || words::has_byte(w, '\\')) break;
  }
  return i;
}

// False when the text is not UTF-8; the caller then lets the library write the value.
bool write_string(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;
  bool high = false;
  for (size_t i = next_escaped(s, 0, high); i < s.size(); ++i) {
    // Past a word of eight bytes that holds none, the next that may is looked for.
    if ((i & 7) == 0 && i + 8 <= s.size()) {
      i = next_escaped(s, i, high);
      if (i >= s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      high = true;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  if (high && !utf8::valid(s)) return false;
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

bool write_compact(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!write_string(out, it.key())) return false;
        out += ':';
        if (!write_compact(out, it.value())) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (!write_compact(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::string: return write_string(out, v.get_ref<const std::string&>());
    case Json::value_t::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", v.get<uint64_t>()); return true;
    case Json::value_t::number_integer: fmt::format_to(std::back_inserter(out), "{}", v.get<int64_t>()); return true;
    default: out += v.dump(); return true;  // null, booleans, floats in the library's own form
  }
}

// Close to the compact size: texts counted whole, everything else generously.
size_t size_hint(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      size_t n = 2;
      for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 4 + size_hint(it.value());
      return n;
    }
    case Json::value_t::array: {
      size_t n = 2;
      for (const auto& item : v) n += 1 + size_hint(item);
      return n;
    }
    case Json::value_t::string: return v.get_ref<const std::string&>().size() + 2;
    default: return 24;
  }
}
}  // namespace

bool json_append_compact(std::string& out, const Json& value) {
  const size_t start = out.size();
  out.reserve(start + size_hint(value) + 16);
  if (write_compact(out, value)) return true;
  out.resize(start);
  return false;
}

bool json_append_string(std::string& out, std::string_view text) {
  const size_t start = out.size();
  if (write_string(out, text)) return true;
  out.resize(start);
  return false;
}

std::expected<std::string, std::string> json_compact(const Json& value) {
  std::string out;
  if (json_append_compact(out, value)) return out;
  return dump(value, -1);  // the library words the UTF-8 error
}

std::expected<std::string, std::string> json_pretty(const Json& value) { return dump(value, 2); }

std::string json_compact_lossy(const Json& value) {
  std::string out;
  if (write_compact(out, value)) return out;
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qiv
