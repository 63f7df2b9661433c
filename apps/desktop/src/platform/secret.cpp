/*
 * Seals secrets with AES-256-GCM under a 32-byte key kept in a file, and opens them again. A
 * sealed text is kMagic, a 12-byte nonce, the ciphertext and a 16-byte tag, in that order; kMagic
 * is authenticated along with the ciphertext. Sealing creates the key file when there is none and
 * throws when anything fails, while opening never creates a key and answers nullopt for a
 * malformed text, an unusable key or a failed tag alike.
 */
#include "platform/secret.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "formats/error.hpp"
#include "platform/paths.hpp"

namespace cv::secret {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Key bytes are wiped however the scope is left.
struct Key {
  unsigned char bytes[kKeySize];
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Owns the descriptor from the moment open returns, so the early returns and throws below all
// close it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Freeing a null context does nothing, so a failed allocation is left for the users of ctx to
// test.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::string os_error(int err) { return std::strerror(err); }

// Missing is kept apart from Refused because only a missing file may lead to a new key. A refused
// file stays as it is: what was sealed under its key could not be opened with another.
enum class Load { Ok, Missing, Refused };

// Reads the key from an open file after checking that only this user can reach it.
Load read_key(int fd, Key& key, std::string& why) {
  // The checks look at the open descriptor, not the path, so the file checked is the file read
  // even when the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = os_error(errno);
    return Load::Refused;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "the key file is not a regular file";
    return Load::Refused;
  }
  if (st.st_uid != ::geteuid()) {
    why = "the key file belongs to another user";
    return Load::Refused;
  }
  // Any permission bit for group or others refuses the file: 0600 & 077 is 0, but 0640 & 077 is
  // 040.
  if ((st.st_mode & 077) != 0) {
    why = "the key file is readable or writable by others";
    return Load::Refused;
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    why = "the key file does not hold a 32-byte key";
    return Load::Refused;
  }
  std::size_t got = 0;
  // read may give fewer bytes than asked, so each round goes on from got. A result of 0 means the
  // file was cut short after its size was checked.
  while (got < kKeySize) {
    ssize_t n = ::read(fd, key.bytes + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = n < 0 ? os_error(errno) : "the key file is shorter than 32 bytes";
      return Load::Refused;
    }
    got += static_cast<std::size_t>(n);
  }
  return Load::Ok;
}

Load open_key(const std::filesystem::path& file, Key& key, std::string& why) {
  Fd f{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return Load::Missing;
    why = os_error(errno);  // ELOOP for a symbolic link
    return Load::Refused;
  }
  return read_key(f.fd, key, why);
}

void make_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  // Parents come first: with only /home/u there, /home/u/.config/x makes .config, then x, both
  // 0700. The root is its own parent, which ends the recursion.
  if (!dir.parent_path().empty() && dir.parent_path() != dir) make_folder(dir.parent_path());
  // EEXIST is no failure: another process may have made the folder since the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error(fmt::format("cannot create the key folder: {}", os_error(errno)));
}

// Loads the key, creating the file when there is none yet. Two processes racing here both end
// up with the one file: the loser of O_EXCL reads what the winner wrote.
void load_or_create(const std::filesystem::path& file, Key& key) {
  std::string why;
  switch (open_key(file, key, why)) {
    case Load::Ok: return;
    case Load::Refused: throw Error(fmt::format("the secret key cannot be used: {}", why));
    case Load::Missing: break;
  }
  make_folder(file.parent_path());
  Fd f{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) {
    if (errno == EEXIST) {
      if (open_key(file, key, why) == Load::Ok) return;
      throw Error(fmt::format("the secret key cannot be used: {}", why));
    }
    throw Error(fmt::format("cannot create the secret key: {}", os_error(errno)));
  }
  if (RAND_bytes(key.bytes, static_cast<int>(kKeySize)) != 1)
    throw Error("cannot create the secret key: no random bytes");
  std::size_t done = 0;
  while (done < kKeySize) {
    ssize_t n = ::write(f.fd, key.bytes + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since unlink may change errno. The file is removed because every later load
      // would refuse a short key.
      int err = errno;
      ::unlink(file.c_str());
      throw Error(fmt::format("cannot write the secret key: {}", os_error(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the key is used, so that a failure to store it shows up before anything is
  // sealed under it.
  if (::fsync(f.fd) != 0) {
    int err = errno;
    ::unlink(file.c_str());
    throw Error(fmt::format("cannot write the secret key: {}", os_error(err)));
  }
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::filesystem::path default_key_file() { return paths::config_dir() / "secret.key"; }

std::string protect(std::string_view plain) { return protect(plain, default_key_file()); }

std::optional<std::string> unprotect(std::string_view sealed) {
  return unprotect(sealed, default_key_file());
}

std::string protect(std::string_view plain, const std::filesystem::path& key_file) {
  Key key;
  load_or_create(key_file, key);

  // GCM adds no padding, so the ciphertext is as long as the plain text: 5 bytes take
  // kMagic.size() + 12 + 5 + 16.
  std::string out(kMagic.size() + kNonceSize + plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(o, kMagic.data(), kMagic.size());
  unsigned char* nonce = o + kMagic.size();
  unsigned char* body = nonce + kNonceSize;
  // GCM breaks down when a nonce repeats under one key, so each call draws a new one; the same
  // text sealed twice therefore differs.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1)
    throw Error("cannot protect the secret: no random bytes");

  CipherCtx c;
  int len = 0;
  int total = 0;
  // The first init only picks the cipher, as the nonce length must be set before the nonce is
  // given. The update with a null output authenticates kMagic without encrypting it.
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes, nonce) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes(kMagic), static_cast<int>(kMagic.size())) == 1 &&
            EVP_EncryptUpdate(c.ctx, body, &len, bytes(plain), static_cast<int>(plain.size())) == 1;
  // The last update overwrote the count for kMagic, so len holds the body's bytes alone.
  total = len;
  ok = ok && EVP_EncryptFinal_ex(c.ctx, body + total, &len) == 1;
  total += len;
  // The tag exists only after the final step, and goes right behind the ciphertext.
  ok = ok && static_cast<std::size_t>(total) == plain.size() &&
       EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, body + total) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    throw Error("cannot protect the secret: encryption failed");
  }
  return out;
}

std::optional<std::string> unprotect(std::string_view sealed, const std::filesystem::path& key_file) {
  // A text of exactly this size holds an empty secret. Anything shorter would make the subtraction
  // for body_len wrap around.
  if (sealed.size() < kMagic.size() + kNonceSize + kTagSize) return std::nullopt;
  if (sealed.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  Key key;
  std::string why;
  if (open_key(key_file, key, why) != Load::Ok) return std::nullopt;

  const unsigned char* nonce = bytes(sealed) + kMagic.size();
  const unsigned char* body = nonce + kNonceSize;
  std::size_t body_len = sealed.size() - kMagic.size() - kNonceSize - kTagSize;
  // Copied because the control call below takes a pointer to non-const, and sealed is read-only.
  std::string tag(reinterpret_cast<const char*>(body + body_len), kTagSize);
  std::string out(body_len, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());

  CipherCtx c;
  int len = 0;
  int total = 0;
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes, nonce) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes(kMagic), static_cast<int>(kMagic.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, o, &len, body, static_cast<int>(body_len)) == 1;
  total = len;
  // The tag must be set before the final step, which compares it and fails when the key, nonce,
  // kMagic or ciphertext differs from what was sealed.
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(c.ctx, o + total, &len) == 1;
  if (!ok) {
    // A failed tag leaves unauthenticated plaintext in the buffer: never hand it out.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace cv::secret
