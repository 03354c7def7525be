#pragma once
// The reference-counted string, array and UUID objects that the plug-in and its host
// exchange, with the C names and calling rules the plug-in interface expects: an
// object made by a "Create" or "Copy" call belongs to the caller, who releases it.
// On Linux they come from our own small platform library (libquellora_hal_platform).

#include <cstdint>

#define QUELLORA_PLATFORM_API extern "C" __attribute__((visibility("default")))

using Boolean = std::uint8_t;
using UInt8 = std::uint8_t;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFStringEncoding = std::uint32_t;

using CFTypeRef = const void*;
using CFPropertyListRef = CFTypeRef;
using CFAllocatorRef = const struct QuelloraCfAllocator*;
using CFStringRef = const struct QuelloraCfString*;
using CFArrayRef = const struct QuelloraCfArray*;
using CFUUIDRef = const struct QuelloraCfUuid*;
using CFDictionaryRef = const struct QuelloraCfDictionary*;

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

struct CFRange {
  CFIndex location;
  CFIndex length;
};

// Sixteen bytes in the textual order of the UUID; passed by value.
struct CFUUIDBytes {
  UInt8 bytes[16];
};

struct CFArrayCallBacks {
  CFIndex version;
  const void* (*retain)(CFAllocatorRef allocator, const void* value);
  void (*release)(CFAllocatorRef allocator, const void* value);
  CFStringRef (*copyDescription)(const void* value);
  Boolean (*equal)(const void* a, const void* b);
};

// Retains every element when an array is made and releases it with the array.
extern "C" __attribute__((visibility("default"))) const CFArrayCallBacks kCFTypeArrayCallBacks;

QUELLORA_PLATFORM_API CFTypeRef CFRetain(CFTypeRef object);
QUELLORA_PLATFORM_API void CFRelease(CFTypeRef object);
QUELLORA_PLATFORM_API CFTypeID CFGetTypeID(CFTypeRef object);
QUELLORA_PLATFORM_API CFIndex CFGetRetainCount(CFTypeRef object);

QUELLORA_PLATFORM_API CFTypeID CFStringGetTypeID();
// Null when the bytes are not valid text in the encoding (only UTF-8 is offered).
QUELLORA_PLATFORM_API CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator,
                                                          const UInt8* bytes, CFIndex count,
                                                          CFStringEncoding encoding,
                                                          Boolean external);
// The length in UTF-16 code units.
QUELLORA_PLATFORM_API CFIndex CFStringGetLength(CFStringRef text);
// Converts the UTF-16 range to bytes of the encoding, whole characters only; a null
// buffer only measures. Returns the number of UTF-16 units converted.
QUELLORA_PLATFORM_API CFIndex CFStringGetBytes(CFStringRef text, CFRange range,
                                               CFStringEncoding encoding, UInt8 loss_byte,
                                               Boolean external, UInt8* buffer,
                                               CFIndex buffer_length, CFIndex* used_length);

QUELLORA_PLATFORM_API CFTypeID CFArrayGetTypeID();
QUELLORA_PLATFORM_API CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values,
                                               CFIndex count, const CFArrayCallBacks* callbacks);
QUELLORA_PLATFORM_API CFIndex CFArrayGetCount(CFArrayRef array);
QUELLORA_PLATFORM_API const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

QUELLORA_PLATFORM_API CFTypeID CFUUIDGetTypeID();
QUELLORA_PLATFORM_API CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef allocator,
                                                          CFUUIDBytes bytes);
QUELLORA_PLATFORM_API CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

// Not part of the interface: the number of objects alive in this process, so tests
// can prove that every object handed over is released exactly once.
QUELLORA_PLATFORM_API CFIndex quellora_cf_live_objects();
