// html-tree-dump: parses html5lib tree-construction cases with the gumbo it is linked with and
// writes the trees, so that two builds of the parser can be compared case by case.
//
//   html-tree-dump [--detail] [--errors] [--max-errors N] FILE.dat...
//       For each case: "#case FILE INDEX LINE", "#result R", "#html5lib pass|fail|script-on",
//       then the tree (see DumpStyle for the options), then a blank line. R is "tree", or what
//       ended the parse instead: "failed check", "signal N", "timeout" or "no output". A case
//       written for scripting on is parsed with the parser's scripting flag; with a parser that
//       has none (the release) it is parsed with scripting off and marked "script-on".
//       --max-errors: the parser records at most N errors (the program has it record none).
//   html-tree-dump --split FILE.dat MATCHING.dat OTHERS.dat
//       Writes the cases whose tree is html5lib's own to MATCHING.dat as they are, with the
//       cases written for scripting on (which a parser with the flag must meet), and the others
//       to OTHERS.dat with this build's tree in place of html5lib's. A file that would be empty
//       is not written.
//
// The parser's internal checks are on, and a failed one aborts: the cases are parsed in a child
// process, so that a case that ends it has that end as its result and the rest go on.
#include "html5lib_trees.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using cv::html5lib::DumpStyle;
using cv::html5lib::Scripting;
using cv::html5lib::TreeCase;

constexpr unsigned kCaseSeconds = 20;  // a parse of a few hundred bytes that runs this long hangs

// How the cases are parsed and written.
struct Run {
  DumpStyle style;
  int max_errors = -1;  // as GumboOptions has it: -1 for no limit
};

struct Outcome {
  std::string result;  // "tree", or how the parse ended without one
  std::string tree;    // in html5lib's notation
  std::string shown;   // as asked for (the same unless in detail)
};

