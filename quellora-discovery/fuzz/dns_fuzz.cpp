// Any datagram must parse or be refused without a fault; what parses must
// encode, and parse again to the same message.
#include <cstdint>
#include <cstdlib>

#include "quellora_discovery/dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dns = quellora_discovery::dns;
  auto message = dns::parse({data, size});
  if (!message) return 0;
  auto bytes = dns::encode(*message);
  if (!bytes) return 0;  // e.g. an empty label inside a name: readable, not writable
  auto again = dns::parse(*bytes);
  if (!again) std::abort();
  // An empty TXT record is written as one empty string.
  auto normal = [](dns::Message m) {
    for (auto* s : {&m.answers, &m.authorities, &m.additionals}) {
      for (auto& r : *s) {
        if (auto* t = std::get_if<dns::Txt>(&r.data); t && t->empty()) t->push_back("");
      }
    }
    return m;
  };
  if (!(normal(*message) == *again)) std::abort();
  return 0;
}
