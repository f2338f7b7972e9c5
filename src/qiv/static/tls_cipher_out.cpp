// The TLS library, linked statically here, carries the Kuznyechik block cipher (GOST R
// 34.12-2015) for its TLS 1.2 GOST suites and GOST-encrypted key files: 192 KiB of lookup
// tables, a sixtieth of the program. qiv speaks TLS 1.3 only (the QUIC handshake and the
// relay's channel), where no suite uses it, and reads no key file the library decrypts.
// These definitions stand in for the three functions the library's cipher table names, so
// the link leaves the cipher's tables out; reaching one stops the process with a sentence
// rather than encrypting with nothing.
#include <cstddef>
#include <cstdint>

#include "platform/fatal.h"

namespace {
[[noreturn]] void left_out() { qiv::fatal("the Kuznyechik cipher is not built into this qiv"); }
}  // namespace

extern "C" {
void _gnutls_kuznyechik_set_key(void*, const uint8_t*) { left_out(); }
void _gnutls_kuznyechik_encrypt(const void*, size_t, uint8_t*, const uint8_t*) { left_out(); }
void _gnutls_kuznyechik_decrypt(const void*, size_t, uint8_t*, const uint8_t*) { left_out(); }
}
