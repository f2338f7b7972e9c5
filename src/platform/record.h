// The record layer: every record of the system is described once and read and
// written through that description.
//
// A record is a plain struct that names itself and lists its fields in order:
//
//   struct Hello {
//     uint32_t protocol_version = 0;
//     Role role = Role::Brain;
//     static constexpr std::string_view record_name = "Hello";
//     static constexpr auto record_fields() {
//       return std::tuple{rec::field("protocol_version", &Hello::protocol_version),
//                         rec::field("role", &Hello::role)};
//     }
//   };
//
// Writing gives a JSON object with the keys in field order (fields marked SkipNone,
// SkipEmpty or SkipDefault are left out when absent, empty or equal to their default
// initializer). Reading takes an object (keys in any
// order, unknown keys skipped) or the array form (values by position), and fails with
// the texts agents and peers see:
//   missing field `kind`            duplicate field `role`
//   invalid length 1, expected struct Hello with 2 elements
//   invalid type: integer `5`, expected a string
//   invalid value: integer `-1`, expected u32
//   unknown variant `Brain`, expected `broker` or `brain`
// A field marked Default keeps the value the struct's default initializer gives when
// absent; a std::optional field reads as absent.
//
// Two reading modes: from_text reads JSON text strictly (a repeated key is an error,
// every error ends with " at line {} column {}"); from_json reads an already parsed
// value (a repeated key was settled by the parser: the later value wins) and its
// errors carry no position. Both run the same codecs through a "view" of the input, so
// a third input (TOML) only needs a view of its own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/json_text.h"

namespace qiv::rec {

using Error = std::string;
using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

// ---- field descriptions ----

enum Flags : unsigned {
  Required = 0,
  Default = 1,    // absent (or missing at the end of the array form): keep the default
  SkipNone = 2,   // an empty optional is left out when writing
  SkipEmpty = 4,  // an empty container or text is left out when writing
  SkipDefault = 8,  // a value equal to the default initializer's is left out when writing
};

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, unsigned flags = Required) {
  return {name, member, flags};
}

// Unit enumerations: specialise with the wire names, indexed by the enumerator's value.
//   template <> struct rec::EnumNames<Role> { static constexpr std::array names{...}; };
template <class E>
struct EnumNames;

template <class T>
concept RecordType = requires {
  { T::record_name } -> std::convertible_to<std::string_view>;
  T::record_fields();
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// A count of the machine's size width. size_t is the same type as uint64_t here, so a
// field that range errors must name "usize" holds this instead.
struct usize {
  size_t value = 0;
  friend bool operator==(const usize&, const usize&) = default;
};

// The position of `key` among T's fields (exact, case-sensitive), or the field count
// when no field has that name.
template <RecordType T>
constexpr size_t field_index(std::string_view key) {
  constexpr auto fields = T::record_fields();
  constexpr size_t n = std::tuple_size_v<decltype(fields)>;
  size_t found = n;
  size_t idx = 0;
  std::apply([&](const auto&... f) { ((found == n && f.name == key ? found = idx : 0, ++idx), ...); }, fields);
  return found;
}

// The values SkipDefault can compare with their default: scalars, enumerations, texts
// and records that compare (containers are left to SkipEmpty, since their comparison
// only fails once instantiated).
template <class M>
concept default_comparable = std::is_arithmetic_v<M> || std::is_enum_v<M> || std::is_same_v<M, std::string> ||
                             (RecordType<M> && requires(const M& m) { m == m; });

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- describing found values ----

enum class Shape : uint8_t { Null, Bool, Uint, Int, Float, String, Array, Object };

// Rust-style debug quoting of a string, as the error texts show it.
std::string debug_quote(std::string_view s);
// The same for one character, in single quotes: '@', ' ', '\n', '\''.
std::string debug_quote_char(char32_t ch);
// An optional integer in the same debug form: Some(3), Some(-1) or None.
std::string debug_optional(const std::optional<int64_t>& v);
// Shortest round-trip form of a double, with ".0" for whole numbers.
std::string float_text(double d);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::string_view* names, size_t count);
// "{kind} {record} with {n} element(s)", kind "struct" unless the record names its own.
std::string array_expectation(std::string_view record, size_t fields, std::string_view kind = "struct");

