// host_name.cpp: the normal form of host names (no userinfo, lowercase, no port, no trailing
// dot).
#include "engine/support/host_name.h"

namespace qm {

int NormalizeHostName(const char* text, int length, char* out, int capacity) noexcept {
  if (text == nullptr || out == nullptr || length < 0 || capacity < 1) return -1;
  // The userinfo of an authority ("user:secret@") is no part of the name.
  for (int i = length; i-- > 0;) {
    if (text[i] == '@') {
      text += i + 1;
      length -= i + 1;
      break;
    }
  }
  // The name ends where its port begins: after "]" for a bracketed literal, else at ":".
  int end = length;
  if (length > 0 && text[0] == '[') {
    for (int i = 0; i < length; ++i) {
      if (text[i] == ']') {
        end = i + 1;
        break;
      }
    }
  } else {
    for (int i = 0; i < length; ++i) {
      if (text[i] == ':') {
        end = i;
        break;
      }
    }
  }
  if (end > 0 && text[end - 1] == '.') --end;
  if (end + 1 > capacity) return -1;
  for (int i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return -1;
    out[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c | 0x20 : c);
  }
  out[end] = '\0';
  return end;
}

}  // namespace qm
