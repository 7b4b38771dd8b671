// Writing a whole text to a descriptor, through short writes and interrupted
// calls.
#pragma once

#include <string_view>

namespace text {

// 0 once every byte is written, else the errno of the write that failed (EIO
// when a write took none).
int writeAll(int fd, std::string_view bytes);

}  // namespace text
