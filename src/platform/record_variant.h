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
// same object (the tag is one of the keys it skips). Strict text refuses a second tag
// ("duplicate field `type`"). Two optional members of the specialisation:
//   static constexpr std::string_view name = "Reply";  // "internally tagged enum Reply"
//   static constexpr bool sequence_form = true;  // also ["tag", field, ...] by position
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
    if constexpr (kSequenceForm) {
      if (v.shape() == Shape::Array) return read_sequence(v, out);
    }
    if (v.shape() != Shape::Object) return std::unexpected(detail::invalid_type(v, expectation()));
    size_t n = v.member_count();
    size_t k = 0;
    while (k < n && v.key(k) != Tags::tag) ++k;
    if (k == n) return std::unexpected(v.end_error("missing field `" + std::string(Tags::tag) + "`"));
    if constexpr (V::kRejectsDuplicates) {
      for (size_t j = k + 1; j < n; ++j)
        if (v.key(j) == Tags::tag)
          return std::unexpected(v.key_error(j, "duplicate field `" + std::string(Tags::tag) + "`"));
    }
    auto tag = v.member(k);
    if (tag.shape() != Shape::String) return std::unexpected(detail::invalid_type(tag, "variant identifier"));
    auto at_key = [&](std::string msg) { return v.key_error(k, std::move(msg)); };
    return read_named(tag.str(), out, at_key, [&]<size_t I>(auto& alt) {
      return Codec<std::variant_alternative_t<I, Var>>::read(v, alt);
    });
  }

 private:
  static constexpr bool kSequenceForm = [] {
    if constexpr (requires { Tags::sequence_form; }) return Tags::sequence_form;
    else return false;
  }();

  static std::string expectation() {
    if constexpr (requires { Tags::name; }) return "internally tagged enum " + std::string(Tags::name);
    else return "internally tagged enum";
  }

  // The tag as the first element, the alternative's fields by position after it.
  template <class V>
  static Status read_sequence(const V& v, Var& out) {
    if (v.size() == 0) return std::unexpected(v.end_error("missing field `" + std::string(Tags::tag) + "`"));
    auto tag = v.item(0);
    if (tag.shape() != Shape::String) return std::unexpected(detail::invalid_type(tag, "variant identifier"));
    auto at_tag = [&](std::string msg) { return tag.end_error(std::move(msg)); };
    return read_named(tag.str(), out, at_tag, [&]<size_t I>(auto& alt) {
      return Codec<std::variant_alternative_t<I, Var>>::read_array(v, alt, 1);
    });
  }

  // Reads the alternative that `name` names with read_alt.template operator()<I>(alt);
  // an unknown name is reported through `error`.
  template <class Err, class Read>
  static Status read_named(std::string_view name, Var& out, Err&& error, Read&& read_alt) {
    return read_index(name, out, error, read_alt, std::index_sequence_for<Ts...>{});
  }

  template <class Err, class Read, size_t... I>
  static Status read_index(std::string_view name, Var& out, Err& error, Read& read_alt, std::index_sequence<I...>) {
    Status st;
    bool named = ((Tags::names[I] == name ? (st = emplace<I>(out, read_alt), true) : false) || ...);
    if (!named)
      return std::unexpected(error("unknown variant `" + std::string(name) + "`, expected " +
                                   expected_names(Tags::names.data(), Tags::names.size())));
    return st;
  }

  template <size_t I, class Read>
  static Status emplace(Var& out, Read& read_alt) {
    std::variant_alternative_t<I, Var> alt{};
    if (auto s = read_alt.template operator()<I>(alt); !s) return s;
    out.template emplace<I>(std::move(alt));
    return {};
  }
};

}  // namespace qiv::rec
