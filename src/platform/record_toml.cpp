/*
 * Lets the record codecs read TOML and words the errors that come of it. toml_parse turns text
 * into a document or an error that quotes the line with carets, first recasting the parser's
 * redefinition complaints as duplicate keys by scanning the source lines again. TomlView then
 * presents a node of the tree as one of the codecs' shapes and hands out child views that point
 * back at their parent. With Text set, errors are placed in the source; otherwise they end with
 * the dotted path of keys. Views point into the parsed tree, so it must stay in place while they
 * are used.
 */
#include "platform/record_toml.h"

#include <algorithm>

#include <fmt/format.h>


namespace qiv::rec {

namespace {

// Static because members_ holds pointers to keys: the one entry of a date-time shown as a table
// needs a key that outlives the view.
const toml::key& datetime_key() {
  static const toml::key k{std::string(kTomlDatetimeKey)};
  return k;
}

// Entry i is the byte offset where line i + 1 begins: "ab\ncd" gives {0, 3}. A text ending in a
// line feed gets a last, empty line.
std::vector<size_t> line_starts_of(std::string_view text) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') starts.push_back(i + 1);
  return starts;
}

// The line (from 1) as the layout quotes it: everything up to its line feed, so a
// CRLF line keeps its carriage return.
std::string_view line_text(std::string_view text, size_t line) {
  // Walks from the top on each call, as the error layout has only the text at hand. A line past
  // the end gives an empty view.
  size_t start = 0;
  for (size_t l = 1; l < line; ++l) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t nl = text.find('\n', start);
  return text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
}

std::string_view doc_line(const TomlDocument& doc, size_t line) {
  if (line == 0 || line > doc.line_starts.size()) return {};
  size_t start = doc.line_starts[line - 1];
  size_t end = line < doc.line_starts.size() ? doc.line_starts[line] - 1 : doc.text.size();
  return doc.text.substr(start, end - start);
}

// Columns count characters, not bytes, so UTF-8 continuation bytes (10xxxxxx) are passed over:
// "é=1" has four bytes but counts 3.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Byte offset within `line` of the character at `column` (from 1).
size_t column_offset(std::string_view line, size_t column) {
  // In "é=1", column 3 passes the two bytes of "é" and then "=", giving offset 3. A column past
  // the end yields line.size(), so check the result before indexing with it.
  size_t i = 0;
  for (size_t c = 1; c < column && i < line.size(); ++c) {
    ++i;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

std::string_view type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "value";
  }
}

bool is_datetime(const toml::node& n) {
  return n.is_date() || n.is_time() || n.is_date_time();
}

// ---- rewriting the parser's redefinition errors ----

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

struct Segment {
  std::string text;
  size_t start;  // byte offset in the line
};

// The segments of the dotted key that starts at byte `i` of `line`.
std::vector<Segment> parse_key(std::string_view line, size_t i) {
  // `a."b c" = 1` gives "a" at 0 and "b c" at 2; the scan stops at the first character that cannot
  // continue the key, such as "=" or a header's "]". An empty result means no key starts at `i`.
  std::vector<Segment> out;
  auto skip_ws = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  for (;;) {
    skip_ws();
    if (i >= line.size()) break;
    // Taken before an opening quote is passed, so it can be matched against the column the parser
    // reports.
    Segment seg{"", i};
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) {
          char e = line[++i];
          switch (e) {
            case 'n': seg.text += '\n'; break;
            case 't': seg.text += '\t'; break;
            case 'r': seg.text += '\r'; break;
            case 'b': seg.text += '\b'; break;
            case 'f': seg.text += '\f'; break;
            default: seg.text += e;
          }
        } else {
          seg.text += line[i];
        }
        ++i;
      }
      // Steps over the closing quote. If there was none, `i` now lies beyond the line, which the
      // later bounds checks allow for.
      ++i;
    } else if (line[i] == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) end = line.size();
      seg.text = std::string(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (bare_key_char(line[i])) {
      while (i < line.size() && bare_key_char(line[i])) seg.text += line[i++];
    } else {
      break;
    }
    out.push_back(std::move(seg));
    skip_ws();
    if (i < line.size() && line[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  return out;
}

// Where the key of the key/value pair around byte `at` starts: after the nearest "{"
// or "," before it, else at the line's first character.
size_t key_start(std::string_view line, size_t at) {
  // In `p = { x = 1, x = 2 }` with `at` 13, this backs up to offset 12, just after the comma, then
  // skips the blank and returns 13.
  size_t i = std::min(at, line.size());
  while (i > 0 && line[i - 1] != '{' && line[i - 1] != ',') --i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

std::vector<std::string> texts(const std::vector<Segment>& segs, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count && i < segs.size(); ++i) out.push_back(segs[i].text);
  return out;
}

// The path of the table that holds the key starting at byte `at` of line `line_no`:
// the inline tables around it on its line, inside the nearest table header above.
std::vector<std::string> enclosing_path(std::string_view text, size_t line_no, size_t at) {
  std::string_view line = line_text(text, line_no);
  // Counts inline tables already closed to the left of `at`; the "{" that opens one of those does
  // not enclose the key.
  int depth = 0;
  for (size_t i = std::min(at, line.size()); i > 0; --i) {
    char c = line[i - 1];
    if (c == '}') ++depth;
    if (c != '{') continue;
    if (depth > 0) {
      --depth;
      continue;
    }
    size_t j = i - 1;
    while (j > 0 && (line[j - 1] == ' ' || line[j - 1] == '\t')) --j;
    // Only a "{" right after "=" has a key that names its table; for another one the path comes
    // from the header alone.
    if (j == 0 || line[j - 1] != '=') break;
    size_t owner = key_start(line, j - 1);
    auto segs = parse_key(line, owner);
    // Outer tables come first: under `[t]`, a key inside `a = { b = { ... } }` gives t, a, b. The
    // owner lies left of `at`, so each call starts further left and the recursion ends.
    auto path = enclosing_path(text, line_no, owner);
    for (auto& s : segs) path.push_back(s.text);
    return path;
  }
  // Starts on the line above, so a header on `line_no` itself is not considered. With no header
  // above, the empty path stands for the document root.
  for (size_t l = line_no; l > 1; --l) {
    std::string_view above = line_text(text, l - 1);
    size_t i = above.find_first_not_of(" \t");
    if (i == std::string_view::npos || above[i] != '[') continue;
    ++i;
    if (i < above.size() && above[i] == '[') ++i;
    return texts(parse_key(above, i), SIZE_MAX);
  }
  return {};
}

std::string duplicate_text(const std::string& key, const std::vector<std::string>& table) {
  if (table.empty()) return "duplicate key `" + key + "` in document root";
  std::string path;
  for (const auto& t : table) path += (path.empty() ? "" : ".") + t;
  return "duplicate key `" + key + "` in table `" + path + "`";
}

// The parser refuses a key given twice as a "redefinition"; say it as a duplicate key,
// pointing at the repeated key.
std::optional<std::string> duplicate_error(std::string_view text, std::string_view desc, size_t line_no,
                                           size_t column) {
  // Recognition rests on the wording of the parser's description. A nullopt makes toml_parse show
  // that description unchanged, so a parser that words it differently would lose the duplicate key
  // text.
  if (desc.find("cannot redefine existing") == std::string_view::npos) return std::nullopt;
  std::string_view line = line_text(text, line_no);
  size_t at = column_offset(line, column);
  bool header = desc.find("table header") != std::string_view::npos;
  if (header) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string_view::npos || line[i] != '[') return std::nullopt;
    ++i;
    if (i < line.size() && line[i] == '[') ++i;
    auto segs = parse_key(line, i);
    if (segs.empty()) return std::nullopt;
    // The last segment is the repeated key and the rest its table: a second `[a.b]` reads
    // "duplicate key `b` in table `a`".
    return toml_error_layout(text, line_no, column, 1,
                             duplicate_text(segs.back().text, texts(segs, segs.size() - 1)));
  }
  size_t start = key_start(line, at);
  auto segs = parse_key(line, start);
  if (segs.empty()) return std::nullopt;
  // "as dotted key-value pair": the error stands at the segment that clashes.
  size_t clash = segs.size() - 1;
  // If no segment starts exactly at the reported byte, the last one remains the clash.
  for (size_t i = 0; i < segs.size(); ++i)
    if (segs[i].start == at) clash = i;
  // The segments before the clash are tables too: `a.b.c = 1` under `[t]`, clashing at "b", is
  // reported in table `t.a`.
  auto table = enclosing_path(text, line_no, start);
  for (size_t i = 0; i < clash; ++i) table.push_back(segs[i].text);
  // A clash at the last segment is shown at the start of the whole key, an earlier one at its own
  // start: "b" in `a.b.c` has two characters before it, so column 3.
  size_t col = char_count(line.substr(0, segs[clash == segs.size() - 1 ? 0 : clash].start)) + 1;
  return toml_error_layout(text, line_no, col, 1, duplicate_text(segs[clash].text, table));
}

