// The agent's last status line ("identity held", "no identity: <why>", ...)
// kept as "vornagent.status" in the data directory, beside what the service
// manager shows: vornctl reads it to tell an administrator why a refresh
// failed, also on a machine without a service manager.
#pragma once

#include <string>

namespace vorn {

inline constexpr const char* kAgentStatusFileName = "vornagent.status";

// Replaces the file with 'status' and a line feed (0600, through a temporary
// file and a rename, so a reader never sees half a line). The caller writes
// only when the line changes. False when it cannot be written; the status
// line itself is not affected.
bool WriteAgentStatusFile(const std::string& dataDirectory, const std::string& status);

// The line without its line feed; "" when there is no regular file or it
// cannot be read. Reads at most kMaxAgentStatus bytes, never follows a link
// and never blocks on a FIFO. The text is the agent's, already escaped, but
// the caller escapes it again before printing: the file may have been
// replaced by anyone who can write the data directory.
std::string ReadAgentStatusFile(const std::string& dataDirectory);

inline constexpr size_t kMaxAgentStatus = 4096;

}  // namespace vorn
