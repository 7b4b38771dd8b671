// The entry time in local time, written digit by digit and kept per thread for
// the second it shows.
#include "logging/timestamp.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace logging::detail {
namespace {

// Written digit by digit: this runs for every entry, and printf's format
// machinery costs several times the rest of the timestamp.
char* putDigits(char* p, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

Timestamp renderSecond(Layout layout, time_t seconds) {
  struct tm local {};
  localtime_r(&seconds, &local);
  Timestamp out;
  char* p = out.text;
  const long year = local.tm_year + 1900L;
  if (year < 0 || year > 9999) {
    // Outside four digits the plain form is kept; no real clock gets here.
    p += std::snprintf(p, sizeof out.text, "%04ld", year);
  } else {
    p = putDigits(p, year, 4);
  }
  *p++ = '-';
  p = putDigits(p, local.tm_mon + 1, 2);
  *p++ = '-';
  p = putDigits(p, local.tm_mday, 2);
  *p++ = layout == Layout::configured ? ' ' : 'T';
  p = putDigits(p, local.tm_hour, 2);
  *p++ = ':';
  p = putDigits(p, local.tm_min, 2);
  *p++ = ':';
  p = putDigits(p, local.tm_sec, 2);
  if (layout == Layout::defaults) {
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    if (offsetMinutes == 0) {
      *p++ = 'Z';
    } else {
      *p++ = offsetMinutes < 0 ? '-' : '+';
      p = putDigits(p, magnitude / 60 % 100, 2);
      *p++ = ':';
      p = putDigits(p, magnitude % 60, 2);
    }
  }
  out.size = static_cast<std::size_t>(p - out.text);
  return out;
}

}  // namespace

// Entries come many to the second: the text of the last second is kept per
// thread, with the zone it was rendered in (what tzset last read), so a changed
// zone is never shown stale.
const Timestamp& renderTimestamp(Layout layout, std::chrono::system_clock::time_point time) {
  struct Kept {
    time_t second = 0;
    Layout layout = Layout::defaults;
    long zoneOffset = 0;
    int daylight = 0;
    const char* names[2] = {nullptr, nullptr};
    Timestamp text;
    bool valid = false;
  };
  thread_local Kept kept;
  const time_t seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  const bool same = kept.valid && kept.second == seconds && kept.layout == layout && kept.zoneOffset == ::timezone &&
                    kept.daylight == ::daylight && kept.names[0] == ::tzname[0] && kept.names[1] == ::tzname[1];
  if (same) return kept.text;
  // localtime_r sets the zone up on its first call; the key is read after it.
  const std::uint64_t serial = kept.text.serial + 1;
  kept = {seconds, layout, ::timezone, ::daylight, {::tzname[0], ::tzname[1]}, renderSecond(layout, seconds), true};
  kept.text.serial = serial;
  return kept.text;
}

Timestamp renderPreciseTimestamp(std::chrono::system_clock::time_point time) {
  const Timestamp& whole = renderTimestamp(Layout::defaults, time);
  const auto second = std::chrono::floor<std::chrono::seconds>(time);
  const long micros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(time - second).count());
  const std::string_view text = whole.view();
  const std::size_t dateTime = text.find('T') + 9;  // the fraction follows "T15:04:05"
  Timestamp out;
  char* p = out.text;
  p = std::copy_n(text.data(), dateTime, p);
  *p++ = '.';
  p = putDigits(p, micros, 6);
  const std::string_view zone = text.substr(dateTime);
  p = std::copy(zone.begin(), zone.end(), p);
  out.size = static_cast<std::size_t>(p - out.text);
  return out;
}

}  // namespace logging::detail
