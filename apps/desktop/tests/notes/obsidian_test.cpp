#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "app/db.hpp"
#include "formats/markdown.hpp"
#include "formats/text_replace.hpp"
#include "notes/obsidian.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/headless_process.hpp"
#include "support/loopback_server.hpp"
#include "support/node_heavy_pages.hpp"
#include "support/process_cpu.hpp"
#include "support/temp_dir.hpp"
#include "support/test_shell.hpp"

using namespace cv::obsidian;
namespace fs = std::filesystem;

namespace {

struct NotesState {
  cv::testing::RecordingShell shell;
  cv::rt::Runtime runtime{4, 2};
  cv::testing::TempDir dir;
  cv::AppState state;
  NotesState() {
    auto conn = cv::sqlite::Database::open_memory();
    cv::db::apply_schema(conn);
    conn.exec_batch(
        "CREATE TABLE IF NOT EXISTS settings (category TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, "
        "PRIMARY KEY (category, key))");
    state.db = std::make_shared<cv::Db>(std::move(conn));
    state.shell = &shell;
    state.runtime = &runtime;
    state.http_client = std::make_shared<cv::http::Client>();
    state.images_dir = dir / "images";
    fs::create_directories(state.images_dir);
  }
  std::optional<std::string> stored() {
    return state.db->with([](cv::sqlite::Database& db) {
      auto st = db.prepare("SELECT value FROM settings WHERE category = 'obsidian' AND key = 'settings'");
      return st.step() ? std::optional<std::string>(st.get_text(0)) : std::nullopt;
    });
  }
  void store(const std::string& value) {
    state.db->with([&](cv::sqlite::Database& db) {
      db.execute("INSERT OR REPLACE INTO settings (category, key, value) VALUES ('obsidian', 'settings', ?1)", value);
    });
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

}  // namespace

TEST(ObsidianSettings, DefaultsSaveAndStoredForms) {
  NotesState s;
  auto r = cv::testing::call(s.state, "get_obsidian_settings");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(std::string(kDefaultNoteTemplate).size(), 189u);
  EXPECT_EQ(r.value.dump(), to_json(ObsidianSettings::defaults()).dump());
  EXPECT_EQ(r.value.begin().key(), "enabled");
  EXPECT_EQ(r.value["default_folder"], "RSS/Clippings");
  EXPECT_FALSE(s.stored());

  nlohmann::json in = {{"open_after_save", true}, {"enabled", true}, {"vault_path", "/v\u00e9"},
                       {"default_folder", ""},   {"template", "a\tb\x01"}, {"filename_template", "x"},
                       {"include_images", false}, {"extra", 1}};
  auto saved = cv::testing::call(s.state, "update_obsidian_settings", {{"settings", in}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_TRUE(saved.value.is_null());
  EXPECT_EQ(*s.stored(),
            "{\"enabled\":true,\"vault_path\":\"/v\xC3\xA9\",\"default_folder\":\"\",\"template\":\"a\\tb\\u0001\","
            "\"filename_template\":\"x\",\"include_images\":false,\"open_after_save\":true}");
  EXPECT_EQ(cv::testing::call(s.state, "get_obsidian_settings").value.dump(), to_json(load_obsidian_settings(*s.state.db)).dump());

  for (auto bad : {nlohmann::json{{"enabled", 1}}, nlohmann::json{{"vault_path", nullptr}}, nlohmann::json{}}) {
    nlohmann::json arg = in;
    if (bad.empty()) arg.erase("open_after_save");
    else arg.update(bad);
    auto refused = cv::testing::call(s.state, "update_obsidian_settings", {{"settings", arg}});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.get<std::string>().starts_with("invalid args `settings` for command `update_obsidian_settings`"))
        << refused.value;
  }

  s.store("{\"enabled\":true,\n \"vault_path\":\"\",\"default_folder\":\"\",\"template\":\"\",\"filename_template\":\"\",\"include_images\":true}  ");
  auto missing = cv::testing::call(s.state, "get_obsidian_settings");
  EXPECT_EQ(missing.value, "missing field `open_after_save` at line 2 column 96");
  s.store("not json");
  auto broken = cv::testing::call(s.state, "get_obsidian_settings");
  EXPECT_FALSE(broken.ok);
  EXPECT_NE(broken.value.get<std::string>().find(" at line 1 column "), std::string::npos) << broken.value;
}

TEST(ObsidianNames, SlugsSanitisingAndStems) {
  const std::pair<const char*, const char*> slugs[] = {
      {"Hello, World!", "hello-world"},
      {"Q&A: Tips_2024", "q-a-tips-2024"},
      {"Stra\xC3\x9F" "e \xC3\x84\xC3\x96\xC3\x9C", "stra\xC3\x9F" "e-\xC3\xA4\xC3\xB6\xC3\xBC"},
      {"\xE6\xB7\xB1\xE5\xBA\xA6\xE5\xAD\xA6\xE4\xB9\xA0\xEF\xBC\x9A\xE4\xBB\x8E", "\xE6\xB7\xB1\xE5\xBA\xA6\xE5\xAD\xA6\xE4\xB9\xA0-\xE4\xBB\x8E"},
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // final sigma
      {"!!! ???", ""},
  };
  for (auto [title, slug] : slugs) EXPECT_EQ(slugify(title), slug) << title;

  EXPECT_EQ(sanitize_file_name(":/"), "-");
  EXPECT_EQ(sanitize_file_name(":/:"), "--");
  EXPECT_EQ(sanitize_file_name("a----b \x01."), "a--b \x01.");

  TemplateVars vars = {{"date", "2026-05-07"}, {"slug", ""}, {"datetime", "2026-05-07T09:05:03.250+08:00"}};
  EXPECT_EQ(build_file_name("{{date}}-{{slug}}", vars), "2026-05-07");
  EXPECT_EQ(build_file_name("{{datetime}}", vars), "2026-05-07T09-05-03.250+08-00");
  EXPECT_EQ(build_file_name("-:/", vars), "");
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\xE5\xAD\xA6";
  vars[1].second = forty;
  EXPECT_EQ(build_file_name("{{date}}-{{slug}}", vars), "2026-05-07-" + forty.substr(0, 87));
  EXPECT_EQ(build_file_name(std::string(99, 'a') + "-b", vars), std::string(99, 'a'));

  // One pass over the template: the text a value brings in is never read for placeholders.
  const TemplateVars fill = {{"title", "{{url}}"}, {"url", "U"}, {"content", "{{content}}{{title}}"}, {"title", "X"}};
  const std::pair<const char*, const char*> filled[] = {
      {"{{content}} {{Title}} {{ title }}", "{{content}}{{title}} {{Title}} {{ title }}"},
      {"{{title}}", "{{url}}"},
      {"{{url}}{{url}}", "UU"},
      {"{{{url}}}", "{U}"},
      {"{{{{url}}", "{{U"},
      {"{{ur{{url}}l}}", "{{urUl}}"},
      {"{{url}", "{{url}"},
      {"{{}}{{nokey}}", "{{}}{{nokey}}"},
  };
  for (auto [tmpl, want] : filled) EXPECT_EQ(render_template(tmpl, fill), want) << tmpl;

  const std::pair<const char*, const char*> images[] = {
      {"abc", "ef09e0f4895a251d.abc"},
      {"https://x/a.PNG?x=1", ".png"},
      {"https://x/photo.jpeg", ".jpeg"},
      {"https://x/photo.webp2x", ".jpg"},
      {"https://x/a.png?v=1.2", ".2"},
      {"https://x/a.png#top", ".jpg"},
      {"https://x.com/path/img", ".jpg"},
      {"https://x/a.", "."},
      {"https://x/a.\xC3\x89z", ".\xC3\xA9z"},
  };
  for (auto [url, suffix] : images) {
    std::string name = image_file_name(url);
    std::string want = std::string(suffix).starts_with(".") ? name.substr(0, name.find('.')) + suffix : suffix;
    EXPECT_EQ(name, want) << url;
  }
}

TEST(ObsidianExport, WritesNoteWithImagesBesideIt) {
  NotesState s;
  cv::testing::LoopbackServer server;
  int fetched = 0;
  server.server.Get("/pic.png", [&](const httplib::Request& req, httplib::Response& res) {
    ++fetched;
    EXPECT_EQ(req.get_header_value("User-Agent"), "Corvella/0.26.4");
    res.set_content("PNGDATA", "image/png");
  });
  server.server.Get("/gone.png", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.server.set_keep_alive_max_count(1);
  server.start();

  std::string pending = server.url("/pic.png");
  std::string web = server.url("/gone.png");
  {
    std::ofstream(s.state.images_dir / "cached.jpg") << "CACHED";
  }
  std::string html = "<p>Intro</p><img alt=\"c\" src=\"{{asset:cached.jpg}}\"><img src=\"{{asset:nodb.jpg}}\">"
                     "<img src=\"{{img:" + pending + "}}\" alt=\"p\"><img src=\"{{img:" + pending + "}}\" alt=\"p\">"
                     "<img src=\"" + web + "\"><img src=\"data:x\"><img width=\"5\" src=\"{{img:" + pending + "}}\">";
  s.state.db->with([&](cv::sqlite::Database& db) {
    db.execute("INSERT INTO feeds (id, title, url, custom_title) VALUES (1, 'Feed', 'http://f/', 'Mine')");
    db.execute("INSERT INTO articles (id, feed_id, title, url, author, content_html) VALUES (7, 1, 'Cat News: Today', 'http://a/', NULL, ?1)", html);
    db.execute("INSERT INTO article_assets (article_id, url, local_path, type) VALUES (7, 'http://o/c.jpg', 'cached.jpg', 'image')");
    db.execute("INSERT INTO article_assets (article_id, url, local_path, type) VALUES (7, ?1, '', 'image')", pending);
  });
  fs::path vault = s.dir / "vault" / "deep";
  ObsidianSettings settings = ObsidianSettings::defaults();
  settings.vault_path = vault.string();
  settings.filename_template = "{{slug}}";

  auto invalid = cv::testing::call(s.state, "export_article_to_obsidian", {{"articleId", " 7"}});
  EXPECT_EQ(invalid.value, "Invalid article ID: invalid digit found in string");
  auto missing = cv::testing::call(s.state, "export_article_to_obsidian", {{"articleId", "8"}});
  EXPECT_EQ(missing.value, "Query returned no rows");
  auto disabled = cv::testing::call(s.state, "export_article_to_obsidian", {{"articleId", "7"}});
  EXPECT_EQ(disabled.value, "Obsidian integration is not enabled");
  settings.enabled = true;
  s.store(to_json(settings).dump());

  auto r = cv::testing::call(s.state, "export_article_to_obsidian",
                             {{"articleId", "+7"}, {"options", {{"template", "{{feed_title}}|{{author}}|{{content}}"}}}});
  ASSERT_TRUE(r.ok) << r.value;
  fs::path note = vault / "RSS/Clippings" / "cat-news-today.md";
  EXPECT_EQ(r.value.dump(), nlohmann::ordered_json({{"success", true}, {"file_path", note.string()}, {"message", "Saved to cat-news-today"}}).dump());
  std::string pending_name = image_file_name(pending);
  fs::path assets = vault / "RSS/Clippings/assets/cat-news-today";
  // A downloaded image without a row has no web address to point at: no placeholder stays.
  EXPECT_EQ(read_file(note),
            "Mine||Intro\n\n![c](<assets/cat-news-today/cached.jpg>)![]()"
            "![p](<assets/cat-news-today/" + pending_name + ">)![p](<assets/cat-news-today/" + pending_name + ">)"
            "![](" + web + ")![](data:x)![image](<assets/cat-news-today/" + pending_name + ">)");
  EXPECT_EQ(read_file(assets / "cached.jpg"), "CACHED");
  EXPECT_EQ(read_file(assets / pending_name), "PNGDATA");
  // The pending image, shown three times, is downloaded once.
  EXPECT_EQ(fetched, 1);
  EXPECT_FALSE(fs::exists(assets / image_file_name(web)));

  // Images off: no assets folder; an empty folder option writes into the vault.
  settings.include_images = false;
  settings.filename_template = "";
  s.store(to_json(settings).dump());
  auto plain = cv::testing::call(s.state, "export_article_to_obsidian",
                                 {{"articleId", "7"}, {"options", {{"folder", ""}, {"template", ""}}}});
  ASSERT_TRUE(plain.ok) << plain.value;
  EXPECT_EQ(plain.value["file_path"], (fs::path(vault.string()) / "" / ".md").string());
  EXPECT_EQ(read_file(vault / ".md"), "");
  EXPECT_FALSE(fs::exists(vault / "assets"));
}

TEST(ObsidianImages, DownloadFailuresNameTheirStep) {
  cv::testing::TempDir dir;
  cv::http::Client client;
  cv::testing::LoopbackServer server;
  server.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.server.set_keep_alive_max_count(1);
  server.start();
  try {
    download_image(client, server.url("/missing"), dir / "x.jpg");
    ADD_FAILURE();
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), "HTTP error: 404 Not Found");
  }
  EXPECT_FALSE(fs::exists(dir / "x.jpg"));
  try {
    download_image(client, "ftp://127.0.0.1/x", dir / "x.jpg");
    ADD_FAILURE();
  } catch (const cv::Error& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("Failed to download image: ")) << e.what();
  }
  try {
    copy_cached_image(dir / "none", dir / "y.jpg");
    ADD_FAILURE();
  } catch (const cv::Error& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("Failed to copy image: ")) << e.what();
  }
}

