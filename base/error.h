#pragma once

// Errors are values: an operation returns its result or a pomu::Error that carries a
// message and the chain of causes below it (outermost first).
//
// Formatting: "{}" renders the outermost message only, "{:#}" the message followed by
// every cause, each after ": ".

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomu {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Builds an error from a message and its causes, outermost cause first.
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // Wraps this error under a new outer message: the old message becomes the first cause.
  Error context(std::string outer) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(outer);
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // The message followed by every cause, joined by ": ".
  std::string chain() const {
    std::string out = message_;
    for (const auto& cause : causes_) {
      out += ": ";
      out += cause;
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return pomu::fail("...")` inside functions returning Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// An operating-system error in the form the system shows it: the system's message plus
// " (os error N)", e.g. "No such file or directory (os error 2)".
Error os_error(int code);

}  // namespace pomu

template <>
struct fmt::formatter<pomu::Error> {
  bool alternate = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for pomu::Error");
    return it;
  }

  template <class Context>
  auto format(const pomu::Error& error, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? error.chain() : error.message());
  }
};
