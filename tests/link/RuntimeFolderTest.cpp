// The private runtime folder: what passes for one, what does not and why, and
// the fallback a program makes for itself when the session gives it none.

#include "link/RuntimeFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// A scratch folder, and the two variables the runtime folder is found by, put
// back as they were afterwards.
class RuntimeFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        char pattern[] = "/tmp/halvo-runtime-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Its own folder is private; a test opens it where it needs.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string Folder(const std::string& name, mode_t mode)
    {
        const fs::path path = dir / name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path.string();
    }

    fs::path dir;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// XDG_RUNTIME_DIR is taken only when it is a folder of this user's alone, and
// a refusal names the variable, the folder and the reason.
TEST_F(RuntimeFolderTest, TheSessionsFolderIsCheckedLikeAnyOther)
{
    const std::string good = Folder("good", 0700);
    const std::string open = Folder("open", 0755);
    const std::string group = Folder("group", 0710);
    const fs::path link = dir / "link";
    fs::create_directory_symlink(good, link);
    const fs::path file = dir / "file";
    { std::ofstream(file) << "x"; }
    const std::string shared = Folder("shared", 0777);
    const std::string underShared = shared + "/mine";
    ASSERT_EQ(mkdir(underShared.c_str(), 0700), 0);
    const std::string sticky = Folder("sticky", 01777);
    const std::string underSticky = sticky + "/mine";
    ASSERT_EQ(mkdir(underSticky.c_str(), 0700), 0);

    struct Case {
        std::string folder;
        std::optional<std::string> why;   // nullopt: taken
    };
    const Case cases[] = {
        {good, std::nullopt},
        {underSticky, std::nullopt},   // a sticky folder keeps others from moving it
        {open, "is open to other users (mode 0755)"},
        {group, "is open to other users (mode 0710)"},
        {link.string(), "is a symbolic link"},
        {file.string(), "is not a folder"},
        {(dir / "missing").string(), "does not exist"},
        {"run/user", "is not an absolute path"},
        {underShared, "lies under " + shared + ", which others may change (mode 0777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        setenv("XDG_RUNTIME_DIR", c.folder.c_str(), 1);
        const RuntimeFolder found = PrivateRuntimeFolder();
        if (!c.why) {
            EXPECT_EQ(found.path, c.folder);
            EXPECT_TRUE(found.ok());
            continue;
        }
        EXPECT_FALSE(found.ok());
        EXPECT_EQ(found.why, "XDG_RUNTIME_DIR " + c.folder + " " + *c.why);
    }
}

TEST_F(RuntimeFolderTest, AFolderOfAnotherUserIsNotPrivateEvenToRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    const std::string theirs = Folder("theirs", 0700);
    ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
    const std::string mine = Folder("below", 0755) + "/mine";
    ASSERT_EQ(chown((dir / "below").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);

    setenv("XDG_RUNTIME_DIR", theirs.c_str(), 1);
    EXPECT_EQ(PrivateRuntimeFolder().why, "XDG_RUNTIME_DIR " + theirs + " belongs to another user (uid 65534)");
    // Whoever owns a folder above may rename the one below and put another in its place.
    setenv("XDG_RUNTIME_DIR", mine.c_str(), 1);
    EXPECT_EQ(PrivateRuntimeFolder().why, "XDG_RUNTIME_DIR " + mine + " lies under " + (dir / "below").string() +
                                              ", which belongs to another user (uid 65534)");
}

// Without XDG_RUNTIME_DIR the program makes its fallback in the temporary
// folder and points the variable at it for its children; a fallback another
// user made first is not taken, and nothing else stands in for it.
TEST_F(RuntimeFolderTest, TheFallbackIsMadePrivateOrNotUsed)
{
    setenv("TMPDIR", (dir.string() + "/").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    const std::string fallback = (dir / ("halvo-loader-" + std::to_string(geteuid()))).string();
    EXPECT_EQ(FallbackRuntimeFolder(), fallback);
    EXPECT_EQ(PrivateRuntimeFolder().why, "the runtime folder " + fallback + " does not exist");

    EnsureRuntimeFolder();
    struct stat st {};
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    EXPECT_EQ(std::string(std::getenv("XDG_RUNTIME_DIR")), fallback);
    EXPECT_EQ(PrivateRuntimeFolder().path, fallback);

    // One of this user's own left open is closed again and used.
    unsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(chmod(fallback.c_str(), 0775), 0);
    EnsureRuntimeFolder();
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr);

    // A link in its place is not followed, nor replaced.
    unsetenv("XDG_RUNTIME_DIR");
    fs::remove(fallback);
    const std::string elsewhere = Folder("elsewhere", 0700);
    fs::create_directory_symlink(elsewhere, fallback);
    EnsureRuntimeFolder();
    EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    EXPECT_EQ(PrivateRuntimeFolder().why, "the runtime folder " + fallback + " is a symbolic link");
    fs::remove(fallback);

    if (geteuid() != 0)
        return;
    // Another user came first.
    ASSERT_EQ(mkdir(fallback.c_str(), 0700), 0);
    ASSERT_EQ(chown(fallback.c_str(), kNobody, kNobody), 0);
    EnsureRuntimeFolder();
    EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody) << "left as it was";
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(PrivateRuntimeFolder().why,
              "the runtime folder " + fallback + " belongs to another user (uid 65534)");
}

} // namespace
} // namespace halvo