// The shape is passed separately because a date-time node can be shown as a table or as text. The
// casts trust it, so it must be the shape the view gave this node.
std::string describe(const toml::node& n, Shape shape, const std::string& text) {
  switch (shape) {
    case Shape::Bool: return n.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case Shape::Uint:
    case Shape::Int: return fmt::format("integer `{}`", n.as_integer()->get());
    case Shape::Float: return "floating point `" + float_text(n.as_floating_point()->get()) + "`";
    case Shape::String: return "string " + debug_quote(text);
    case Shape::Array: return "sequence";
    case Shape::Object: return "map";
    case Shape::Null: return "null";
  }
  return "value";
}

}  // namespace

std::string toml_error_layout(std::string_view text, size_t line, size_t column, size_t carets,
                              std::string_view message) {
  std::string_view content = line_text(text, line);
  std::string gutter(fmt::format("{}", line).size() + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
  out += gutter + "|\n";
  out += fmt::format("{} | ", line);
  out += content;
  out += "\n";
  out += gutter + "|" + std::string(column, ' ') + std::string(std::max<size_t>(carets, 1), '^') + "\n";
  out += message;
  out += "\n";
  return out;
}

std::string toml_datetime_text(const toml::node& n) {
  auto date = [](const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); };
  auto time = [](const toml::time& t) {
    std::string s = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    if (t.nanosecond != 0) {
      // Nine digits keep the leading zeros, then trailing ones go: 500000000 gives ".5" and
      // 1000000 gives ".001". The nonzero check above ensures that the loop meets a digit to stop
      // at.
      std::string frac = fmt::format("{:09}", t.nanosecond);
      while (frac.back() == '0') frac.pop_back();
      s += "." + frac;
    }
    return s;
  };
  if (auto d = n.as_date()) return date(d->get());
  if (auto t = n.as_time()) return time(t->get());
  if (auto dt = n.as_date_time()) {
    const auto& v = dt->get();
    std::string s = date(v.date) + "T" + time(v.time);
    if (v.offset) {
      // The sign is written once and the parts come from the absolute value, so -330 prints
      // "-05:30". A date-time without an offset gets no suffix.
      int m = v.offset->minutes;
      if (m == 0) s += "Z";
      else s += fmt::format("{}{:02}:{:02}", m < 0 ? '-' : '+', std::abs(m) / 60, std::abs(m) % 60);
    }
    return s;
  }
  return {};
}

