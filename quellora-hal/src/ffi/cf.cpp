// Our stand-in for the platform's string, array and UUID objects. Every object starts
// with the same header (type and an atomic reference count); the last release frees
// it, and an array releases its elements when its callbacks retained them.

#include "ffi/cf.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum Type : CFTypeID { string_type = 7, array_type = 19, uuid_type = 29 };

// Raised by the Object constructor and lowered by the last CFRelease. It orders no other memory,
// so relaxed access is enough.
std::atomic<CFIndex> live{0};

// The count starts at 1, the creator's own reference. It is mutable because references are handed
// around as pointers to const. There is no virtual destructor, so an object must be deleted as its
// concrete type.
struct Object {
  explicit Object(CFTypeID t) : type(t) { live.fetch_add(1, std::memory_order_relaxed); }
  CFTypeID type;
  mutable std::atomic<CFIndex> refs{1};
};

struct String : Object {
  String() : Object(string_type) {}
  std::string utf8;
};

struct Array : Object {
  Array() : Object(array_type) {}
  std::vector<const void*> values;
  // Empty callbacks mean that the array merely borrows its elements.
  CFArrayCallBacks callbacks{};
};

struct Uuid : Object {
  Uuid() : Object(uuid_type) {}
  CFUUIDBytes bytes{};
};

const Object* object(CFTypeRef ref) {
  if (ref == nullptr) {
    // Like the platform: handing a null object over is a programming error.
    std::fputs("quellora platform: null object\n", stderr);
    std::abort();
  }
  return static_cast<const Object*>(ref);
}

// Compares the stored type before the downcast, so an array (19) passed where a string (7) is
// expected aborts instead of being read as one.
template <class T>
const T& as(CFTypeRef ref, CFTypeID type) {
  const auto* o = object(ref);
  if (o->type != type) {
    std::fputs("quellora platform: object of the wrong type\n", stderr);
    std::abort();
  }
  return *static_cast<const T*>(o);
}

// One character of well-formed UTF-8 at bytes[at]: its byte length, 0 when malformed.
std::size_t sequence_length(const std::string& bytes, std::size_t at) {
  // The caller guarantees that at is inside the text. The lead byte alone fixes the length: 0xE2 &
  // 0xF0 is 0xE0, so three bytes. A continuation byte in this place matches no case and gives 0.
  const auto lead = static_cast<unsigned char>(bytes[at]);
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xE0) == 0xC0 ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 0;
  if (length == 0 || at + length > bytes.size()) return 0;
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[at + i]);
    if ((byte & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte & 0x3F);
  }
  // Indexed by length, this rejects characters written longer than necessary: C0 80 decodes to 0,
  // below the 0x80 that two bytes require.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  return length;
}

const void* retain_value(CFAllocatorRef, const void* value) { return CFRetain(value); }
void release_value(CFAllocatorRef, const void* value) { CFRelease(value); }

}  // namespace

extern "C" __attribute__((visibility("default")))
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, retain_value, release_value, nullptr, nullptr};

CFTypeRef CFRetain(CFTypeRef ref) {
  // Relaxed is enough because the caller already holds a reference, so the object cannot disappear
  // meanwhile.
  object(ref)->refs.fetch_add(1, std::memory_order_relaxed);
  return ref;
}

void CFRelease(CFTypeRef ref) {
  const auto* o = object(ref);
  // fetch_sub returns the count before the subtraction, so 1 marks the last reference. The
  // acquire-release order makes other threads' earlier use of the object finish before it is
  // deleted.
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  live.fetch_sub(1, std::memory_order_relaxed);
  switch (o->type) {
    case string_type:
      delete static_cast<const String*>(o);
      break;
    case array_type: {
      const auto* array = static_cast<const Array*>(o);
      // Elements go first, while the list still exists. Releasing a nested array comes back
      // through CFRelease.
      if (array->callbacks.release != nullptr) {
        for (const void* value : array->values) array->callbacks.release(nullptr, value);
      }
      delete array;
      break;
    }
    default:
      delete static_cast<const Uuid*>(o);
  }
}

CFTypeID CFGetTypeID(CFTypeRef ref) { return object(ref)->type; }
CFIndex CFGetRetainCount(CFTypeRef ref) {
  return object(ref)->refs.load(std::memory_order_relaxed);
}

