/*
 * Converts between std::string and the platform's string and array objects, with UTF-8 on the C++
 * side. The list functions run the single-string ones element by element and leave out what they
 * cannot use instead of failing.
 */
#include "ffi/cf_text.hpp"

namespace quellora_hal::ffi {

CFStringRef create_string(std::string_view text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

std::string text(CFStringRef string) {
  const CFRange all{0, CFStringGetLength(string)};
  CFIndex size = 0;
  // This first pass has no buffer and only measures. With a loss byte of 0 the conversion stops at
  // a character that has no UTF-8 form, such as a lone surrogate, so a short count means failure.
  if (CFStringGetBytes(string, all, kCFStringEncodingUTF8, 0, false, nullptr, 0, &size) !=
      all.length) {
    return {};
  }
  std::string out(static_cast<std::size_t>(size), '\0');
  CFStringGetBytes(string, all, kCFStringEncodingUTF8, 0, false,
                   reinterpret_cast<UInt8*>(out.data()), size, &size);
  out.resize(static_cast<std::size_t>(size));
  return out;
}

CFArrayRef create_array(const std::vector<std::string>& texts) {
  std::vector<const void*> values;
  values.reserve(texts.size());
  for (const auto& t : texts) {
    if (CFStringRef s = create_string(t)) values.push_back(s);
  }
  CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, values.data(),
                                   static_cast<CFIndex>(values.size()), &kCFTypeArrayCallBacks);
  // The array's callbacks have retained each string, so the references from create_string are
  // given back here.
  for (const void* value : values) CFRelease(value);
  return array;
}

std::vector<std::string> strings(CFTypeRef object) {
  std::vector<std::string> out;
  if (object == nullptr || CFGetTypeID(object) != CFArrayGetTypeID()) return out;
  const auto array = static_cast<CFArrayRef>(object);
  const CFIndex count = CFArrayGetCount(array);
  for (CFIndex i = 0; i < count; ++i) {
    const void* element = CFArrayGetValueAtIndex(array, i);
    if (element != nullptr && CFGetTypeID(element) == CFStringGetTypeID()) {
      out.push_back(text(static_cast<CFStringRef>(element)));
    }
  }
  return out;
}

}  // namespace quellora_hal::ffi
