/*
 * Parses JSON text by recursive descent into a tree of nodes that remember their byte offsets in
 * the text, and converts such trees to Json values. One cursor moves forward through the text;
 * each parsing step leaves it just past what it took, and a failing step stores a message with
 * line and column and returns false, which its callers pass straight up. Strings are unescaped and
 * checked for UTF-8 on the way, and nesting is limited by a counter lowered on entering an array
 * or object and raised on leaving. A string can also be read alone, without building a tree.
 */
#include "platform/json_text.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/utf8.h"
#include "platform/word_scan.h"

namespace qiv::jtext {

Node::Node() = default;
Node::Node(const Node&) = default;
// Being noexcept lets a standard vector move nodes when it grows, instead of copying whole
// subtrees.
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

std::string position_suffix(std::string_view text, size_t consumed) {
  if (consumed > text.size()) consumed = text.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, consumed - line_start);
}

namespace {

// The counter is lowered before it is tested, so 127 nested arrays or objects are accepted and the
// 128th is refused. This bounds the recursion, and with it the stack, whatever the input.
constexpr int kDepthLimit = 128;
// `remaining` inside the document's outermost object, and the members made room for there.
constexpr int kTopObject = kDepthLimit - 1;
constexpr size_t kTopMembers = 8;

struct Parser {
  std::string_view t;
  size_t i = 0;
  int remaining = kDepthLimit;
  std::string error;

  // Peeking does no bounds check, so the end must have been ruled out first.
  bool eof() const { return i >= t.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(t[i]); }

  // The reader's two positions: what has been consumed, and that plus the byte looked at.
  bool fail(const char* code) {
    error = std::string(code) + position_suffix(t, i);
    return false;
  }
  bool fail_peek(const char* code) {
    // Counts the byte looked at without consuming it; at the end of the text there is none, so the
    // position is capped at its length.
    error = std::string(code) + position_suffix(t, std::min(t.size(), i + 1));
    return false;
  }

  // Returns false at the end of the text.
  bool skip_ws() {
    while (i < t.size()) {
      char c = t[i];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i;
      } else {
        return true;
      }
    }
    return false;
  }

  // Skips leading whitespace, then picks the kind of value from its first byte. The cursor stays
  // on that byte for numbers and literals, but is moved past the opening quote or bracket for the
  // others.
  bool value(Node& out) {
    if (!skip_ws()) return fail("EOF while parsing a value");
    // Taken after the whitespace, so start and end enclose exactly the value's own bytes, quotes
    // and brackets included.
    out.start = static_cast<uint32_t>(i);
    bool ok;
    switch (peek()) {
      case 'n': ok = ident("null"); out.type = Type::Null; break;
      case 't': ok = ident("true"); out.type = Type::Bool; out.boolean = true; break;
      case 'f': ok = ident("false"); out.type = Type::Bool; break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        ok = number(out);
        break;
      case '"':
        ++i;
        out.type = Type::String;
        ok = string(out.str);
        break;
      case '[':
        // The early return leaves the counter lowered, which does no harm because a failure ends
        // the whole parse.
        if (--remaining == 0) return fail_peek("recursion limit exceeded");
        ++i;
        out.type = Type::Array;
        ok = array(out);
        ++remaining;
        break;
      case '{':
        if (--remaining == 0) return fail_peek("recursion limit exceeded");
        ++i;
        out.type = Type::Object;
        ok = object(out);
        ++remaining;
        break;
      default:
        return fail_peek("expected value");
    }
    out.end = static_cast<uint32_t>(i);
    return ok;
  }

  bool ident(std::string_view word) {
    ++i;  // first letter already seen
    for (size_t k = 1; k < word.size(); ++k) {
      if (eof()) return fail("EOF while parsing a value");
      // The byte is consumed before it is compared, so the reported column includes the one that
      // did not match.
      char c = t[i++];
      if (c != word[k]) return fail("expected ident");
    }
    return true;
  }

