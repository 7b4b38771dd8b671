#include "http/clean_path.hpp"

#include <cstddef>

namespace http {

std::string cleanSlashPath(std::string_view path, PathRoot root) {
  const bool rooted = root == PathRoot::always || path.starts_with('/');
  // One pass over the input, written through a pointer into a buffer that can
  // hold the result: it is never longer than the input plus the root and the
  // final slash.
  std::string out(path.size() + 2, '\0');
  char* const begin = out.data();
  char* w = begin;
  if (rooted) *w++ = '/';
  char* floor = w;  // ".." never backs up below this point
  std::size_t i = 0;
  const std::size_t n = path.size();
  auto segmentEndsAt = [&](std::size_t at) { return at == n || path[at] == '/'; };
  while (i < n) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && segmentEndsAt(i + 1)) {
      ++i;
    } else if (path[i] == '.' && i + 1 < n && path[i + 1] == '.' && segmentEndsAt(i + 2)) {
      i += 2;
      if (w > floor) {
        --w;
        while (w > floor && *w != '/') --w;
      } else if (!rooted) {
        if (w > begin) *w++ = '/';
        *w++ = '.';
        *w++ = '.';
        floor = w;
      }
    } else {
      if (w != begin + (rooted ? 1 : 0)) *w++ = '/';
      while (i < n && path[i] != '/') *w++ = path[i++];
    }
  }
  if (w == begin) *w++ = '.';
  if (path.ends_with('/') && w[-1] != '/') *w++ = '/';
  out.resize(static_cast<std::size_t>(w - begin));
  return out;
}

}  // namespace http