bool write_all(int fd, const std::string& s) {
  for (std::size_t at = 0; at < s.size();) {
    const ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Zeroed blocks: a field the parser leaves unset reads the same in every build and run.
void* zeroed_allocate(void*, size_t size) { return std::calloc(1, size); }
void release(void*, void* block) { std::free(block); }

// A frame of the pipe from the child: the case's index, then its plain tree, a NUL and the
// tree as asked for, after their length.
void send_frame(int fd, std::size_t index, const std::string& text) {
  const std::uint64_t head[2] = {index, text.size()};
  if (!write_all(fd, std::string(reinterpret_cast<const char*>(head), sizeof head)) || !write_all(fd, text)) _exit(4);
}

// Runs in the child: parses the cases from `first` on, each within its time.
[[noreturn]] void parse_in_child(const std::vector<TreeCase>& cases, std::size_t first, Run run, int fd) {
  for (std::size_t k = first; k < cases.size(); ++k) {
    const TreeCase& c = cases[k];
    alarm(kCaseSeconds);
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &zeroed_allocate;
    options.deallocator = &release;
    options.max_errors = run.max_errors;
    GumboOutput* out = cv::html5lib::parse_tree_case(c, options, cv::html5lib::scripting_for(c));
    if (out == nullptr) _exit(3);
    const bool fragment = c.fragment_context.has_value();
    std::string text = cv::html5lib::dump_tree(*out, c.data, fragment);
    text += '\0';
    if (run.style.detail || run.style.errors) text += cv::html5lib::dump_tree(*out, c.data, fragment, run.style);
    gumbo_destroy_output(&options, out);
    send_frame(fd, k, text);
  }
  _exit(0);
}

bool read_all(int fd, char* to, std::size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, to, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string ended_by(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return "no output";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) return "failed check";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "timeout";
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// The outcome of each case. One child parses the cases in turn; when one ends it early, that
// case gets the way it ended as its result and a new child goes on from the next.
std::vector<Outcome> parse_cases(const std::vector<TreeCase>& cases, Run run) {
  std::vector<Outcome> outcomes(cases.size());
  std::size_t next = 0;
  while (next < cases.size()) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    std::cout.flush();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
      close(fds[0]);
      parse_in_child(cases, next, run, fds[1]);
    }
    close(fds[1]);
    std::uint64_t head[2];
    while (read_all(fds[0], reinterpret_cast<char*>(head), sizeof head)) {
      std::string text(head[1], '\0');
      if (head[0] != next || !read_all(fds[0], text.data(), text.size())) break;
      const std::size_t nul = text.find('\0');
      Outcome& o = outcomes[next++];
      o.result = "tree";
      o.tree = text.substr(0, nul);
      o.shown = nul + 1 < text.size() ? text.substr(nul + 1) : o.tree;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (next < cases.size()) outcomes[next++].result = ended_by(status);
  }
  return outcomes;
}

std::vector<TreeCase> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return cv::html5lib::read_tree_cases(ss.str());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

// Whether the case was parsed as written, and gave html5lib's tree.
bool matches(const TreeCase& c, const Outcome& o) {
  const bool as_written = c.scripting != Scripting::On || cv::html5lib::parser_has_scripting();
  return as_written && o.result == "tree" && o.tree == c.expected;
}

void write_file(const std::string& path, const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  std::ofstream out(path, std::ios::binary);
  for (std::size_t k = 0; k < entries.size(); ++k) out << (k ? "\n" : "") << entries[k];
  if (!out.flush()) throw std::runtime_error(path + ": cannot be written");
}

int split(const std::string& path, const std::string& matching_path, const std::string& others_path) {
  std::vector<std::string> matching, others;
  std::vector<TreeCase> cases = read_file(path);
  const std::vector<Outcome> outcomes = parse_cases(cases, {});
  for (std::size_t k = 0; k < cases.size(); ++k) {
    TreeCase& c = cases[k];
    const Outcome& o = outcomes[k];
    if (matches(c, o) || c.scripting == Scripting::On) {
      matching.push_back(cv::html5lib::write_tree_case(c, c.expected));
      continue;
    }
    if (o.result != "tree") {
      std::cerr << path << ":" << c.line << ": " << o.result << ", left out\n";
      continue;
    }
    others.push_back(cv::html5lib::write_tree_case(c, o.tree));
  }
  write_file(matching_path, matching);
  write_file(others_path, others);
  return 0;
}

int dump(const std::vector<std::string>& paths, Run run) {
  for (const std::string& path : paths) {
    const std::vector<TreeCase> cases = read_file(path);
    const std::vector<Outcome> outcomes = parse_cases(cases, run);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const TreeCase& c = cases[k];
      const Outcome& o = outcomes[k];
      std::cout << "#case " << path << " " << k << " " << c.line << "\n#result " << o.result << "\n#html5lib "
                << (c.scripting == Scripting::On && !cv::html5lib::parser_has_scripting() ? "script-on"
                    : matches(c, o)                                                       ? "pass"
                                                                                          : "fail")
                << "\n"
                << o.shown << "\n";
    }
  }
  return std::cout.flush() ? 0 : 1;
}

int usage() {
  std::cerr << "usage: html-tree-dump [--detail] [--errors] [--max-errors N] FILE.dat...\n"
               "       html-tree-dump --split FILE.dat MATCHING.dat OTHERS.dat\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (!args.empty() && args[0] == "--split") return args.size() == 4 ? split(args[1], args[2], args[3]) : usage();
    Run run;
    std::vector<std::string> paths;
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& a = args[k];
      if (a == "--detail") {
        run.style.detail = true;
      } else if (a == "--errors") {
        run.style.errors = true;
      } else if (a == "--max-errors" && k + 1 < args.size()) {
        run.max_errors = std::stoi(args[++k]);
      } else if (a.starts_with("--")) {
        return usage();
      } else {
        paths.push_back(a);
      }
    }
    return paths.empty() ? usage() : dump(paths, run);
  } catch (const std::exception& e) {
    std::cerr << "html-tree-dump: " << e.what() << "\n";
    return 1;
  }
}