CFTypeID CFStringGetTypeID() { return string_type; }

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex count,
                                    CFStringEncoding encoding, Boolean) {
  if (encoding != kCFStringEncodingUTF8 || count < 0 || (bytes == nullptr && count > 0)) {
    return nullptr;
  }
  std::string utf8(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
  // Checks the whole text before anything is allocated. Stored strings are therefore well-formed,
  // which the loops in CFStringGetLength and CFStringGetBytes need: a length of 0 would keep them
  // from advancing.
  for (std::size_t at = 0; at < utf8.size();) {
    const auto length = sequence_length(utf8, at);
    if (length == 0) return nullptr;
    at += length;
  }
  auto* s = new String;
  s->utf8 = std::move(utf8);
  // Goes through Object* because object() casts the untyped pointer back to exactly that type.
  return reinterpret_cast<CFStringRef>(static_cast<const Object*>(s));
}

CFIndex CFStringGetLength(CFStringRef ref) {
  const auto& s = as<String>(ref, string_type);
  CFIndex units = 0;
  for (std::size_t at = 0; at < s.utf8.size();) {
    const auto length = sequence_length(s.utf8, at);
    // A four-byte character is a surrogate pair in UTF-16. One character each of 1, 3 and 4 bytes
    // gives 1 + 1 + 2 = 4 units.
    units += length == 4 ? 2 : 1;
    at += length;
  }
  return units;
}

CFIndex CFStringGetBytes(CFStringRef ref, CFRange range, CFStringEncoding encoding, UInt8, Boolean,
                         UInt8* buffer, CFIndex buffer_length, CFIndex* used_length) {
  // The range counts UTF-16 units and the buffer counts bytes, so both are tracked. With
  // three-byte, one-byte and one-byte characters and a buffer of 4, the first two fit: used is 4
  // and the result 2. Another encoding converts nothing and returns 0.
  const auto& s = as<String>(ref, string_type);
  CFIndex unit = 0;
  CFIndex converted = 0;
  CFIndex used = 0;
  if (encoding == kCFStringEncodingUTF8) {
    for (std::size_t at = 0; at < s.utf8.size() && unit < range.location + range.length;) {
      const auto length = sequence_length(s.utf8, at);
      const CFIndex units = length == 4 ? 2 : 1;
      if (unit >= range.location) {
        // A range that splits a surrogate pair, or a full buffer, ends the conversion.
        if (unit + units > range.location + range.length) break;
        if (buffer != nullptr) {
          if (used + static_cast<CFIndex>(length) > buffer_length) break;
          std::memcpy(buffer + used, s.utf8.data() + at, length);
        }
        used += static_cast<CFIndex>(length);
        converted += units;
      } else if (unit + units > range.location) {
        break;
      }
      unit += units;
      at += length;
    }
  }
  if (used_length != nullptr) *used_length = used;
  return converted;
}

CFTypeID CFArrayGetTypeID() { return array_type; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count,
                         const CFArrayCallBacks* callbacks) {
  if (count < 0 || (values == nullptr && count > 0)) return nullptr;
  auto* a = new Array;
  // The callbacks are copied, so the caller's record need not outlive the call.
  if (callbacks != nullptr) a->callbacks = *callbacks;
  a->values.assign(values, values + count);
  if (a->callbacks.retain != nullptr) {
    // Stores what the callback returns, which may differ from the pointer passed in.
    for (auto& value : a->values) value = a->callbacks.retain(nullptr, value);
  }
  return reinterpret_cast<CFArrayRef>(static_cast<const Object*>(a));
}

CFIndex CFArrayGetCount(CFArrayRef ref) {
  return static_cast<CFIndex>(as<Array>(ref, array_type).values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef ref, CFIndex index) {
  const auto& a = as<Array>(ref, array_type);
  if (index < 0 || static_cast<std::size_t>(index) >= a.values.size()) {
    std::fputs("quellora platform: array index out of range\n", stderr);
    std::abort();
  }
  // Borrowed from the array: a caller that needs the element for longer must retain it.
  return a.values[static_cast<std::size_t>(index)];
}

CFTypeID CFUUIDGetTypeID() { return uuid_type; }

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  auto* u = new Uuid;
  u->bytes = bytes;
  return reinterpret_cast<CFUUIDRef>(static_cast<const Object*>(u));
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef ref) { return as<Uuid>(ref, uuid_type).bytes; }

CFIndex quellora_cf_live_objects() { return live.load(std::memory_order_relaxed); }
