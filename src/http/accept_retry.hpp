// The pause before accepting again after a temporary accept failure.
#pragma once

#include <chrono>
#include <string>

#include <boost/system/error_code.hpp>

namespace http {

// 5 ms after the first failure, doubled after each further one, at most 1 s;
// `previous` is zero after a successful accept.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// "5ms", "640ms", "1s": as the retry diagnostic writes the delay.
std::string delayText(std::chrono::milliseconds delay);

// Failures that say nothing about the listener itself: out of descriptors or
// memory for the moment, or a connection that failed before it was taken.
bool temporaryAcceptError(const boost::system::error_code& ec);

}  // namespace http
