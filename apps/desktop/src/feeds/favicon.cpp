/*
 * Looks for a site's icon and keeps it as a file that the feed row points to. fetch_favicon
 * downloads the home page, find_icon_url picks an address from it, logo_file_name turns that
 * address into a file name, and download_icon checks the bytes and writes them; the row is updated
 * last, so it names a file that is already in place. The refresh_feed_logo command wraps this in a
 * waiting time of seven days, kept in last_logo_fetched_at. The database is not held during the
 * downloads.
 */
#include "feeds/favicon.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string_view>

#include "app/commands.hpp"
#include "feeds/log_target.hpp"
#include "formats/html.hpp"
#include "formats/id_text.hpp"
#include "formats/siphash.hpp"
#include "formats/time_text.hpp"
#include "formats/url.hpp"
#include "logging/logging.hpp"
#include "platform/os_error.hpp"
#include "platform/quitting.hpp"
#include "platform/runtime.hpp"

namespace cv::favicon {

namespace {

constexpr const char* kLog = kRssLog;
constexpr const char* kSiteUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

// Goes by the end of the address alone, in any ASCII case: "/Logo.JPEG" gives "jpg". An address
// with none of these endings, such as "/favicon.ico", gets "png".
std::string extension_for(std::string url) {
  for (char& c : url)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto ends = [&](std::string_view s) {
    return url.size() >= s.size() && url.compare(url.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".png")) return "png";
  if (ends(".jpg") || ends(".jpeg")) return "jpg";
  if (ends(".svg")) return "svg";
  if (ends(".gif")) return "gif";
  if (ends(".webp")) return "webp";
  return "png";
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// An absolute href is taken as it stands, and url::resolve handles the rest. The joins by hand
// below it serve only when url::resolve gives no answer.
std::string resolve_icon(const std::string& site_url, const std::string& href) {
  if (starts_with(href, "http://") || starts_with(href, "https://")) return href;
  if (auto r = url::resolve(site_url, href)) return *r;
  if (starts_with(href, "/")) {
    std::size_t scheme = starts_with(site_url, "https://") ? 8 : starts_with(site_url, "http://") ? 7 : 0;
    std::size_t slash = site_url.find('/', scheme);
    return site_url.substr(0, slash) + href;
  }
  std::string base = site_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + href;
}

// The order of the selectors decides, not the order in the page: a rel="icon" link wins over an
// apple-touch-icon that stands before it. A page that cannot be parsed ends the search, without a
// try at /favicon.ico.
std::optional<std::string> find_icon_url(const std::string& site_url, const std::string& page,
                                         std::int64_t feed_id) {
  try {
    html::Document doc = html::Document::parse(page);
    for (const char* sel : {"link[rel=\"icon\"]", "link[rel=\"shortcut icon\"]", "link[rel=\"apple-touch-icon\"]",
                            "link[rel=\"apple-touch-icon-precomposed\"]"}) {
      html::Node* n = html::select_first(doc.root(), sel);
      if (!n) continue;
      auto href = n->attribute("href");
      // Only the first match of a selector is looked at; without an href the search moves on to
      // the next selector.
      if (!href) continue;
      return resolve_icon(site_url, *href);
    }
  } catch (const cv::Error& e) {
    LOG_WARN(kLog, "[RSS] Failed to read site HTML: {}", e.what());
    return std::nullopt;
  }
  auto u = url::Url::parse(site_url);
  // No link was usable, so the conventional place on the site's host is tried, over https whatever
  // scheme the site address has.
  if (u && u->has_host() && !u->host().empty()) return "https://" + u->host() + "/favicon.ico";
  LOG_DEBUG(kLog, "[RSS] No favicon found for feed {}", feed_id);
  return std::nullopt;
}

// Bytes above 0x7F fail whether char is signed or not: they are either negative, so below 0x20, or
// above 0x7E.
bool visible_ascii(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// An SVG document: after a byte-order mark, the XML declaration, comments and a document type,
// the first element is <svg>.
bool is_svg(std::string_view b) {
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  for (;;) {
    while (!b.empty() && (b.front() == ' ' || b.front() == '\t' || b.front() == '\r' || b.front() == '\n'))
      b.remove_prefix(1);
    // "<!--" is tested before "<!", which it also begins with; otherwise a ">" inside a comment
    // would end it early.
    std::string_view end = b.starts_with("<?")     ? "?>"
                           : b.starts_with("<!--") ? "-->"
                           : b.starts_with("<!")   ? ">"
                                                   : "";
    // Nothing left to skip: what follows must be the first element.
    if (end.empty()) break;
    auto at = b.find(end);
    if (at == std::string_view::npos) return false;
    b.remove_prefix(at + end.size());
  }
  // The size test guards b[4]. The byte after the name must end it, so that "<svgx>" is not taken
  // for "<svg>".
  if (!b.starts_with("<svg") || b.size() == 4) return false;
  char next = b[4];
  return next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '>' || next == '/';
}

// Whether the bytes are a picture by their signature, whatever the server called them: an HTML
// page sent as an icon must not be stored under an image's name.
bool looks_like_image(std::string_view b) {
  using namespace std::string_view_literals;
  // The offset is capped at the size because substr throws when it starts past the end; a short
  // body then just fails to match.
  auto at = [&](std::size_t offset, std::string_view magic) {
    return b.substr(std::min(offset, b.size())).starts_with(magic);
  };
  // The sv suffix keeps the NUL bytes: as plain C strings the two signatures that start with "\0"
  // would be empty and match any body. The "ftyp" ones sit at offset 4, behind a four-byte length.
  return at(0, "\x89PNG\r\n\x1A\n"sv) || at(0, "\xFF\xD8\xFF"sv) || at(0, "GIF87a"sv) || at(0, "GIF89a"sv) ||
         (at(0, "RIFF"sv) && at(8, "WEBP"sv)) || at(0, "\0\0\1\0"sv) || at(0, "\0\0\2\0"sv) || at(0, "BM"sv) ||
         at(4, "ftypavif"sv) || at(4, "ftypavis"sv) || is_svg(b);
}

// Downloads and saves the icon; the file name on success.
std::optional<std::string> download_icon(const http::Client& client, const std::string& icon_url,
                                         const std::filesystem::path& logos_dir, const std::string& name,
                                         std::int64_t feed_id) {
  http::Request req;
  req.url = icon_url;
  req.head_timeout = std::chrono::milliseconds(5000);
  req.max_body = kMaxIconBody;
  http::Response resp;
  try {
    resp = client.send(req);
  } catch (const http::Error& e) {
    if (e.kind() == http::ErrorKind::Timeout) LOG_WARN(kLog, "[RSS] Timeout downloading favicon after 5 seconds");
    else if (e.before_response()) LOG_WARN(kLog, "[RSS] HTTP error downloading favicon: {}", e.what());
    else LOG_WARN(kLog, "[RSS] Failed to read favicon bytes: {}", e.what());
    return std::nullopt;
  }
  // A missing, empty or unprintable type does not refuse the icon here; the bytes decide further
  // down.
  if (auto ct = resp.header("content-type"); ct && !ct->empty() && visible_ascii(*ct) && !starts_with(*ct, "image/")) {
    LOG_WARN(kLog, "[RSS] Favicon response is not an image: {}", *ct);
    return std::nullopt;
  }
  if (resp.body.size() < 100) {
    LOG_WARN(kLog, "[RSS] Favicon too small ({} bytes), skipping", resp.body.size());
    return std::nullopt;
  }
  if (!looks_like_image(resp.body)) {
    LOG_WARN(kLog, "[RSS] Favicon response is not an image by its content, skipping");
    return std::nullopt;
  }
  // Written beside the target and renamed over it, so a reader never sees half an icon.
  std::filesystem::path full = logos_dir / name;
  // In the same folder as the target, so the rename stays within one file system.
  std::filesystem::path tmp = logos_dir / (name + ".tmp");
  std::error_code ec;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(resp.body.data(), static_cast<std::streamsize>(resp.body.size()));
    // Closed before the test, since buffered bytes may reach the disk only now and a full disk
    // would show up here. errno is read before the remove below can change it.
    out.close();
    if (!out) {
      LOG_WARN(kLog, "[RSS] Failed to save favicon: {}", os_error_text(errno));
      std::filesystem::remove(tmp, ec);
      return std::nullopt;
    }
  }
  std::filesystem::rename(tmp, full, ec);
  if (ec) {
    // The message is made before remove reuses ec for its own result.
    LOG_WARN(kLog, "[RSS] Failed to save favicon: {}", os_error_text(ec));
    std::filesystem::remove(tmp, ec);
    return std::nullopt;
  }
  LOG_INFO(kLog, "[RSS] Saved favicon for feed {} to {}", feed_id, full.string());
  return name;
}

}  // namespace

// The feed id keeps two feeds with the same icon address apart, and a changed address normally
// leads to a new name.
std::string logo_file_name(std::int64_t feed_id, const std::string& icon_url) {
  std::string bytes = icon_url;
  bytes += '\xFF';
  return "feed_" + std::to_string(feed_id) + "_" + std::to_string(cv::siphash13(bytes)) + "." +
         extension_for(icon_url);
}

std::optional<std::string> fetch_favicon(const http::Client& client, Db& db,
                                         const std::filesystem::path& logos_dir,
                                         const std::string& site_url, std::int64_t feed_id) {
  if (site_url.empty()) return std::nullopt;
  std::string page;
  {
    http::Request req;
    req.url = site_url;
    req.headers.emplace_back("User-Agent", kSiteUserAgent);
    req.max_body = kMaxSitePage;
    try {
      page = client.send(req).text();
    } catch (const http::Error& e) {
      if (e.before_response()) LOG_WARN(kLog, "[RSS] Failed to fetch site for favicon: {}", e.what());
      else LOG_WARN(kLog, "[RSS] Failed to read site HTML: {}", e.what());
      return std::nullopt;
    }
  }
  auto icon_url = find_icon_url(site_url, page, feed_id);
  if (!icon_url) return std::nullopt;
  LOG_INFO(kLog, "[RSS] Found favicon for feed {}: {}", feed_id, *icon_url);
  std::string name = logo_file_name(feed_id, *icon_url);
  auto saved = download_icon(client, *icon_url, logos_dir, name, feed_id);
  // A failed download keeps the logo the feed already has.
  if (!saved) return std::nullopt;
  // Reached only with the file in place, so a failure further up leaves both logo columns as they
  // were.
  db.with([&](sqlite::Database& conn) {
    conn.execute("UPDATE feeds SET logo_url = ?1, logo_path = ?2 WHERE id = ?3", *icon_url, *saved, feed_id);
  });
  return saved;
}

}  // namespace cv::favicon

CV_COMMAND(refresh_feed_logo) {
  std::int64_t id = cv::parse_feed_id(ctx.args.required<std::string>("feedId"));
  auto& state = ctx.state;
  struct Row {
    std::optional<std::string> site_url, logo_path, last;
  };
  Row row = state.db->with([&](cv::sqlite::Database& db) {
    return db.query_row("SELECT site_url, logo_path, last_logo_fetched_at FROM feeds WHERE id = ?1",
                        [](cv::sqlite::Statement& st) {
                          return Row{st.get_opt_text(0), st.get_opt_text(1), st.get_opt_text(2)};
                        },
                        id);
  });
  // Without a site address there is nothing to ask; the time of the last attempt is not written
  // either.
  if (!row.site_url || row.site_url->empty()) return nullptr;
  bool cached = false;
  // The result goes into the log line only. Whether to fetch is decided by the stored time alone.
  if (row.logo_path && !row.logo_path->empty() && row.logo_path->find('/') == std::string::npos) {
    std::error_code ec;
    cached = std::filesystem::exists(state.logos_dir / *row.logo_path, ec);
  }
  if (row.last) {
    if (auto when = cv::timetext::parse_rfc3339(*row.last)) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - when->time);
      // 604799 is seven days of 86400 seconds less one. Fractions are cut off, so an age of
      // 604799.9 seconds still skips the fetch and 604800 does not. A missing or unreadable time
      // leads to a fetch.
      if (age.count() <= 604799) {
        LOG_DEBUG(cv::kRssLog, "[RSS] Skipping favicon fetch for feed {}: cached within 7 days", id);
        return row.logo_path ? nlohmann::json(*row.logo_path) : nlohmann::json(nullptr);
      }
    }
  }
  std::string last_debug = row.last ? "Some(\"" + *row.last + "\")" : "None";
  LOG_INFO(cv::kRssLog, "[RSS] Fetching favicon for feed {}: cache={}, last_fetch={}", id, cached, last_debug);
  // The page asks for the logo of every feed of its list: bulk.
  auto saved = cv::favicon::fetch_favicon(cv::bulk_client_of(state), *state.db, state.logos_dir, *row.site_url, id);
  // A fetch cut by quitting is no attempt: stamped, the logo would wait seven days for the next.
  if (!saved && cv::rt::quitting()) throw cv::Error(cv::rt::kQuitting);
  // Written after a failed attempt too, so a site without an icon is not asked again on each call.
  // The answer is then null, even if an earlier logo stays on the row.
  state.db->with([&](cv::sqlite::Database& db) {
    db.execute("UPDATE feeds SET last_logo_fetched_at = ?1 WHERE id = ?2", cv::timetext::now_local_rfc3339(), id);
  });
  return saved ? nlohmann::json(*saved) : nlohmann::json(nullptr);
}
