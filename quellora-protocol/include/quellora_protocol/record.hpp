#pragma once

// Field tables and the one generic reader and writer that serve every record,
// tagged record, plain-string enumeration and message kind.
//
// A type is described once, by a `json_spec` function found by argument-
// dependent lookup in the type's own namespace:
//
//   struct Peer { std::string id; ...; bool manual = false; };
//   constexpr auto json_spec(std::type_identity<Peer>) {
//     using P = quellora_protocol::Presence;
//     return quellora_protocol::record<Peer>("Peer", quellora_protocol::field("id", &Peer::id),
//                                            ..., quellora_protocol::field("manual", &Peer::manual,
//                                            P::defaulted));
//   }
//
// A defaulted field takes the member's initializer as its default; optional
// fields are `std::optional`. A tagged record is a `std::variant` of one struct
// per kind, described with `tagged<V>(name, tag key, {wire, Camel}...)`; a kind
// struct that only carries a record derives from it and names it as
// `carried_record`. A plain-string enumeration is an `enum class` numbered from
// 0, described with `enumeration<E>("a", "b", ...)`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quellora_protocol/expected.hpp"
#include "quellora_protocol/json.hpp"

namespace quellora_protocol {

// How a field is read when its key is absent or null, or when an array form
// ends before it.
enum class Presence : std::uint8_t {
  required,           // absent: "missing field"; null: a wrong type; must stand in an array
  optional,           // absent or null: none; must stand in an array (as null)
  defaulted,          // absent: the member's initializer; null: a wrong type; may end an array
  optional_defaulted  // absent or null: none; may end an array
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member,
                            Presence presence = Presence::required) {
  return {key, member, presence};
}

template <class R, class... Fs>
struct RecordSpec {
  static constexpr std::size_t size = sizeof...(Fs);
  std::string_view name;  // "NodeInfo"; unused for a message kind's own fields
  std::tuple<Fs...> fields;
};

template <class R, class... Ts>
constexpr RecordSpec<R, Field<R, Ts>...> record(std::string_view name, Field<R, Ts>... fields) {
  return {name, {fields...}};
}

template <class E, std::size_t N>
struct EnumSpec {
  std::array<std::string_view, N> names;
};

template <class E, class... Names>
constexpr EnumSpec<E, sizeof...(Names)> enumeration(Names... names) {
  return {{std::string_view(names)...}};
}

struct KindName {
  std::string_view wire;   // "start_send"
  std::string_view camel;  // "StartSend"; empty for a kind that carries a record
};

template <class V, std::size_t N>
struct TaggedSpec {
  std::string_view name;  // "Request"
  std::string_view tag;   // "type" or "kind"
  std::array<std::string_view, N> wire;
  std::array<std::string_view, N> camel;
};

template <class V, class... Kinds>
constexpr TaggedSpec<V, sizeof...(Kinds)> tagged(std::string_view name, std::string_view tag,
                                                 Kinds... kinds) {
  static_assert(sizeof...(Kinds) == std::variant_size_v<V>, "one name per kind");
  return {name, tag, {KindName(kinds).wire...}, {KindName(kinds).camel...}};
}

namespace detail {

// Held: a value inside an already parsed message (tags may be positions).
// Direct: a value read straight from a stored file (tags are names only; a
// record's extra array elements are "trailing characters").
enum class Route : std::uint8_t { held, direct };

struct ReadError {
  std::string text;
  std::size_t at;  // offset of the byte where reading stopped, for file errors
};

[[noreturn]] void fail(std::string text, std::size_t at);

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(const json::Value& value, std::string_view expecting);
std::string invalid_length(std::size_t count, std::string_view expecting);
// "unknown variant `s`, expected `a` or `b`" / "... expected one of `a`, `b`, `c`"
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names);
// "N elements in sequence" / "1 element in sequence"
std::string in_sequence(std::size_t count);
// "struct X with N elements", or "struct variant X::Kind with N elements" when
// `kind` is not empty
std::string array_text(std::string_view record, std::string_view kind, std::size_t count);

void read_bool(const json::Value& value, bool& out);
void read_string(const json::Value& value, std::string& out);
std::uint64_t read_unsigned(const json::Value& value, std::uint64_t max, std::string_view name);
std::int64_t read_signed(const json::Value& value, std::int64_t min, std::int64_t max,
                         std::string_view name);
float read_f32(const json::Value& value);
double read_f64(const json::Value& value);
std::size_t read_enum(const json::Value& value, std::span<const std::string_view> names);
std::size_t read_tag(const json::Value& value, std::span<const std::string_view> names,
                     Route route);
void write_tree(json::Writer& writer, const json::Value& value);

template <class T>
inline constexpr auto spec_v = json_spec(std::type_identity<T>{});

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};

template <class A>
concept CarriesRecord = requires {
  typename A::carried_record;
};

template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <std::size_t N, class F>
void visit_index(std::size_t index, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((index == I ? (f.template operator()<I>(), true) : false) || ...);
  }
  (std::make_index_sequence<N>{});
}