Result<TomlDocument> toml_parse(std::string_view text) {
  TomlDocument doc;
  doc.text = text;
  doc.line_starts = line_starts_of(text);
  try {
    doc.root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // An unknown position comes as 0; the layout counts from 1.
    size_t line = std::max<size_t>(e.source().begin.line, 1);
    size_t column = std::max<size_t>(e.source().begin.column, 1);
    std::string_view desc = e.description();
    if (auto dup = duplicate_error(text, desc, line, column)) return std::unexpected(std::move(*dup));
    return std::unexpected(toml_error_layout(text, line, column, 1, desc));
  }
  return doc;
}

// ---- views ----

template <bool Text>
TomlView<Text>::TomlView(const TomlDocument& doc) : doc_(&doc), node_(&doc.root) {
  // The root table stands at the start of the text.
  region_ = {1, 1, 1, 1};
  present(false);
}

template <bool Text>
TomlView<Text>::TomlView(const toml::node& root) : node_(&root) {
  present(false);
}

// The child keeps its parent's address, and path() follows it, so the parent must outlive the
// child. The codecs satisfy this by finishing with a child while they still hold the parent.
template <bool Text>
TomlView<Text>::TomlView(const TomlView* parent, std::optional<std::string_view> key, const toml::node& n, Region region,
                         bool datetime_as_text)
    : doc_(parent->doc_), node_(&n), parent_(parent), key_(key), region_(region) {
  present(datetime_as_text);
}

