#include "articles/article_images.hpp"

#include <openssl/sha.h>

#include <cctype>
#include <random>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "articles/image_candidates.hpp"
#include "articles/log_target.hpp"
#include "formats/id_text.hpp"
#include "formats/text_replace.hpp"
#include "formats/url.hpp"
#include "logging/logging.hpp"
#include "platform/file_write.hpp"
#include "platform/http.hpp"
#include "platform/http_status.hpp"
#include "platform/quitting.hpp"
#include "platform/shared_commits.hpp"
#include "platform/user_agent.hpp"

namespace cv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDeclaredLimit = 52428800;   // 50 MiB, checked against Content-Length
constexpr std::size_t kBodyCap = 64u << 20;        // hard cap on what is read at all

bool is_http_url(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

std::string attribute_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// The file a record's local path names, when it names a usable one.
std::optional<std::string> usable_file(std::optional<std::string> path) {
  if (!path || path->empty()) return std::nullopt;
  if (!image_file_path({}, *path)) {
    LOG_WARN(kArticleLog, "Ignoring image record that is not a plain file name: {}", *path);
    return std::nullopt;
  }
  return path;
}

// The recorded file of an image, when the record names a usable one.
std::optional<std::string> recorded_file(sqlite::Database& db, std::int64_t article_id, const std::string& url,
                                         bool* row_found = nullptr) {
  auto st = db.cached("SELECT local_path FROM article_assets WHERE article_id = ?1 AND url = ?2");
  st.bind(1, article_id).bind(2, url);
  if (!st.step()) return std::nullopt;
  if (row_found) *row_found = true;
  return usable_file(st.get_opt_text(0));
}

// The image tags of a page whose records are read and written in one transaction: an article's
// images all at once, but for pages of thousands, whose lookups would hold the lock too long.
// Few batches matter too: a waiting command can miss the short gap between two of them.
constexpr std::size_t kImagesPerBatch = 2000;

// One image tag of the page: where it lies, how it reads, the address its source stands for and,
// for an http(s) address, what its record says.
struct FoundImage {
  const char* begin = nullptr;  // "<img"
  const char* end = nullptr;    // after its ">"
  ImageTag tag;
  std::string url;
  std::optional<std::string> file;  // the recorded file: the tag gets the asset form
  std::string save_error;           // why the image could not be recorded, when it could not

  // An http(s) image on record: its tag's placeholder is the page's one way to its file.
  bool recorded() const { return is_http_url(url) && save_error.empty(); }
};

// One image's lookup, and its record when it has none yet. A failed lookup counts as an image
// not downloaded yet; a failed record leaves the image without one, its error kept for the log.
void look_up_or_record(sqlite::Database& db, std::int64_t article_id, FoundImage& image) {
  image.file.reset();
  image.save_error.clear();
  bool row = false;
  try {
    image.file = recorded_file(db, article_id, image.url, &row);
  } catch (const sqlite::Error&) {
    row = false;
  }
  if (image.file || row) return;
  try {
    db.execute("INSERT OR IGNORE INTO article_assets (article_id, url, local_path, type) VALUES (?1, ?2, '', 'image')",
               article_id, image.url);
  } catch (const sqlite::Error& e) {
    image.save_error = e.what();
  }
}

// Under the database lock: the lookups and records of a batch's http(s) images, in their order,
// committed together by the rule every batch of records follows.
void record_images(sqlite::Database& db, std::int64_t article_id, std::vector<FoundImage>& batch) {
  std::vector<FoundImage*> images;
  for (FoundImage& image : batch)
    if (is_http_url(image.url)) images.push_back(&image);
  std::size_t tried = 0;
  try {
    commit_batch(db, images.size(), [&](std::size_t i) { look_up_or_record(db, article_id, *images[i]); }, tried);
  } catch (const Error& e) {
    // A ROLLBACK failed: nothing the batch wrote is stored, so none of its images counts as
    // recorded, and none of their tags loses what the browser would show instead.
    for (FoundImage* image : images) {
      image->file.reset();
      image->save_error = e.what();
    }
  }
}

// The tag of an image with its source in placeholder form, in its `src` wherever the page had put
// the address (a lazy-loaded image's data- attribute keeps it as it came). A source that is no
// http(s) address stays: a `src` in single quotes comes back in double quotes, the rest as it came.
void append_rewritten(std::string& out, const FoundImage& image) {
  const ImageTag& tag = image.tag;
  if (!is_http_url(image.url)) {
    const TagAttribute* src = tag.src < 0 ? nullptr : &tag.attributes[tag.src];
    if (tag.source == tag.src && src && src->value_begin > 0 && tag.text[src->value_begin - 1] == '\'' &&
        tag.value(*src).find('"') == std::string_view::npos) {
      out += with_source(tag, tag.address);
    } else {
      out += tag.text;
    }
    return;
  }
  if (image.file) {
    LOG_DEBUG(kArticleLog, "Image already downloaded: {} -> {}", image.url, *image.file);
    out += with_source(tag, "{{asset:" + attribute_escape(*image.file) + "}}");
  } else {
    if (!image.save_error.empty()) LOG_WARN(kArticleLog, "Failed to save asset record: {}", image.save_error);
    LOG_DEBUG(kArticleLog, "Image needs download: {} (resolved from: {})", image.url, tag.address);
    out += with_source(tag, "{{img:" + attribute_escape(image.url) + "}}");
  }
}

std::string sha256_hex16(std::string_view s) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string after_last_dot(std::string_view s) {
  auto dot = s.rfind('.');
  return std::string(dot == std::string_view::npos ? s : s.substr(dot + 1));
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// The description of an error status, naming it.
std::string status_text(const http::Response& r, std::string_view url) {
  const char* kind = r.status >= 500 ? "server error" : "client error";
  return fmt::format("HTTP status {} ({}) for url ({})", kind, http::status_text(r.status), http::redact_url(url));
}

bool is_error_status(long status) { return status >= 400 && status <= 599; }

// Why a response (its head is enough) is not taken as the image of url, or nothing when it is:
// neither its content type nor the address's extension says image, or it declares more than the
// limit. With log the reasons are logged, once per download.
std::optional<std::string> rejection(const http::Response& head, const std::string& url, bool log = false) {
  std::string content_type = head.header("content-type").value_or("");
  if (!visible_ascii(content_type)) content_type.clear();
  const bool by_type = content_type.size() >= 6 && content_type.starts_with("image/");
  std::string ext = after_last_dot(std::string_view(url).substr(0, url.find('?')));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* kImageExts[] = {"jpg", "jpeg", "png", "gif", "webp", "bmp", "svg"};
  bool by_ext = false;
  for (const char* e : kImageExts) by_ext = by_ext || ext == e;
  if (!by_type && !by_ext) {
    if (log) LOG_WARN(kArticleLog, "Image rejected: content_type={}, url={}", content_type, url);
    return fmt::format("Not an image: {}", content_type);
  }
  if (log) LOG_DEBUG(kArticleLog, "Image accepted: content_type={}, url={}, by_ext={}", content_type, url, by_ext);

  if (auto declared = head.header("content-length")) {
    std::uint64_t length = 0;
    bool numeric = !declared->empty();
    for (char c : *declared) {
      if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) numeric = false;
      else length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (numeric) {
      const double mb = static_cast<double>(length) / 1048576.0;
      if (log) LOG_DEBUG(kArticleLog, "Image content-length: {} bytes ({:.1f} MB)", length, mb);
      if (length > kDeclaredLimit) {
        if (log) LOG_WARN(kArticleLog, "Image too large: {} bytes ({:.1f} MB) for {}", length, mb, url);
        return fmt::format("Image too large ({:.1f}MB > {}MB)", mb, 50);
      }
    }
  }
  return std::nullopt;
}

constexpr std::string_view kPartSuffix = ".part";

// The body of one download attempt, written as it arrives to a hidden file of its own in the
// image folder: never under the final name, and unique, so two downloads of one image do not mix.
// The file goes away with this object unless it was renamed into place. error holds the
// download's result text once a write failed.
struct ImagePart {
  fs::path dir;
  files::PendingFile file;
  std::string error;

  ImagePart(const fs::path& images_dir, const std::string& name)
      : dir(images_dir), file(images_dir / fmt::format(".{}.{}{}", name, std::random_device{}(), kPartSuffix), true) {}

  // Writes bytes (creating the folder and the file on the first call); false once anything failed.
  bool write(std::string_view bytes) {
    if (!error.empty()) return false;
    if (!file.created()) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) {
        error = fmt::format("Failed to create assets directory: {}", ec.message());
        return false;
      }
    }
    if (file.write(bytes)) return true;
    error = fmt::format("Failed to save: {}", file.error());
    return false;
  }
};

