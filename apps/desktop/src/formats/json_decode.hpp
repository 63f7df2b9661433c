#pragma once
// Strict decoding of JSON values into typed records, with the error texts the page and the
// peers see ("missing field `x`", "invalid type: integer `5`, expected a string", ...).
//
// Decoder<T>::decode(const json&) -> T throws DecodeError with the description only; callers add
// their own frame (the dispatcher wraps it in "invalid args `key` for command `name`: ...").
//
// Records: specialise Decoder<T> and use Fields:
//   template <> struct Decoder<AddFeedInput> {
//     static AddFeedInput decode(const nlohmann::json& v) {
//       Fields f(v, "AddFeedInput", {"url", "title", "category"});   // also accepts the array form
//       return {f.required<std::string>("url"), f.optional<std::string>("title"), ...};
//     }
//   };
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/error.hpp"

namespace cv::json {

using nlohmann::json;

class DecodeError : public cv::Error {
 public:
  explicit DecodeError(std::string description) : cv::Error(std::move(description)) {}
};

// "integer `5`", "string \"abc\"", "null", "map", "sequence", "boolean `true`", "floating point `1.5`"
std::string unexpected(const json& v);
[[noreturn]] void invalid_type(const json& v, std::string_view expected);

template <class T, class Enable = void>
struct Decoder;

template <class T>
T decode(const json& v) {
  return Decoder<T>::decode(v);
}

template <>
struct Decoder<std::string> {
  static std::string decode(const json& v);
};
template <>
struct Decoder<bool> {
  static bool decode(const json& v);
};
template <>
struct Decoder<double> {
  static double decode(const json& v);
};
template <>
struct Decoder<float> {
  static float decode(const json& v);
};
template <>
struct Decoder<json> {
  static json decode(const json& v) { return v; }
};

// Integers: exact range checks; floats are refused even when whole (14.0 is not an i32).
std::int64_t decode_signed(const json& v, std::int64_t lo, std::int64_t hi, std::string_view name);
std::uint64_t decode_unsigned(const json& v, std::uint64_t hi, std::string_view name);

template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view type_name() {
    if constexpr (std::is_signed_v<T>) {
      switch (sizeof(T)) {
        case 1: return "i8";
        case 2: return "i16";
        case 4: return "i32";
        default: return "i64";
      }
    } else {
      switch (sizeof(T)) {
        case 1: return "u8";
        case 2: return "u16";
        case 4: return "u32";
        default: return "u64";
      }
    }
  }
  static T decode(const json& v) {
    if constexpr (std::is_signed_v<T>)
      return static_cast<T>(decode_signed(v, std::numeric_limits<T>::min(),
                                          std::numeric_limits<T>::max(), type_name()));
    else
      return static_cast<T>(decode_unsigned(v, std::numeric_limits<T>::max(), type_name()));
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static std::optional<T> decode(const json& v) {
    if (v.is_null()) return std::nullopt;
    return Decoder<T>::decode(v);
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::vector<T> decode(const json& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Decoder<T>::decode(e));
    return out;
  }
};

// Field access of one record. Accepts an object (by key) or an array (by position, exact length).
class Fields {
 public:
  Fields(const json& v, std::string_view record, std::initializer_list<std::string_view> names);

  template <class T>
  T required(std::string_view name) const {
    const json* f = find(name);
    if (!f) missing(name);
    return Decoder<T>::decode(*f);
  }
  // Absent or null -> nullopt.
  template <class T>
  std::optional<T> optional(std::string_view name) const {
    const json* f = find(name);
    if (!f || f->is_null()) return std::nullopt;
    return Decoder<T>::decode(*f);
  }
  // Absent -> fallback (a serde default).
  template <class T>
  T value_or(std::string_view name, T fallback) const {
    const json* f = find(name);
    if (!f) return fallback;
    return Decoder<T>::decode(*f);
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }

 private:
  const json* find(std::string_view name) const;
  [[noreturn]] void missing(std::string_view name) const;

  const json& v_;
  std::string record_;
  std::vector<std::string_view> names_;
};

// Parses JSON text strictly: a duplicate key in any object is refused ("duplicate field `x`"),
// as is trailing content. Throws DecodeError with a description and position.
json parse_strict(std::string_view text);

// The most values parse_strict builds from one text. Each costs an allocation or more: 32 MB of
// "{}," would be ten million maps, a gigabyte and seconds of work. Real documents (a full sync
// reply, an OPML import, which is one string) stay far below it.
inline constexpr std::size_t kMaxJsonValues = 2'000'000;

// A single-precision value as the double that JSON writers print in the float's own shortest
// form (0.7f is written 0.7, not 0.699999988079071; 5.0f is written 5.0). Non-finite values stay
// non-finite, which the writers put down as null.
double f32_shortest(float f);

}  // namespace cv::json
