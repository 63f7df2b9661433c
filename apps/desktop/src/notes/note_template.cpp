// The note of an article: its template filled in from the article's values.
#include "notes/obsidian.hpp"

#include <ctime>

#include "formats/time_text.hpp"

namespace cv::obsidian {

TemplateVars build_template_vars(const ExportArticle& a, std::string markdown,
                                 std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return {
      {"title", a.title},
      {"url", a.url},
      {"author", a.author.value_or("")},
      {"published_at", a.published_at.value_or("")},
      {"date", date},
      {"datetime", timetext::to_rfc3339_local(now)},
      {"summary", a.summary.value_or("")},
      {"feed_title", a.feed_title},
      {"feed_url", a.feed_url},
      {"slug", slugify(a.title)},
      {"content", std::move(markdown)},
  };
}

std::string render_template(std::string_view tmpl, const TemplateVars& vars) {
  // One pass over the template: each placeholder is replaced where the template has it, and
  // the text a value brings in is never read for placeholders, so a title (or any value a feed
  // controls) holding "{{content}}" stays as written instead of becoming one more copy of the
  // article. Where a key is given twice, its first value counts.
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = tmpl.find("{{"); at != std::string_view::npos; at = tmpl.find("{{", at + 1)) {
    const std::string_view rest = tmpl.substr(at + 2);
    for (const auto& [key, value] : vars) {
      if (!rest.starts_with(key) || rest.substr(key.size(), 2) != "}}") continue;
      out.append(tmpl, copied, at - copied);
      out += value;
      copied = at + 2 + key.size() + 2;
      at = copied - 1;
      break;
    }
  }
  out.append(tmpl, copied, std::string_view::npos);
  return out;
}

}  // namespace cv::obsidian
