#pragma once
// OPML 2.0 subscription lists: reading a document into a flat list of feeds, writing the document
// of all subscribed feeds, and the import / export commands built on them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "feeds/import_fetch.hpp"

namespace cv::opml {

// One feed read from a document.
struct OpmlOutline {
  std::string title;                    // `text`, else `title`, else "Untitled"
  std::string xml_url;                  // the feed's own address
  std::optional<std::string> html_url;  // absent when the outline has no `htmlUrl`
  bool operator==(const OpmlOutline&) const = default;
};

// Reads every `outline` with an `xmlUrl`, in document order, wherever it stands. Unquoted and
// repeated attributes are passed over; a broken document throws cv::Error("XML parse error: ...").
std::vector<OpmlOutline> parse_opml(std::string_view text);

// One row of the export query.
struct OpmlFeedRow {
  std::string title;
  std::string url;
  std::optional<std::string> site_url;
};

// Steps the export query ("SELECT title, url, site_url FROM feeds ORDER BY title") to its end;
// the first failing row ends the reading with its error.
std::vector<OpmlFeedRow> read_opml_feed_row(sqlite::Statement& st);

// Writes the document for the given rows with `date_created` as the creation time (the exact
// lines of the export format).
std::string write_opml_document(const std::vector<OpmlFeedRow>& rows, std::string_view date_created);

struct GeneratedOpml {
  std::string content;
  std::uint64_t count = 0;
};

// Reads all feeds under the database lock (taken and released here) and writes the document
// stamped with the current local time.
GeneratedOpml generate_opml(Db& db);

struct ImportInput {
  std::string content;
};

struct ImportResult {
  std::vector<std::string> added;                            // "{title} ({url})"
  std::vector<std::pair<std::string, std::string>> failed;  // [name, database error]
  std::vector<std::string> skipped;                          // "{title} ({url}) - already exists"
  // Outlines whose address is no web address, never stored: "{title} ({url}) - {why}".
  std::vector<std::string> invalid;
};

// Subscribes to every feed of the document not yet subscribed (checks and inserts in batches, the
// lock released between them), then fetches each added feed in a task of its own and waits for
// all of them. Each task emits "feed:imported" when it ends.
ImportResult import_opml(AppState& state, std::string_view content);
// Settles the feed's title and site, downloads it and stores its articles; a failure is stored
// as the feed's fetch error.
ImportFetchOutcome import_fetch_task(AppState& state, const ImportWorkItem& item);

// Replaces & < > " ' by their entities (ampersand first).
std::string escape_xml(std::string_view text);

}  // namespace cv::opml
