// The binding to qvpPKI.so: where it is looked for, the handle's states, the
// entry points a library lacks, and the buffer rule of SignText.
#include "signing/PkiLibrary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../signing/FakePki.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

using test::FakePki;
using test::MakeTempFolder;
namespace fs = std::filesystem;

// Each test gets its own temporary root holding a program folder and an executable folder, and the
// root is removed afterwards. Make builds a binding over those two folders, and every line it logs
// is collected in log_ for the checks.
class PkiLibraryTest : public ::testing::Test {
   protected:
    void SetUp() override {
        root_ = MakeTempFolder("binding");
        program_ = root_ + "program/";
        exe_ = root_ + "exe/";
        fs::create_directories(program_);
        fs::create_directories(exe_);
    }
    void TearDown() override { fs::remove_all(root_); }

    PkiLibrary Make() {
        return PkiLibrary(program_, exe_, [this](const std::string& l) { log_.push_back(l); });
    }

    std::string root_, program_, exe_;
    std::vector<std::string> log_;
};

// While nothing has been found the handle stays NotLoaded and each EnsurePkiLibrary call searches
// again, so a library that appears mid-run is picked up and the earlier error text is cleared.
TEST_F(PkiLibraryTest, MissingLibraryKeepsTheStartStateAndIsLookedForAgain) {
    PkiLibrary lib = Make();
    EXPECT_FALSE(lib.EnsurePkiLibrary());
    EXPECT_EQ(lib.Handle(), PkiLibrary::HandleState::NotLoaded);
    EXPECT_EQ(lib.PkiLastError(), "QV ZOV PKI Library missing");

    FakePki fake("complete", program_);  // installed later in the run
    EXPECT_TRUE(lib.EnsurePkiLibrary());
    EXPECT_EQ(lib.Handle(), PkiLibrary::HandleState::Loaded);
    EXPECT_EQ(lib.PkiLibraryFolder(), program_);
    EXPECT_EQ(lib.PkiLastError(), "");
}

// Both folders hold a library; the empty MissingEntryPoints list shows that the complete one in
// the program folder was loaded, not the partial one beside the executable.
TEST_F(PkiLibraryTest, ProgramFolderComesBeforeTheExecutableFolder) {
    FakePki inProgram("complete", program_);
    FakePki besideExe("partial", exe_);
    PkiLibrary lib = Make();
    ASSERT_TRUE(lib.EnsurePkiLibrary());
    EXPECT_EQ(lib.PkiLibraryFolder(), program_);
    EXPECT_TRUE(lib.MissingEntryPoints().empty());
}

TEST_F(PkiLibraryTest, ExecutableFolderIsLookedInWhenTheProgramFolderHasNone) {
    FakePki besideExe("complete", exe_);
    PkiLibrary lib = Make();
    ASSERT_TRUE(lib.EnsurePkiLibrary());
    EXPECT_EQ(lib.PkiLibraryFolder(), exe_);
}

// With no library in the program or executable folder, the search reaches lib/qvptr next to the
// executable's bin folder. This binding is built without a log callback.
TEST_F(PkiLibraryTest, InstalledLayoutKeepsTheLibraryInLibBesideBin) {
    const std::string bin = root_ + "usr/bin/";
    const std::string lib = root_ + "usr/lib/qvptr/";
    fs::create_directories(bin);
    fs::create_directories(lib);
    FakePki installed("complete", lib);
    PkiLibrary binding(program_, bin);
    ASSERT_TRUE(binding.EnsurePkiLibrary()) << binding.PkiLastError();
    EXPECT_EQ(binding.PkiLibraryFolder(), lib);
}

// Search order across all three places: the program folder, then the executable folder, then the
// installed lib folder.
TEST_F(PkiLibraryTest, ExecutableFolderComesBeforeTheInstalledLibraryFolder) {
    const std::string bin = root_ + "usr/bin/";
    const std::string lib = root_ + "usr/lib/qvptr/";
    fs::create_directories(bin);
    fs::create_directories(lib);
    FakePki besideExe("complete", bin);
    FakePki installed("partial", lib);
    PkiLibrary binding(program_, bin);
    ASSERT_TRUE(binding.EnsurePkiLibrary());
    EXPECT_EQ(binding.PkiLibraryFolder(), bin);
    EXPECT_TRUE(binding.MissingEntryPoints().empty());
}

