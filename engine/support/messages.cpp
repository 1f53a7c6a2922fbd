// messages.cpp: hands message-box texts to whatever the host installed.
#include "engine/support/messages.h"

#include <cstdio>

namespace qm {
namespace {
MessageSink g_sink;
}  // namespace

void SetMessageSink(MessageSink sink) { g_sink = std::move(sink); }

void ShowMessage(const std::string& text) noexcept {
  try {
    if (g_sink) {
      g_sink(text);
      return;
    }
  } catch (...) {
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace qm
