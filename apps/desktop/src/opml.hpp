#pragma once
// OPML 2.0 subscription lists: reading a document into a flat list of feeds, writing the document
// of all subscribed feeds, and the import / export commands built on them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"

namespace cv::opml {

inline constexpr const char* kLogTarget = "corvella::opml";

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

// Writes content to a file beside target, then renames it over target. Throws cv::Error with the
// system's text.
void write_file_replacing(const std::filesystem::path& target, std::string_view content);

// Replaces & < > " ' by their entities (ampersand first).
std::string escape_xml(std::string_view text);

}  // namespace cv::opml