// ---- writing ----

template <class T>
void write_value(json::Writer& w, const T& v);

template <class R, class Table>
void write_fields(json::Writer& w, const R& r, const Table& table) {
  std::apply([&](const auto&... f) { ((w.key(f.key), write_value(w, r.*(f.member))), ...); },
             table.fields);
}

template <class A>
void write_kind_fields(json::Writer& w, const A& alt) {
  if constexpr (CarriesRecord<A>) {
    using R = typename A::carried_record;
    write_fields(w, static_cast<const R&>(alt), spec_v<R>);
  } else {
    write_fields(w, alt, spec_v<A>);
  }
}

template <class T>
void write_value(json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(static_cast<std::int64_t>(v));
    } else {
      w.integer(static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    write_tree(w, v);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      write_value(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  } else if constexpr (is_pair<T>::value) {
    w.begin_array();
    write_value(w, v.first);
    write_value(w, v.second);
    w.end_array();
  } else if constexpr (std::is_enum_v<T>) {
    w.string(spec_v<T>.names[static_cast<std::size_t>(v)]);
  } else if constexpr (is_variant<T>::value) {
    const auto& table = spec_v<T>;
    w.begin_object();
    w.key(table.tag);
    w.string(table.wire[v.index()]);
    std::visit([&](const auto& alt) { write_kind_fields(w, alt); }, v);
    w.end_object();
  } else {
    w.begin_object();
    write_fields(w, v, spec_v<T>);
    w.end_object();
  }
}

// ---- reading ----

template <class T>
void read_value(const json::Value& v, T& out, Route route);

template <class Table>
std::size_t field_index(const Table& table, std::string_view key) {
  std::size_t found = Table::size;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] std::size_t i = 0;
        (void)((f.key == key ? (found = i, true) : (++i, false)) || ...);
      },
      table.fields);
  return found;
}

template <class Table, class F>
void with_field(const Table& table, std::size_t index, F&& f) {
  std::apply(
      [&](const auto&... fs) {
        [[maybe_unused]] std::size_t i = 0;
        (void)((i++ == index ? (f(fs), true) : false) || ...);
      },
      table.fields);
}

// The members of an object (without the member named `skip`, a tag) as the
// record's fields: text order, unknown keys skipped, repeats refused, then the
// first absent required field named.
template <class R, class Table>
void read_fields_object(std::span<const json::Member> members, std::string_view skip,
                        std::size_t end, R& out, const Table& table, Route route) {
  std::array<bool, Table::size> seen{};
  for (const auto& m : members) {
    if (!skip.empty() && m.key == skip) continue;
    const std::size_t i = field_index(table, m.key);
    if (i == Table::size) continue;
    if (seen[i]) fail(duplicate_field(m.key), m.value.end);
    seen[i] = true;
    with_field(table, i, [&](const auto& f) { read_value(m.value, out.*(f.member), route); });
  }
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] std::size_t i = 0;
        (
            [&] {
              if (!seen[i] && f.presence == Presence::required) fail(missing_field(f.key), end);
              ++i;
            }(),
            ...);
      },
      table.fields);
}

// The elements of an array as the record's fields in order; fields that may be
// left off take their defaults when the array has run out.
template <class R, class Table>
void read_fields_array(std::span<const json::Value> elements, std::size_t end, R& out,
                       const Table& table, std::string_view record, std::string_view kind,
                       Route route) {
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] std::size_t i = 0;
        (
            [&] {
              if (i < elements.size()) {
                read_value(elements[i], out.*(f.member), route);
              } else if (f.presence != Presence::defaulted &&
                         f.presence != Presence::optional_defaulted) {
                fail(invalid_length(i, array_text(record, kind, Table::size)), end);
              }
              ++i;
            }(),
            ...);
      },
      table.fields);
  if (elements.size() > Table::size) {
    if (route == Route::direct) fail("trailing characters", elements[Table::size].begin);
    fail(invalid_length(elements.size(), in_sequence(Table::size)), end);
  }
}

template <class R>
void read_record(const json::Value& v, R& out, Route route) {
  const auto& table = spec_v<R>;
  if (v.is_object()) {
    read_fields_object(v.object, {}, v.end, out, table, route);
  } else if (v.is_array()) {
    read_fields_array(v.array, v.end, out, table, table.name, {}, route);
  } else {
    fail(invalid_type(v, std::string("struct ").append(table.name)), v.end);
  }
}

// What follows a tag: the other members of an object or the further elements
// of an array.
struct Content {
  bool is_array = false;
  std::span<const json::Member> members;
  std::string_view skip;  // the tag key among `members`
  std::span<const json::Value> elements;
  std::size_t end = 0;
};

template <class R, class Table>
void read_content(const Content& c, R& out, const Table& table, std::string_view record,
                  std::string_view kind) {
  if (c.is_array) {
    read_fields_array(c.elements, c.end, out, table, record, kind, Route::held);
  } else {
    read_fields_object(c.members, c.skip, c.end, out, table, Route::held);
  }
}

