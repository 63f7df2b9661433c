/*
 * Sends an AI task to the DeepSeek chat completion service and turns the answer into an AIResult.
 * run_task fills the prompt, builds the request body once and hands it to attempt() until a reply
 * arrives or the retry rule gives up. It then reads the reply's content as JSON of its own, fills
 * gaps with defaults and computes the score. attempt() sorts its errors by exception type: a
 * Failure is judged by its text and may be tried again, while an Error ends the run.
 */
#include "ai/providers/deepseek.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "ai/content_analysis.hpp"
#include "ai/prompts.hpp"
#include "formats/error.hpp"
#include "formats/text_replace.hpp"
#include "logging/logging.hpp"
#include "platform/http.hpp"
#include "platform/http_status.hpp"
#include "platform/quitting.hpp"

namespace cv::ai {
namespace {

constexpr const char* kTarget = "corvella::ai::providers::deepseek";
constexpr const char* kDefaultBase = "https://api.deepseek.com";
constexpr const char* kDefaultModel = "deepseek-v4-flash";
// Counts the first attempt too, so a run waits at most twice.
constexpr std::uint32_t kMaxAttempts = 3;

struct ResponseMessage {
  std::string content;
};
struct Choice {
  ResponseMessage message;
};
struct Usage {
  std::uint32_t total_tokens = 0;
};
struct Response {
  std::vector<Choice> choices;
  std::optional<Usage> usage;
};
struct ErrorDetail {
  std::string message;
  std::string type;
};
// The member is optional, so an error body of another shape still decodes, and attempt() then
// reports the raw text instead.
struct ErrorBody {
  std::optional<ErrorDetail> error;
};

// A failed attempt, with the text the retry rule classifies.
struct Failure {
  // run_task's retry loop catches this type alone, so an Error thrown during an attempt passes
  // straight through it.
  std::string text;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The port of an http(s) URL as written, or empty.
std::string port_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = url.substr(scheme + 3);
  // Cut the path, query and fragment first, or a colon in them would be taken for the start of a
  // port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto colon = rest.rfind(':');
  // A colon inside brackets belongs to the host: "[a:b]:8080" gives "8080", while "[a:b]" has its
  // "]" after the last colon and gives nothing.
  if (colon == std::string_view::npos || rest.find(']', colon) != std::string_view::npos) return {};
  return std::string(rest.substr(colon + 1));
}

}  // namespace
}  // namespace cv::ai

namespace cv::json {

// The specialisations must be declared before their first use, so they stand ahead of attempt(),
// and the decoder of an inner record stands ahead of the one that reads it.
template <>
struct Decoder<ai::ResponseMessage> {
  static ai::ResponseMessage decode(const nlohmann::json& v) {
    Fields f(v, "DeepSeekResponseMessage", {"content"});
    return {f.required<std::string>("content")};
  }
};
template <>
struct Decoder<ai::Choice> {
  static ai::Choice decode(const nlohmann::json& v) {
    Fields f(v, "DeepSeekChoice", {"message"});
    return {f.required<ai::ResponseMessage>("message")};
  }
};
template <>
struct Decoder<ai::Usage> {
  static ai::Usage decode(const nlohmann::json& v) {
    Fields f(v, "DeepSeekUsage", {"total_tokens"});
    return {f.required<std::uint32_t>("total_tokens")};
  }
};
template <>
struct Decoder<ai::Response> {
  static ai::Response decode(const nlohmann::json& v) {
    Fields f(v, "DeepSeekResponse", {"choices", "usage"});
    return {f.required<std::vector<ai::Choice>>("choices"), f.optional<ai::Usage>("usage")};
  }
};
template <>
struct Decoder<ai::ErrorDetail> {
  static ai::ErrorDetail decode(const nlohmann::json& v) {
    Fields f(v, "DeepSeekErrorDetail", {"message", "type"});
    return {f.required<std::string>("message"), f.required<std::string>("type")};
  }
};
template <>
struct Decoder<ai::ErrorBody> {
  static ai::ErrorBody decode(const nlohmann::json& v) {
    Fields f(v, "DeepSeekError", {"error"});
    return {f.optional<ai::ErrorDetail>("error")};
  }
};

}  // namespace cv::json

