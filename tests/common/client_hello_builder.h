// client_hello_builder.h: TLS ClientHello messages and records made up for tests, benchmarks
// and fuzz seeds. Header-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::test {

inline std::string U16(size_t n) {
  return {static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}
inline std::string U24(size_t n) { return static_cast<char>((n >> 16) & 0xFF) + U16(n & 0xFFFF); }

inline std::string Extension(uint16_t type, const std::string& data) {
  return U16(type) + U16(data.size()) + data;
}

// A server_name extension with one host_name entry.
inline std::string ServerName(const std::string& name) {
  const std::string entry = std::string(1, '\0') + U16(name.size()) + name;
  return Extension(0, U16(entry.size()) + entry);
}

// A ClientHello handshake message: a session id, two suites, no compression, and the
// extensions in the order given (none at all when `withExtensions` is false).
inline std::string HelloMessage(const std::vector<std::string>& extensions,
                                bool withExtensions = true) {
  std::string body = "\x03\x03" + std::string(32, 'r') + "\x20" + std::string(32, 's') + U16(4) +
                     "\x13\x01\x13\x02" + "\x01" + std::string(1, '\0');
  if (withExtensions) {
    std::string all;
    for (const std::string& e : extensions) all += e;
    body += U16(all.size()) + all;
  }
  return "\x01" + U24(body.size()) + body;
}

// The message in handshake records of at most `fragment` bytes each.
inline std::string Records(const std::string& message, size_t fragment = 16384) {
  std::string out;
  for (size_t at = 0; at < message.size(); at += fragment) {
    const std::string piece = message.substr(at, fragment);
    out += "\x16\x03\x01" + U16(piece.size()) + piece;
  }
  return out;
}

// A browser-sized ClientHello message (a key share of post-quantum size, padding) with the
// server name as its last extension.
inline std::string BrowserHelloMessage(const std::string& name) {
  return HelloMessage({Extension(0x0a0a, ""), Extension(0x0033, std::string(1250, 'k')),
                       Extension(0x0010, std::string("\x00\x03\x02h2", 5)),
                       Extension(0x0015, std::string(400, '\0')), ServerName(name)});
}

}  // namespace qm::test
