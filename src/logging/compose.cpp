// Message composition: the plain join of operands and the placeholder format.
// The message is built in a buffer owned by the calling thread and reused by its
// next entry, so composing allocates nothing once the buffer has grown.
#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstddef>
#include <vector>

#include "logging/escape.hpp"
#include "logging/logger.hpp"
#include "logging/masking.hpp"
#include "text/query_order.hpp"

namespace logging {
namespace {

std::string& messageBuffer() {
  thread_local std::string buffer;
  return buffer;
}

// The ranges of the message being composed that are the relay's own text. Held
// in place, without a constructor, so that reaching them costs no call; the
// pieces of a message past the last range are kept as request data, which only
// means more of it is escaped.
constexpr std::size_t kMaxOwnRanges = 16;
struct OwnRanges {
  detail::TextRange at[kMaxOwnRanges];
  std::size_t count;
};
thread_local constinit OwnRanges ownRanges{};

// Appends text of the relay's own and records where it stands.
void appendOwn(std::string& out, std::string_view text) {
  if (text.empty()) return;
  const std::size_t begin = out.size();
  out += text;
  OwnRanges& own = ownRanges;
  if (own.count > 0 && own.at[own.count - 1].end == begin) {
    own.at[own.count - 1].end = out.size();
  } else if (own.count < kMaxOwnRanges) {
    own.at[own.count++] = {begin, out.size()};
  }
}

void appendText(std::string& out, const Operand& op) {
  if (op.own()) {
    appendOwn(out, op.text());
  } else {
    out += op.text();
  }
}

detail::Message composed(const std::string& out) { return {out, {ownRanges.at, ownRanges.count}}; }

void appendInteger(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

char* put(char* p, std::string_view text) { return std::copy(text.begin(), text.end(), p); }

// Grouped by key at render time: the values are kept in arrival order, and only
// an entry that is written needs the grouping. The text is measured first and
// then written through a pointer, so that each piece costs a copy and no check
// of the buffer's room.
void appendQuery(std::string& out, const QueryValues& query) {
  thread_local std::vector<std::uint32_t> scratch;
  const auto entries = query.entries();
  const auto order = text::orderByKey(query, scratch);
  const auto shown = [&](std::size_t i) { return detail::isMaskedKey(entries[i].key) ? kMaskText : entries[i].value; };
  // "map[" and "]"; per key its name, ":[" and "]", and one space before every
  // key but the first; one space between two values of a key.
  std::size_t size = 5;
  for (std::size_t n = 0; n < order.size(); ++n) {
    const bool sameKey = n > 0 && entries[order[n]].key == entries[order[n - 1]].key;
    size += (sameKey ? 1 : (n > 0 ? 4 : 3) + entries[order[n]].key.size()) + shown(order[n]).size();
  }
  const std::size_t start = out.size();
  out.resize(start + size);
  char* p = out.data() + start;
  p = put(p, "map[");
  for (std::size_t n = 0; n < order.size(); ++n) {
    const std::string_view key = entries[order[n]].key;
    if (n > 0 && key == entries[order[n - 1]].key) {
      *p++ = ' ';
    } else {
      if (n > 0) p = put(p, "] ");
      p = put(p, key);
      p = put(p, ":[");
    }
    p = put(p, shown(order[n]));
  }
  if (!order.empty()) *p++ = ']';
  *p++ = ']';
  assert(p == out.data() + out.size() && "the measured size of query values");
}

void appendDefaultForm(std::string& out, const Operand& op) {
  switch (op.kind()) {
    case Operand::Kind::text:
    case Operand::Kind::error: appendText(out, op); return;
    case Operand::Kind::integer: appendInteger(out, op.integer()); return;
    case Operand::Kind::query: appendQuery(out, op.query()); return;
  }
}

std::string_view kindName(Operand::Kind kind) {
  switch (kind) {
    case Operand::Kind::text: return "string";
    case Operand::Kind::integer: return "int";
    case Operand::Kind::error: return "error";
    case Operand::Kind::query: return "map";
  }
  return "?";
}

bool isTextual(const Operand& op) { return op.kind() == Operand::Kind::text || op.kind() == Operand::Kind::error; }

// A placeholder whose operand does not suit it is shown with the operand's kind and
// value, so a mistaken format is visible in the log instead of silently wrong.
void appendMismatch(std::string& out, char verb, const Operand& op) {
  out += "%!";
  out.push_back(verb);
  out.push_back('(');
  out += kindName(op.kind());
  out.push_back('=');
  appendDefaultForm(out, op);
  out.push_back(')');
}

void appendPlaceholder(std::string& out, char verb, const Operand& op) {
  switch (verb) {
    case 'v': appendDefaultForm(out, op); return;
    case 's':
      if (isTextual(op)) return appendText(out, op);
      break;
    case 'q':
      if (isTextual(op)) return detail::appendQuoted(out, op.text());
      break;
    case 'd':
      if (op.kind() == Operand::Kind::integer) return appendInteger(out, op.integer());
      break;
    default: break;
  }
  appendMismatch(out, verb, op);
}

void appendExtra(std::string& out, std::span<const Operand> extra) {
  out += "%!(EXTRA ";
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (i > 0) out += ", ";
    out += kindName(extra[i].kind());
    out.push_back('=');
    appendDefaultForm(out, extra[i]);
  }
  out.push_back(')');
}

}  // namespace

detail::Message Logger::joinOperands(std::span<const Operand> operands) {
  std::string& out = messageBuffer();
  out.clear();
  ownRanges.count = 0;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const bool betweenNonTexts = i > 0 && operands[i - 1].kind() != Operand::Kind::text &&
                                 operands[i].kind() != Operand::Kind::text;
    if (betweenNonTexts) out.push_back(' ');
    appendDefaultForm(out, operands[i]);
  }
  return composed(out);
}

detail::Message Logger::formatOperands(std::string_view format, std::span<const Operand> operands) {
  std::string& out = messageBuffer();
  out.clear();
  ownRanges.count = 0;
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    appendOwn(out, format.substr(i, percent - i));
    if (percent == std::string_view::npos) break;
    if (percent + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[percent + 1];
    i = percent + 2;
    if (verb == '%') {
      out.push_back('%');
    } else if (next == operands.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
    } else {
      appendPlaceholder(out, verb, operands[next++]);
    }
  }
  if (next < operands.size()) appendExtra(out, operands.subspan(next));
  return composed(out);
}

}  // namespace logging