// What a record calls itself in a length error: "struct", or the record's own
// `record_kind` (the alternatives of a tagged variant say "struct variant").
template <class T>
constexpr std::string_view record_kind() {
  if constexpr (requires { T::record_kind; }) return T::record_kind;
  else return "struct";
}

// ---- views: one input under the codecs ----

// An already parsed value; errors carry no position.
class JsonView {
 public:
  explicit JsonView(const Json& v) : v_(&v) {}
  Shape shape() const;
  bool boolean() const { return v_->get<bool>(); }
  uint64_t uint() const;
  int64_t sint() const { return v_->get<int64_t>(); }
  double real() const { return v_->get<double>(); }
  const std::string& str() const { return v_->get_ref<const std::string&>(); }
  size_t size() const { return v_->size(); }
  JsonView item(size_t i) const { return JsonView((*v_)[i]); }
  size_t member_count() const { return v_->size(); }
  const std::string& key(size_t i) const { return (object().begin() + static_cast<ptrdiff_t>(i))->first; }
  JsonView member(size_t i) const { return JsonView((object().begin() + static_cast<ptrdiff_t>(i))->second); }
  Json value() const { return *v_; }
  std::string unexpected() const;

  static constexpr bool kRejectsDuplicates = false;
  static constexpr bool kTrailingIsLength = true;
  Error type_error(std::string msg) const { return msg; }
  Error end_error(std::string msg) const { return msg; }
  Error key_error(size_t, std::string msg) const { return msg; }
  Error item_error(size_t, std::string msg) const { return msg; }
  Error enum_shape_error() const { return "invalid type: " + unexpected() + ", expected string or map"; }

 private:
  const Json::object_t& object() const { return v_->get_ref<const Json::object_t&>(); }
  const Json* v_;
};

// A node of strictly read text; errors end with the reader's position.
class TextView {
 public:
  TextView(const jtext::Document& doc, const jtext::Node& n) : doc_(&doc), n_(&n) {}
  Shape shape() const { return static_cast<Shape>(n_->type); }
  bool boolean() const { return n_->boolean; }
  uint64_t uint() const { return n_->uint; }
  int64_t sint() const { return n_->sint; }
  double real() const { return n_->real; }
  const std::string& str() const { return n_->str; }
  size_t size() const { return n_->items.size(); }
  TextView item(size_t i) const { return TextView(*doc_, n_->items[i]); }
  size_t member_count() const { return n_->members.size(); }
  const std::string& key(size_t i) const { return n_->members[i].first; }
  TextView member(size_t i) const { return TextView(*doc_, n_->members[i].second); }
  Json value() const { return jtext::to_json(*n_); }
  std::string unexpected() const;

  static constexpr bool kRejectsDuplicates = true;
  static constexpr bool kTrailingIsLength = false;
  // A scalar of the wrong type is reported after it, a container where it opens.
  Error type_error(std::string msg) const {
    bool container = n_->type == jtext::Type::Array || n_->type == jtext::Type::Object;
    return msg + at(container ? n_->start : n_->end);
  }
  Error end_error(std::string msg) const { return msg + at(n_->end); }
  Error key_error(size_t i, std::string msg) const { return msg + at(n_->key_end[i]); }
  // Past the declared length of an array form: the reader stops at the extra element.
  Error item_error(size_t i, std::string msg) const;
  Error enum_shape_error() const { return "expected value" + at(n_->start + 1); }

 private:
  std::string at(size_t offset) const { return jtext::position_suffix(doc_->text, offset); }
  const jtext::Document* doc_;
  const jtext::Node* n_;
};

// ---- codecs ----

template <class T, class = void>
struct Codec;

template <class T>
Json to_json(const T& value) {
  return Codec<T>::write(value);
}

template <class T, class V>
Status read_into(const V& v, T& out) {
  return Codec<T>::read(v, out);
}

