// minisign signatures checked with libsodium: the key and signature files as minisign writes them, each
// handed to us in Base64.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "updater/detail.h"

namespace updater {
namespace {

using base::Error;
using base::fail;

constexpr std::size_t algorithm_bytes = 2;
constexpr std::size_t key_id_bytes = 8;
constexpr std::string_view key_algorithm = "Ed";
constexpr std::string_view legacy_algorithm = "Ed";                  // Ed25519 over the file itself
constexpr std::string_view prehashed_algorithm = "ED";               // Ed25519 over the file's BLAKE2b-512
constexpr std::size_t prehash_bytes = crypto_generichash_BYTES_MAX;  // 64
constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t file_read_bytes = 64 * 1024;

using KeyId = std::array<unsigned char, key_id_bytes>;

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// The signed message: the file's bytes, or its BLAKE2b-512 for a prehashed signature.
using MessageSource = std::function<Result<std::string>(bool prehashed)>;

Result<void> init_sodium() {
  static std::once_flag once;
  static int status = 0;
  std::call_once(once, [] { status = sodium_init(); });
  if (status < 0) return fail("the signature library could not start");
  return {};
}

// Standard Base64; `line_breaks` lets wrapped text (as the base64 tool writes it) through.
std::optional<std::string> decode_base64(std::string_view text, bool line_breaks) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* ignore = line_breaks ? " \t\r\n" : nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), ignore,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

std::optional<PublicKey> key_from_bytes(std::string_view bytes) {
  if (bytes.size() != algorithm_bytes + key_id_bytes + crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  if (!bytes.starts_with(key_algorithm)) return std::nullopt;
  PublicKey key;
  copy_bytes(key.id, bytes.substr(algorithm_bytes, key_id_bytes));
  copy_bytes(key.key, bytes.substr(algorithm_bytes + key_id_bytes));
  return key;
}

// The setting holds a public key file (comment line, key line), or just its key line.
Result<PublicKey> parse_public_key(std::string_view setting) {
  auto file = decode_base64(setting, true);
  if (!file) return fail("the update signature key is not valid Base64");
  if (auto bare = key_from_bytes(*file)) return *bare;
  auto lines = lines_of(*file);
  if (lines.size() >= 2 && lines[0].starts_with(untrusted_prefix)) {
    if (auto bytes = decode_base64(lines[1], false)) {
      if (auto key = key_from_bytes(*bytes)) return *key;
    }
  }
  return fail("the update signature key is not a minisign public key");
}

Result<Signature> parse_signature(std::string_view text) {
  auto file = decode_base64(text, true);
  if (!file) return fail("the update signature is not valid Base64");
  Error malformed("the update signature is not a minisign signature");
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return fail(malformed);
  }
  auto signature_bytes = decode_base64(lines[1], false);
  auto global_bytes = decode_base64(lines[3], false);
  if (!signature_bytes || signature_bytes->size() != algorithm_bytes + key_id_bytes + crypto_sign_BYTES ||
      !global_bytes || global_bytes->size() != crypto_sign_BYTES) {
    return fail(malformed);
  }
  Signature signature;
  std::string_view algorithm = std::string_view(*signature_bytes).substr(0, algorithm_bytes);
  if (algorithm == prehashed_algorithm) {
    signature.prehashed = true;
  } else if (algorithm != legacy_algorithm) {
    return fail("the update signature uses an unsupported algorithm");
  }
  copy_bytes(signature.key_id, std::string_view(*signature_bytes).substr(algorithm_bytes, key_id_bytes));
  copy_bytes(signature.signature, std::string_view(*signature_bytes).substr(algorithm_bytes + key_id_bytes));
  signature.trusted_comment = lines[2].substr(trusted_prefix.size());
  copy_bytes(signature.global_signature, *global_bytes);
  return signature;
}

bool signs(const std::array<unsigned char, crypto_sign_BYTES>& signature, std::string_view message,
           const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data()) == 0;
}

// The key is read first, so a key setting that holds no key fails whatever the signature is.
Result<void> verify(std::string_view pubkey_base64, std::string_view signature_base64, const MessageSource& message) {
  if (auto ready = init_sodium(); !ready) return ready;
  auto key = parse_public_key(pubkey_base64);
  if (!key) return fail(key.error());
  auto signature = parse_signature(signature_base64);
  if (!signature) return fail(signature.error());
  if (signature->key_id != key->id) return fail("the update was signed with a different key");

  auto signed_message = message(signature->prehashed);
  if (!signed_message) return fail(signed_message.error());
  if (!signs(signature->signature, *signed_message, *key)) {
    return fail("the update's signature does not match the downloaded file");
  }

  std::string global_message(reinterpret_cast<const char*>(signature->signature.data()), signature->signature.size());
  global_message += signature->trusted_comment;
  if (!signs(signature->global_signature, global_message, *key)) {
    return fail("the update signature's trusted comment is not signed by the key");
  }
  return {};
}

std::string finish_hash(crypto_generichash_state& state) {
  std::string digest(prehash_bytes, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
  return digest;
}

std::string prehash(std::string_view data) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, prehash_bytes);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return finish_hash(state);
}

Result<std::string> prehash_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno).context("read the downloaded update"));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, prehash_bytes);
  std::array<unsigned char, file_read_bytes> buffer;
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int failure = errno;
      ::close(fd);
      return fail(Error::from_errno(failure).context("read the downloaded update"));
    }
    if (got == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return finish_hash(state);
}

}  // namespace

Result<void> verify_signature(std::string_view pubkey_base64, std::string_view signature_base64,
                              std::string_view data) {
  return verify(pubkey_base64, signature_base64, [data](bool prehashed) -> Result<std::string> {
    return prehashed ? prehash(data) : std::string(data);
  });
}

Result<void> detail::verify_file_signature(std::string_view pubkey_base64, std::string_view signature_base64,
                                           const std::filesystem::path& file) {
  return verify(pubkey_base64, signature_base64, [&file](bool prehashed) -> Result<std::string> {
    if (prehashed) return prehash_file(file);
    auto content = base::read_file(file);
    if (!content) return fail(std::move(content.error()).context("read the downloaded update"));
    return content;
  });
}

}  // namespace updater
