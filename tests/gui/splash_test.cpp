#include "gui/QVPSplash.h"

#include <gtest/gtest.h>

#include <QLabel>

#include "platform/Files.h"
#include "support/FileHelpers.h"

namespace qv::gui {
namespace {

std::string SplashBytes() {
    std::string bytes;
    EXPECT_TRUE(ReadWholeFile(std::string(QV_RESOURCES) + "splash.jpg", bytes));
    return bytes;
}

TEST(DecodeJpeg, TheStoredPictureDecodes) {
    const QImage image = DecodeJpeg(SplashBytes());
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 389);
    EXPECT_EQ(image.height(), 236);
    // Not a blank picture: its corners and its middle differ.
    EXPECT_NE(image.pixel(0, 0), image.pixel(image.width() / 2, image.height() / 2));
}

TEST(DecodeJpeg, BadBytesGiveNoPicture) {
    const std::string good = SplashBytes();
    const std::string cases[] = {"", "not a jpeg", std::string("\xFF\xD8\xFF\xE0", 4), std::string(4096, '\0')};
    for (const auto& bytes : cases) EXPECT_TRUE(DecodeJpeg(bytes).isNull()) << bytes.size() << " bytes";
    // A cut picture decodes as far as it goes or not at all, never past its end.
    const QImage cut = DecodeJpeg(good.substr(0, good.size() / 2));
    if (!cut.isNull()) {
        EXPECT_EQ(cut.size(), QSize(389, 236));
    }
}

TEST(TQVPSplash, BorderlessWindowWithThePicture) {
    TQVPSplash splash("/nonexistent/");
    EXPECT_EQ(splash.size(), QSize(392, 238));
    EXPECT_TRUE(splash.windowFlags() & Qt::FramelessWindowHint);
    ASSERT_FALSE(splash.Picture().isNull()) << "found in the source tree's resources";
    auto* image = splash.findChild<QLabel*>(QStringLiteral("Image1"));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size(), QSize(389, 236));
}

}  // namespace
}  // namespace qv::gui
