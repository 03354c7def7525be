/*
 * Holds the switch in a relaxed atomic: concurrent calls are no data race, but order nothing else.
 */
#include "quellora_text/text.hpp"

#include <atomic>

namespace quellora_text {

namespace {
std::atomic<bool> english_flag{true};
}

bool english() { return english_flag.load(std::memory_order_relaxed); }

void set_english(bool on) { english_flag.store(on, std::memory_order_relaxed); }

}  // namespace quellora_text