// An image reaches the vault as it arrives, never held whole: while the body comes, only the
// temporary file beside the note exists; a cut download leaves nothing; a whole one has its bytes.
TEST(ObsidianImages, DownloadsStreamToDiskAndLeaveNothingWhenCut) {
  cv::testing::TempDir dir;
  cv::http::Client client;
  cv::testing::LoopbackServer server;
  std::string bytes;
  for (int i = 0; bytes.size() < (2u << 20); ++i) bytes += std::to_string(i % 10);
  auto partial_on_disk = [&] {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().extension() == ".corvella-tmp") return true;
    return false;
  };
  std::atomic<bool> on_disk_midway{false};
  auto serve = [&](bool cut) {
    return [&, cut](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(bytes.size(), "image/jpeg", [&, cut](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == (1u << 20)) {
          // Half is sent: the program has it on disk already (given a moment), not in memory.
          for (int i = 0; i < 400 && !partial_on_disk(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          on_disk_midway = on_disk_midway || partial_on_disk();
          if (cut) return false;
        }
        return sink.write(bytes.data() + offset, 256 << 10);
      });
    };
  };
  server.server.Get("/whole.jpg", serve(false));
  server.server.Get("/cut.jpg", serve(true));
  server.start();

  download_image(client, server.url("/whole.jpg"), dir / "x.jpg");
  EXPECT_TRUE(on_disk_midway);
  EXPECT_TRUE(read_file(dir / "x.jpg") == bytes);
  on_disk_midway = false;
  try {
    download_image(client, server.url("/cut.jpg"), dir / "y.jpg");
    ADD_FAILURE();
  } catch (const cv::Error& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("Failed to read image bytes: ")) << e.what();
  }
  EXPECT_TRUE(on_disk_midway);
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"x.jpg"});
}