// Reads the kind at `index` of the tagged record V from its content.
template <class V>
void read_kind(std::size_t index, const Content& c, V& out) {
  visit_index<std::variant_size_v<V>>(index, [&]<std::size_t I>() {
    using A = std::variant_alternative_t<I, V>;
    A alt{};
    if constexpr (CarriesRecord<A>) {
      using R = typename A::carried_record;
      read_content(c, static_cast<R&>(alt), spec_v<R>, spec_v<R>.name, {});
    } else {
      read_content(c, alt, spec_v<A>, spec_v<V>.name, spec_v<V>.camel[I]);
    }
    out.template emplace<I>(std::move(alt));
  });
}

template <class V>
void read_tagged(const json::Value& v, V& out, Route route) {
  const auto& table = spec_v<V>;
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::size_t index = none;
  Content c;
  c.end = v.end;
  if (v.is_object()) {
    for (const auto& m : v.object) {
      if (m.key != table.tag) continue;
      if (index != none) fail(duplicate_field(table.tag), m.value.end);
      index = read_tag(m.value, table.wire, route);
    }
    if (index == none) fail(missing_field(table.tag), v.end);
    c.members = v.object;
    c.skip = table.tag;
  } else if (v.is_array()) {
    if (v.array.empty()) fail(missing_field(table.tag), v.end);
    index = read_tag(v.array.front(), table.wire, route);
    c.is_array = true;
    c.elements = std::span<const json::Value>(v.array).subspan(1);
  } else {
    fail(invalid_type(v, std::string("internally tagged enum ").append(table.name)), v.end);
  }
  if (route == Route::direct) {
    // The content was held; in a file its errors stand at the record's end.
    try {
      read_kind(index, c, out);
    } catch (ReadError& e) {
      e.at = v.end;
      throw;
    }
  } else {
    read_kind(index, c, out);
  }
}

template <class T>
void read_pair(const json::Value& v, T& out, Route route) {
  if (!v.is_array()) fail(invalid_type(v, "a tuple of size 2"), v.end);
  if (v.array.size() < 2) fail(invalid_length(v.array.size(), "a tuple of size 2"), v.end);
  read_value(v.array[0], out.first, route);
  read_value(v.array[1], out.second, route);
  if (v.array.size() > 2) {
    if (route == Route::direct) fail("trailing characters", v.array[2].begin);
    fail(invalid_length(v.array.size(), in_sequence(2)), v.end);
  }
}

template <class T>
void read_value(const json::Value& v, T& out, Route route) {
  if constexpr (std::is_same_v<T, bool>) {
    read_bool(v, out);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      out = static_cast<T>(read_signed(v, std::numeric_limits<T>::min(),
                                       std::numeric_limits<T>::max(), int_name<T>()));
    } else {
      out = static_cast<T>(read_unsigned(v, std::numeric_limits<T>::max(), int_name<T>()));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    out = read_f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    out = read_f64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    read_string(v, out);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    out = v;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      read_value(v, inner, route);
      out = std::move(inner);
    }
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) fail(invalid_type(v, "a sequence"), v.end);
    out.clear();
    out.reserve(v.array.size());
    for (const auto& e : v.array) {
      typename T::value_type item{};
      read_value(e, item, route);
      out.push_back(std::move(item));
    }
  } else if constexpr (is_pair<T>::value) {
    read_pair(v, out, route);
  } else if constexpr (std::is_enum_v<T>) {
    out = static_cast<T>(read_enum(v, spec_v<T>.names));
  } else if constexpr (is_variant<T>::value) {
    read_tagged(v, out, route);
  } else {
    read_record(v, out, route);
  }
}

}  // namespace detail

// Compact JSON text of any described value (control messages and the records
// inside them).
template <class T>
std::string write_compact(const T& value) {
  json::Writer w(false);
  detail::write_value(w, value);
  return w.take();
}

// Indented JSON text of any described value (stored files).
template <class T>
std::string write_indented(const T& value) {
  json::Writer w(true);
  detail::write_value(w, value);
  return w.take();
}

// Reads a value from an already parsed message part, by the rules of values
// held inside a control message (tags by name or position; errors without a
// position suffix).
template <class T>
std::expected<T, std::string> read_value(const json::Value& value) {
  T out{};
  try {
    detail::read_value(value, out, detail::Route::held);
  } catch (detail::ReadError& e) {
    return std::unexpected(std::move(e.text));
  }
  return out;
}

// Reads a stored file's bytes as one value: UTF-8 checked, tags by name only,
// every error with its position suffix.
template <class T>
std::expected<T, std::string> read_file(std::string_view bytes) {
  auto tree = json::parse(bytes);
  if (!tree) return std::unexpected(std::move(tree.error()));
  T out{};
  try {
    detail::read_value(*tree, out, detail::Route::direct);
  } catch (detail::ReadError& e) {
    return std::unexpected(e.text + json::position_suffix(bytes, e.at));
  }
  return out;
}

}  // namespace quellora_protocol
