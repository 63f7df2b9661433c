// Image-heavy articles in the real corvella-headless: an article of one image repeated through
// 1 MB and a gallery of 16,000 images, each opened (its images recorded), re-opened once they
// are downloaded (the placeholders upgraded) and exported as a note with its images. For each
// step: the program's CPU time (all its threads, from /proc/<pid>/stat), the wall time, and the
// slowest answer of the article list, asked for every 20 ms meanwhile on another connection.
//
//   bench_note_images                                   the two articles
//   CORVELLA_BIN=/path/to/corvella-headless bench_...   another build of the program
//   CORVELLA_BENCH_REPEAT_BYTES=262144 CORVELLA_BENCH_GALLERY=4000 bench_note_images
//                                                       smaller shapes
//
// Prints figures, asserts nothing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/sqlite.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

fs::path program_path() {
  if (const char* bin = std::getenv("CORVELLA_BIN")) return bin;
  return fs::read_symlink("/proc/self/exe").parent_path() / "corvella-headless";
}

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::stoull(v)) : fallback;
}

// The program on fresh folders under root, listening on loopback.
class Program {
 public:
  explicit Program(const fs::path& root) : root_(root) {
    fs::create_directories(root / "data");
    fs::create_directories(root / "config");
    const std::string program = program_path().string();
    const std::string out = (root / "stdout.txt").string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("XDG_CONFIG_HOME=")) env_text.emplace_back(entry);
    }
    env_text.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env_text.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (!std::freopen(out.c_str(), "w", stdout)) _exit(127);
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      execve(program.c_str(), argv, envp.data());
      _exit(127);
    }
    static const std::regex listening(R"(listening http://127\.0\.0\.1:(\d+)/ token=([0-9a-f]+))");
    for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
      std::smatch m;
      std::string s = read_file(out);
      if (std::regex_search(s, m, listening)) {
        port_ = std::stoi(m[1]);
        token_ = m[2];
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("corvella-headless did not start: " + program);
  }
  ~Program() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  fs::path data_dir() const { return root_ / "data" / "com.corvella.rss"; }

  // The program's CPU time so far, in seconds.
  double cpu() const {
    std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stoull(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  json invoke(const std::string& command, const json& args) const {
    cv::http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/invoke/" + command;
    req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    req.body = args.dump();
    req.timeout = std::chrono::minutes(10);
    auto r = client_.send(req);
    if (r.status != 200) throw std::runtime_error(command + ": " + r.body.substr(0, 300));
    return json::parse(r.body);
  }

 private:
  cv::http::Client client_;
  fs::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

// Asks for the article list every 20 ms while a step runs; the slowest answer of the step.
class Lister {
 public:
  explicit Lister(const Program& p) : program_(p), thread_([this] { run(); }) {}
  ~Lister() {
    stop_ = true;
    thread_.join();
  }
  void reset() { slowest_us_ = 0; }
  double slowest_ms() const { return static_cast<double>(slowest_us_) / 1000.0; }

 private:
  void run() {
    while (!stop_) {
      const auto t0 = Clock::now();
      try {
        program_.invoke("get_articles", json{{"input", json::object()}});
      } catch (const std::exception& e) {
        std::fprintf(stderr, "list: %s\n", e.what());
      }
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      slowest_us_ = std::max<long long>(slowest_us_, us);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const Program& program_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> slowest_us_{0};
  std::thread thread_;
};

void step(const Program& p, Lister& lister, const char* article, const char* what, const std::string& command,
          const json& args) {
  lister.reset();
  const double cpu0 = p.cpu();
  const auto t0 = Clock::now();
  p.invoke(command, args);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%-26s %-10s %8.2f s CPU %8.2f s wall   list at most %7.1f ms\n", article, what, p.cpu() - cpu0, wall,
              lister.slowest_ms());
  std::fflush(stdout);
}

}  // namespace

int main() {
  const std::size_t repeat_bytes = env_size("CORVELLA_BENCH_REPEAT_BYTES", 1u << 20);
  const std::size_t gallery = env_size("CORVELLA_BENCH_GALLERY", 16000);
  const fs::path root = fs::temp_directory_path() / ("corvella-bench-notes-" + std::to_string(getpid()));
  int rc = 0;
  try {
    Program program(root);
    const fs::path vault = root / "vault";
    program.invoke("get_settings", json::object());  // as the page does first; it makes the settings table
    program.invoke("update_obsidian_settings",
                   {{"settings",
                     {{"enabled", true}, {"vault_path", vault.string()}, {"default_folder", "notes"},
                      {"template", "# {{title}}\n\n{{content}}"}, {"filename_template", "{{slug}}"},
                      {"include_images", true}, {"open_after_save", false}}}});
    {
      auto db = cv::sqlite::Database::open(program.data_dir() / "sqlite.db");
      db.execute("INSERT INTO feeds (id, title, url) VALUES (1, 'Feed', 'http://f/')");
      std::string repeated = "<p>One picture, many times.</p>";
      while (repeated.size() < repeat_bytes) repeated += "<img src=\"http://img.invalid/pic.png\">";
      std::string images = "<p>A gallery.</p>";
      for (std::size_t i = 0; i < gallery; ++i) images += "<img src=\"http://img.invalid/g/" + std::to_string(i) + ".png\">";
      db.transaction([&] {
        // The list holds other articles too, as it would.
        for (int id = 3; id < 2003; ++id)
          db.execute("INSERT INTO articles (id, feed_id, title, url, content_html, content_source) "
                     "VALUES (?1, 1, 'Other', 'http://a/', '<p>x</p>', 'fetched')",
                     id);
        db.execute("INSERT INTO articles (id, feed_id, title, url, content_html, content_source) "
                   "VALUES (1, 1, 'Repeated', 'http://a/1', ?1, 'fetched')",
                   repeated);
        db.execute("INSERT INTO articles (id, feed_id, title, url, content_html, content_source) "
                   "VALUES (2, 1, 'Gallery', 'http://a/2', ?1, 'fetched')",
                   images);
      });
    }
    std::printf("program: %s\n", program_path().c_str());
    Lister lister(program);
    // The list's own answers with nothing else to do (after its first, which warms the program
    // up), for scale: on a busy machine they vary too.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    lister.reset();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("%-37s %28s list at most %7.1f ms\n", "nothing else running", "", lister.slowest_ms());
    const std::string names[] = {"one image through " + std::to_string(repeat_bytes >> 10) + " KiB",
                                 "gallery of " + std::to_string(gallery)};
    for (int id = 1; id <= 2; ++id) {
      const char* name = names[id - 1].c_str();
      const json open = {{"id", std::to_string(id)}};
      step(program, lister, name, "open", "get_article", open);
      {
        // Every image downloaded meanwhile: its file in the image folder and its record naming it.
        auto db = cv::sqlite::Database::open(program.data_dir() / "sqlite.db");
        const fs::path images_dir = program.data_dir() / "assets" / "images";
        fs::create_directories(images_dir);
        std::vector<std::string> files;
        auto st = db.prepare("SELECT id FROM article_assets WHERE article_id = ?1");
        st.bind(1, static_cast<std::int64_t>(id));
        while (st.step()) files.push_back(std::to_string(id) + "_" + std::to_string(st.get_int64(0)) + ".png");
        for (const auto& f : files) std::ofstream(images_dir / f) << "PNG";
        db.transaction([&] {
          db.execute("UPDATE article_assets SET local_path = ?1 || '_' || id || '.png' WHERE article_id = ?1",
                     static_cast<std::int64_t>(id));
        });
      }
      step(program, lister, name, "re-open", "get_article", open);
      step(program, lister, name, "export", "export_article_to_obsidian", {{"articleId", std::to_string(id)}});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_note_images: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
