/*
 * Finds, decodes and shows the start-up picture. FindSplashPicture tries a fixed list of folders,
 * the constructor reads the first splash.jpg found, and DecodeJpeg turns it into an image through
 * libjpeg. Any libjpeg error jumps back through setjmp and yields a null image. Any failure leaves
 * the window blank at its fixed size, centred on the primary screen.
 */
#include "gui/QVPSplash.h"

#include <jpeglib.h>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <csetjmp>

#include "platform/Paths.h"
#include "platform/Files.h"
#include "support/FileHelpers.h"

namespace qv::gui {
namespace {

// The splash window and the picture it holds.
constexpr int kSplashWidth = 392;
// Half of these sizes, 196 and 119, is the offset used to centre the window.
constexpr int kSplashHeight = 238;

// mgr must stay the first member, because libjpeg hands back info->err, which points at mgr, and
// OnJpegError casts that pointer back to the whole struct to reach jump.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg's default handler ends the process; a bad picture only means no splash.
void OnJpegError(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// Replaces libjpeg's message output, so warnings about damaged data print nothing.
void QuietJpeg(j_common_ptr, int) {}

}  // namespace

QImage DecodeJpeg(const std::string& bytes) {
    if (bytes.empty()) return {};
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = OnJpegError;
    error.mgr.emit_message = QuietJpeg;
    // Everything setjmp may come back to is made before it.
    QImage image;
    // setjmp returns 0 on the first pass; it returns nonzero only after OnJpegError's longjmp, and
    // then the decoder is destroyed and a null image is returned.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return {};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Asking for RGB makes each output row 3 bytes per pixel, which matches Format_RGB888, even
    // for greyscale input.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    image = QImage(static_cast<int>(info.output_width), static_cast<int>(info.output_height), QImage::Format_RGB888);
    while (info.output_scanline < info.output_height) {
        // libjpeg writes each decoded row straight into the image's memory, one row per call.
        JSAMPROW row = image.scanLine(static_cast<int>(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return image;
}

std::string FindSplashPicture(const std::string& programFolder) {
    // The folder strings are joined directly to "splash.jpg", so each must end in a separator; an
    // empty program folder is skipped.
    std::vector<std::string> folders = {programFolder, ExecutableFolder(), ExecutableFolder() + "../share/qvptr/"};
#ifdef QVPTR_GUI_RESOURCE_DIR
    folders.push_back(QVPTR_GUI_RESOURCE_DIR);
#endif
    for (const std::string& folder : folders)
        if (!folder.empty() && FileExists(folder + "splash.jpg")) return folder + "splash.jpg";
    return {};
}

TQVPSplash::TQVPSplash(const std::string& programFolder, QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("QVPSplash"));
    setFixedSize(kSplashWidth, kSplashHeight);
    std::string bytes;
    const std::string path = FindSplashPicture(programFolder);
    if (!path.empty() && ReadWholeFile(path, bytes)) picture_ = DecodeJpeg(bytes);
    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->move(0, 0);
    if (!picture_.isNull()) {
        Image1->setPixmap(QPixmap::fromImage(picture_));
        // The window's size is fixed, so any picture larger than 392x238 is clipped.
        Image1->resize(picture_.size());  // the picture sizes itself
    }
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        // QRect::center() of a 1920x1080 screen at the origin is (959,539), so the window moves to
        // (763,420).
        move(area.center() - QPoint(kSplashWidth / 2, kSplashHeight / 2));
    }
}

}  // namespace qv::gui
