/*
 * Seals text with a key file and opens it again, in a temporary folder made anew for each test.
 * protect creates a missing key file and its folders, and throws when the file there is unfit;
 * unprotect answers an empty optional for the bad input and unfit keys tried here. The key path
 * starts out absent, so tests that need a particular file seal once first, then replace it.
 */
#include "platform/secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "formats/error.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;
using namespace cv;

namespace {

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cv-secret-XXXXXX").string();
    // mkdtemp writes the final name over the X's in tmpl, so root_ can only be taken from it
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    key_ = root_ / "conf" / "app" / "secret.key";
  }
  void TearDown() override { fs::remove_all(root_); }

  void write_key(const std::string& bytes, mode_t mode) {
    fs::create_directories(key_.parent_path());
    std::ofstream(key_, std::ios::binary) << bytes;
    ::chmod(key_.c_str(), mode);
  }

  fs::path root_;
  fs::path key_;
};

mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a path that cannot be read gives mode 0 and fails the comparisons; lstat
  // reports a link itself, not its target.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST_F(SecretTest, RoundTripCreatesAPrivateKeyFile) {
  // The explicit length 4 keeps the NUL byte, which would otherwise end the string after "a".
  for (std::string plain : {std::string("sk-0123456789abcdef"), std::string(), std::string("a\0b\xff", 4)}) {
    std::string sealed = secret::protect(plain, key_);
    EXPECT_EQ(sealed.substr(0, 4), "CVS1");
    // Sealing adds 32 bytes whatever the text: the 19-byte sample gives 51, the empty one 32.
    EXPECT_EQ(sealed.size(), 4 + 12 + plain.size() + 16);
    EXPECT_EQ(sealed.find("sk-0123"), std::string::npos);
    auto back = secret::unprotect(sealed, key_);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
  }
  EXPECT_EQ(mode_of(key_), 0600u);
  EXPECT_EQ(mode_of(key_.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key_), 32u);
  // A fresh nonce each time: the same text never seals to the same bytes.
  EXPECT_NE(secret::protect("same", key_), secret::protect("same", key_));
}

TEST_F(SecretTest, TamperedOrForeignBytesAreRefusedQuietly) {
  std::string sealed = secret::protect("sk-secret-value", key_);
  for (std::size_t i : {std::size_t{0}, std::size_t{5}, std::size_t{17}, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(secret::unprotect(bad, key_)) << "byte " << i;
  }
  // 31 bytes is one less than even an empty text seals to.
  EXPECT_FALSE(secret::unprotect(sealed.substr(0, 31), key_));
  EXPECT_FALSE(secret::unprotect("", key_));
  EXPECT_FALSE(secret::unprotect(std::string(64, 'x'), key_));

  // Another key cannot open it, and a missing key refuses without creating one.
  fs::path other = root_ / "other" / "secret.key";
  EXPECT_FALSE(secret::unprotect(sealed, other));
  EXPECT_FALSE(fs::exists(other));
  // Creates the second key, so the refusal below comes from a wrong key rather than a missing one.
  secret::protect("x", other);
  EXPECT_FALSE(secret::unprotect(sealed, other));
}

TEST_F(SecretTest, UnsafeKeyFilesAreRefused) {
  std::string sealed = secret::protect("sk-secret-value", key_);
  // The real key's bytes, so that the mode, link and owner cases differ from a working key in that
  // one respect.
  std::string good;
  {
    std::ifstream in(key_, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"group readable", [&] { write_key(good, 0640); }},
      {"other writable", [&] { write_key(good, 0602); }},
      {"short", [&] { write_key(good.substr(0, 31), 0600); }},
      {"long", [&] { write_key(good + "x", 0600); }},
      {"symbolic link",
       [&] {
         fs::path real = root_ / "real.key";
         std::ofstream(real, std::ios::binary) << good;
         ::chmod(real.c_str(), 0600);
         fs::create_symlink(real, key_);
       }},
      {"directory", [&] { fs::create_directories(key_); }},
  };
  // Giving a file to another user takes root, so other runs leave this case out.
  if (::geteuid() == 0) {
    cases.push_back({"foreign owner", [&] {
                       write_key(good, 0600);
                       ASSERT_EQ(::chown(key_.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const auto& c : cases) {
    // Clears what the last case left, be it file, directory or link; a link is removed without
    // touching its target.
    fs::remove_all(key_);
    c.make();
    EXPECT_FALSE(secret::unprotect(sealed, key_)) << c.name;
    EXPECT_THROW(secret::protect("x", key_), cv::Error) << c.name;
  }
  fs::remove_all(key_);
  // The same bytes as a plain 0600 file open the text again, so the refusals above came from the
  // file's state.
  write_key(good, 0600);
  EXPECT_EQ(secret::unprotect(sealed, key_).value_or(""), "sk-secret-value");
}

TEST_F(SecretTest, DefaultKeyLivesInTheConfigFolder) {
  // Set before any call without a path, so the default key lands under root_ and TearDown removes
  // it.
  cv::testing::ScopedEnv config("XDG_CONFIG_HOME", (root_ / "xdg").string());
  EXPECT_EQ(secret::default_key_file(), root_ / "xdg" / "com.corvella.rss" / "secret.key");
  auto back = secret::unprotect(secret::protect("tok"));
  EXPECT_EQ(back.value_or(""), "tok");
  EXPECT_TRUE(fs::exists(root_ / "xdg" / "com.corvella.rss" / "secret.key"));
}