// A file that exists but does not load moves the handle to Failed, which is final for this object.
// Later calls neither reload the repaired file nor try the good copy beside the executable, whose
// status entry is never called, and UnloadPkiLibrary reports false.
TEST_F(PkiLibraryTest, FileThatWillNotLoadFailsOnceForTheRun) {
    std::ofstream(program_ + "qvpPKI.so") << "not a shared object";
    FakePki besideExe("complete", exe_);
    PkiLibrary lib = Make();
    EXPECT_FALSE(lib.EnsurePkiLibrary());
    EXPECT_EQ(lib.Handle(), PkiLibrary::HandleState::Failed);
    EXPECT_EQ(lib.PkiLastError().rfind("ERROR: ", 0), 0u) << lib.PkiLastError();
    ASSERT_FALSE(log_.empty());

    // Neither a repaired file nor the one beside the executable is tried again.
    fs::copy_file(besideExe.path(), program_ + "qvpPKI.so", fs::copy_options::overwrite_existing);
    EXPECT_FALSE(lib.EnsurePkiLibrary());
    EXPECT_EQ(lib.Handle(), PkiLibrary::HandleState::Failed);
    EXPECT_EQ(besideExe.Calls(test::kStatus), 0);
    EXPECT_FALSE(lib.UnloadPkiLibrary());
}

// A library lacking six entry points still loads. The missing names are listed in this order, and
// each one appears in the error text and in the first log line.
TEST_F(PkiLibraryTest, MissingEntryPointsAreReportedAndNeverCalled) {
    FakePki fake("partial", program_);
    PkiLibrary lib = Make();
    ASSERT_TRUE(lib.EnsurePkiLibrary());
    const std::vector<std::string> missing = {"SetStore",     "SignBig", "CloseStore",
                                              "TokenPresent", "Logoff",  "Signfile"};
    EXPECT_EQ(lib.MissingEntryPoints(), missing);
    for (const auto& name : missing) {
        EXPECT_NE(lib.PkiLastError().find(name), std::string::npos) << name;
        EXPECT_NE(log_.at(0).find(name), std::string::npos) << name;
    }
    // The callers get the failures they already handle.
    EXPECT_EQ(lib.SetStore("/x/qvpstore.psi", "pw").rfind("ERROR:", 0), 0u);
    EXPECT_EQ(lib.SignText("some text"), "");
    EXPECT_FALSE(lib.SetPinCallback(nullptr, nullptr));
    lib.CloseStore();
    // What it has is used.
    EXPECT_EQ(lib.Status(), 0);
    EXPECT_EQ(fake.Calls(test::kStatus), 1);
    EXPECT_NE(lib.TokenLogon().find("Token ID=fake0001"), std::string::npos);
    EXPECT_TRUE(lib.UnloadPkiLibrary());
    EXPECT_EQ(lib.Handle(), PkiLibrary::HandleState::NotLoaded);
}

// A null text pointer from the library comes back as an empty string, and the entry point is still
// called once.
TEST_F(PkiLibraryTest, NullTextsFromTheLibraryBecomeEmptyTexts) {
    FakePki fake("complete", program_);
    fake.SetLogonText(nullptr);
    PkiLibrary lib = Make();
    ASSERT_TRUE(lib.EnsurePkiLibrary());
    EXPECT_EQ(lib.TokenLogon(), "");
    EXPECT_EQ(fake.Calls(test::kTokenLogon), 1);
}

