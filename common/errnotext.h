// The system's text for an errno value, the one way this code turns an errno
// into words for a log line, a status reason or a message.
#pragma once

#include <string>

namespace vorn {

// The C library's text for 'error' ("No such file or directory"); an unknown
// value gives the library's "Unknown error N". Safe from any thread at once,
// unlike strerror, whose buffer for unknown values is shared. Not
// async-signal-safe (it allocates): a signal handler formats the number itself.
std::string ErrnoText(int error);

}  // namespace vorn
