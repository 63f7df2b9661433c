#include "formats/json_decode.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace cv::json {

namespace {
std::string float_text(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}
}  // namespace

std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unknown";
  }
}

void invalid_type(const json& v, std::string_view expected) {
  throw DecodeError(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

std::string Decoder<std::string>::decode(const json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

bool Decoder<bool>::decode(const json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

double Decoder<double>::decode(const json& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.get<double>();
}

float Decoder<float>::decode(const json& v) {
  if (!v.is_number()) invalid_type(v, "f32");
  // Beyond the float's range the value would round to infinity, which JSON cannot hold: written
  // back it becomes null and never reads again. Values that round to the largest float stay.
  double d = v.get<double>();
  float f = static_cast<float>(d);
  if (std::isinf(f)) throw DecodeError(fmt::format("invalid value: {}, expected f32", unexpected(v)));
  return f;
}

std::int64_t decode_signed(const json& v, std::int64_t lo, std::int64_t hi, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi))
      throw DecodeError(fmt::format("invalid value: integer `{}`, expected {}", u, name));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < lo || i > hi)
      throw DecodeError(fmt::format("invalid value: integer `{}`, expected {}", i, name));
    return i;
  }
  invalid_type(v, name);
}

std::uint64_t decode_unsigned(const json& v, std::uint64_t hi, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > hi) throw DecodeError(fmt::format("invalid value: integer `{}`, expected {}", u, name));
    return u;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > hi)
      throw DecodeError(fmt::format("invalid value: integer `{}`, expected {}", i, name));
    return static_cast<std::uint64_t>(i);
  }
  invalid_type(v, name);
}

Fields::Fields(const json& v, std::string_view record, std::initializer_list<std::string_view> names)
    : v_(v), record_(record), names_(names) {
  if (v.is_object()) return;
  if (v.is_array()) {
    if (v.size() != names_.size())
      throw DecodeError(fmt::format("invalid length {}, expected struct {} with {} elements",
                                    v.size(), record_, names_.size()));
    return;
  }
  invalid_type(v, fmt::format("struct {}", record_));
}

const json* Fields::find(std::string_view name) const {
  if (v_.is_object()) {
    auto it = v_.find(std::string(name));
    return it == v_.end() ? nullptr : &*it;
  }
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return &v_[i];
  return nullptr;
}

void Fields::missing(std::string_view name) const {
  throw DecodeError(fmt::format("missing field `{}`", name));
}

namespace {

// Builds the value from the parser's events in one pass. Each container is appended to in place,
// and a key goes into its object's own map, which also tells whether the object had it already:
// the work stays linear however many members or siblings there are.
class StrictBuilder {
 public:
  explicit StrictBuilder(json& root) : root_(root) {}

  bool null() { return place(nullptr); }
  bool boolean(bool b) { return place(b); }
  bool number_integer(json::number_integer_t n) { return place(n); }
  bool number_unsigned(json::number_unsigned_t n) { return place(n); }
  bool number_float(json::number_float_t d, const json::string_t&) { return place(d); }
  bool string(json::string_t& s) { return place(std::move(s)); }
  bool binary(json::binary_t& b) { return place(json::binary(std::move(b))); }

  bool start_object(std::size_t) {
    open_.push_back(slot(json::value_t::object));
    return true;
  }
  bool key(json::string_t& name) {
    auto [it, added] = open_.back()->get_ref<json::object_t&>().try_emplace(std::move(name));
    // The first repeated key in document order is the one reported, once the whole text parsed.
    if (!added && !duplicate_) duplicate_ = it->first;
    member_ = &it->second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(slot(json::value_t::array));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    // A syntax error, and also a number too large for a double ("1e999"): both are bad input.
    throw DecodeError(e.what());
  }

  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  template <class V>
  bool place(V&& v) {
    slot(std::forward<V>(v));
    return true;
  }
  // Where the next value goes: the root, the end of the open array, or the member whose key
  // came last.
  template <class V>
  json* slot(V&& v) {
    if (++values_ > kMaxJsonValues)
      throw DecodeError(fmt::format("more than {} values in one document", kMaxJsonValues));
    if (open_.empty()) return &(root_ = json(std::forward<V>(v)));
    json& parent = *open_.back();
    if (parent.is_array()) return &parent.get_ref<json::array_t&>().emplace_back(std::forward<V>(v));
    *member_ = json(std::forward<V>(v));
    return member_;
  }

  json& root_;
  std::vector<json*> open_;
  json* member_ = nullptr;
  std::size_t values_ = 0;
  std::optional<std::string> duplicate_;  // set even when the repeated key is ""
};

}  // namespace

json parse_strict(std::string_view text) {
  json out;
  StrictBuilder builder(out);
  json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true,
                  /*ignore_comments=*/false);
  if (builder.duplicate()) throw DecodeError(fmt::format("duplicate field `{}`", *builder.duplicate()));
  return out;
}

double f32_shortest(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  // The shortest text that reads back as this float, read again as a double: that double
  // prints back as the same short text.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

}  // namespace cv::json