// Two exports that download one image into one place at once each write a file of their own:
// whichever lands last, the image holds its bytes once, not the two bodies mixed.
TEST(ObsidianImages, TwoDownloadsOfOneImageAtOnceDoNotMix) {
  cv::testing::TempDir dir;
  cv::http::Client client;
  cv::testing::LoopbackServer server;
  std::string bytes;
  for (int i = 0; bytes.size() < (1u << 20); ++i) bytes += std::to_string(i % 7);
  server.server.Get("/same.jpg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(bytes.size(), "image/jpeg", [&](size_t offset, size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the two bodies overlap
      return sink.write(bytes.data() + offset, std::min<size_t>(64 << 10, bytes.size() - offset));
    });
  });
  server.start();
  std::vector<std::thread> exports;
  std::atomic<int> failed{0};
  for (int i = 0; i < 2; ++i)
    exports.emplace_back([&] {
      try {
        download_image(client, server.url("/same.jpg"), dir / "same.jpg");
      } catch (const cv::Error&) {
        ++failed;
      }
    });
  for (auto& t : exports) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(read_file(dir / "same.jpg") == bytes);
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"same.jpg"});
}

TEST(ObsidianExport, UnwritableVaultIsReportedAndEmptyVaultRefused) {
  NotesState s;
  s.state.db->with([&](cv::sqlite::Database& db) {
    db.execute("INSERT INTO feeds (id, title, url) VALUES (1, 'Feed', 'http://f/')");
    db.execute("INSERT INTO articles (id, feed_id, title, url) VALUES (7, 1, 'T', 'http://a/')");
  });
  ObsidianSettings settings = ObsidianSettings::defaults();
  settings.enabled = true;
  s.store(to_json(settings).dump());
  EXPECT_EQ(cv::testing::call(s.state, "export_article_to_obsidian", {{"articleId", "7"}}).value,
            "Obsidian vault path is not configured");

  std::ofstream(s.dir / "plain-file") << "x";
  settings.vault_path = (s.dir / "plain-file").string();
  s.store(to_json(settings).dump());
  auto r = cv::testing::call(s.state, "export_article_to_obsidian", {{"articleId", "7"}, {"options", nullptr}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Failed to create directory: Not a directory");
  EXPECT_EQ(read_file(s.dir / "plain-file"), "x");
}

// A page two thousand quotes deep around a block of short lines gave a note over a thousand
// times its size; the images step sees the note too, and on its failure the note is kept whole.
TEST(ObsidianExport, NoteOfADeeplyNestedPageStaysNearItsSize) {
  NotesState s;
  std::string html;
  for (int i = 0; i < 1990; ++i) html += "<blockquote>";
  html += "<pre>";
  while (html.size() < (64u << 10)) html += "a\n";
  html += "</pre>";
  for (int i = 0; i < 1990; ++i) html += "</blockquote>";
  s.state.db->with([&](cv::sqlite::Database& db) {
    db.execute("INSERT INTO feeds (id, title, url) VALUES (1, 'Feed', 'http://f/')");
    db.execute("INSERT INTO articles (id, feed_id, title, url, content_html) VALUES (7, 1, 'Deep', 'http://a/', ?1)", html);
  });
  ObsidianSettings settings = ObsidianSettings::defaults();
  settings.enabled = true;
  settings.vault_path = (s.dir / "vault").string();
  settings.filename_template = "{{slug}}";
  settings.template_text = "{{content}}";
  s.store(to_json(settings).dump());
  // The images folder cannot be made: the step fails and the note goes out as rendered.
  fs::create_directories(s.dir / "vault/RSS/Clippings");
  std::ofstream(s.dir / "vault/RSS/Clippings/assets") << "x";

  auto r = cv::testing::call(s.state, "export_article_to_obsidian", {{"articleId", "7"}});
  ASSERT_TRUE(r.ok) << r.value;
  std::string note = read_file(s.dir / "vault/RSS/Clippings/deep.md");
  EXPECT_TRUE(note.starts_with("> > > > > > > > ```\n> > > > > > > > a\n")) << note.substr(0, 100);
  EXPECT_TRUE(note.ends_with("> > > > > > > > a\n> > > > > > > > ```")) << note.substr(note.size() - 100);
  EXPECT_LT(note.size(), 10 * html.size());
}

// Notes of three articles whose stored HTML is about as large as a parse may be, exported at once
// through the program, took all that its parses may hold together and more: they take turns.
TEST(NoteExportProcess, LargeArticlesExportedAtOnceTakeTurns) {
  if (cv::testing::kSanitized) GTEST_SKIP() << "the sizes measured mean nothing under the sanitizers";
  cv::testing::HeadlessProcess app;
  const fs::path vault = app.xdg.root / "vault";
  ObsidianSettings settings = ObsidianSettings::defaults();
  settings.enabled = true;
  settings.vault_path = vault.string();
  settings.filename_template = "{{slug}}";
  {
    auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
    const std::string html = cv::testing::page_near_the_node_limit();
    db.execute("INSERT INTO feeds (id, title, url) VALUES (1, 'Feed', 'http://f/')");
    for (int id = 1; id <= 3; ++id)
      db.execute("INSERT INTO articles (id, feed_id, title, url, content_html) VALUES (?1, 1, ?2, 'http://a/', ?3)", id,
                 "Story " + std::to_string(id), html);
  }
  app.invoke("get_settings", "{}");  // as the page does first; it makes the settings table
  auto saved = app.invoke("update_obsidian_settings", nlohmann::json{{"settings", to_json(settings)}}.dump());
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  const std::uint64_t before = app.peak_resident_bytes();
  std::vector<std::string> answers(3);
  std::vector<std::thread> page;
  for (int k = 0; k < 3; ++k)
    page.emplace_back([&, k] {
      auto r = app.invoke("export_article_to_obsidian", nlohmann::json{{"articleId", std::to_string(k + 1)}}.dump());
      answers[k] = r ? std::to_string(r->status) + " " + r->body : "no answer";
    });
  for (auto& t : page) t.join();
  const std::uint64_t after = app.peak_resident_bytes();
  std::printf("3 notes exported at once: peak %llu MiB, from %llu MiB\n", static_cast<unsigned long long>(after >> 20),
              static_cast<unsigned long long>(before >> 20));
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(answers[k].starts_with("200 ")) << answers[k];
    std::string note = read_file(vault / "RSS/Clippings" / ("story-" + std::to_string(k + 1) + ".md"));
    EXPECT_NE(note.find(cv::testing::kCrowdedArticleText), std::string::npos) << note.substr(0, 300);
  }
  EXPECT_LT(after - before, 1200u << 20);
}

namespace {

// A fresh program with the export turned on, its vault in the program's temp folder, and the
// one feed its articles belong to.
struct ExportingProgram {
  cv::testing::HeadlessProcess app;
  fs::path vault = app.xdg.root / "vault";
  ObsidianSettings settings = ObsidianSettings::defaults();

  ExportingProgram(const std::string& feed_title, const std::string& feed_url) {
    settings.enabled = true;
    settings.vault_path = vault.string();
    settings.filename_template = "note";
    database().execute("INSERT INTO feeds (id, title, url) VALUES (1, ?1, ?2)", feed_title, feed_url);
    app.invoke("get_settings", "{}");  // as the page does first; it makes the settings table
    save();
  }
  cv::sqlite::Database database() { return cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db"); }
  void save() {
    auto saved = app.invoke("update_obsidian_settings", nlohmann::json{{"settings", to_json(settings)}}.dump());
    ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  }
  // Exports the article with the template given (the settings' one when empty) and reads the
  // note back.
  std::string exported(int id, const std::string& tmpl = "") {
    nlohmann::json args = {{"articleId", std::to_string(id)}};
    if (!tmpl.empty()) args["options"] = {{"template", tmpl}};
    auto r = app.invoke("export_article_to_obsidian", args.dump());
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return read_file(vault / "RSS/Clippings/note.md");
  }
};

}  // namespace

// A feed controls every value of the note but the date: a "{{content}}" in any of them stayed a
// placeholder that the content filled later, and a title of a hundred made a note a hundred
// times its article. Each value is written as it came, the article once.
TEST(NoteExportProcess, PlaceholdersThatValuesBringInStayAsWritten) {
  std::string many;
  for (int i = 0; i < 100; ++i) many += "{{content}}";
  ExportingProgram p("Feed {{content}}{{title}}", "http://f/{{content}}");
  std::string html = "<p>";
  while (html.size() < (256u << 10)) html += "Words of the story {{slug}} go on. ";
  html += "</p>";
  p.database().execute(
      "INSERT INTO articles (id, feed_id, title, url, author, summary, content_html) VALUES "
      "(1, 1, ?1, 'http://a/{{content}}', '{{content}}{{url}}', '{{summary}}{{content}}', ?2)",
      "T " + many, html);

  const std::string body = p.exported(1, "{{content}}");
  EXPECT_NE(body.find("Words of the story {{slug}} go on."), std::string::npos) << body.substr(0, 200);
  EXPECT_LT(body.size(), html.size());
  const std::string note =
      p.exported(1, "{{title}}|{{url}}|{{author}}|{{summary}}|{{feed_title}}|{{feed_url}}|{{slug}}\n{{content}}");
  std::string slug = "t";
  for (int i = 0; i < 100; ++i) slug += "-content";
  EXPECT_TRUE(note == "T " + many + "|http://a/{{content}}|{{content}}{{url}}|{{summary}}{{content}}|"
                         "Feed {{content}}{{title}}|http://f/{{content}}|" + slug + "\n" + body)
      << note.substr(0, 400);
  // The default template, as the note is usually made.
  const std::string plain = p.exported(1);
  EXPECT_NE(plain.find("title: T " + many + "\n"), std::string::npos) << plain.substr(0, 400);
  EXPECT_LT(plain.size(), body.size() + 4096);
}

// Runs the project's CommonMark differential over one note: the places where its text, links,
// images or code part from the article's HTML given.
std::vector<std::string> read_back_differences(const std::string& html, const std::string& markdown) {
  cv::testing::TempDir dir;
  std::ofstream(dir / "pairs.json")
      << nlohmann::json::array({{{"name", "note"}, {"html", html}, {"markdown", markdown}}}).dump();
  const std::string script = std::string(CORVELLA_FIXTURES) + "/../formats/markdown_differential.mjs";
  const std::string command =
      "node '" + script + "' '" + (dir / "pairs.json").string() + "' > '" + (dir / "out.json").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> found;
  for (const auto& d : nlohmann::json::parse(read_file(dir / "out.json")))
    found.push_back(d["what"].get<std::string>() + ": " + d["html"].get<std::string>() + " | " +
                    d["markdown"].get<std::string>());
  return found;
}

// A note app shows no placeholder of the reader: an image that gets no copy in the vault (images
// off, a download that fails, a cached file gone) points at its web address, the address of its
// row, as a CommonMark reader reads the note; copied images point at their copies. An address
// with parentheses, a description with brackets and a title with parentheses are read whole, and
// an address with a `|` keeps its table cell whole.
TEST(NoteExportProcess, ImagesWithoutAVaultCopyPointAtTheirWebAddresses) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  cv::testing::LoopbackServer server;
  for (const char* path : {"/img/pending.png", R"(/img/Harbour_\(dawn\).png)"})
    server.server.Get(path, [](const httplib::Request&, httplib::Response& res) { res.set_content("PNG", "image/png"); });
  server.start();
  const std::string cached = server.url("/img/cached.png"), pending = server.url("/img/pending.png"),
                    gone = server.url("/img/gone.png"), lost = server.url("/img/lost.png"),
                    wide = server.url("/img/wide.png"), query = server.url("/img/q.png?a=1&b=2"),
                    paren = server.url("/img/Harbour_(dawn).png"), piped = server.url("/img/g|h.png");
  ExportingProgram p("Feed", "http://f/");
  // The stored HTML, with the image forms of the reader: a downloaded image, one still to be
  // downloaded, one whose download fails, one whose file has gone, one kept as a raw tag.
  const std::string html =
      "<p>The bay at noon, and the boats.</p><p><img src=\"{{asset:1_cached.png}}\" alt=\"cached\"></p>"
      "<p><img src=\"{{img:" + pending + "}}\" alt=\"pending\"></p><p><img src=\"{{img:" + gone + "}}\" alt=\"gone\"></p>"
      "<p><img src=\"{{asset:1_lost.png}}\" alt=\"lost\"></p><p><img src=\"{{img:" + wide +
      "}}\" alt=\"wide\" width=\"300\"></p><p><img src=\"{{img:" + server.url("/img/q.png?a=1&amp;b=2") +
      "}}\" alt=\"query\"></p><p><img src=\"{{img:" + paren +
      "}}\" alt=\"Map [2020]\" title=\"The (big) harbour\"></p>"
      "<table><tr><th>h</th></tr><tr><td><img src=\"{{asset:1_piped.png}}\" alt=\"piped\"></td></tr></table>"
      "<p>The end of the day.</p>";
  {
    auto db = p.database();
    db.execute("INSERT INTO articles (id, feed_id, title, url, content_html) VALUES (1, 1, 'Bay', 'http://a/', ?1)", html);
    for (const auto& [url, file] : std::vector<std::pair<std::string, std::string>>{
             {cached, "1_cached.png"}, {pending, ""}, {gone, ""}, {lost, "1_lost.png"}, {wide, ""}, {query, ""}, {paren, ""}, {piped, "1_piped.png"}})
      db.execute("INSERT INTO article_assets (article_id, url, local_path, type) VALUES (1, ?1, ?2, 'image')", url, file);
  }
  fs::create_directories(p.app.xdg.data_dir() / "assets/images");
  std::ofstream(p.app.xdg.data_dir() / "assets/images/1_cached.png") << "PNG";

  // What the reader of the note sees: each image at the address given.
  auto article = [&](const std::vector<std::string>& at) {
    const char* alts[] = {"cached", "pending", "gone", "lost", "wide", "query", "Map [2020]", "piped"};
    std::string out = "<p>The bay at noon, and the boats.</p>";
    for (std::size_t i = 0; i < at.size(); ++i) {
      std::string src = at[i];
      cv::text::replace_all(src, "&", "&amp;");
      const std::string img = "<img src=\"" + src + "\" alt=\"" + alts[i] + "\">";
      out += i + 1 < at.size() ? "<p>" + img + "</p>" : "<table><tr><th>h</th></tr><tr><td>" + img + "</td></tr></table>";
    }
    return out + "<p>The end of the day.</p>";
  };

  p.settings.include_images = false;
  p.save();
  std::string note = p.exported(1, "{{content}}");
  EXPECT_EQ(note.find("{{"), std::string::npos) << note;
  EXPECT_EQ(read_back_differences(article({cached, pending, gone, lost, wide, query, paren, piped}), note), std::vector<std::string>{})
      << note;

  p.settings.include_images = true;
  p.save();
  note = p.exported(1, "{{content}}");
  EXPECT_EQ(note.find("{{"), std::string::npos) << note;
  EXPECT_EQ(read_back_differences(article({"assets/note/1_cached.png", "assets/note/" + image_file_name(pending), gone,
                                           lost, wide, query, "assets/note/" + image_file_name(paren), piped}),
                                  note),
            std::vector<std::string>{})
      << note;
}

// A web address is written into the note in a form read back as that very address: percent-
// encoding an image CDN's parentheses, say, names another image to the server. Each address
// stands in a paragraph (a pending image's own) and in a table cell (the address of the row of a
// downloaded image whose file has gone).
TEST(NoteExportProcess, WebAddressesAreReadBackByteForByte) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::vector<std::string> addresses = {
      "https://img.example/unsafe/640x0/filters:format(webp)/a.jpg",
      "https://x/a(b.png",
      "https://x/a b.png",
      "https://x/<b>.png",
      "https://x/g|h.png",
      R"(https://x/a\_b\.png)",
      "https://x/a%28b%29.png",
      "https://x/?a=1&amp;b=2",
  };
  auto attribute = [](std::string v) {
    cv::text::replace_all(v, "&", "&amp;");
    cv::text::replace_all(v, "\"", "&quot;");
    return v;
  };
  ExportingProgram p("Feed", "http://f/");
  std::string html, article;
  {
    auto db = p.database();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const std::string file = std::to_string(i) + "_gone.png", src = attribute(addresses[i]);
      db.execute("INSERT INTO article_assets (article_id, url, local_path, type) VALUES (1, ?1, ?2, 'image')",
                 addresses[i], file);
      html += "<p><img src=\"{{img:" + src + "}}\" alt=\"p\"></p><table><tr><th>h</th></tr><tr><td><img src=\"{{asset:" +
              file + "}}\" alt=\"c\"></td></tr></table>";
      article += "<p><img src=\"" + src + "\" alt=\"p\"></p><table><tr><th>h</th></tr><tr><td><img src=\"" + src +
                 "\" alt=\"c\"></td></tr></table>";
    }
    db.execute("INSERT INTO articles (id, feed_id, title, url, content_html) VALUES (1, 1, 'Bay', 'http://a/', ?1)", html);
  }
  p.settings.include_images = false;
  p.save();
  const std::string note = p.exported(1, "{{content}}");
  std::vector<std::string> read;
  for (const auto& img : cv::markdown::markdown_images(note)) read.push_back(img.destination);
  std::vector<std::string> want;
  for (const auto& a : addresses) want.insert(want.end(), {a, a});
  EXPECT_EQ(read, want) << note;
  EXPECT_EQ(read_back_differences(article, note), std::vector<std::string>{}) << note;
}

