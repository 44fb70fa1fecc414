// Error values with a chain of context phrases, and the Result type every fallible operation returns.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace base {

class Error {
 public:
  explicit Error(std::string message, std::error_code code = {});

  // The system's error beneath a phrase of ours, e.g. from_errno("create spool capture directory ...").
  static Error from_errno(int errno_value);
  static Error from_code(std::error_code code);

  // Wraps this error as the cause of a new, outer phrase.
  [[nodiscard]] Error context(std::string message) const&;
  [[nodiscard]] Error context(std::string message) &&;

  // What commands hand to the page: only the outermost phrase.
  [[nodiscard]] const std::string& outermost() const { return chain_.front(); }
  // The whole chain, outermost first, joined with ": ".
  [[nodiscard]] std::string full() const;
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
  // The system error at the root of the chain, when there is one (ENOENT tells "not found" apart).
  [[nodiscard]] std::error_code code() const { return code_; }

 private:
  std::vector<std::string> chain_;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace base
