/*
 * Loads and saves the AI settings as text rows, and turns the API key into its stored form and
 * back. load_ai_settings reads the rows under one database lock and runs a non-empty key through
 * unwrap_api_key, so its callers get the key in clear. update_ai_settings goes the other way: the
 * Decoder builds an AISettings from the call's arguments, wrap_api_key seals the key, and the rows
 * are written under the lock. Rows that are missing, and length texts that can't be read, fall
 * back to defaults, while a key that can't be opened makes the whole load throw.
 */
#include "ai/settings.hpp"

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/settings_store.hpp"
#include "formats/base64.hpp"
#include "formats/error.hpp"
#include "formats/utf8.hpp"
#include "logging/logging.hpp"
#include "platform/secret.hpp"

namespace cv::ai {
namespace {

// update_ai_settings writes this category as a literal, so the two must stay equal or saved rows
// are no longer found.
constexpr const char* kCategory = "ai";

// An optional "+" and decimal digits, at most 4294967295.
std::uint32_t read_length(const std::optional<std::string>& stored) {
  if (!stored) return 500;
  std::string_view s = *stored;
  // One sign is dropped: "+12" gives 12, while "+", "-5" and "12a" all end at the default 500.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 500;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 500;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v far below the 64-bit limit, and makes the cast below
    // lossless: "4294967295" is accepted, "4294967296" gives 500.
    if (v > 4294967295ull) return 500;
  }
  return static_cast<std::uint32_t>(v);
}

// Both stored forms of the key pass through here, so bytes that are not UTF-8 never leave
// unwrap_api_key as text.
std::string key_text(std::string bytes) {
  if (!utf8::valid(bytes))
    throw Error("Failed to convert decrypted key to string: invalid utf-8 sequence");
  return bytes;
}

}  // namespace

// The empty key is stored as an empty string and not sealed; load_ai_settings relies on this to
// skip unwrapping when no key was set.
std::string wrap_api_key(std::string_view key) {
  if (key.empty()) return {};
  std::string sealed;
  try {
    sealed = secret::protect(key);
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to encrypt API key: {}", e.what()));
  }
  return base64::encode(sealed);
}

std::string unwrap_api_key(std::string_view stored) {
  auto bytes = base64::decode(stored);
  if (!bytes) throw Error("Failed to decode API key: invalid Base64 text");
  // The protected form is tried first; the marker form is considered only when unprotect gives no
  // value.
  if (auto opened = secret::unprotect(*bytes)) return key_text(std::move(*opened));
  // With the 18-byte marker this rejects 17 bytes or fewer. Exactly 18 matching bytes pass and
  // give an empty key.
  if (bytes->size() <= kLegacyKeyMarker.size() - 1) throw Error("Invalid encrypted API key format");
  if (std::string_view(*bytes).substr(0, kLegacyKeyMarker.size()) != kLegacyKeyMarker)
    throw Error("Invalid encrypted API key - salt mismatch");
  return key_text(bytes->substr(kLegacyKeyMarker.size()));
}

AISettings load_ai_settings(const std::shared_ptr<Db>& db) {
  return db->with([](sqlite::Database& conn) {
    // Must come before the reads, which need the table to exist.
    settings::ensure_settings_table(conn);
    auto get = [&](std::string_view key) { return settings::get_setting(conn, kCategory, key); };
    auto enabled = get("enabled");
    auto provider = get("provider");
    auto api_key = get("api_key");
    auto model = get("model");
    auto reasoning = get("enable_reasoning");
    auto auto_summarize = get("auto_summarize");
    auto min_length = get("min_content_length");

    AISettings s;
    s.enabled = settings::read_bool(enabled, false);
    // Only a missing row keeps the default from AISettings; a row holding an empty string replaces
    // it.
    if (provider) s.provider = *provider;
    if (model) s.model = *model;
    s.enable_reasoning = settings::read_bool(reasoning, false);
    s.auto_summarize = settings::read_bool(auto_summarize, false);
    s.min_content_length = read_length(min_length);
    if (api_key && !api_key->empty()) s.api_key = unwrap_api_key(*api_key);
    return s;
  });
}

}  // namespace cv::ai

namespace cv::json {
// Lets Args::required<ai::AISettings> decode the page's object. Each field is read as required, so
// a partial update is not possible: the page sends the full set.
template <>
struct Decoder<ai::AISettings> {
  static ai::AISettings decode(const nlohmann::json& v) {
    Fields f(v, "AISettings", {"enabled", "provider", "api_key", "model", "enable_reasoning",
                               "auto_summarize", "min_content_length"});
    ai::AISettings s;
    s.enabled = f.required<bool>("enabled");
    s.provider = f.required<std::string>("provider");
    s.api_key = f.required<std::string>("api_key");
    s.model = f.required<std::string>("model");
    s.enable_reasoning = f.required<bool>("enable_reasoning");
    s.auto_summarize = f.required<bool>("auto_summarize");
    s.min_content_length = f.required<std::uint32_t>("min_content_length");
    return s;
  }
};
}  // namespace cv::json

CV_COMMAND(get_ai_settings) {
  cv::ai::AISettings s = cv::ai::load_ai_settings(ctx.state.db);
  cv::cmd::ordered_json o = cv::cmd::ordered_json::object();
  o["enabled"] = s.enabled;
  o["provider"] = s.provider;
  o["api_key"] = s.api_key;
  o["model"] = s.model;
  o["enable_reasoning"] = s.enable_reasoning;
  o["auto_summarize"] = s.auto_summarize;
  o["min_content_length"] = s.min_content_length;
  return o;
}

CV_COMMAND(update_ai_settings) {
  using namespace cv;
  auto s = ctx.args.required<ai::AISettings>("settings");
  ctx.state.db->with([&](sqlite::Database& conn) {
    settings::ensure_settings_table(conn);
    // Sealed before the first row is written, so a failure to encrypt leaves the stored settings
    // as they were.
    std::string stored_key = ai::wrap_api_key(s.api_key);
    auto set = [&](std::string_view key, const std::string& value) {
      settings::set_setting(conn, "ai", key, value);
    };
    set("enabled", settings::write_bool(s.enabled));
    set("provider", s.provider);
    set("api_key", stored_key);
    set("model", s.model);
    set("enable_reasoning", settings::write_bool(s.enable_reasoning));
    set("auto_summarize", settings::write_bool(s.auto_summarize));
    set("min_content_length", std::to_string(s.min_content_length));
    // The API key is left out of this line on purpose; keep it out when adding fields.
    LOG_INFO("corvella::ai::settings", "AI settings updated: enabled={}, provider={}, model={}, enable_reasoning={}",
             s.enabled ? "true" : "false", s.provider, s.model, s.enable_reasoning ? "true" : "false");
  });
  return nullptr;
}
