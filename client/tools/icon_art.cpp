// Build step: draws the application icon as PNG files, one per size.
//
//   pomu_icon_art <output folder> <size>...   writes <folder>/pomu-app-<size>.png

#include <QDir>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "client/shell/app_icon.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pomu_icon_art <output folder> <size>...\n");
    return 2;
  }
  QDir().mkpath(QString::fromLocal8Bit(argv[1]));
  for (int i = 2; i < argc; ++i) {
    int size = std::atoi(argv[i]);
    QString file =
        QStringLiteral("%1/pomu-app-%2.png").arg(QString::fromLocal8Bit(argv[1])).arg(size);
    if (size <= 0 || !pomu::client::draw_app_icon(size).save(file, "PNG")) {
      std::fprintf(stderr, "pomu_icon_art: cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
