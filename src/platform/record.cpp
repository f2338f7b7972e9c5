/*
 * Words values for messages: quoted strings and characters, floats, lists of expected names, and
 * descriptions of a value that was not expected. JsonView and TextView each reduce their value to
 * a Shape and pass it to one describe function, so equal values read alike from either source.
 * Strings and single characters share one escaping step, and floats have their own layout.
 */
#include "platform/record.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/utf8.h"

namespace qiv::rec {

namespace {
struct Range {
  char32_t lo, hi;
};

// The characters a debug form shows as \u{..}: controls, format characters, separators
// other than the space, private use, noncharacters, and the combining marks of the main
// blocks (a mark shown bare would join the quote or the character before it).
constexpr Range kEscaped[] = {
    {0x00, 0x1F},       {0x7F, 0x9F},       {0xA0, 0xA0},       {0xAD, 0xAD},       {0x300, 0x36F},
    {0x483, 0x489},     {0x591, 0x5BD},     {0x5BF, 0x5BF},     {0x5C1, 0x5C2},     {0x5C4, 0x5C5},
    {0x5C7, 0x5C7},     {0x600, 0x605},     {0x610, 0x61A},     {0x61C, 0x61C},     {0x64B, 0x65F},
    {0x670, 0x670},     {0x6D6, 0x6DD},     {0x6DF, 0x6E4},     {0x6E7, 0x6E8},     {0x6EA, 0x6ED},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x1AB0, 0x1ACE},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x20D0, 0x20F0},   {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
};

bool escaped(char32_t cp) {
  // Clearing the lowest bit matches both xFFFE and xFFFF in any plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // the noncharacters ending every plane
  for (const auto& r : kEscaped)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

void debug_escape(std::string& out, char32_t cp, char quote) {
  switch (cp) {
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  if (cp == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (escaped(cp)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
  } else {
    utf8::append(out, cp);
  }
}
}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) debug_escape(out, utf8::next(s, i), '"');
  out += '"';
  return out;
}

std::string debug_optional(const std::optional<int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string debug_quote_char(char32_t ch) {
  std::string out = "'";
  debug_escape(out, ch, '\'');
  out += '\'';
  return out;
}

// Reduces the number to its significant digits and the decimal exponent of the first one, then
// lays these out again. The result always shows a point or an exponent unless it is NaN or
// infinite, so 1500 becomes "1500.0" and can't be taken for an integer.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Zero must leave here: it has no nonzero digit, and the search for one below would find
  // nothing.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest digits and exponent, laid out the way the reader shows numbers: plain
  // decimals for moderate magnitudes, "1e20" style beyond.
  std::string g = fmt::format("{}", d);  // shortest round-trip digits
  bool neg = g[0] == '-';
  if (neg) g.erase(0, 1);
  std::string digits;
  int exp = 0;  // d = 0.digits... scaled: first digit at 10^exp
  if (auto e = g.find('e'); e != std::string::npos) {
    for (char c : g.substr(0, e))
      if (c != '.') digits += c;
    // stoi takes the sign and leading zeros, so "1.5e-07" gives -7, later printed as "1.5e-7".
    exp = std::stoi(g.substr(e + 1));
  } else {
    auto dot = g.find('.');
    std::string ip = g.substr(0, dot), fp = dot == std::string::npos ? "" : g.substr(dot + 1);
    if (ip != "0") {
      digits = ip + fp;
      exp = static_cast<int>(ip.size()) - 1;
    } else {
      // For 0.00025 the fraction is "00025": z is 3, digits "25" and exp -4.
      size_t z = fp.find_first_not_of('0');
      digits = fp.substr(z);
      exp = -static_cast<int>(z) - 1;
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // With trailing zeros stripped, 1500 has digits "15", kk 4 and len 2; the layout below puts the
  // two zeros back.
  int kk = exp + 1;  // digits before the decimal point
  int len = static_cast<int>(digits.size());
  std::string out;
  // Plain decimals run from 0.00001 (kk -4) up to 1e15 (kk 16), written in full; 1e-6 and 1e16
  // take the exponent form.
  if (kk > -5 && kk <= 16) {
    if (kk <= 0) {
      out = "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
    } else if (kk >= len) {
      out = digits + std::string(static_cast<size_t>(kk - len), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
    }
  } else {
    out = digits.substr(0, 1);
    if (len > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exp);
  }
  return neg ? "-" + out : out;
}

// Three or more names read "one of `a`, `b`, `c`"; one or two need no such lead, and none has its
// own wording.
std::string expected_names(const std::string_view* names, size_t count) {
  auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 0) return "no variants";
  if (count == 1) return q(names[0]);
  if (count == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += q(names[i]);
  }
  return out;
}

std::string array_expectation(std::string_view record, size_t fields, std::string_view kind) {
  return fmt::format("{} {} with {} element{}", kind, record, fields, fields == 1 ? "" : "s");
}

namespace {
// Reads only the argument that belongs to the shape, so callers may pass anything for the rest; s
// must be non-null for String.
std::string describe(Shape shape, bool b, uint64_t u, int64_t i, double d, const std::string* s) {
  switch (shape) {
    case Shape::Null: return "null";
    case Shape::Bool: return b ? "boolean `true`" : "boolean `false`";
    case Shape::Uint: return fmt::format("integer `{}`", u);
    case Shape::Int: return fmt::format("integer `{}`", i);
    case Shape::Float: return "floating point `" + float_text(d) + "`";
    case Shape::String: return "string " + debug_quote(*s);
    case Shape::Array: return "sequence";
    case Shape::Object: return "map";
  }
  return "value";
}
}  // namespace

Shape JsonView::shape() const {
  switch (v_->type()) {
    case Json::value_t::null: return Shape::Null;
    case Json::value_t::boolean: return Shape::Bool;
    case Json::value_t::number_unsigned: return Shape::Uint;
    // A non-negative number stored as signed counts as Uint, so 5 is described the same however it
    // was stored.
    case Json::value_t::number_integer: return v_->get<int64_t>() >= 0 ? Shape::Uint : Shape::Int;
    case Json::value_t::number_float: return Shape::Float;
    case Json::value_t::string: return Shape::String;
    case Json::value_t::array: return Shape::Array;
    case Json::value_t::object: return Shape::Object;
    default: return Shape::Null;
  }
}

// Meant for values whose shape is Uint: a signed one is then known to be non-negative, while a
// negative one would wrap to a huge number.
uint64_t JsonView::uint() const {
  if (v_->is_number_unsigned()) return v_->get<uint64_t>();
  return static_cast<uint64_t>(v_->get<int64_t>());
}

// Each accessor is called only when the shape matches its type; the other arguments get
// placeholders that describe ignores.
std::string JsonView::unexpected() const {
  Shape s = shape();
  return describe(s, s == Shape::Bool && boolean(), s == Shape::Uint ? uint() : 0, s == Shape::Int ? sint() : 0,
                  s == Shape::Float ? real() : 0, s == Shape::String ? &str() : nullptr);
}

std::string TextView::unexpected() const {
  return describe(shape(), n_->boolean, n_->uint, n_->sint, n_->real, &n_->str);
}

// The index is not checked, so i must name an existing item. The message ends with that item's own
// start, raised by one, rather than the position of the whole array.
Error TextView::item_error(size_t i, std::string msg) const {
  return msg + at(n_->items[i].start + 1);
}

}  // namespace qiv::rec
