// settings_cipher.cpp: the 32-key AES-128 cascade of the settings file (OpenSSL's libcrypto).
#include "engine/records/settings_cipher.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace qm {
namespace {

// One ECB context per key and direction, keyed once at first use and shared afterwards. ECB keeps
// no state from one block to the next, so a context serves any number of single-block updates.
struct CipherContexts {
  std::array<EVP_CIPHER_CTX*, kSettingsCipherRounds> encrypt{};
  std::array<EVP_CIPHER_CTX*, kSettingsCipherRounds> decrypt{};
  bool ready = false;

  CipherContexts() noexcept {
    ready = true;
    for (int round = 0; round < kSettingsCipherRounds; ++round) {
      uint8_t key[kSettingsCipherBlock];
      for (int i = 0; i < kSettingsCipherBlock; ++i) key[i] = SettingsKeyByte(round, i);
      auto r = static_cast<size_t>(round);
      encrypt[r] = EVP_CIPHER_CTX_new();
      decrypt[r] = EVP_CIPHER_CTX_new();
      ready = ready && encrypt[r] != nullptr && decrypt[r] != nullptr &&
              EVP_EncryptInit_ex(encrypt[r], EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(encrypt[r], 0) == 1 &&
              EVP_DecryptInit_ex(decrypt[r], EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(decrypt[r], 0) == 1;
      std::memset(key, 0, sizeof key);
    }
  }
  ~CipherContexts() {
    for (EVP_CIPHER_CTX* c : encrypt) EVP_CIPHER_CTX_free(c);
    for (EVP_CIPHER_CTX* c : decrypt) EVP_CIPHER_CTX_free(c);
  }
  CipherContexts(const CipherContexts&) = delete;
  CipherContexts& operator=(const CipherContexts&) = delete;
};

const CipherContexts& Contexts() noexcept {
  static const CipherContexts contexts;  // derived once, thread-safe
  return contexts;
}

bool Step(EVP_CIPHER_CTX* context, bool encrypt, uint8_t* block) noexcept {
  uint8_t out[kSettingsCipherBlock];
  int written = 0;
  const int ok = encrypt ? EVP_EncryptUpdate(context, out, &written, block, kSettingsCipherBlock)
                         : EVP_DecryptUpdate(context, out, &written, block, kSettingsCipherBlock);
  if (ok != 1 || written != kSettingsCipherBlock) return false;
  std::memcpy(block, out, kSettingsCipherBlock);
  return true;
}

int Run(const uint8_t* in, uint8_t* out, int size, bool encrypt) noexcept {
  const CipherContexts& contexts = Contexts();
  if (!contexts.ready || in == nullptr || out == nullptr || size < 0 ||
      size % kSettingsCipherBlock != 0) {
    return 0;
  }
  if (in != out) std::memmove(out, in, static_cast<size_t>(size));
  for (int offset = 0; offset < size; offset += kSettingsCipherBlock) {
    uint8_t* block = out + offset;
    for (int step = 0; step < kSettingsCipherRounds; ++step) {
      const auto round = static_cast<size_t>(encrypt ? step : kSettingsCipherRounds - 1 - step);
      if (!Step(encrypt ? contexts.encrypt[round] : contexts.decrypt[round], encrypt, block)) {
        return 0;
      }
    }
  }
  return 1;
}

}  // namespace

uint8_t SettingsKeyByte(int round, int position) noexcept {
  // A fixed mix of the key number and the byte position; every key differs from every other.
  const unsigned r = static_cast<unsigned>(round) + 1;
  const unsigned p = static_cast<unsigned>(position) + 1;
  return static_cast<uint8_t>((r * 73u + p * 151u + r * p * 29u) ^ (0xA5u + r * 7u));
}

int EncipherSettings(const uint8_t* in, uint8_t* out, int size) noexcept {
  return Run(in, out, size, true);
}

int DecipherSettings(const uint8_t* in, uint8_t* out, int size) noexcept {
  return Run(in, out, size, false);
}

}  // namespace qm
