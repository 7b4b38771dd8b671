// The process-wide logger: levels, threshold, message composition, masking and
// the two line layouts. Every entry is composed into a buffer of the calling
// thread, outside the lock, and written with a single write(2) under the lock, so
// lines from concurrent requests never mix.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "text/query_values.hpp"

namespace logging {

// The log renders query values; text owns their type.
using QueryValues = text::QueryValues;

enum class Level : std::uint32_t { fatal = 1, error = 2, warning = 3, info = 4, debug = 5 };

// Extra key=value pairs carried by an entry; rendered in ascending byte order of name.
using Fields = std::map<std::string, std::string, std::less<>>;

// One such pair by reference, for an entry whose fields live elsewhere (no map
// to build); a list of them is given in ascending byte order of name.
struct FieldView {
  std::string_view name;
  std::string_view value;
};

// An error value operand: rendered as its message text, and not a "text" for the
// plain-join spacing rule.
struct Error {
  std::string_view message;
};

// One operand of a logging call: a text, an integer, an error value or query
// values (rendered as map[key:[v1 v2] key2:[v]], keys in ascending byte order,
// values in arrival order).
//
// A text given as a string literal is the relay's own; every other operand may
// carry request data. The coloured line writes the line feeds and tabs of the
// relay's own texts as they are and escapes those of everything else, so that a
// request cannot start a line of its own on the operator's terminal.
class Operand {
 public:
  enum class Kind { text, integer, error, query };

  Operand(std::string_view text) : kind_(Kind::text), text_(text) {}
  Operand(const std::string& text) : kind_(Kind::text), text_(text) {}
  // A character array is taken for a literal; a pointer is data like any string.
  template <std::size_t N>
  Operand(const char (&literal)[N]) : kind_(Kind::text), text_(literal), own_(true) {}
  template <class P, std::enable_if_t<std::is_same_v<P, const char*> || std::is_same_v<P, char*>, int> = 0>
  Operand(P text) : kind_(Kind::text), text_(text) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Operand(T value) : kind_(Kind::integer), integer_(static_cast<std::int64_t>(value)) {}
  Operand(Error error) : kind_(Kind::error), text_(error.message) {}
  Operand(const QueryValues& query) : kind_(Kind::query), query_(&query) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }  // text and error
  std::int64_t integer() const { return integer_; }
  const QueryValues& query() const { return *query_; }
  bool own() const { return own_; }  // a literal of the relay's code

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t integer_ = 0;
  const QueryValues* query_ = nullptr;
  bool own_ = false;
};

namespace detail {

// A byte range of a composed message.
struct TextRange {
  std::size_t begin;
  std::size_t end;
};

// A composed message and, in ascending order, the ranges of it that came from
// the relay's own texts (format texts and literal operands).
struct Message {
  std::string_view text;
  std::span<const TextRange> own;
};

}  // namespace detail

enum class Layout {
  defaults,    // in force at process start, on standard error
  configured,  // applied by the start-up sequence, on standard output
  json,        // one JSON object per line, whatever the output; chosen by LOG_FORMAT=json
};

// Stands in for every value under the keys client_secret and refresh_token.
inline constexpr std::string_view kMaskText = "[hidden]";

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using ExitAction = std::function<void(int status)>;

  Logger();  // standard error, default layout, threshold info
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level) const {
    return static_cast<std::uint32_t>(level) <= threshold_.load(std::memory_order_relaxed);
  }

  template <class... A>
  void log(Level level, const A&... operands) {
    if (!enabled(level)) return;
    const Operand ops[] = {Operand(operands)...};
    write(level, nullptr, {}, joinOperands(ops));
  }

  template <class... A>
  void logf(Level level, std::string_view format, const A&... operands) {
    if (!enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      write(level, nullptr, {}, formatOperands(format, {}));
    } else {
      const Operand ops[] = {Operand(operands)...};
      write(level, nullptr, {}, formatOperands(format, ops));
    }
  }

  template <class... A>
  void logWithFields(Level level, const Fields& fields, const A&... operands) {
    if (!enabled(level)) return;
    const Operand ops[] = {Operand(operands)...};
    write(level, &fields, {}, joinOperands(ops));
  }

  // As logWithFields, with `fields` in ascending byte order of name.
  template <class... A>
  void logWithFieldViews(Level level, std::span<const FieldView> fields, const A&... operands) {
    if (!enabled(level)) return;
    const Operand ops[] = {Operand(operands)...};
    write(level, nullptr, fields, joinOperands(ops));
  }

  template <class... A>
  [[noreturn]] void fatal(const A&... operands) {
    const Operand ops[] = {Operand(operands)...};
    write(Level::fatal, nullptr, {}, joinOperands(ops));
    exitProcess();
  }

  template <class... A>
  [[noreturn]] void fatalf(std::string_view format, const A&... operands) {
    if constexpr (sizeof...(A) == 0) {
      write(Level::fatal, nullptr, {}, formatOperands(format, {}));
    } else {
      const Operand ops[] = {Operand(operands)...};
      write(Level::fatal, nullptr, {}, formatOperands(format, ops));
    }
    exitProcess();
  }

  void setOutput(int fd);
  void setLayout(Layout layout);
  void setLevel(Level level);

  // Test hooks: the clock that stamps entries, the action that ends the process,
  // and the descriptor that receives the "Failed to write to log" notice.
  // Installing a clock also restarts the default layout's seconds counter at the
  // clock's current reading. An exit action may leave by throwing; if it returns,
  // the process ends anyway.
  void setClock(Clock clock);
  void setExitAction(ExitAction exit);
  void setNoticeOutput(int fd);

 private:
  // The composed message lives in a buffer of the calling thread; see compose.cpp.
  detail::Message joinOperands(std::span<const Operand> operands);
  detail::Message formatOperands(std::string_view format, std::span<const Operand> operands);
  void write(Level level, const Fields* fields, std::span<const FieldView> fieldViews,
             const detail::Message& message);
  [[noreturn]] void exitProcess();

  std::atomic<std::uint32_t> threshold_;
  struct State;
  State* state_;  // output, layout and terminal decision, clock, lock
};

// The one logger of the process, created before any other code runs.
Logger& logger();

// The threshold named by a log-level setting: "debug", "info", "warning" or
// "error", compared after lower-casing; nothing for any other text.
std::optional<Level> parseLevel(std::string_view text);

// Go-style quoting shared by the log layouts and the command-line messages:
// the text in double quotes with quotes, backslashes and unprintable characters
// escaped by a backslash (invalid UTF-8 bytes as \xNN).
std::string quote(std::string_view text);

}  // namespace logging
