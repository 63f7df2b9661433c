/*
 * Commands that read and store the Obsidian settings and export one article as a note. The export
 * reads the article row and the settings, converts the HTML to Markdown, renders note and file
 * name from one set of variables, rewrites image references in the note, and writes it last. Each
 * stage hands its text to the next, so the order is fixed: the file stem must exist before the
 * image folder can be named, and references must be final before the note is written. Database,
 * conversion and file errors end the command, while a failed image step is only logged.
 */
#include "notes/obsidian.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/settings_store.hpp"
#include "formats/error.hpp"
#include "formats/id_text.hpp"
#include "formats/markdown.hpp"
#include "formats/time_text.hpp"
#include "logging/logging.hpp"
#include "platform/file_write.hpp"
#include "platform/page_room.hpp"
#include "platform/paths.hpp"

namespace cv::json {

obsidian::ExportOptions Decoder<obsidian::ExportOptions>::decode(const nlohmann::json& v) {
  Fields f(v, "ExportOptions", {"folder", "template"});
  return {f.optional<std::string>("folder"), f.optional<std::string>("template")};
}

}  // namespace cv::json

namespace cv {

CV_COMMAND(get_obsidian_settings) { return obsidian::to_json(obsidian::load_obsidian_settings(*ctx.state.db)); }

CV_COMMAND(update_obsidian_settings) {
  // Decoding comes before the store is touched, so a record missing any member throws here and
  // leaves the stored one as it was.
  auto settings = ctx.args.required<obsidian::ObsidianSettings>("settings");
  std::string text = obsidian::to_json(settings).dump();
  ctx.state.db->with([&](sqlite::Database& db) {
    cv::settings::set_setting(db, obsidian::kSettingsCategory, obsidian::kSettingsKey, text);
    LOG_INFO(obsidian::kLogTarget, "Updated Obsidian settings");
  });
  return nullptr;
}

CV_COMMAND(export_article_to_obsidian) {
  using namespace obsidian;
  namespace fs = std::filesystem;
  auto id_text = ctx.args.required<std::string>("articleId");
  auto options = ctx.args.optional<ExportOptions>("options").value_or(ExportOptions{});
  std::int64_t id = parse_article_id(id_text);

  ExportArticle article = ctx.state.db->with([&](sqlite::Database& db) {
    return db.query_row(
        "SELECT a.id, a.title, a.url, a.author, a.published_at, a.content_html, a.summary, "
        "COALESCE(f.custom_title, f.title) as feed_title, f.url as feed_url "
        "FROM articles a JOIN feeds f ON a.feed_id = f.id WHERE a.id = ?1",
        [](sqlite::Statement& st) {
          return ExportArticle{st.get_int64(0),    st.get_text(1),     st.get_text(2),
                               st.get_opt_text(3), st.get_opt_text(4), st.get_opt_text(5),
                               st.get_opt_text(6), st.get_text(7),     st.get_text(8)};
        },
        id);
  });

  ObsidianSettings settings = load_obsidian_settings(*ctx.state.db);
  // Both checks stand before the first folder or file is made, so a refused export leaves the
  // vault unchanged.
  if (!settings.enabled) throw Error("Obsidian integration is not enabled");
  if (settings.vault_path.empty()) throw Error("Obsidian vault path is not configured");

  std::string markdown;
  {
    // Notes of large articles exported at once take turns, as their extractions did.
    rt::PageRoom::Ticket room;
    markdown = markdown::html_to_markdown(article.content_html.value_or(""), rt::PageRoom::process().enter_into(room));
  }
  article.content_html.reset();
  // The note is the one whole copy of the Markdown that outlives this block; from here it is
  // handed on by reference up to the file, rebuilt only where the image step rewrites a link.
  std::string note, stem;
  {
    // The Markdown is moved into vars, so `markdown` must not be read after this; vars itself goes
    // at the end of the block, once note and stem are built.
    TemplateVars vars = build_template_vars(article, std::move(markdown));
    note = render_template(options.template_text.value_or(settings.template_text), vars);
    stem = build_file_name(settings.filename_template, vars);
  }
  // An option that is present wins even when empty: a folder of "" puts the note directly in the
  // vault path, not in default_folder.
  std::string folder = options.folder.value_or(settings.default_folder);

  fs::path note_dir = fs::path(settings.vault_path) / folder;
  bool images_done = false;
  if (settings.include_images) {
    fs::path assets_dir = note_dir / "assets" / stem;
    try {
      process_images(note, article.id, assets_dir, ctx.state);
      images_done = true;
    } catch (const Error& e) {
      LOG_WARN(kLogTarget, "Failed to process images for article {}: {}", article.id, e.what());
    }
  }
  // Runs when images are switched off or the step threw; a completed process_images has already
  // done this rewrite itself.
  if (!images_done) point_images_at_web_addresses(note, article.id, ctx.state);

  fs::path note_path = note_dir / (stem + ".md");
  std::error_code ec;
  if (note_path.native().find('\0') != std::string::npos) ec = std::make_error_code(std::errc::invalid_argument);
  else fs::create_directories(note_path.parent_path(), ec);
  if (ec) throw Error(fmt::format("Failed to create directory: {}", ec.message()));
  try {
    files::write_replacing(note_path, note);
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to write file: {}", e.what()));
  }
  std::string file_path = paths::to_display_text(note_path);
  LOG_INFO(kLogTarget, "Exported article {} to Obsidian: {}", article.id, file_path);

  cmd::ordered_json out;
  out["success"] = true;
  out["file_path"] = file_path;
  out["message"] = fmt::format("Saved to {}", stem);
  return out;
}

}  // namespace cv
