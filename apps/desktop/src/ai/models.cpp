// The settings form's helpers: the form of a provider's API key, and the models it offers.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ai/models.hpp"
#include "app/commands.hpp"
#include "formats/error.hpp"

namespace cv::ai {
namespace {

constexpr std::string_view kKeyPrefix = "sk-";

struct Model {
  const char* id;
  const char* display_name;
  bool recommended;
};

constexpr Model kDeepSeek[] = {{"deepseek-v4-flash", "deepseek-v4-flash (推荐)", true},
                               {"deepseek-v4-pro", "deepseek-v4-pro", false}};
constexpr Model kOpenAi[] = {{"gpt-4o-mini", "gpt-4o-mini (推荐)", true},
                             {"gpt-4o", "gpt-4o", false},
                             {"gpt-4-turbo", "gpt-4-turbo", false},
                             {"gpt-3.5-turbo", "gpt-3.5-turbo", false}};

// The Unicode lower-case mapping, as far as it can yield a provider name: ASCII capitals, and
// the Kelvin sign, whose lower case is the ASCII "k". Every other character stays and so can
// never match a name.
std::string lower_for_names(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
      continue;
    }
    char c = s[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

template <std::size_t N>
cmd::ordered_json list(const Model (&models)[N]) {
  cmd::ordered_json out = cmd::ordered_json::array();
  for (const auto& m : models) {
    cmd::ordered_json o = cmd::ordered_json::object();
    o["id"] = m.id;
    o["display_name"] = m.display_name;
    o["is_recommended"] = m.recommended;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

void validate_api_key(std::string_view provider, std::string_view key) {
  if (key.empty()) throw Error("API key cannot be empty");
  if (provider == "openai") {
    if (key.substr(0, kKeyPrefix.size()) != kKeyPrefix)
      throw Error(fmt::format("OpenAI API key should start with '{}'", kKeyPrefix));
    if (key.size() < 40) throw Error("OpenAI API key appears too short");
    return;
  }
  if (provider == "deepseek") {
    if (key.substr(0, kKeyPrefix.size()) != kKeyPrefix)
      throw Error(fmt::format("DeepSeek API key should start with '{}'", kKeyPrefix));
    if (key.size() < 32) throw Error("DeepSeek API key appears too short");
    return;
  }
  throw Error(fmt::format("Unknown provider: {}", provider));
}

cmd::ordered_json available_models(std::string_view provider) {
  std::string name = lower_for_names(provider);
  if (name == "deepseek") return list(kDeepSeek);
  if (name == "openai") return list(kOpenAi);
  throw Error(fmt::format("Unknown AI provider: {}", provider));
}

}  // namespace cv::ai

CV_COMMAND(validate_api_key) {
  auto provider = ctx.args.required<std::string>("provider");
  auto key = ctx.args.required<std::string>("apiKey");
  cv::ai::validate_api_key(provider, key);
  return true;
}

CV_COMMAND(get_available_models) {
  return cv::ai::available_models(ctx.args.required<std::string>("provider"));
}