namespace cv::ai {

std::string api_base_url() {
  // A variable that is set but empty counts as not set.
  if (const char* v = std::getenv("CORVELLA_AI_BASE_URL"); v && *v) {
    // Trailing slashes go because the constructor appends "/v1": "host//" becomes "host" and then
    // "host/v1".
    std::string base = v;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  return kDefaultBase;
}

std::unique_ptr<AIProvider> create_provider(std::string_view provider, std::string_view api_key) {
  // Names are compared byte for byte, so "DeepSeek" ends in the unsupported error below.
  if (provider == "deepseek") return std::make_unique<DeepSeekProvider>(std::string(api_key));
  if (provider == "openai") throw Error("OpenAI provider is not yet implemented. Please use DeepSeek.");
  throw Error(fmt::format("Unsupported AI provider: {}. Supported providers: deepseek", provider));
}

float composite_score(const DimensionScores& d, const ContentMetrics& m) {
  float bonus = 0.0f;
  if (m.has_code_blocks) bonus += 0.3f;
  if (m.has_images) bonus += 0.2f;
  if (m.link_count >= 1 && m.link_count <= 10) bonus += 0.3f;
  if (m.readability_score >= 60.0f && m.readability_score <= 80.0f) bonus += 0.2f;
  if (bonus > 1.0f) bonus = 1.0f;
  // The weights add up to 1, so dimensions from 0 to 10 keep the sum in that range before the
  // bonus. Scores of 8, 6, 7 and 5 give 2.4 + 1.5 + 1.75 + 1.0 = 6.65; a code block and three
  // links add 0.6 and make it 7.25. The dimensions are not range-checked here, so the limits below
  // also hold in outliers.
  float weighted = 0.3f * d.information_density;
  weighted = weighted + 0.25f * d.novelty;
  weighted = weighted + 0.25f * d.practicality;
  weighted = weighted + 0.2f * d.timeliness;
  float score = weighted + bonus;
  if (score < 0.0f) score = 0.0f;
  if (score > 10.0f) score = 10.0f;
  return score;
}

std::string_view reading_value_label(float composite) {
  // The bounds are inclusive and tested from the top down: 8.0 takes the first label, 7.25 the
  // second.
  if (composite >= 8.0f) return "强烈推荐";
  if (composite >= 6.0f) return "值得一读";
  if (composite >= 4.0f) return "可略读";
  return "不推荐";
}

std::string deepseek_request_body(const std::string& model, const std::string& prompt,
                                  const std::optional<float>& temperature,
                                  const std::optional<std::uint32_t>& max_tokens) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["role"] = "user";
  message["content"] = prompt;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = model;
  body["messages"] = nlohmann::ordered_json::array({std::move(message)});
  // Stored directly, a float would widen to double and 0.7 would be written as 0.699999988079071.
  // Unset options are left out of the body altogether.
  if (temperature) body["temperature"] = json::f32_shortest(*temperature);
  if (max_tokens) body["max_tokens"] = *max_tokens;
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw on them.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

std::shared_ptr<http::Client> make_client(std::chrono::milliseconds timeout) {
  try {
    http::ClientOptions opts;
    opts.timeout = timeout;
    // The AI answers what the user asked for: the user's transfer class.
    opts.transfer_class = http::TransferClass::User;
    return std::make_shared<http::Client>(opts);
  } catch (const std::exception&) {
    // Fall back to the client's defaults; without any client the run cannot go on.
    try {
      return std::make_shared<http::Client>();
    } catch (const std::exception& e) {
      throw Error(fmt::format("Failed to create HTTP client: {}", e.what()));
    }
  }
}

}  // namespace

// The sleeper reports quitting with an Error. run_task calls it inside its catch block, so the
// throw leaves the retry loop and ends the run.
DeepSeekProvider::DeepSeekProvider(std::string api_key)
    : DeepSeekProvider(std::move(api_key), api_base_url(), std::chrono::seconds(30),
                       [](std::chrono::seconds s) {
                         // A wait of minutes must not hold up the program's exit.
                         if (!rt::pause_unless_quitting(s)) throw Error(rt::kQuitting);
                       }) {}

// The base must come without a trailing slash, since "/v1" is appended as it stands.
DeepSeekProvider::DeepSeekProvider(std::string api_key, std::string base,
                                   std::chrono::milliseconds timeout, Sleeper sleeper)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base) + "/v1"),
      client_(make_client(timeout)),
      sleep_(std::move(sleeper)) {}