template <class T>
Result<T> from_json(const Json& j) {
  T out{};
  if (auto s = Codec<T>::read(JsonView(j), out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class T>
Result<T> from_text(std::string_view text) {
  auto doc = jtext::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  T out{};
  if (auto s = Codec<T>::read(TextView(*doc, doc->root), out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

namespace detail {
template <class V>
Error invalid_type(const V& v, std::string_view expected) {
  return v.type_error("invalid type: " + v.unexpected() + ", expected " + std::string(expected));
}
template <class V>
Error invalid_value(const V& v, std::string_view found, std::string_view expected) {
  return v.end_error("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else return "i64";
}
template <class I>
Status read_int(const auto& v, I& out, std::string_view name) {
  switch (v.shape()) {
    case Shape::Uint: {
      uint64_t u = v.uint();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return std::unexpected(invalid_value(v, "integer `" + std::to_string(u) + "`", name));
      out = static_cast<I>(u);
      return {};
    }
    case Shape::Int: {
      int64_t s = v.sint();
      if constexpr (std::is_unsigned_v<I>) {
        return std::unexpected(invalid_value(v, "integer `" + std::to_string(s) + "`", name));
      } else {
        if (s < static_cast<int64_t>(std::numeric_limits<I>::min()))
          return std::unexpected(invalid_value(v, "integer `" + std::to_string(s) + "`", name));
        out = static_cast<I>(s);
        return {};
      }
    }
    default:
      return std::unexpected(invalid_type(v, name));
  }
}
}  // namespace detail

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static Json write(I v) { return Json(v); }
  template <class V>
  static Status read(const V& v, I& out) {
    return detail::read_int(v, out, detail::int_name<I>());
  }
};

template <>
struct Codec<usize> {
  static Json write(usize v) { return Json(v.value); }
  template <class V>
  static Status read(const V& v, usize& out) {
    return detail::read_int(v, out.value, "usize");
  }
};

template <>
struct Codec<bool> {
  static Json write(bool v) { return Json(v); }
  template <class V>
  static Status read(const V& v, bool& out) {
    if (v.shape() != Shape::Bool) return std::unexpected(detail::invalid_type(v, "a boolean"));
    out = v.boolean();
    return {};
  }
};

template <>
struct Codec<double> {
  static Json write(double v) { return Json(v); }
  template <class V>
  static Status read(const V& v, double& out) {
    switch (v.shape()) {
      case Shape::Float: out = v.real(); return {};
      case Shape::Uint: out = static_cast<double>(v.uint()); return {};
      case Shape::Int: out = static_cast<double>(v.sint()); return {};
      default: return std::unexpected(detail::invalid_type(v, "f64"));
    }
  }
};

template <>
struct Codec<std::string> {
  static Json write(const std::string& v) { return Json(v); }
  template <class V>
  static Status read(const V& v, std::string& out) {
    if (v.shape() != Shape::String) return std::unexpected(detail::invalid_type(v, "a string"));
    out = v.str();
    return {};
  }
};

// Any JSON value, kept as it came.
template <>
struct Codec<Json> {
  static Json write(const Json& v) { return v; }
  template <class V>
  static Status read(const V& v, Json& out) {
    out = v.value();
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
  template <class V>
  static Status read(const V& v, std::optional<T>& out) {
    if (v.shape() == Shape::Null) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto s = Codec<T>::read(v, inner); !s) return s;
    out = std::move(inner);
    return {};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Json write(const std::vector<T>& v) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(Codec<T>::write(x));
    return a;
  }
  template <class V>
  static Status read(const V& v, std::vector<T>& out) {
    if (v.shape() != Shape::Array) return std::unexpected(detail::invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      T x{};
      if (auto s = Codec<T>::read(v.item(i), x); !s) return s;
      out.push_back(std::move(x));
    }
    return {};
  }
};

// Maps are objects in byte order of their keys; a repeated key's later value wins.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Json write(const std::map<std::string, T>& m) {
    Json o = Json::object();
    for (const auto& [k, x] : m) o[k] = Codec<T>::write(x);
    return o;
  }
  template <class V>
  static Status read(const V& v, std::map<std::string, T>& out) {
    if (v.shape() != Shape::Object) return std::unexpected(detail::invalid_type(v, "a map"));
    out.clear();
    for (size_t i = 0; i < v.member_count(); ++i) {
      T x{};
      if (auto s = Codec<T>::read(v.member(i), x); !s) return s;
      out[std::string(v.key(i))] = std::move(x);
    }
    return {};
  }
};

// Ordered sets are arrays; a repeated element collapses.
template <class T>
struct Codec<std::set<T>> {
  static Json write(const std::set<T>& v) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(Codec<T>::write(x));
    return a;
  }
  template <class V>
  static Status read(const V& v, std::set<T>& out) {
    if (v.shape() != Shape::Array) return std::unexpected(detail::invalid_type(v, "a sequence"));
    out.clear();
    for (size_t i = 0; i < v.size(); ++i) {
      T x{};
      if (auto s = Codec<T>::read(v.item(i), x); !s) return s;
      out.insert(std::move(x));
    }
    return {};
  }
};

template <NamedEnum E>
std::string_view enum_name(E e) {
  return EnumNames<E>::names[static_cast<size_t>(e)];
}

template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view s) {
  const auto& names = EnumNames<E>::names;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

template <NamedEnum E>
std::string unknown_variant(std::string_view got) {
  const auto& names = EnumNames<E>::names;
  return "unknown variant `" + std::string(got) + "`, expected " + expected_names(names.data(), names.size());
}

template <NamedEnum E>
struct Codec<E> {
  static Json write(E e) { return Json(std::string(enum_name(e))); }
  template <class V>
  static Status read(const V& v, E& out) {
    // A view may judge the forms itself: whether the value is a name or a table that
    // can name a variant at all, then the name (in the table form reported at the
    // key), then what the table's one key holds.
    if constexpr (requires { v.variant_form_error(); v.variant_payload_error(); }) {
      if (auto err = v.variant_form_error()) return std::unexpected(std::move(*err));
      if (v.shape() == Shape::String) return from_name(v, v.str(), out);
      auto e = enum_from_name<E>(v.key(0));
      if (!e) return std::unexpected(v.key_error(0, unknown_variant<E>(v.key(0))));
      if (auto err = v.variant_payload_error()) return std::unexpected(std::move(*err));
      out = *e;
      return {};
    } else {
      if (v.shape() == Shape::String) return from_name(v, v.str(), out);
    }
    // The externally tagged form of a unit variant: {"name": null}.
    if (v.shape() == Shape::Object) {
      if (v.member_count() != 1)
        return std::unexpected(detail::invalid_value(v, "map", "map with a single key"));
      if (auto s = from_name(v, v.key(0), out); !s) return s;
      if (v.member(0).shape() != Shape::Null)
        return std::unexpected(detail::invalid_type(v.member(0), "unit variant"));
      return {};
    }
    return std::unexpected(v.enum_shape_error());
  }

 private:
  template <class V>
  static Status from_name(const V& v, std::string_view name, E& out) {
    auto e = enum_from_name<E>(name);
    if (!e) return std::unexpected(v.end_error(unknown_variant<E>(name)));
    out = *e;
    return {};
  }
};

template <RecordType T>
struct Codec<T> {
  static constexpr auto fields = T::record_fields();
  static constexpr size_t N = std::tuple_size_v<decltype(fields)>;

  static Json write(const T& rec) {
    Json o = Json::object();
    std::apply([&](const auto&... f) { (write_field(o, rec, f), ...); }, fields);
    return o;
  }

  template <class V>
  static Status read(const V& v, T& out) {
    if (v.shape() == Shape::Object) return read_object(v, out);
    if (v.shape() == Shape::Array) return read_array(v, out);
    return std::unexpected(detail::invalid_type(v, "struct " + std::string(T::record_name)));
  }

  // The array form from element `skip` on: the fields by position after `skip`
  // leading elements that belong to someone else (a variant's tag).
  template <class V>
  static Status read_array(const V& v, T& out, size_t skip = 0) {
    size_t n = v.size() > skip ? v.size() - skip : 0;
    Status st;
    size_t idx = 0;
    std::apply([&](const auto&... f) {
      ((st ? (st = element(v, out, f, idx, n, skip), 0) : 0, ++idx), ...);
    }, fields);
    if (!st) return st;
    if constexpr (requires { V::kIgnoresTrailing; }) {
      if (V::kIgnoresTrailing) return {};
    }
    if (n > N) {
      if constexpr (V::kTrailingIsLength)
        return std::unexpected(v.end_error("invalid length " + std::to_string(n) + ", expected fewer elements in array"));
      else
        return std::unexpected(v.item_error(N + skip, "trailing characters"));
    }
    return {};
  }

 private:
  template <class M>
  static bool empty_value(const M& m) {
    if constexpr (requires { m.empty(); }) return m.empty();
    else return false;
  }

  template <class F, class M>
  static bool is_default(const F& f, const M& m) {
    if constexpr (default_comparable<M>) return m == T{}.*(f.member);
    else return false;
  }

  template <class F>
  static void write_field(Json& o, const T& rec, const F& f) {
    const auto& m = rec.*(f.member);
    if (f.flags & SkipNone) {
      if constexpr (is_optional<std::remove_cvref_t<decltype(m)>>::value) {
        if (!m) return;
      }
    }
    if ((f.flags & SkipEmpty) && empty_value(m)) return;
    if ((f.flags & SkipDefault) && is_default(f, m)) return;
    o[std::string(f.name)] = Codec<std::remove_cvref_t<decltype(m)>>::write(m);
  }

  // Calls fn(field, index) for the field at index i.
  template <class Fn, size_t... I>
  static void visit(size_t i, Fn&& fn, std::index_sequence<I...>) {
    ((i == I ? (fn(std::get<I>(fields), I), 0) : 0), ...);
  }

  static size_t find(std::string_view key) { return field_index<T>(key); }

  template <class V>
  static Status read_object(const V& v, T& out) {
    std::array<bool, N> seen{};
    for (size_t k = 0; k < v.member_count(); ++k) {
      size_t idx = find(v.key(k));
      if (idx == N) continue;
      if (seen[idx] && V::kRejectsDuplicates)
        return std::unexpected(v.key_error(k, "duplicate field `" + std::string(v.key(k)) + "`"));
      seen[idx] = true;
      Status st;
      visit(idx, [&](const auto& f, size_t) {
        auto& m = out.*(f.member);
        st = Codec<std::remove_cvref_t<decltype(m)>>::read(v.member(k), m);
      }, std::make_index_sequence<N>{});
      if (!st) return st;
    }
    Status st;
    size_t idx = 0;
    std::apply([&](const auto&... f) {
      ((st && !seen[idx] ? (st = absent(v, out, f), 0) : 0, ++idx), ...);
    }, fields);
    return st;
  }

  template <class V, class F>
  static Status absent(const V& v, T& out, const F& f) {
    if (f.flags & Default) return {};
    auto& m = out.*(f.member);
    if constexpr (is_optional<std::remove_cvref_t<decltype(m)>>::value) {
      m.reset();
      return {};
    } else {
      return std::unexpected(v.end_error("missing field `" + std::string(f.name) + "`"));
    }
  }

  template <class V, class F>
  static Status element(const V& v, T& out, const F& f, size_t idx, size_t n, size_t skip) {
    auto& m = out.*(f.member);
    if (idx < n) return Codec<std::remove_cvref_t<decltype(m)>>::read(v.item(idx + skip), m);
    if (f.flags & Default) return {};
    // The length is the position of the element that is missing: defaulted fields
    // before it were passed over.
    return std::unexpected(v.end_error("invalid length " + std::to_string(idx) + ", expected " +
                                       array_expectation(T::record_name, N, record_kind<T>())));
  }
};

}  // namespace qiv::rec
