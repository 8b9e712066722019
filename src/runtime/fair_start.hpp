#pragma once
// Which of the `n` waits of a select starts, and so wins when several are ready at once: chosen at
// random every time, so no event has priority over another.

#include <cstddef>

namespace korvel::rt {

std::size_t fair_first_wait(std::size_t n);

}  // namespace korvel::rt