template <bool Text>
void TomlView<Text>::present(bool datetime_as_text) {
  const toml::node& n = *node_;
  if (auto t = n.as_table()) {
    shape_ = Shape::Object;
    members_.reserve(t->size());
    for (const auto& [k, v] : *t) members_.emplace_back(&k, &v);
    if constexpr (Text) {
      // The table iterates in key order, so members are put back in the order they were written;
      // the codecs then stop at the first error in the text.
      std::stable_sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) {
        return a.first->source().begin < b.first->source().begin;
      });
    }
  } else if (n.is_array()) {
    shape_ = Shape::Array;
  } else if (n.is_string()) {
    shape_ = Shape::String;
  } else if (auto i = n.as_integer()) {
    // The sign picks the shape, so a codec for an unsigned type can refuse negative numbers by
    // shape alone.
    shape_ = i->get() < 0 ? Shape::Int : Shape::Uint;
  } else if (n.is_floating_point()) {
    shape_ = Shape::Float;
  } else if (n.is_boolean()) {
    shape_ = Shape::Bool;
  } else if (is_datetime(n)) {
    // Read from text, a date-time is a table with one key, so a plain string field refuses it as a
    // "map". The entry points at this same node, and member() passes `datetime_as_text` to get its
    // text; without that flag the child would be a table again. In the other form it is simply a
    // string.
    if (Text && !datetime_as_text) {
      shape_ = Shape::Object;
      datetime_table_ = true;
      members_.emplace_back(&datetime_key(), node_);
    } else {
      shape_ = Shape::String;
      datetime_text_ = true;
      text_ = toml_datetime_text(n);
    }
  }
}

// Like the other typed accessors, this needs shape() checked first: the cast yields null for a
// node of another type.
template <bool Text>
bool TomlView<Text>::boolean() const {
  return node_->as_boolean()->get();
}

template <bool Text>
uint64_t TomlView<Text>::uint() const {
  // The cast keeps the value because Shape::Uint is given only to integers of zero or more.
  return static_cast<uint64_t>(node_->as_integer()->get());
}

template <bool Text>
int64_t TomlView<Text>::sint() const {
  return node_->as_integer()->get();
}

template <bool Text>
double TomlView<Text>::real() const {
  return node_->as_floating_point()->get();
}

template <bool Text>
const std::string& TomlView<Text>::str() const {
  // This text belongs to the view, so the returned reference is good only while the view lives.
  if (datetime_text_) return text_;
  return node_->as_string()->get();
}

template <bool Text>
size_t TomlView<Text>::size() const {
  return node_->as_array()->size();
}

// An element carries no key, so path() names the array but not the index.
template <bool Text>
TomlView<Text> TomlView<Text>::item(size_t i) const {
  const toml::node& n = (*node_->as_array())[i];
  const auto& s = n.source();
  return TomlView(this, std::nullopt, n, Region{s.begin.line, s.begin.column, s.end.line, s.end.column});
}

template <bool Text>
TomlView<Text> TomlView<Text>::member(size_t i) const {
  // A text date-time's one key holds the date-time's text; it adds no key to the path.
  if (datetime_table_) return TomlView(this, std::nullopt, *node_, region_, true);
  return TomlView(this, members_[i].first->str(), *members_[i].second, child_region(i));
}

template <bool Text>
typename TomlView<Text>::Region TomlView<Text>::key_region(size_t i) const {
  // The made-up key has no place in the source, so the date-time's own region stands in.
  if (datetime_table_) return region_;
  const auto& s = members_[i].first->source();
  return Region{s.begin.line, s.begin.column, s.end.line, s.end.column};
}