// With no library the binding answers every call with its failure form and calls nothing;
// unloading what was never loaded counts as success.
TEST_F(PkiLibraryTest, WithoutALibraryNothingIsCalledAndEveryAnswerIsAFailure) {
    PkiLibrary lib = Make();
    EXPECT_EQ(lib.Status(), 0);
    EXPECT_EQ(lib.SetStore("p", "w").rfind("ERROR:", 0), 0u);
    EXPECT_NE(LowerCase(lib.TokenLogon()).find("error"), std::string::npos);
    EXPECT_EQ(lib.SignText("x"), "");
    EXPECT_TRUE(lib.UnloadPkiLibrary());
}

// The store path and password reach the library unchanged, and the store-open bit shows in Status
// only after SetStore.
TEST_F(PkiLibraryTest, StorePathAndPasswordReachTheLibrary) {
    FakePki fake("complete", program_);
    PkiLibrary lib = Make();
    ASSERT_TRUE(lib.EnsurePkiLibrary());
    EXPECT_EQ(lib.Status() & QVP_STATUS_STORE_OPEN, 0);
    EXPECT_EQ(lib.SetStore(program_ + "qvpstore.psi", "KestrelMoon"), "OK");
    EXPECT_EQ(fake.LastStorePath(), program_ + "qvpstore.psi");
    EXPECT_EQ(fake.LastStorePassword(), "KestrelMoon");
    EXPECT_NE(lib.Status() & QVP_STATUS_STORE_OPEN, 0);
}

// Each unload of a loaded library calls CloseStore, even the second one when SetStore was not
// called again. Unloading also resets Status to 0 and the handle to NotLoaded, so the library can
// be loaded again.
TEST_F(PkiLibraryTest, UnloadClosesTheStoreAndAllowsALaterLoad) {
    FakePki fake("complete", program_);
    PkiLibrary lib = Make();
    ASSERT_TRUE(lib.EnsurePkiLibrary());
    lib.SetStore("s", "p");
    EXPECT_TRUE(lib.UnloadPkiLibrary());
    EXPECT_EQ(fake.Calls(test::kCloseStore), 1);
    EXPECT_EQ(lib.Handle(), PkiLibrary::HandleState::NotLoaded);
    EXPECT_EQ(lib.Status(), 0);
    EXPECT_TRUE(lib.EnsurePkiLibrary());
    EXPECT_TRUE(lib.UnloadPkiLibrary());
    EXPECT_EQ(fake.Calls(test::kCloseStore), 2);
}

// In every row the buffer is the integer part of 1.5 times the length plus 32768: for 4001
// characters, 6001.5 becomes 6001, and 6001 + 32768 = 38769.
struct BufferCase {
    size_t textLength;
    int bufferSize;
};

class SignTextBufferTest : public PkiLibraryTest, public ::testing::WithParamInterface<BufferCase> {};

