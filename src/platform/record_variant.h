// Records that come in several variants, in the two shapes besides the enumerations'
// own: untagged (a value is whichever variant reads it) and internally tagged (one key
// of the object names the variant, the variant's own fields beside it).
//
// A std::variant of records takes one of the shapes by a specialisation:
//
//   using KeyCmd = std::variant<Key, Text, Delay, Commit>;
//   template <> struct rec::Untagged<KeyCmd> { static constexpr std::string_view name = "KeyCmd"; };
//
//   using ToHelper = std::variant<Init, Event>;
//   template <> struct rec::InternallyTagged<ToHelper> {
//     static constexpr std::string_view tag = "type";
//     static constexpr std::array<std::string_view, 2> names{"init", "event"};  // by alternative
//   };
//
// Untagged reading tries the alternatives in order and keeps the first that reads the
// value; when none does, the error is "data did not match any variant of untagged enum
// {name}" (without a position: no single place of the input is at fault). Writing
// writes the alternative held.
//
// Internally tagged writing puts the tag first, then the alternative's fields in their
// order; reading needs an object with the tag ("missing field `type`"), naming a
// variant ("unknown variant `x`, expected ..."), and reads the alternative from the
// same object (the tag is one of the keys it skips).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/record.h"

namespace qiv::rec {

template <class V>
struct Untagged;
template <class V>
struct InternallyTagged;

template <class V>
concept UntaggedVariant = requires { Untagged<V>::name; };
template <class V>
concept TaggedVariant = requires {
  InternallyTagged<V>::tag;
  InternallyTagged<V>::names;
};

template <class... Ts>
  requires UntaggedVariant<std::variant<Ts...>>
struct Codec<std::variant<Ts...>> {
  using Var = std::variant<Ts...>;

  static Json write(const Var& v) {
    return std::visit([](const auto& alt) { return Codec<std::remove_cvref_t<decltype(alt)>>::write(alt); }, v);
  }

  template <class V>
  static Status read(const V& v, Var& out) {
    bool matched = false;
    (try_one<Ts>(v, out, matched), ...);
    if (matched) return {};
    return std::unexpected("data did not match any variant of untagged enum " + std::string(Untagged<Var>::name));
  }

 private:
  template <class T, class V>
  static void try_one(const V& v, Var& out, bool& matched) {
    if (matched) return;
    T alt{};
    if (!Codec<T>::read(v, alt)) return;
    out = std::move(alt);
    matched = true;
  }
};

template <class... Ts>
  requires TaggedVariant<std::variant<Ts...>>
struct Codec<std::variant<Ts...>> {
  using Var = std::variant<Ts...>;
  using Tags = InternallyTagged<Var>;
  static_assert(Tags::names.size() == sizeof...(Ts), "one tag name per alternative");

  static Json write(const Var& v) {
    Json o = Json::object();
    o[std::string(Tags::tag)] = std::string(Tags::names[v.index()]);
    Json fields =
        std::visit([](const auto& alt) { return Codec<std::remove_cvref_t<decltype(alt)>>::write(alt); }, v);
    for (auto it = fields.begin(); it != fields.end(); ++it) o[it.key()] = std::move(*it);
    return o;
  }

  template <class V>
  static Status read(const V& v, Var& out) {
    if (v.shape() != Shape::Object) return std::unexpected(detail::invalid_type(v, "internally tagged enum"));
    for (size_t k = 0; k < v.member_count(); ++k) {
      if (v.key(k) != Tags::tag) continue;
      auto tag = v.member(k);
      if (tag.shape() != Shape::String) return std::unexpected(detail::invalid_type(tag, "variant identifier"));
      return read_named(v, k, tag.str(), out, std::index_sequence_for<Ts...>{});
    }
    return std::unexpected(v.end_error("missing field `" + std::string(Tags::tag) + "`"));
  }

 private:
  template <class V, size_t... I>
  static Status read_named(const V& v, size_t key, std::string_view name, Var& out, std::index_sequence<I...>) {
    Status st = std::unexpected(
        v.key_error(key, "unknown variant `" + std::string(name) + "`, expected " +
                             expected_names(Tags::names.data(), Tags::names.size())));
    ((Tags::names[I] == name ? (st = read_alt<I>(v, out), 0) : 0), ...);
    return st;
  }

  template <size_t I, class V>
  static Status read_alt(const V& v, Var& out) {
    std::variant_alternative_t<I, Var> alt{};
    if (auto s = Codec<decltype(alt)>::read(v, alt); !s) return s;
    out.template emplace<I>(std::move(alt));
    return {};
  }
};

}  // namespace qiv::rec
