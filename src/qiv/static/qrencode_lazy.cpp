// The QR encoder is a shared library only, and draws a pairing code's QR image at most:
// opened on first use (lazy_lib.h) rather than loaded at every start of qiv.
#include <qrencode.h>

#include <cerrno>

#include "qiv/static/lazy_lib.h"

namespace {
constexpr const char kQr[] = "libqrencode.so.4";
}  // namespace

extern "C" {
QRcode* QRcode_encodeData(int size, const unsigned char* data, int version, QRecLevel level) {
  // The static front cannot open it: no image, as when the encoder fails (the code is
  // still printed as text).
  if (qiv::program_pair::linked_statically()) {
    errno = ENOSYS;
    return nullptr;
  }
  return qiv::lazy_lib::call<&QRcode_encodeData, kQr>("QRcode_encodeData", size, data, version, level);
}
void QRcode_free(QRcode* qrcode) { qiv::lazy_lib::call<&QRcode_free, kQr>("QRcode_free", qrcode); }
}