// A page of one image repeated ten thousand times, and a pending image repeated among them,
// exports in one pass over the note: every reference is rewritten to the copy in the vault, the
// cached image is copied and the pending one downloaded once. Only a time shows a pass per
// image, so the export is compared with the program's own reference: the same note exported
// with images off, which converts the same page. A pass over the note per image took hundreds of
// times that reference; one pass takes about as long.
TEST(NoteExportProcess, APageOfOneImageRepeatedExportsInOnePass) {
  cv::testing::LoopbackServer server;
  std::atomic<int> fetched{0};
  server.server.Get("/pending.png", [&](const httplib::Request&, httplib::Response& res) {
    ++fetched;
    res.set_content("PENDING", "image/png");
  });
  server.start();
  const std::string pending = server.url("/pending.png");
  ExportingProgram p("Feed", "http://f/");
  std::string html = "<p>Pictures.</p>";
  for (int i = 0; i < 10000; ++i)
    html += i % 100 == 99 ? "<img src=\"{{img:" + pending + "}}\" alt=\"p\">" : "<img src=\"{{asset:1_pic.png}}\" alt=\"a\">";
  p.database().execute("INSERT INTO articles (id, feed_id, title, url, content_html) VALUES (1, 1, 'T', 'http://a/', ?1)",
                       html);
  p.database().execute(
      "INSERT INTO article_assets (article_id, url, local_path, type) VALUES (1, 'http://o/pic.png', '1_pic.png', 'image')");
  fs::create_directories(p.app.xdg.data_dir() / "assets/images");
  std::ofstream(p.app.xdg.data_dir() / "assets/images/1_pic.png") << "CACHED";

  auto timed_export = [&](double* cpu) {
    const double before = cv::testing::cpu_seconds(p.app.pid());
    std::string note = p.exported(1, "{{content}}");
    *cpu = cv::testing::cpu_seconds(p.app.pid()) - before;
    return note;
  };
  // A small note goes first, so that neither of the two measured pays for the program's first export.
  p.database().execute("INSERT INTO articles (id, feed_id, title, url, content_html) VALUES (2, 1, 'S', 'http://a/', '<p>s</p>')");
  p.exported(2);
  double reference = 0, with_images = 0;
  p.settings.include_images = false;
  p.save();
  const std::string unchanged = timed_export(&reference);
  p.settings.include_images = true;
  p.save();
  const std::string note = timed_export(&with_images);

  const std::string pending_name = image_file_name(pending);
  std::string want = unchanged;
  // With images off each image points at its web address; with them, at its copy.
  cv::text::replace_all(want, "![a](http://o/pic.png)", "![a](<assets/note/1_pic.png>)");
  cv::text::replace_all(want, "![p](" + pending + ")", "![p](<assets/note/" + pending_name + ">)");
  EXPECT_NE(want, unchanged);
  EXPECT_TRUE(note == want) << note.substr(0, 400);
  EXPECT_EQ(note.find("{{"), std::string::npos);
  EXPECT_EQ(read_file(p.vault / "RSS/Clippings/assets/note/1_pic.png"), "CACHED");
  EXPECT_EQ(read_file(p.vault / "RSS/Clippings/assets/note" / pending_name), "PENDING");
  EXPECT_EQ(fetched, 1);
  std::printf("exported: %.2f s of CPU, its reference %.2f s\n", with_images, reference);
  // Ten times the reference and a few clock ticks, against a cost that grew with the images.
  EXPECT_LT(with_images, 10 * reference + 0.1);
}
