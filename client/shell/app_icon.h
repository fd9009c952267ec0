#pragma once

#include <QImage>

namespace pomu::client {

// The application's icon at `size` pixels: a rounded square running from #3B7AF1 at the top
// left to #225BD9 at the bottom right, with the logo in white.
QImage draw_app_icon(int size);

}  // namespace pomu::client
