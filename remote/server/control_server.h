// control_server.h: the control socket's service side. It serves one control's operations to
// local clients on a Unix stream socket: one thread per connection, at most a handful at once;
// each connection logs in on its own. It keeps no engine state and links no engine library: it
// reaches the engine only through the control it is handed, calling by the operations table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "interface/quillmesh_interface.h"

namespace qm {

struct ControlServerOptions {
  // Besides root, members of this group may connect (from the peer's uid: its primary group
  // and the groups it belongs to). An absent group: root only. The socket and its folder get
  // this group.
  std::string group = "quillmesh";
  // Connections at once: the last of maxConnections is kept for root, and a user other than root
  // holds at most maxConnectionsPerUser. A refused connection is told why before it is closed.
  int maxConnections = 16;
  int maxConnectionsPerUser = 4;
  // A connection that has not logged in is closed this long after it was accepted (or after a
  // refused Authenticate logged it out).
  int loginTimeoutMs = 10000;
  // Failed logins are counted per client user across its connections: after freeLoginFailures
  // in a row, each further Authenticate is answered only firstLoginWaitMs after the previous
  // try, the wait doubling with each failure up to longestLoginWaitMs; a success resets the
  // count. Only that connection waits: the server and the engine go on serving everyone else.
  int freeLoginFailures = 5;
  int firstLoginWaitMs = 1000;
  int longestLoginWaitMs = 60000;
  // Receives one line per failed login (naming the user, never the password tried) and per
  // refused connection; an empty function writes them to standard error.
  std::function<void(const std::string& line)> log;
  // How long writing to a client, or reading the rest of a frame it began, may take.
  int sendTimeoutMs = 5000;
  int receiveTimeoutMs = 5000;
  // The engine version the hello announces (the host passes EngineVersion()).
  std::string engineVersion;
};

class ControlServer {
 public:
  // Serves `control`, which must outlive the server; the host has run its Initialize (a
  // client's Initialize is answered without reaching the control). The server installs its own
  // event sink on the control while it serves (events reach the connection whose call raised them)
  // and removes it at Stop.
  explicit ControlServer(QuillmeshControl& control, ControlServerOptions options = {});
  ~ControlServer();  // Stop()
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the socket's folder when missing (mode 0750, the group); a folder made beforehand
  // that is the service's alone (its user's, holding nothing else) and keeps the group out gets
  // the group and its search right. Replaces a socket left at
  // `path`, binds (mode 0660, the group) and starts accepting. Returns 1 serving; -1 the folder
  // cannot be made; -2 something other than a socket is at `path`, or binding or listening
  // failed; -3 already serving; -4 no thread.
  int Start(const std::string& path) noexcept;

  // Stops accepting, closes every connection (a call in progress ends first) and removes the
  // socket. Safe to call more than once.
  void Stop() noexcept;

  // Queues an engine message for every connected client; each connection's thread writes it as
  // a message frame. Never waits on a client; a client with 64 messages unread loses later ones.
  // Suits MessageSink: SetMessageSink([&](auto& t) { server.PostMessage(t); }).
  void PostMessage(const std::string& text) noexcept;

  // Connections being served now.
  int ConnectionCount() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm
