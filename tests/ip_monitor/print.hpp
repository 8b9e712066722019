#pragma once
// Readable failure messages for the watcher's items.

#include "ip_monitor/ip_watcher.hpp"

#include <ostream>

namespace korvel {

inline void PrintTo(const IpChange& change, std::ostream* os) { *os << to_string(change); }
inline void PrintTo(const IpWatchError& error, std::ostream* os) { *os << "IpWatchError(" << error.text << ")"; }

}  // namespace korvel