// 1.5 x the text's length, its integer part, and room for the signature with its certificates.
TEST_P(SignTextBufferTest, BufferIsOneAndAHalfTimesTheTextAndRoomForTheSignature) {
    FakePki fake("complete", program_);
    // Mode 1 signs at once, so the single call records the first buffer size.
    fake.SetSignMode(1);
    PkiLibrary lib = Make();
    ASSERT_TRUE(lib.EnsurePkiLibrary());
    lib.SignText(std::string(GetParam().textLength, 'a'));
    EXPECT_EQ(fake.LastSignSize(), GetParam().bufferSize);
    EXPECT_EQ(fake.Calls(test::kSignBig), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SignTextBufferTest,
                         ::testing::Values(BufferCase{0, 32768}, BufferCase{100, 32918}, BufferCase{4001, 38769},
                                           BufferCase{6667, 42768}, BufferCase{20000, 62768},
                                           BufferCase{20001, 62769}));

// The mode picks the fake's answer; expected is what SignText should return for the four-character
// input.
struct ResultCase {
    const char* name;
    int mode;
    std::string expected;  // for "text"
};

class SignTextResultTest : public PkiLibraryTest, public ::testing::WithParamInterface<ResultCase> {};

// The result is the first n characters of the NUL-terminated buffer, empty for n <= 0.
TEST_P(SignTextResultTest, ResultIsTheCountedPartOfTheTerminatedBuffer) {
    FakePki fake("complete", program_);
    fake.SetSignMode(GetParam().mode);
    PkiLibrary lib = Make();
    ASSERT_TRUE(lib.EnsurePkiLibrary());
    EXPECT_EQ(lib.SignText("text"), GetParam().expected);
    EXPECT_EQ(fake.Calls(test::kSignBig), 1);  // none of these answers asks for more room
}

// For the unterminated full buffer the result has the whole first buffer's length, 6 for the text
// (1.5 × 4) plus the signature room, and no more.
INSTANTIATE_TEST_SUITE_P(Answers, SignTextResultTest,
                         ::testing::Values(ResultCase{"NothingSigned", 0, ""}, ResultCase{"Signed", 1, "SIGNED:text"},
                                           ResultCase{"UnterminatedFullBuffer", 2,
                                                      std::string(4 + 2 + kSignatureRoomBytes, 'x')},
                                           ResultCase{"CountBeyondTheText", 3, "SIGNED"},
                                           ResultCase{"CountShorterThanTheText", 4, "SIGNE"},
                                           ResultCase{"NegativeCount", 5, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first buffer is 1.5 × length + 32768, which is 38768 for 4000 characters. A signed text of 7
// + 4000 + 5000 + 1 = 9008 bytes fits at once, while 7 + 4000 + 60000 + 1 = 64008 needs a second
// call.
struct RoomCase {
    const char* name;
    int mode;          // 6: says what it needs; 7: does not; 8: always wants more
    size_t textLength;
    int overhead;      // what the signature adds to the text
    bool signedOk;
    int calls;         // of SignBig
};

class SignTextRoomTest : public PkiLibraryTest, public ::testing::WithParamInterface<RoomCase> {};

// A signature never fails for lack of room while the library says how much it needs.
TEST_P(SignTextRoomTest, SignatureLargerThanTheBufferIsAskedForAgain) {
    const RoomCase& c = GetParam();
    FakePki fake("complete", program_);
    fake.SetSignMode(c.mode);
    fake.SetSignOverhead(c.overhead);
    PkiLibrary lib = Make();
    ASSERT_TRUE(lib.EnsurePkiLibrary());
    const std::string text(c.textLength, 'a');
    const std::string signedText = lib.SignText(text);
    if (c.signedOk) {
        EXPECT_EQ(signedText, "SIGNED:" + text + std::string(static_cast<size_t>(c.overhead), '='));
    } else {
        EXPECT_EQ(signedText, "");
    }
    EXPECT_EQ(fake.Calls(test::kSignBig), c.calls);
    if (c.mode == 6 && c.calls == 2) {  // the second buffer is exactly the size asked for
        // 7 is the length of SIGNED:, followed by the text, the added signature and one byte for
        // the terminating NUL.
        EXPECT_EQ(fake.LastSignSize(), static_cast<int>(7 + c.textLength + c.overhead + 1));
    }
}

// A library that reports no size gets only the first buffer: 30000 extra bytes fit in 38768, but
// 60000 do not, giving an empty result after one call. One that always asks for more stops after 1
// + kMaxSignBufferRetries calls. For 300000 characters the first buffer is 482768, short of the
// 500008 needed.
INSTANTIATE_TEST_SUITE_P(
    Libraries, SignTextRoomTest,
    ::testing::Values(RoomCase{"FitsAtOnce", 6, 4000, 5000, true, 1},
                      RoomCase{"LongChainAskedForAgain", 6, 4000, 60000, true, 2},
                      RoomCase{"LargeTextLargeSignature", 6, 300000, 200000, true, 2},
                      RoomCase{"SilentLibraryWithinTheRoom", 7, 4000, 30000, true, 1},
                      RoomCase{"SilentLibraryBeyondTheRoom", 7, 4000, 60000, false, 1},
                      RoomCase{"LibraryThatAlwaysWantsMore", 8, 4000, 0, false, 1 + kMaxSignBufferRetries}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
