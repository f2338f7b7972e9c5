// The TOML side of the record layer: the same records and codecs as record.h, read
// from TOML.
//
// Two sources, one set of codecs:
//   from_toml_text<T>(text)  parses the text and reads its root table. Tables list their
//                            keys in document order; every error points at the spot:
//                              TOML parse error at line 3, column 8
//                                |
//                              3 | kind = 5
//                                |        ^
//                              invalid type: integer `5`, expected a string
//   from_toml<T>(value)      reads an in-memory value (toml++), whose tables list their
//                            keys in ascending byte order. There is no position, so the
//                            message is followed by the dotted key path:
//                              invalid type: integer `5`, expected a string
//                              in `adapter.kind`
// Every error text ends with a line feed. to_toml<T>(record) writes the other way, into
// an in-memory value that reads back equal.
//
// How TOML meets the codecs:
// - a table is a map, an array (inline or of tables) a sequence; there is no null, so
//   an optional field is unset exactly when its key is absent;
// - a unit enumeration is a string, or a table with one key naming the value whose own
//   value is empty ("wanted exactly 1 element, found 0 elements", "expected empty
//   table", ...); any other value fails with "wanted string or table" (text) or
//   "invalid type: unit variant, expected string only" (in memory);
// - a date-time in text reads as a table holding one private key, so a record skips it
//   and a string field refuses a "map"; in memory it reads as its text;
// - elements past a record's last field are ignored in text and refused in memory
//   ("invalid length 9, expected fewer elements in array").
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "platform/record.h"

namespace qiv::rec {

// A parsed TOML document and the text it came from (which must outlive it).
struct TomlDocument {
  std::string_view text;
  toml::table root;
  std::vector<size_t> line_starts;  // byte offset of each line's first byte
};

// Parses TOML text; a syntax error (a repeated key included) comes in the layout above.
Result<TomlDocument> toml_parse(std::string_view text);

// The positioned error layout: the header line, the gutter, the quoted source line
// (line and column from 1, the column in characters), `carets` carets (at least one)
// under the column, then the message.
std::string toml_error_layout(std::string_view text, size_t line, size_t column, size_t carets,
                              std::string_view message);

// The key name under which a text date-time offers its value.
inline constexpr std::string_view kTomlDatetimeKey = "$__toml_private_datetime";

// A date-time value as text: "1979-05-27T07:32:00Z", "07:32:00.5", "1979-05-27".
std::string toml_datetime_text(const toml::node& n);

// One value under the codecs. Text = true: a node of a parsed document, with
// positions; Text = false: a node of an in-memory value. A view refers to the value,
// the document and its parent view (for the key path): it lives only while the codec
// that asked for it runs.
template <bool Text>
class TomlView {
 public:
  // The root of a document (text views) or of an in-memory value.
  explicit TomlView(const TomlDocument& doc);
  explicit TomlView(const toml::node& root);

  Shape shape() const { return shape_; }
  bool boolean() const;
  uint64_t uint() const;
  int64_t sint() const;
  double real() const;
  const std::string& str() const;
  size_t size() const;
  TomlView item(size_t i) const;
  size_t member_count() const { return members_.size(); }
  std::string_view key(size_t i) const { return members_[i].first->str(); }
  TomlView member(size_t i) const;
  const toml::node& node() const { return *node_; }
  std::string unexpected() const;

  static constexpr bool kRejectsDuplicates = true;
  static constexpr bool kTrailingIsLength = !Text;
  static constexpr bool kIgnoresTrailing = Text;
  Error type_error(std::string msg) const { return fail(msg); }
  Error end_error(std::string msg) const { return fail(msg); }
  Error key_error(size_t i, std::string msg) const;
  Error item_error(size_t i, std::string msg) const { return item(i).fail(msg); }
  Error enum_shape_error() const;
  std::optional<Error> variant_form_error() const;
  std::optional<Error> variant_payload_error() const;

 private:
  struct Region {
    uint32_t line = 0, column = 0, end_line = 0, end_column = 0;
  };
  using Member = std::pair<const toml::key*, const toml::node*>;

  TomlView(const TomlView* parent, std::optional<std::string_view> key, const toml::node& n, Region region,
           bool datetime_as_text = false);
  void present(bool datetime_as_text);
  std::string path() const;
  Error fail(std::string_view msg) const { return fail_at(region_, msg); }
  Error fail_at(const Region& r, std::string_view msg) const;
  Region key_region(size_t i) const;
  Region child_region(size_t i) const;