// The client's own texts name the URL (and so the port). The retry rule reads these texts for
// "429" and "401", so a port such as 44290 must not reach it.
std::string DeepSeekProvider::scrub(std::string text) const {
  const std::string url = base_url_ + "/chat/completions";
  // This phrase must go before the base URL is replaced: afterwards the full URL inside it would
  // no longer match and the phrase would stay.
  text::replace_all(text, " for url (" + http::redact_url(url) + ")", "");
  text::replace_all(text, http::redact_url(base_url_), "<api>");
  // An empty port has to be skipped, because an empty search text matches at every position and
  // the loop would not end.
  if (std::string port = port_of(base_url_); !port.empty()) {
    for (std::size_t at = 0; (at = text.find(port, at)) != std::string::npos;) {
      // A match counts only if no digit touches it: with port 80, "8080" stays and ":80" becomes
      // ":<port>".
      bool whole = (at == 0 || !is_digit(text[at - 1])) &&
                   (at + port.size() == text.size() || !is_digit(text[at + port.size()]));
      if (whole) {
        text.replace(at, port.size(), "<port>");
        // Steps over the six characters of "<port>", so the search goes on behind the inserted
        // text.
        at += 6;
      } else {
        at += port.size();
      }
    }
  }
  return text;
}

DeepSeekProvider::Reply DeepSeekProvider::attempt(const std::string& body) const {
  // A value with a control character would break the header block; refuse it unsent.
  if (http::bad_header_value(api_key_))
    throw Failure{"DeepSeek API request failed: failed to parse header value"};

  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/chat/completions", base_url_);
  req.headers = {{"Authorization", fmt::format("Bearer {}", api_key_)},
                 {"Content-Type", "application/json"}};
  req.body = body;

  http::Response resp;
  try {
    resp = client_->send(req);
  } catch (const http::Error& e) {
    // Not a failure of the service: trying again would only hold up the exit.
    if (rt::cut_by_quitting(e.what())) throw Error(rt::kQuitting);
    std::string why = scrub(e.what());
    switch (e.kind()) {
      case http::ErrorKind::Timeout: throw Failure{fmt::format("DeepSeek API request timed out: {}", why)};
      case http::ErrorKind::Connect: throw Failure{fmt::format("Failed to connect to DeepSeek API: {}", why)};
      case http::ErrorKind::Body: throw Failure{fmt::format("Failed to read DeepSeek API response: {}", why)};
      default: throw Failure{fmt::format("DeepSeek API request failed: {}", why)};
    }
  }
  std::string text = resp.text();

  if (!resp.success()) {
    std::string status = http::status_text(resp.status);
    // Only decode errors are swallowed here. The Failure thrown inside the try passes on with the
    // service's own message, while a body that does not decode, or has no error member, falls
    // through to the raw text below.
    try {
      auto err = json::decode<ErrorBody>(parse_document(text));
      if (err.error) throw Failure{fmt::format("DeepSeek API error ({}): {}", status, err.error->message)};
    } catch (const json::DecodeError&) {
    }
    throw Failure{fmt::format("DeepSeek API returned status {}: {}", status, text)};
  }

  Response parsed;
  try {
    parsed = json::decode<Response>(parse_document(text));
  } catch (const json::DecodeError& e) {
    throw Failure{fmt::format("Failed to parse DeepSeek API response: {}. Body: {}", e.what(), text)};
  }
  // An Error, so an empty list of choices is not tried again, unlike the unreadable body above.
  // The check also guards the front() call below.
  if (parsed.choices.empty()) throw Error("DeepSeek API returned no choices");
  // Only the first choice is used, and a reply without usage counts as 0 tokens.
  return {std::move(parsed.choices.front().message.content), parsed.usage ? parsed.usage->total_tokens : 0};
}

