/*
 * Tests how the temporary folder and the program folder are chosen from environment variables.
 * Each case changes the variables through an EnvGuard, which puts them back when it goes out of
 * scope, so cases don't leak into one another.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qv {
namespace {

// Sets or clears environment variables for one test and puts them back.
class EnvGuard {
public:
    // The old value, or its absence, is saved before the change. A null value unsets the variable.
    void Set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvGuard() {
        // Restoring runs newest first, so a variable set twice ends with the value it had before
        // the first Set.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// TMP wins over TEMP, and an empty value counts as unset. A trailing slash is added only when
// missing. With neither variable set, the given program folder is returned.
TEST(Paths, TemporaryFolderOrder) {
    struct C {
        const char* tmp;
        const char* temp;
        std::string expected;
    } cases[] = {
        {"/t1", "/t2", "/t1/"},
        {nullptr, "/t2", "/t2/"},
        {"", "/t2/", "/t2/"},
        {nullptr, nullptr, "/prog/"},
        {"", "", "/prog/"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.Set("TMP", c.tmp);
        env.Set("TEMP", c.temp);
        EXPECT_EQ(ResolveTempFolder("/prog/"), c.expected) << (c.tmp ? c.tmp : "(unset)");
    }
}

// QVPTR_HOME is used directly, and the folder is created. Without it, a "Quorvel" folder under
// XDG_DATA_HOME is used and created. Both results end in a slash.
TEST(Paths, ProgramFolderFromEnvironment) {
    char tmpl[] = "/tmp/qvpaths.XXXXXX";
    const std::string root = mkdtemp(tmpl);
    {
        EnvGuard env;
        env.Set("QVPTR_HOME", (root + "/home").c_str());
        EXPECT_EQ(ResolveProgramFolder(), root + "/home/");
        EXPECT_TRUE(std::filesystem::is_directory(root + "/home"));
    }
    {
        EnvGuard env;
        env.Set("QVPTR_HOME", nullptr);
        env.Set("XDG_DATA_HOME", (root + "/data").c_str());
        EXPECT_EQ(ResolveProgramFolder(), root + "/data/Quorvel/");
        EXPECT_TRUE(std::filesystem::is_directory(root + "/data/Quorvel"));
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qv
