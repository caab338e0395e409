#include "file/printable.h"

#include <cstdint>
#include <cstdio>

#include "file/utf8.h"

namespace halv {

namespace {

void AppendByte(std::string& out, unsigned char byte) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
  out += escaped;
}

// Characters that a terminal or a viewer may use to show the text around them in another order,
// so that a name could be shown as something it is not.
bool Reorders(std::uint32_t value) {
  return value == 0x061c || value == 0x200e || value == 0x200f ||
         (value >= 0x2028 && value <= 0x202e) || (value >= 0x2066 && value <= 0x2069);
}

std::uint32_t Decode(std::string_view text, std::size_t position, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[position]);
  std::uint32_t value = length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[position + i]) & 0x3f);
  }
  return value;
}

std::string Escape(std::string_view text, bool keepNewlines) {
  std::string out;
  out.reserve(text.size());
  // Utf8SequenceLength reads a std::string; one copy keeps the check in one place.
  const std::string whole(text);
  for (std::size_t position = 0; position < whole.size();) {
    const auto byte = static_cast<unsigned char>(whole[position]);
    if (byte < 0x80) {
      if ((byte >= 0x20 && byte != 0x7f) || (keepNewlines && byte == '\n')) {
        out += static_cast<char>(byte);
      } else {
        AppendByte(out, byte);
      }
      ++position;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(whole, position);
    if (length == 0) {
      AppendByte(out, byte);
      ++position;
      continue;
    }
    const std::uint32_t value = Decode(whole, position, length);
    if (value <= 0x9f) {
      // A C1 control: a terminal may take U+009B as the start of a sequence.
      for (std::size_t i = 0; i < length; ++i) {
        AppendByte(out, static_cast<unsigned char>(whole[position + i]));
      }
    } else if (Reorders(value)) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(value));
      out += escaped;
    } else {
      out.append(whole, position, length);
    }
    position += length;
  }
  return out;
}

}  // namespace

std::string PrintableText(std::string_view text) { return Escape(text, false); }

std::string PrintableLines(std::string_view text) { return Escape(text, true); }

}  // namespace halv
