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
  // The article's content goes last, so placeholder-like text inside an article is never
  // expanded.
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
  std::string text(tmpl);
  for (const auto& [key, value] : vars) {
    std::string placeholder = "{{" + key + "}}";
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      std::size_t hit = text.find(placeholder, pos);
      if (hit == std::string::npos) break;
      out.append(text, pos, hit - pos);
      out += value;
      pos = hit + placeholder.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

}  // namespace cv::obsidian
