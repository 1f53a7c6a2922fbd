// messages.h: the engine's message boxes (driver missing, database errors) go to the host.
#pragma once

#include <functional>
#include <string>

namespace qm {

// Receives the text of one message box with an OK button. The panel shows it on its window
// thread; the command-line host prints it to standard error.
using MessageSink = std::function<void(const std::string& text)>;

// Installs the host's sink; an empty sink makes messages go to standard error.
void SetMessageSink(MessageSink sink);

// Shows one message through the installed sink.
void ShowMessage(const std::string& text) noexcept;

}  // namespace qm
