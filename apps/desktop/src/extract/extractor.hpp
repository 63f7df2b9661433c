#pragma once
// Main-content extraction: turns a downloaded article page into the HTML of its main content.
// The page is parsed, stripped of scripts and page furniture, its text blocks are scored and
// the score credited to their parent and grandparent elements, the best candidate (scaled by
// one minus its link density) is cleaned of boilerplate, and its children are serialised.
//
// Stateless apart from the compiled patterns: any number of extractions may run at once on
// different threads, though large pages take turns for the process's room in memory
// (platform/page_room.hpp). CPU-bound: callers on the async runtime run it on the blocking pool.
#include <map>
#include <string>
#include <string_view>

#include "extract/tree_queries.hpp"
#include "formats/url.hpp"

namespace cv::extract {

// The content HTML of the page. Malformed HTML never fails; the errors (cv::Error) are a page
// nested too deeply or whose parse would hold or do more than its budget, and the program
// quitting while the page waits for room.
std::string extract_main_content(const std::string& page, const url::Url& page_url);

// --- the stages, exposed for tests ---

struct ScoredCandidate {
  Node* node;
  float score;
};
// Ordered by the byte order of node keys.
using CandidateTable = std::map<std::string, ScoredCandidate>;

// Removes scripts, styles, links and unlikely blocks below `n`, and wraps text that follows a
// run of two or more `br` into new paragraphs. True when the caller should remove `n` itself.
bool prune_document(Node& n);
// Scores every scoring block below `root` (the document) into the table.
void score_candidates(Node& root, CandidateTable& table);
float class_weight(const Node& n);
float link_density(const Node& n);
float content_score(const Node& n);
bool is_scoring_block(const Node& n);
// Cleans the subtree of `n` in place (the candidate table holds the scaled scores). True when
// the caller should remove `n`.
bool clean_candidate(Node& n, const url::Url& page_url, const CandidateTable& table);
bool is_empty_block(const Node& n);

}  // namespace cv::extract
