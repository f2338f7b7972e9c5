#include "platform/qr.h"

#include <qrencode.h>

#include <memory>

namespace qiv::qr {
namespace {

struct CodeFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};

}  // namespace

std::optional<std::string> render_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::unique_ptr<QRcode, CodeFree> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M));
  if (!code) return std::nullopt;
  const int width = code->width;
  const int side = width + 2 * QUIET_ZONE;
  // Lit: drawn in the terminal's foreground. Outside the symbol is quiet zone (lit) up to
  // the full side; below the last row nothing is drawn.
  auto lit = [&](int row, int col) {
    if (row >= side) return false;
    int r = row - QUIET_ZONE, c = col - QUIET_ZONE;
    if (r < 0 || c < 0 || r >= width || c >= width) return true;
    return (code->data[r * width + c] & 1) == 0;
  };
  std::string out;
  for (int row = 0; row < side; row += 2) {
    for (int col = 0; col < side; ++col) {
      bool up = lit(row, col), down = lit(row + 1, col);
      out += up && down ? "█" : up ? "▀" : down ? "▄" : " ";
    }
    out += '\n';
  }
  return out;
}

}  // namespace qiv::qr
