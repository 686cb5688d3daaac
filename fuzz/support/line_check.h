#pragma once
#include <cstddef>

namespace kvd::fuzz {

// True when `line` is one JSON object (surrounding white space allowed) in
// valid UTF-8: what every log line must stay, whatever bytes were logged.
bool isOneJsonObject(const char* line, size_t size);

}  // namespace kvd::fuzz