// A value stands where its text is. A table that only exists because a deeper header
// or a dotted key names it has no text of its own: it stands at its key.
template <bool Text>
typename TomlView<Text>::Region TomlView<Text>::child_region(size_t i) const {
  if constexpr (!Text) {
    return {};
  } else {
    const toml::key& k = *members_[i].first;
    const toml::node& n = *members_[i].second;
    const auto& s = n.source();
    Region own{s.begin.line, s.begin.column, s.end.line, s.end.column};
    if (own.line == 0) return key_region(i);
    const toml::table* t = n.as_table();
    if (!t || t->is_inline()) return own;
    const auto& ks = k.source();
    std::string_view line = doc_line(*doc_, ks.end.line);
    size_t at = column_offset(line, ks.end.column);
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    // A dot after the key means the table is merely passed through: in `[a.b]`, "a" ends at column
    // 3, offset 2, where the dot is, so table `a` stands at its key, while `b`, followed by "]",
    // keeps its own region.
    if (at < line.size() && line[at] == '.') return key_region(i);
    return own;
  }
}

template <bool Text>
std::string TomlView<Text>::path() const {
  std::vector<std::string_view> keys;
  // Keys are gathered from this view up to the root, then joined in reverse.
  for (const TomlView* v = this; v; v = v->parent_)
    if (v->key_) keys.push_back(*v->key_);
  std::string out;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

template <bool Text>
Error TomlView<Text>::fail_at(const Region& r, std::string_view msg) const {
  if (Text && doc_ && r.line != 0) {
    std::string_view line = doc_line(*doc_, r.line);
    size_t col = std::max<size_t>(r.column, 1);
    // Carets stop at the end of the line. For `port = "x"` the value spans columns 8 to 11, so
    // both `rest` (10 - 7) and `len` are 3. A region that ends on a later line is marked to the
    // end of its first line, and a zero length still gets one caret from the layout.
    size_t rest = char_count(line) >= col ? char_count(line) - (col - 1) : 0;
    size_t len = r.end_line == r.line && r.end_column >= r.column ? r.end_column - r.column : rest;
    return toml_error_layout(doc_->text, r.line, col, std::min(len, rest), msg);
  }
  std::string out(msg);
  out += '\n';
  if (std::string p = path(); !p.empty()) out += "in `" + p + "`\n";
  return out;
}

template <bool Text>
std::string TomlView<Text>::unexpected() const {
  // str() is called only for strings, since it would dereference a null cast on other shapes.
  return describe(*node_, shape_, shape_ == Shape::String ? str() : text_);
}

template <bool Text>
Error TomlView<Text>::key_error(size_t i, std::string msg) const {
  if constexpr (Text) return fail_at(key_region(i), msg);
  else return fail(msg);
}

template <bool Text>
Error TomlView<Text>::enum_shape_error() const {
  if constexpr (Text) return fail("wanted string or table");
  else return fail("invalid type: unit variant, expected string only");
}

template <bool Text>
std::optional<Error> TomlView<Text>::variant_form_error() const {
  // A date-time is neither, whatever it is offered as.
  if (datetime_table_ || datetime_text_) return enum_shape_error();
  if (shape_ == Shape::String) return std::nullopt;
  if (shape_ != Shape::Object) return enum_shape_error();
  // Past these checks a table has exactly one member, which the enum codec relies on when it reads
  // key(0).
  if (members_.empty()) return fail("wanted exactly 1 element, found 0 elements");
  if (members_.size() > 1) return fail("wanted exactly 1 element, more than 1 element");
  return std::nullopt;
}

// A unit value named by the one key holds nothing: an empty table or an empty array.
template <bool Text>
std::optional<Error> TomlView<Text>::variant_payload_error() const {
  // Valid only after variant_form_error() has passed a table. The codec checks the name first, so
  // an unknown variant is reported ahead of a bad payload. `{ broker = {} }` is accepted, while `{
  // broker = 1 }` gives "expected table, found integer".
  const toml::node& n = *members_[0].second;
  std::string msg;
  if (auto t = n.as_table()) {
    if (t->empty()) return std::nullopt;
    msg = "expected empty table";
  } else if (auto a = n.as_array()) {
    if (a->empty()) return std::nullopt;
    msg = "expected empty array";
  } else {
    msg = "expected table, found " + std::string(type_name(n));
  }
  if constexpr (Text) return fail_at(child_region(0), msg);
  else return fail(msg);
}

// The member templates are defined in this source file, so both forms are instantiated here for
// other sources to link against.
template class TomlView<true>;
template class TomlView<false>;

}  // namespace qiv::rec
