/*
 * Makes window property bytes into valid UTF-8, and packs three strings into one identity that can
 * be split again. The Latin-1 reading is a fallback, chosen when the UTF-8 repair would change the
 * input. The identity functions copy bytes unchecked, so text should be repaired before it is
 * encoded.
 */
#include "platform/x11/window_text.h"

#include <charconv>

namespace lv::platform::x11 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kIdentityPrefix = "x11";

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string repairedUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text.push_back(char(lead));
      ++i;
      continue;
    }
    // How long the sequence is and the range of its second byte, which rules out overlong
    // forms, surrogates and code points past U+10FFFF.
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      text += kReplacement;
      ++i;
      continue;
    }
    size_t taken = 1;
    while (taken < length && i + taken < bytes.size()) {
      const auto byte = static_cast<unsigned char>(bytes[i + taken]);
      // Only the second byte has a narrowed range. For E0 80, 80 is below A0, so the sequence ends
      // after E0.
      const bool fits = taken == 1 ? byte >= low && byte <= high : isContinuation(byte);
      if (!fits) break;
      ++taken;
    }
    if (taken == length) {
      text.append(bytes.substr(i, length));
    } else {
      text += kReplacement;  // the maximal part that began a sequence, replaced once
    }
    // At least 1, so the loop always advances. A byte that did not fit is read again as a lead: E2
    // 82 41 gives one U+FFFD, then "A".
    i += taken;
  }
  return text;
}

std::string stringPropertyText(std::string_view bytes) {
  const std::string asUtf8 = repairedUtf8(bytes);
  if (asUtf8 == bytes) return asUtf8;
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      // Latin-1 bytes equal their code points, so two bytes suffice: E9 becomes C3 A9.
      text.push_back(char(0xC0 | (byte >> 6)));
      text.push_back(char(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

std::string encodeWindowIdentity(const WindowIdentityParts& parts) {
  std::string identity(kIdentityPrefix);
  // The same order as in decodeWindowIdentity, since the parts carry no names.
  for (const std::string* part : {&parts.instance, &parts.windowClass, &parts.title}) {
    identity += ';';
    identity += std::to_string(part->size());
    identity += ':';
    identity += *part;
  }
  return identity;
}

std::optional<WindowIdentityParts> decodeWindowIdentity(std::string_view identity) {
  if (identity.substr(0, kIdentityPrefix.size()) != kIdentityPrefix) return std::nullopt;
  std::string_view rest = identity.substr(kIdentityPrefix.size());
  WindowIdentityParts parts;
  for (std::string* part : {&parts.instance, &parts.windowClass, &parts.title}) {
    if (rest.empty() || rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    size_t length = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), length);
    // A length too large for size_t is an error here. The test for the end of the text must come
    // before `*end` is read.
    if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() ||
        *end != ':') {
      return std::nullopt;
    }
    rest.remove_prefix(size_t(end - rest.data()) + 1);
    // substr would silently shorten the part, and remove_prefix past the end is undefined.
    if (length > rest.size()) return std::nullopt;
    part->assign(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  // Bytes left after the title mean that the lengths do not match the text.
  if (!rest.empty()) return std::nullopt;
  return parts;
}

}  // namespace lv::platform::x11
