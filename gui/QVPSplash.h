#pragma once
// The start-up splash: a borderless window centred on the screen showing the
// program's stored JPEG picture while the program starts.
#include <QImage>
#include <QWidget>
#include <string>

class QLabel;

namespace qv::gui {

// Decodes JPEG bytes with libjpeg; a null image when they are no JPEG.
QImage DecodeJpeg(const std::string& bytes);

// The splash picture "splash.jpg": the program folder first, then beside the
// executable, the install's share folder and the source tree's resources.
std::string FindSplashPicture(const std::string& programFolder);

class TQVPSplash : public QWidget {
    Q_OBJECT
public:
    explicit TQVPSplash(const std::string& programFolder, QWidget* parent = nullptr);
    // The picture shown; null when none could be read.
    QImage Picture() const { return picture_; }

private:
    QImage picture_;
    QLabel* Image1 = nullptr;
};

}  // namespace qv::gui