// Pages stored by earlier builds hold a lazy-loaded image's placeholder in the data- attribute
// where its address stood, beside the stand-in `src` the browser shows: the placeholder is put
// into `src` as well, where the rewrite writes it now. True when anything moved (the page then in
// out).
bool lazy_placeholders_into_src(const std::string& html, std::string& out) {
  ImageTagReader reader(html);
  ImageTag tag;
  std::size_t copied = 0;
  while (reader.next(tag)) {
    if (tag.source < 0 || tag.source == tag.src) continue;
    if (!tag.address.starts_with("{{img:") && !tag.address.starts_with("{{asset:")) continue;
    const std::size_t at = static_cast<std::size_t>(tag.text.data() - html.data());
    out.append(html, copied, at - copied);
    out += with_source(tag, tag.address);
    copied = at + tag.text.size();
  }
  if (copied == 0) return false;
  out.append(html, copied, std::string::npos);
  return true;
}

}  // namespace

std::optional<fs::path> image_file_path(const fs::path& images_dir, std::string_view local_path) {
  if (local_path.empty() || local_path == "." || local_path == "..") return std::nullopt;
  if (local_path.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return std::nullopt;
  return images_dir / fs::path(std::string(local_path));
}

bool is_partial_image_name(std::string_view file_name) {
  return file_name.size() > 1 + kPartSuffix.size() && file_name.front() == '.' && file_name.ends_with(kPartSuffix);
}

std::string unescape_image_url(std::string_view url) {
  static const std::pair<std::string_view, std::string_view> kForms[] = {
      {"&amp;", "&"},  {"&lt;", "<"},    {"&gt;", ">"},    {"&quot;", "\""}, {"&#39;", "'"},
      {"&#x27;", "'"}, {"&#x2F;", "/"}, {"&#x60;", "`"}, {"&#61;", "="},
  };
  std::string s(url);
  for (const auto& [from, to] : kForms) text::replace_all(s, from, to);
  return s;
}

std::string article_image_file_name(std::int64_t article_id, std::string_view decoded_url) {
  std::string ext = "jpg";
  if (auto u = url::Url::parse(decoded_url); u && !u->has_opaque_path()) {
    std::string candidate = after_last_dot(u->pathname());
    bool alnum = candidate.size() <= 5;
    for (unsigned char c : candidate) alnum = alnum && std::isalnum(c);
    if (alnum) ext = candidate;
  }
  return fmt::format("{}_{}.{}", article_id, sha256_hex16(decoded_url), ext);
}

std::string process_article_images(AppState& state, std::int64_t article_id, const std::string& html,
                                   const std::string& article_url) {
  std::optional<url::Url> base;
  bool base_parsed = false;
  // The address an image source stands for; the URL warnings are logged here, once per image.
  auto resolve = [&](const std::string& source) {
    if (is_http_url(source)) return source;
    if (!base_parsed) {
      base = url::Url::parse(article_url);
      base_parsed = true;
    }
    if (!base) {
      LOG_WARN(kArticleLog, "Failed to parse article URL: {}, keeping relative img URL", article_url);
    } else if (auto resolved = base->join(source)) {
      return resolved->href();
    } else {
      LOG_WARN(kArticleLog, "Failed to resolve relative URL {} against {}: {}, keeping as-is", source, article_url,
               "invalid URL");
    }
    return source;
  };

  // The page is rewritten a batch of images at a time: the tags are found and their addresses
  // resolved without the lock, the batch's records are read and written under it in one
  // transaction (one commit, not one per image), and the tags are rebuilt after. Every other
  // user of the database waits for one short batch at most, however many images a page holds.
  // An image on record loses what the browser would show instead of its source.
  std::string out;
  std::string tag;
  PictureSources pictures;
  ImageTagReader reader(html);
  ImageTag next;
  const char* copied = html.data();
  std::vector<FoundImage> batch;
  bool locked_once = false;
  try {
    for (;;) {
      batch.clear();
      std::size_t to_record = 0;
      while (batch.size() < kImagesPerBatch && reader.next(next)) {
        if (next.source < 0) continue;  // no address: the tag stays as it came
        FoundImage& found = batch.emplace_back();
        found.begin = next.text.data();
        found.end = next.text.data() + next.text.size();
        found.url = resolve(unescape_image_url(next.address));
        found.tag = std::move(next);
        if (is_http_url(found.url)) ++to_record;
      }
      // The lock is taken at least once, so a poisoned one leaves every page unchanged.
      if (to_record > 0 || !locked_once) {
        state.db->with([&](sqlite::Database& db) { record_images(db, article_id, batch); });
        locked_once = true;
      }
      for (const FoundImage& found : batch) {
        tag.clear();
        append_rewritten(tag, found);
        if (found.recorded()) drop_image_candidates(tag);
        pictures.copy(out, std::string_view(copied, static_cast<std::size_t>(found.begin - copied)), found.recorded());
        copied = found.end;
        out += tag;
      }
      if (batch.size() < kImagesPerBatch) break;
    }
  } catch (const Error& e) {
    LOG_WARN(kArticleLog, "Failed to lock db: {}", e.what());
    return html;
  }
  if (copied == html.data()) return html;
  out.append(copied, html.data() + html.size() - copied);
  return out;
}

std::int64_t update_article_html(sqlite::Database& db, std::int64_t id, const std::string& html) {
  return db.execute("UPDATE articles SET content_html = ?1 WHERE id = ?2", html, id);
}

std::string replace_downloaded_placeholders(Db& locked_db, std::int64_t article_id, const std::string& html) {
  // The lock is held only to read the article's records and to store the page: the page is
  // scanned and rebuilt without it.
  std::string moved;
  const std::string& page = lazy_placeholders_into_src(html, moved) ? moved : html;
  struct Placeholder {
    std::size_t begin, end;  // "{{img:" up to after its "}}"
    std::string raw;         // the text between them
  };
  std::vector<Placeholder> found;
  for (std::size_t pos = 0;;) {
    std::size_t start = page.find("{{img:", pos);
    if (start == std::string::npos) break;
    std::size_t end = page.find("}}", start + 6);
    if (end == std::string::npos) break;
    found.push_back({start, end + 2, page.substr(start + 6, end - start - 6)});
    pos = end + 2;
  }
  // The article's records are read at once, under one short hold of the lock: a lookup for
  // each image, a gallery's thousands of them, held it for a batch after another, between which
  // a waiting command could miss its turn. Each address keeps its first record, as the lookup
  // of one address takes it.
  std::unordered_map<std::string, std::optional<std::string>> records;
  if (!found.empty()) {
    try {
      locked_db.with([&](sqlite::Database& db) {
        try {
          auto st = db.cached("SELECT url, local_path FROM article_assets WHERE article_id = ?1 ORDER BY id");
          st.bind(1, article_id);
          while (st.step()) records.try_emplace(st.get_text(0), st.get_opt_text(1));
        } catch (const sqlite::Error&) {
          records.clear();  // a failed read counts as images not downloaded yet
        }
      });
    } catch (const Error& e) {
      LOG_WARN(kArticleLog, "Failed to lock db: {}", e.what());
      return html;
    }
  }
  // Each address is resolved once, however often the page repeats it: the upgraded form of
  // each, or nothing while it is not downloaded.
  std::unordered_map<std::string, std::optional<std::string>> upgraded;
  for (const Placeholder& p : found) {
    auto [it, first] = upgraded.try_emplace(p.raw);
    if (!first) continue;
    auto record = records.find(unescape_image_url(p.raw));
    if (record == records.end()) continue;
    auto file = usable_file(record->second);
    if (!file) continue;
    LOG_DEBUG(kArticleLog, "Updating placeholder for downloaded image: {} -> {}", p.raw, *file);
    it->second = "{{asset:" + attribute_escape(*file) + "}}";
  }
  // One pass over the page, each placeholder of a downloaded image replaced where it was found:
  // the cost is the page's length, not its length times its images.
  std::string result;
  std::size_t copied = 0;
  for (const Placeholder& p : found) {
    const auto& to = upgraded.find(p.raw)->second;
    if (!to) continue;
    if (copied == 0) result.reserve(page.size());
    result.append(page, copied, p.begin - copied);
    result += *to;
    copied = p.end;
  }
  if (copied == 0 && &page == &html) return html;
  if (copied == 0) result = std::move(moved);
  else result.append(page, copied, std::string::npos);
  try {
    locked_db.with([&](sqlite::Database& db) {
      try {
        update_article_html(db, article_id, result);
      } catch (const sqlite::Error&) {
        // The next upgrade finds the same placeholders again.
      }
    });
  } catch (const Error& e) {
    LOG_WARN(kArticleLog, "Failed to lock db: {}", e.what());
    return html;
  }
  return result;
}

std::vector<ImageRow> read_article_image_rows(sqlite::Database& db, std::int64_t article_id) {
  auto st = db.cached("SELECT url, local_path FROM article_assets WHERE article_id = ?1 AND type = 'image'");
  st.bind(1, article_id);
  std::vector<ImageRow> rows;
  while (st.step()) rows.push_back({st.get_text(0), st.get_opt_text(1)});
  return rows;
}

nlohmann::ordered_json to_json(const ImageDownloadResult& r) {
  nlohmann::ordered_json j;
  j["original_url"] = r.original_url;
  j["local_filename"] = r.local_filename ? nlohmann::ordered_json(*r.local_filename) : nullptr;
  j["success"] = r.success;
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nullptr;
  return j;
}

ImageDownloadResult download_article_image(AppState& state, std::int64_t article_id, std::string_view image_url,
                                           const ImageRetry& retry) {
  ImageDownloadResult result;
  result.original_url = unescape_image_url(image_url);
  const std::string& url = result.original_url;
  auto fail = [&](std::string text) {
    result.success = false;
    result.local_filename.reset();
    result.error = std::move(text);
    return result;
  };
  LOG_DEBUG(kArticleLog, "Downloading image for article {}: {}", article_id, url);

  // Only images that the article's HTML put on record are fetched: the page cannot make the
  // program download (and keep) arbitrary addresses.
  bool recorded = false;
  auto cached = state.db->with([&](sqlite::Database& db) {
    try {
      return recorded_file(db, article_id, url, &recorded);
    } catch (const sqlite::Error&) {
      return std::optional<std::string>();
    }
  });
  if (!recorded) return fail(fmt::format("Image is not recorded for article {}: {}", article_id, url));
  if (cached) {
    auto path = state.images_dir / *cached;
    std::error_code ec;
    if (fs::exists(path, ec)) {
      LOG_DEBUG(kArticleLog, "Image already cached: {}", *cached);
      result.success = true;
      result.local_filename = *cached;
      return result;
    }
    LOG_WARN(kArticleLog, "Cached image file missing, will re-download: {}", path.string());
  }

  const std::string name = article_image_file_name(article_id, url);
  const fs::path target = state.images_dir / name;

  // The body of an accepted response goes to a hidden, uniquely named file in the image folder
  // as it arrives (an image is never held whole in memory); bodies the checks below reject, and
  // those of error statuses, are read and dropped, so the outcome is what reading it whole gave.
  std::optional<http::Response> response;
  std::optional<ImagePart> part;
  std::string last_error;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    bool client_error = false;
    part.emplace(state.images_dir, name);
    std::optional<bool> dropped;  // whether this attempt's body is read and dropped
    try {
      http::Request req;
      req.url = url;
      req.headers = {{"User-Agent", http::kUserAgent}};
      req.timeout = retry.timeout;
      req.max_body = kBodyCap;
      // An image of the article the user reads: the user's transfer class, one of the many the
      // article asks for at once.
      req.one_of_many = true;
      auto r = state.http_client->send_to(req, [&](const http::Response& head, std::string_view bytes) {
        if (!dropped) dropped = is_error_status(head.status) || rejection(head, url).has_value();
        return *dropped || part->write(bytes);
      });
      if (is_error_status(r.status)) {
        client_error = r.status < 500;
        throw http::Error(http::ErrorKind::Status, status_text(r, url), url);
      }
      response = std::move(r);
    } catch (const http::Error& e) {
      // A head that came with an unreadable (or oversized) body is a read failure, not a failed
      // attempt; one whose body could not be stored is a failed save.
      if (!part->error.empty()) return fail(part->error);
      if (e.kind() == http::ErrorKind::Body) return fail(fmt::format("Failed to read: {}", e.what()));
      // Quitting cut the download, not the image: nothing to try again.
      if (rt::cut_by_quitting(e.what())) return fail(rt::kQuitting);
      last_error = fmt::format("Failed to download (attempt {}/3): {}", attempt, e.what());
      LOG_WARN(kArticleLog, "{}", last_error);
    }
    if (response || client_error) break;
    part.reset();
    if (attempt < 3 && !rt::pause_unless_quitting(retry.pause_unit * attempt)) return fail(rt::kQuitting);
  }
  if (!response) return fail(last_error);

  if (auto rejected = rejection(*response, url, true)) return fail(*rejected);

  // The file is renamed into place together with the record, under the database lock: the
  // orphan scan (which holds that lock) never sees a finished file without its record.
  if (!part->write({})) return fail(part->error);
  LOG_DEBUG(kArticleLog, "Downloaded and saved image ({} bytes): {}", part->file.size(), target.string());

  std::optional<std::string> rename_error;
  state.db->with([&](sqlite::Database& db) {
    try {
      part->file.rename_to(target);
    } catch (const Error& e) {
      rename_error = e.what();
      return;
    }
    try {
      db.execute("UPDATE article_assets SET local_path = ?1 WHERE article_id = ?2 AND url = ?3", name, article_id,
                 url);
    } catch (const sqlite::Error& e) {
      LOG_ERROR(kArticleLog, "Failed to update database for image {}: {}", url, e.what());
      throw;
    }
    LOG_DEBUG(kArticleLog, "Updated database record for image: {} -> {}", url, name);
  });
  if (rename_error) return fail(fmt::format("Failed to save: {}", *rename_error));
  result.success = true;
  result.local_filename = name;
  result.error.reset();
  return result;
}

}  // namespace cv

CV_COMMAND(get_article_images) {
  auto id = cv::parse_article_id(ctx.args.required<std::string>("articleId"));
  auto rows = ctx.state.db->with([&](cv::sqlite::Database& db) { return cv::read_article_image_rows(db, id); });
  auto out = cv::cmd::ordered_json::array();
  for (const auto& r : rows)
    out.push_back(cv::cmd::ordered_json::array(
        {r.url, r.local_path ? cv::cmd::ordered_json(*r.local_path) : cv::cmd::ordered_json(nullptr)}));
  return out;
}

CV_COMMAND(download_article_image) {
  auto id_text = ctx.args.required<std::string>("articleId");
  auto image_url = ctx.args.required<std::string>("imageUrl");
  auto id = cv::parse_article_id(id_text);
  return cv::to_json(cv::download_article_image(ctx.state, id, image_url));
}