  // Checks the JSON grammar by hand first, since the C conversion functions accept more, such as
  // leading zeros. A number without fraction or exponent becomes Uint, or Int after a minus sign;
  // one too large for 64 bits falls through to Float. So 1e2 is a Float, although its value is
  // whole.
  bool number(Node& out) {
    size_t begin = i;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i;
    }
    if (eof()) return fail("EOF while parsing a value");
    char c = t[i++];
    bool is_float = false;
    if (c == '0') {
      // A leading zero must stand alone: 0 and 0.5 pass, 01 fails.
      if (!eof() && peek() >= '0' && peek() <= '9') return fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') ++i;
    } else {
      return fail("invalid number");
    }
    if (!eof() && peek() == '.') {
      is_float = true;
      ++i;
      size_t digits = i;
      while (!eof() && peek() >= '0' && peek() <= '9') ++i;
      // At least one digit must follow the point, so "1." and "1.e5" are refused.
      if (i == digits) {
        if (eof()) return fail_peek("EOF while parsing a value");
        return fail_peek("invalid number");
      }
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i;
      if (eof()) return fail("EOF while parsing a value");
      char d = t[i++];
      if (d < '0' || d > '9') return fail("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') ++i;
    }
    // The conversion functions need a terminating null, which a view into the text does not have.
    std::string text(t.substr(begin, i - begin));
    if (!is_float) {
      // The conversions set errno on overflow but do not clear it on success, so an older value
      // would be taken for an overflow.
      errno = 0;
      if (negative) {
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) {
          out.type = Type::Int;
          out.sint = v;
          return true;
        }
      } else {
        unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        // 18446744073709551615 still fits; one more sets ERANGE, and the number is read again
        // below as a double.
        if (errno == 0) {
          out.type = Type::Uint;
          out.uint = v;
          return true;
        }
      }
    }
    double d = std::strtod(text.c_str(), nullptr);
    // Only overflow is refused, as with 1e400; a number too small for a double is rounded towards
    // zero and kept.
    if (std::isinf(d)) return fail("number out of range");
    out.type = Type::Float;
    out.real = d;
    return true;
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four digits after the backslash and u. With fewer than four bytes left the cursor
  // goes to the end, so the error points there.
  bool hex4(uint32_t& v) {
    if (t.size() - i < 4) {
      i = t.size();
      return fail("EOF while parsing a string");
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexval(t[i++]);
      if (h < 0) return fail("invalid escape");
      v = v * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }

  // After the opening quote.
  bool string(std::string& out) {
    // The UTF-8 check at the end covers the raw text from here, escapes included, not the decoded
    // output, which may already have held something.
    size_t raw_begin = i;
    // Whether a byte above 0x7f was passed: only then is the text checked for UTF-8 at
    // the end (the bytes of escapes are ASCII or fail), so a plain long text is walked
    // once, not twice.
    uint64_t high = 0;
#if defined(__SSE2__)
    __m128i high16 = _mm_setzero_si128();
#endif
    for (;;) {
      // Copy a run of plain bytes at once. A long run (a message's body) is passed
      // thirty-two, sixteen or eight bytes at a time, on a local index the compiler keeps
      // in a register, up to the block that holds its end.
      const size_t run = i;
      size_t j = i;
#if defined(__SSE2__)
      {
        using namespace words;
        // Marks the bytes that end a plain run: a quote, a backslash or a control below 0x20.
        // Bytes above 0x7f are not among them and are copied along.
        auto special = [](__m128i b) { return or16(or16(eq16(b, '"'), eq16(b, '\\')), below16(b, 0x20)); };
        for (; j + 32 <= t.size(); j += 32) {
          const __m128i a = load16(t, j), b = load16(t, j + 16);
          if (any16(or16(special(a), special(b)))) break;
          // Gathered only for blocks passed whole. In the block that stops the loop, bytes after
          // the closing quote may belong to something else and must not count.
          high16 = or16(high16, or16(a, b));
        }
        for (; j + 16 <= t.size(); j += 16) {
          const __m128i b = load16(t, j);
          if (any16(special(b))) break;
          high16 = or16(high16, b);
        }
      }
#endif
      for (; j + 8 <= t.size(); j += 8) {
        const uint64_t w = words::load(t, j);
        if (words::has_byte(w, '"') || words::has_byte(w, '\\') || words::has_below(w, 0x20)) break;
        high |= w;
      }
      // Finds the exact end of the run within the last block, and also handles the tail of the
      // text that is shorter than eight bytes.
      for (; j < t.size(); ++j) {
        unsigned char c = static_cast<unsigned char>(t[j]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c;
      }
      i = j;
      out.append(t.data() + run, i - run);
      if (eof()) return fail("EOF while parsing a string");
      unsigned char c = peek();
      if (c == '"') {
        ++i;
#if defined(__SSE2__)
        const bool wide = words::has_high(high) || words::any16(high16);
#else
        const bool wide = words::has_high(high);
#endif
        // The cursor is already past the closing quote, so one is taken off the length to leave
        // the quote out.
        if (wide && !utf8::valid(t.substr(raw_begin, i - 1 - raw_begin))) return fail("invalid unicode code point");
        return true;
      }
      if (c < 0x20) {
        ++i;
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++i;  // backslash
      if (eof()) return fail("EOF while parsing a string");
      char e = t[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate may only come second in a pair, so one met here has no partner.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate needs another escape right after it. The length is tested first, so
            // the two bytes are read only when they exist.
            if (t.size() - i < 2 || t[i] != '\\' || t[i + 1] != 'u') {
              if (t.size() - i < 2) {
                i = t.size();
                return fail("EOF while parsing a string");
              }
              return fail("lone leading surrogate in hex escape");
            }
            i += 2;
            uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8::append(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  // Starts after the opening bracket. The closing bracket is accepted before the first item or
  // after a complete one, so [] passes while [1,] stops at the trailing comma.
  bool array(Node& out) {
    bool first = true;
    for (;;) {
      if (!skip_ws()) return fail_peek("EOF while parsing a list");
      if (peek() == ']') {
        ++i;
        return true;
      }
      if (!first) {
        if (peek() != ',') return fail_peek("expected `,` or `]`");
        ++i;
        if (!skip_ws()) return fail_peek("EOF while parsing a value");
        if (peek() == ']') return fail_peek("trailing comma");
      }
      first = false;
      // The item is parsed in its place in the list. The reference stays good because the nested
      // call grows only the lists of the child, not this one.
      out.items.emplace_back();
      if (!value(out.items.back())) return false;
    }
  }

  bool object(Node& out) {
    bool first = true;
    for (;;) {
      if (!skip_ws()) return fail_peek("EOF while parsing an object");
      if (peek() == '}') {
        ++i;
        return true;
      }
      if (!first) {
        if (peek() != ',') return fail_peek("expected `,` or `}`");
        ++i;
        if (!skip_ws()) return fail_peek("EOF while parsing a value");
        if (peek() == '}') return fail_peek("trailing comma");
      }
      if (peek() != '"') return fail_peek("key must be a string");
      // A document's own object is most often a request or a record of several fields:
      // room for them at once, not four growths of each list on the way to eight.
      if (first && remaining == kTopObject) {
        // Only the outermost object has this counter value; one nested in anything has a lower
        // one, so small inner objects do not each reserve eight places.
        out.members.reserve(kTopMembers);
        out.key_end.reserve(kTopMembers);
      }
      first = false;
      ++i;
      std::string key;
      if (!string(key)) return false;
      // The cursor is just past the key's closing quote. One entry is added for each member, in
      // the same order, so both lists share their indexes in a finished tree.
      out.key_end.push_back(static_cast<uint32_t>(i));
      if (!skip_ws()) return fail_peek("EOF while parsing an object");
      if (peek() != ':') return fail_peek("expected `:`");
      ++i;
      // Repeated keys are kept as separate members here; they are merged only on conversion to
      // Json.
      out.members.emplace_back(std::move(key), Node{});
      if (!value(out.members.back().second)) return false;
    }
  }
};

template <class N>
Json convert(N&& node) {
  switch (node.type) {
    case Type::Null: return Json(nullptr);
    case Type::Bool: return Json(node.boolean);
    case Type::Uint: return Json(node.uint);
    case Type::Int: return Json(node.sint);
    case Type::Float: return Json(node.real);
    case Type::String:
      // N&& is an rvalue reference only when the caller gave the node up; then the string's buffer
      // is moved, otherwise it is copied and the tree stays intact.
      if constexpr (std::is_rvalue_reference_v<N&&>) return Json(std::move(node.str));
      else return Json(node.str);
    case Type::Array: {
      Json a = Json::array();
      for (auto& item : node.items) {
        if constexpr (std::is_rvalue_reference_v<N&&>) a.push_back(convert(std::move(item)));
        else a.push_back(convert(item));
      }
      return a;
    }
    case Type::Object: {
      Json o = Json::object();
      // With members a=1, b=2, a=3 the result is a=3, b=2: the second a finds the existing entry
      // and overwrites its value without moving it.
      for (auto& [key, child] : node.members) {
        // Later value wins, in the place of the first.
        if constexpr (std::is_rvalue_reference_v<N&&>) o[key] = convert(std::move(child));
        else o[key] = convert(child);
      }
      return o;
    }
  }
  return Json(nullptr);
}

}  // namespace

// The position must be just past the opening quote. On success it ends just past the closing one;
// on failure it stays where reading stopped, and the error text is dropped. Decoded text is
// appended to the output, which may hold a part of the string after a failure.
bool read_string(std::string_view text, size_t& at, std::string& out) {
  Parser p{text};
  p.i = at;
  const bool ok = p.string(out);
  at = p.i;
  return ok;
}

// Accepts exactly one value with optional whitespace around it. An empty or blank text fails,
// since a value is expected.
std::expected<Document, std::string> parse(std::string_view text) {
  Parser p{text};
  Document doc{text, {}};
  if (!p.value(doc.root)) return std::unexpected(std::move(p.error));
  // True here means that something other than whitespace follows the value, so "1 2" is refused.
  if (p.skip_ws()) {
    p.fail_peek("trailing characters");
    return std::unexpected(std::move(p.error));
  }
  return doc;
}

// Takes the strings out of the tree, so the node should not be read for its texts afterwards; the
// const form below copies them.
Json to_json(Node&& node) { return convert(std::move(node)); }
Json to_json(const Node& node) { return convert(node); }

}  // namespace qiv::jtext