  const TomlDocument* doc_ = nullptr;
  const toml::node* node_ = nullptr;
  const TomlView* parent_ = nullptr;  // for the key path
  std::optional<std::string_view> key_;  // this value's key in its parent table, if any
  Region region_;
  Shape shape_ = Shape::Null;
  bool datetime_table_ = false;  // a text date-time offered as a one-key table
  bool datetime_text_ = false;   // a date-time offered as its text
  std::string text_;             // that text
  std::vector<Member> members_;  // tables: keys in the source's order
};

using TomlTextView = TomlView<true>;
using TomlValueView = TomlView<false>;

extern template class TomlView<true>;
extern template class TomlView<false>;

template <class T>
Result<T> from_toml_document(const TomlDocument& doc) {
  T out{};
  if (auto s = Codec<T>::read(TomlTextView(doc), out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class T>
Result<T> from_toml_text(std::string_view text) {
  auto doc = toml_parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return from_toml_document<T>(*doc);
}

template <class T>
Result<T> from_toml(const toml::node& value) {
  T out{};
  if (auto s = Codec<T>::read(TomlValueView(value), out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Any TOML value kept as written (not interpreted by the reader); a deep copy.
class TomlValue {
 public:
  TomlValue() = default;
  explicit TomlValue(const toml::node& n) { holder_.push_back(n); }
  // The value, or null for a default-constructed one.
  const toml::node* get() const { return holder_.empty() ? nullptr : holder_.get(0); }
  friend bool operator==(const TomlValue& a, const TomlValue& b) { return a.holder_ == b.holder_; }

 private:
  toml::array holder_;  // the value as its one element
};

template <>
struct Codec<TomlValue> {
  template <class V>
  static Status read(const V& v, TomlValue& out) {
    out = TomlValue(v.node());
    return {};
  }
};

// A TOML table kept as written (not interpreted by the reader).
template <>
struct Codec<toml::table> {
  template <class V>
  static Status read(const V& v, toml::table& out) {
    if constexpr (requires { v.node(); }) {
      if (v.shape() == Shape::Object && v.node().is_table()) {
        out = *v.node().as_table();
        return {};
      }
    }
    return std::unexpected(detail::invalid_type(v, "a map"));
  }
};

// ---- keys a record does not read ----
//
// Reading skips every key a record does not declare, so a misspelt key or table is lost
// without a word. unknown_toml_keys<T>(table) walks a table the way T's reader would
// (records, optional records, maps and lists of records; arrays in the positional form
// and unread values are not entered) and names each key that no field declares, in
// the order of the document.

// One step of a path: a table key, or the position in an array of tables.
struct TomlStep {
  std::string key;
  std::optional<size_t> index;
};

struct TomlUnknownKey {
  std::vector<TomlStep> path;           // from the walked table down to the unknown key, which is last
  std::vector<std::string_view> known;  // the field names declared where it stands
  const toml::node* value = nullptr;    // what the unknown key holds
  toml::source_position at{};           // where the key is written, when read from text
};

template <class M>
struct TomlKeyWalk {
  static void walk(const toml::node&, std::vector<TomlStep>&, std::vector<TomlUnknownKey>&) {}
};

template <class M>
struct TomlKeyWalk<std::optional<M>> : TomlKeyWalk<M> {};

template <class M>
struct TomlKeyWalk<std::vector<M>> {
  static void walk(const toml::node& n, std::vector<TomlStep>& path, std::vector<TomlUnknownKey>& out) {
    const auto* arr = n.as_array();
    if (!arr) return;
    for (size_t i = 0; i < arr->size(); ++i) {
      path.push_back({.key = {}, .index = i});
      TomlKeyWalk<M>::walk(*arr->get(i), path, out);
      path.pop_back();
    }
  }
};

template <class M>
struct TomlKeyWalk<std::map<std::string, M>> {
  static void walk(const toml::node& n, std::vector<TomlStep>& path, std::vector<TomlUnknownKey>& out) {
    const auto* t = n.as_table();
    if (!t) return;
    for (const auto& [k, v] : *t) {
      path.push_back({.key = std::string(k.str()), .index = std::nullopt});
      TomlKeyWalk<M>::walk(v, path, out);
      path.pop_back();
    }
  }
};

template <RecordType T>
struct TomlKeyWalk<T> {
  static void walk(const toml::node& n, std::vector<TomlStep>& path, std::vector<TomlUnknownKey>& out) {
    const auto* t = n.as_table();
    if (!t) return;
    constexpr auto fields = T::record_fields();
    for (const auto& [k, v] : *t) {
      bool known = false;
      auto enter = [&](const auto& f) {
        if (known || f.name != k.str()) return;
        known = true;
        using M = std::remove_cvref_t<decltype(std::declval<const T&>().*(f.member))>;
        path.push_back({.key = std::string(k.str()), .index = std::nullopt});
        TomlKeyWalk<M>::walk(v, path, out);
        path.pop_back();
      };
      std::apply([&](const auto&... f) { (enter(f), ...); }, fields);
      if (known) continue;
      TomlUnknownKey u{.path = path, .known = {}, .value = &v, .at = k.source().begin};
      u.path.push_back({.key = std::string(k.str()), .index = std::nullopt});
      std::apply([&](const auto&... f) { (u.known.push_back(f.name), ...); }, fields);
      out.push_back(std::move(u));
    }
  }
};

template <RecordType T>
std::vector<TomlUnknownKey> unknown_toml_keys(const toml::table& table, std::vector<TomlStep> prefix = {}) {
  std::vector<TomlUnknownKey> out;
  TomlKeyWalk<T>::walk(table, prefix, out);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  return out;
}

// ---- writing into an in-memory value ----
//
// A record becomes a table of its fields (a toml++ table keeps its keys in byte order);
// a field marked SkipNone, SkipEmpty or SkipDefault is left out when unset, empty or
// equal to its default initializer, and since TOML has no null an unset optional is
// always left out. Enumerations are written by their
// names, maps as tables, lists as arrays. An unsigned value above the largest TOML
// integer fails with "u64 value was too large".

template <class T, class = void>
struct TomlWrite;

template <class I>
struct TomlWrite<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  template <class Put>
  static Status write(I v, Put&& put) {
    if constexpr (std::is_unsigned_v<I>) {
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::unexpected(Error("u64 value was too large"));
    }
    put(static_cast<int64_t>(v));
    return {};
  }
};

template <>
struct TomlWrite<usize> {
  template <class Put>
  static Status write(usize v, Put&& put) {
    return TomlWrite<size_t>::write(v.value, put);
  }
};

template <class T>
struct TomlWrite<T, std::enable_if_t<std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                                     std::is_same_v<T, std::string> || std::is_same_v<T, toml::table>>> {
  template <class Put>
  static Status write(const T& v, Put&& put) {
    put(v);
    return {};
  }
};

template <>
struct TomlWrite<TomlValue> {
  template <class Put>
  static Status write(const TomlValue& v, Put&& put) {
    if (v.get()) put(*v.get());
    return {};
  }
};

template <NamedEnum E>
struct TomlWrite<E> {
  template <class Put>
  static Status write(E e, Put&& put) {
    put(std::string(enum_name(e)));
    return {};
  }
};

template <class T>
struct TomlWrite<std::optional<T>> {
  template <class Put>
  static Status write(const std::optional<T>& v, Put&& put) {
    return v ? TomlWrite<T>::write(*v, put) : Status{};
  }
};

template <class T>
struct TomlWrite<std::vector<T>> {
  template <class Put>
  static Status write(const std::vector<T>& v, Put&& put) {
    toml::array out;
    for (const auto& x : v)
      if (auto s = TomlWrite<T>::write(x, [&](auto&& c) { out.push_back(c); }); !s) return s;
    put(std::move(out));
    return {};
  }
};

template <class T>
struct TomlWrite<std::map<std::string, T>> {
  template <class Put>
  static Status write(const std::map<std::string, T>& m, Put&& put) {
    toml::table out;
    for (const auto& [k, x] : m)
      if (auto s = TomlWrite<T>::write(x, [&](auto&& c) { out.insert_or_assign(k, c); }); !s) return s;
    put(std::move(out));
    return {};
  }
};

template <RecordType T>
struct TomlWrite<T> {
  template <class Put>
  static Status write(const T& rec, Put&& put) {
    toml::table out;
    Status st;
    std::apply([&](const auto&... f) { ((st ? (st = field(out, rec, f), 0) : 0), ...); }, T::record_fields());
    if (!st) return st;
    put(std::move(out));
    return {};
  }

 private:
  template <class F>
  static Status field(toml::table& out, const T& rec, const F& f) {
    const auto& m = rec.*(f.member);
    if constexpr (requires { m.empty(); }) {
      if ((f.flags & SkipEmpty) && m.empty()) return {};
    }
    if constexpr (default_comparable<std::remove_cvref_t<decltype(m)>>) {
      if ((f.flags & SkipDefault) && m == T{}.*(f.member)) return {};
    }
    return TomlWrite<std::remove_cvref_t<decltype(m)>>::write(
        m, [&](auto&& c) { out.insert_or_assign(std::string(f.name), c); });
  }
};

template <RecordType T>
Result<toml::table> to_toml(const T& rec) {
  toml::table out;
  if (auto s = TomlWrite<T>::write(rec, [&](toml::table&& t) { out = std::move(t); }); !s)
    return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace qiv::rec
