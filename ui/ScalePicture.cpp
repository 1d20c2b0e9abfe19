// quillet-scale-picture IN OUT SIDE: writes IN scaled to SIDE x SIDE as OUT (in the format its
// name ends with), smoothly, as QIcon scales a larger picture when it is drawn; the build makes
// the window's sign-in pictures at their drawn size with it, so the first paint has nothing to
// scale.
#include <QImage>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: quillet-scale-picture IN OUT SIDE\n");
        return 2;
    }
    const int side = std::atoi(argv[3]);
    const QImage in(QString::fromLocal8Bit(argv[1]));
    if (in.isNull() || side <= 0) {
        std::fprintf(stderr, "quillet-scale-picture: cannot read %s\n", argv[1]);
        return 1;
    }
    // The format a picture has as a QPixmap, so the scaling is the one the icon would do.
    const QImage pixmapFormat = in.convertToFormat(
        in.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    const QImage out =
        pixmapFormat.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!out.save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "quillet-scale-picture: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
