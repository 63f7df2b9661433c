#pragma once
// Per-user protection of small secrets (the AI key, the sync tokens).
//
// A protected blob is "CVS1" (4 bytes), a 12-byte random nonce, the AES-256-GCM ciphertext and
// its 16-byte tag; the magic is bound in as associated data. The 32-byte key lives in the user's
// config folder (secret.key, folder mode 0700, file mode 0600), never in the data directory, so
// moving the data directory never carries the key along with the secrets.
//
// Unprotecting never throws: bytes this layer did not protect (too short, another magic, a tag
// that does not verify) and a missing or unsafe key file all give nullopt, so callers can go on to
// read an older plain form.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cv::secret {

inline constexpr std::string_view kMagic = "CVS1";

// <config dir>/secret.key
std::filesystem::path default_key_file();

// Protects the bytes; creates the key file on first use. Throws cv::Error when no key can be had.
std::string protect(std::string_view plain);
std::optional<std::string> unprotect(std::string_view sealed);

// The same with an explicit key file (its folder is created when missing).
std::string protect(std::string_view plain, const std::filesystem::path& key_file);
std::optional<std::string> unprotect(std::string_view sealed, const std::filesystem::path& key_file);

}  // namespace cv::secret