AIResult DeepSeekProvider::run_task(AITask task, std::string_view content,
                                    const std::optional<AIOptions>& options) {
  const std::string prompt = fill_prompt(task, content);
  std::string model = kDefaultModel;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  if (options) {
    if (options->model) model = *options->model;
    temperature = options->temperature;
    max_tokens = options->max_tokens;
  }
  const std::string body = deepseek_request_body(model, prompt, temperature, max_tokens);

  // Both retry branches share this value. Rate limits wait 10 and then 60 seconds, other failures
  // 10 and then 20; a mixed run goes on from what the last branch set. With three attempts the 300
  // is never slept, as the third failure throws first.
  std::uint64_t wait = 10;
  Reply reply;
  // The loop ends only by the break after a reply or by a throw, so reply is filled once the code
  // below runs.
  for (std::uint32_t attempt_no = 1;; ++attempt_no) {
    try {
      reply = attempt(body);
      break;
    } catch (const Failure& f) {
      const std::string& text = f.text;
      // The first match wins, so a text that holds both "429" and "401" is treated as a rate limit
      // and tried again.
      if (text.find("429") != std::string::npos || text.find("rate limit") != std::string::npos) {
        if (attempt_no >= kMaxAttempts)
          throw Error(fmt::format("Rate limit exceeded after {} retries: {}", kMaxAttempts, text));
        LOG_WARN(kTarget, "DeepSeek API rate limit hit, retrying in {} seconds (attempt {}/{})", wait,
                 attempt_no, kMaxAttempts);
        sleep_(std::chrono::seconds(wait));
        wait = wait == 10 ? 60 : 300;
      } else if (text.find("401") != std::string::npos ||
                 text.find("Invalid API key") != std::string::npos) {
        // A refused key is not tried again, since the same key would be sent each time.
        throw Error("Invalid DeepSeek API key. Please check your API key in settings.");
      } else {
        if (attempt_no >= kMaxAttempts) throw Error(text);
        if (log::enabled(kTarget, log::Level::Warn)) {
          // An error body may echo the key back; it never reaches the log.
          std::string shown = text;
          // Works on a copy, so the text being classified stays as it is.
          text::replace_all(shown, api_key_, "***");
          LOG_WARN(kTarget, "DeepSeek API call failed, retrying in {} seconds (attempt {}/{}): {}",
                   wait, attempt_no, kMaxAttempts, shown);
        }
        sleep_(std::chrono::seconds(wait));
        wait = std::min<std::uint64_t>(wait * 2, 300);
      }
    }
  }

  AITaskResult answer;
  try {
    // This stands outside the loop: an answer that is not the expected JSON ends the run without
    // another request.
    answer = read_task_result(reply.content);
  } catch (const json::DecodeError& e) {
    throw Error(fmt::format("Failed to parse AI response as JSON: {}. Content: {}", e.what(), reply.content));
  }

  AIResult r;
  r.summary = std::move(answer.summary);
  r.key_points = std::move(answer.key_points);
  r.tags = std::move(answer.tags);
  // The key points and tagging prompts do not ask for dimensions, so answers that keep to them
  // land on the middle values. Four fives give a weighted sum of 5 before the bonus.
  if (answer.dimensions)
    r.dimensions = *answer.dimensions;
  else
    r.dimensions = {5.0f, 5.0f, 5.0f, 5.0f};
  if (answer.reasons) {
    r.reasons = *answer.reasons;
  } else {
    const std::string none = "未提供评分理由";
    r.reasons = {none, none, none, none};
  }
  // The order matters from here: the score needs the dimensions and the metrics, and the label
  // needs the score.
  r.content_metrics = analyze_content(std::string(content));
  r.composite_score = composite_score(r.dimensions, r.content_metrics);
  // A value given by the model wins over the label, even where the score would suggest another
  // one.
  r.value = answer.value ? *answer.value : std::string(reading_value_label(r.composite_score));
  r.tokens_used = reply.tokens;
  r.cached = false;
  return r;
}

}  // namespace cv::ai
