// The Debian package as the build tree's cpack makes it: its files, its control
// fields and maintainer scripts, the metadata that must agree across files,
// and lintian's verdict. The package is built once for all the cases, into a
// temporary folder, which is removed afterwards.

#include "tests/support/RunTool.h"
#include "tests/support/TextFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Looks for the tool the way execvp would, folder by folder, so a test can skip before it tries to
// run something that is not installed. An unset PATH finds nothing, and empty entries in it are
// passed over.
bool OnPath(const std::string& tool)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / tool).c_str(), X_OK) == 0)
            return true;
    return false;
}

// The window part, in the library folder of the prefix the tree was configured for.
constexpr const char* kWindowPart = "usr/" HALVO_INSTALL_LIBDIR "/halvo-loader/halvo-loader-windows.so";

using halvo::test::Lines;
using halvo::test::RunResult;
using halvo::test::RunTool;
using halvo::test::ReadFile;

// Takes newlines and spaces off the end only, which is enough to compare a tool's one-line output
// with a plain string.
std::string Trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// A file of the package as dpkg-deb lists it.
struct Entry {
    std::string mode;
    std::string owner;
};

// The suite setup stores its results in static members because googletest creates a new fixture
// object for each test. It records a reason as text instead of asserting, and SetUp then turns
// that text into a skip or a failure for each test.
class PackageTest : public ::testing::Test {
protected:
    // Built once; what stopped the build, when it did not happen.
    static inline fs::path folder_;
    static inline fs::path deb_;
    static inline fs::path tree_;    // the package's files, unpacked
    static inline fs::path control_; // its control files
    static inline std::string cpackOutput_;
    static inline std::string skipReason_;
    static inline std::string failure_;

    static void SetUpTestSuite()
    {
        // A missing tool is a skip, since the machine cannot do the check. Once the tools are
        // there, anything that goes wrong is a failure.
        for (const char* tool : {"dpkg-deb", "dpkg"}) {
            if (!OnPath(tool)) {
                skipReason_ = std::string(tool) + " is not installed (Debian package dpkg): no package to check";
                return;
            }
        }
        // HALVO_CPACK is checked as a path of its own, not searched for on PATH, so the cpack that
        // runs is the one the build was configured with.
        if (access(HALVO_CPACK, X_OK) != 0) {
            skipReason_ = "cpack is not installed at " HALVO_CPACK;
            return;
        }
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/halvo-package-XXXXXX";
        if (!mkdtemp(pattern)) {
            failure_ = "no temporary folder";
            return;
        }
        // Set before cpack runs, so that TearDownTestSuite also removes the folder when a later
        // step fails and returns early.
        folder_ = pattern;
        const RunResult cpack = RunTool({HALVO_CPACK, "-G", "DEB", "-B", folder_.string(), "--config", HALVO_CPACK_CONFIG});
        cpackOutput_ = cpack.output;
        if (cpack.exitCode != 0) {
            failure_ = "cpack failed:\n" + cpack.output;
            return;
        }
        // cpack leaves other things in the folder besides the package, so the file is picked by
        // its extension. deb_ stays empty if there is none, which is reported next.
        for (const auto& entry : fs::directory_iterator(folder_))
            if (entry.path().extension() == ".deb")
                deb_ = entry.path();
        if (deb_.empty()) {
            failure_ = "cpack made no .deb:\n" + cpack.output;
            return;
        }
        tree_ = folder_ / "tree";
        control_ = folder_ / "control";
        // -x unpacks the installed files and -e the control files with the maintainer scripts.
        // Both run before either result is judged, so the failure text holds the output of both.
        const RunResult x = RunTool({"dpkg-deb", "-x", deb_.string(), tree_.string()});
        const RunResult e = RunTool({"dpkg-deb", "-e", deb_.string(), control_.string()});
        if (x.exitCode != 0 || e.exitCode != 0)
            failure_ = "dpkg-deb could not unpack the package:\n" + x.output + e.output;
    }

    static void TearDownTestSuite()
    {
        // folder_ is empty when the setup skipped or got no temporary folder. The error_code form
        // of remove_all does not throw, so a leftover file cannot turn into a test error here.
        if (!folder_.empty()) {
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
        }
    }

    void SetUp() override
    {
        // Skipping comes first. Either outcome ends SetUp, and googletest then does not run the
        // test body, so the bodies may take the unpacked package for granted.
        if (!skipReason_.empty())
            GTEST_SKIP() << skipReason_;
        ASSERT_TRUE(failure_.empty()) << failure_;
    }

    // With a single field named, dpkg-deb prints its value without the name in front. The exit
    // code is not looked at: an error message would come back as the value and show up in the
    // failed comparison.
    static std::string Field(const std::string& name)
    {
        return Trimmed(RunTool({"dpkg-deb", "-f", deb_.string(), name}).output);
    }

    // path (without the leading "./") -> mode and owner, directories left out.
    static std::map<std::string, Entry> Files()
    {
        std::map<std::string, Entry> files;
        // A line reads like "-rw-r--r-- root/root 1234 2024-01-31 12:00 ./usr/share/x". Reading
        // the path with >> stops at white space, so for a symbolic link only its own name is kept
        // and the arrow and target are dropped.
        for (const std::string& line : Lines(RunTool({"dpkg-deb", "-c", deb_.string()}).output)) {
            std::istringstream fields(line);
            std::string mode, owner, size, date, time, path;
            fields >> mode >> owner >> size >> date >> time >> path;
            // The first letter of the mode is the file type, and d marks a directory. An empty
            // mode means the line held no fields.
            if (mode.empty() || mode[0] == 'd')
                continue;
            if (path.rfind("./", 0) == 0)
                path.erase(0, 2);
            files[path] = {mode, owner};
        }
        return files;
    }
};

TEST_F(PackageTest, FileNameCarriesPackageVersionAndArchitecture)
{
    // The architecture is asked of dpkg, so the expected name fits the machine the test runs on,
    // for example one ending in _amd64.deb.
    const std::string arch = Trimmed(RunTool({"dpkg", "--print-architecture"}).output);
    EXPECT_EQ(deb_.filename().string(), "halvo-loader_" HALVO_PACKAGE_VERSION "_" + arch + ".deb");
}

// The program finds its data in the folder of the prefix the tree was
// configured for; packaging a tree configured for another prefix is worth a
// warning, and only that.
TEST_F(PackageTest, CpackWarnsWhenTheTreeWasConfiguredForAnotherPrefix)
{
    // The warning is found only in what cpack printed during the suite setup, which is why that
    // output is kept even when cpack succeeds.
    const bool warned = cpackOutput_.find("This build tree was configured for") != std::string::npos;
    if (std::string(HALVO_CONFIGURED_PREFIX) == "/usr") {
        EXPECT_FALSE(warned) << cpackOutput_;
    } else {
        EXPECT_TRUE(warned) << cpackOutput_;
        EXPECT_NE(cpackOutput_.find(HALVO_CONFIGURED_PREFIX "/share/halvo-loader"), std::string::npos) << cpackOutput_;
    }
}

TEST_F(PackageTest, EveryFileLiesWhereDebianLooksForIt)
{
    const std::map<std::string, Entry> files = Files();
    const std::map<std::string, std::string> wanted = {
        {"usr/bin/halvo-loader", "-rwxr-xr-x"},
        {kWindowPart, "-rw-r--r--"},
        {"usr/share/halvo-loader/KOVUpgrade.up", "-rw-r--r--"},
        {"usr/share/halvo-loader/page/index.html", "-rw-r--r--"},
        {"usr/share/halvo-loader/page/line.js", "-rw-r--r--"},
        {"usr/share/halvo-loader/page/line.css", "-rw-r--r--"},
        {"usr/share/halvo-loader/page/icon.svg", "-rw-r--r--"},
        {"usr/lib/udev/rules.d/70-halvo-amplifier.rules", "-rw-r--r--"},
        {"usr/share/applications/halvo-loader.desktop", "-rw-r--r--"},
        {"usr/share/icons/hicolor/scalable/apps/halvo-loader.svg", "-rw-r--r--"},
        {"usr/share/metainfo/halvo.audio.loader.metainfo.xml", "-rw-r--r--"},
        {"usr/share/man/man1/halvo-loader.1.gz", "-rw-r--r--"},
        {"usr/share/doc/halvo-loader/copyright", "-rw-r--r--"},
        {"usr/share/doc/halvo-loader/changelog.gz", "-rw-r--r--"},
        {"usr/share/bash-completion/completions/halvo-loader", "-rw-r--r--"},
        {"usr/lib/systemd/system/halvo-station.service", "-rw-r--r--"},
        {"usr/lib/systemd/system/halvo-station@.service", "-rw-r--r--"},
        {"usr/lib/sysusers.d/halvo-loader.conf", "-rw-r--r--"},
        {"usr/lib/tmpfiles.d/halvo-loader.conf", "-rw-r--r--"},
        {"usr/share/doc/halvo-loader/station.conf.example", "-rw-r--r--"},
    };
    for (const auto& [path, mode] : wanted) {
        const auto it = files.find(path);
        if (it == files.end()) {
            ADD_FAILURE() << path << " is not in the package";
            continue;
        }
        EXPECT_EQ(it->second.mode, mode) << path;
    }
    for (const auto& [path, entry] : files) {
        EXPECT_EQ(entry.owner, "root/root") << path;
        EXPECT_TRUE(path.rfind("usr/", 0) == 0 && path.rfind("usr/local/", 0) != 0)
            << path << " lies outside /usr (a rule in /etc is the admin's, /usr/local is the local admin's)";
        if (path.rfind("usr/bin/", 0) == 0) {
            EXPECT_EQ(path, "usr/bin/halvo-loader") << "only the program belongs in /usr/bin";
        }
    }
}

// The system's folder of pinned release keys comes with the package, empty
// and writable by root alone: only the admin pins a key.
TEST_F(PackageTest, TheTrustedKeysFolderIsThereEmptyAndRootsAlone)
{
    std::map<std::string, std::string> folders;
    for (const std::string& line : Lines(RunTool({"dpkg-deb", "-c", deb_.string()}).output)) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        if (path.rfind("./etc/", 0) == 0)
            folders[path] = mode + " " + owner;
    }
    EXPECT_EQ(folders, (std::map<std::string, std::string>{{"./etc/", "drwxr-xr-x root/root"},
                                                           {"./etc/halvo-loader/", "drwxr-xr-x root/root"},
                                                           {"./etc/halvo-loader/trusted-keys/", "drwxr-xr-x root/root"}}));
}

TEST_F(PackageTest, ProgramIsStrippedAndHardened)
{
    if (!OnPath("file") || !OnPath("readelf"))
        GTEST_SKIP() << "file or readelf is not installed (Debian packages file, binutils)";
    struct Binary {
        const char* path;
        const char* kind;
    };
    for (const Binary& binary : {Binary{"usr/bin/halvo-loader", "pie executable"}, Binary{kWindowPart, "shared object"}}) {
        SCOPED_TRACE(binary.path);
        const std::string path = (tree_ / binary.path).string();
        const std::string kind = RunTool({"file", "-b", path}).output;
        EXPECT_NE(kind.find(binary.kind), std::string::npos) << kind;
        EXPECT_NE(kind.find(", stripped"), std::string::npos) << kind;

        const std::string dynamic = RunTool({"readelf", "-dW", path}).output;
        EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << "linked without -z now";
        EXPECT_NE(RunTool({"readelf", "-lW", path}).output.find("GNU_RELRO"), std::string::npos)
            << "linked without -z relro";
        EXPECT_NE(RunTool({"readelf", "--dyn-syms", "-W", path}).output.find("_chk"), std::string::npos)
            << "no fortified library call: built without _FORTIFY_SOURCE";
    }
    // The program links no window library: the window part does.
    const std::string needed = RunTool({"readelf", "-dW", (tree_ / "usr/bin/halvo-loader").string()}).output;
    EXPECT_EQ(needed.find("libQt6Widgets"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libQt6Gui"), std::string::npos) << needed;
    EXPECT_NE(RunTool({"readelf", "-dW", (tree_ / kWindowPart).string()}).output.find("libQt6Widgets"),
              std::string::npos);
}

TEST_F(PackageTest, ControlFieldsNameThePackageAndItsLibraries)
{
    EXPECT_EQ(Field("Package"), "halvo-loader");
    EXPECT_EQ(Field("Version"), HALVO_PACKAGE_VERSION);
    EXPECT_EQ(Field("Architecture"), Trimmed(RunTool({"dpkg", "--print-architecture"}).output));
    EXPECT_EQ(Field("Section"), "utils");
    EXPECT_TRUE(std::regex_match(Field("Maintainer"), std::regex(R"([^<>]+ <[^@<>\s]+@[^@<>\s]+\.[^@<>\s]+>)")))
        << Field("Maintainer");

    // Found by dpkg-shlibdeps from what the program and its window part link.
    const std::string depends = Field("Depends");
    // The SQLite driver is a plugin Qt loads at run time: named by hand.
    // So is Chart.js, which the line's page draws with.
    for (const char* library : {"libhidapi-hidraw0", "libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6network6",
                                "libqt6sql6", "libqt6sql6-sqlite", "libsodium23", "libqt6httpserver6", "libjs-chart.js"})
        EXPECT_TRUE(std::regex_search(depends, std::regex(std::string("(^|, )") + library + "( |,|$)")))
            << library << " missing from Depends: " << depends;

    // A central history needs the PostgreSQL driver, a station's own history
    // does not.
    EXPECT_EQ(Field("Recommends"), "libqt6sql6-psql");

    // A synopsis line, then an extended description.
    const std::vector<std::string> description = Lines(Field("Description"));
    ASSERT_GE(description.size(), 3u) << Field("Description");
    EXPECT_LT(description[0].size(), 80u);
    EXPECT_NE(description[0].find("Halvo"), std::string::npos) << description[0];
}

// The scripts run on every install and removal, also where udev is not
// running or udevadm fails (a chroot, a container), or systemd's tools do:
// they must still succeed. The station's account and folder come from the
// package's sysusers.d and tmpfiles.d files, before the rule names its group;
// the service is left disabled.
TEST_F(PackageTest, MaintainerScriptsNeverFailOverUdevOrSystemd)
{
    // Tools that fail, in place of the real ones, which would change this
    // machine's accounts and folders.
    const fs::path failingBin = folder_ / "failing-bin";
    fs::create_directories(failingBin);
    for (const char* tool : {"udevadm", "systemd-sysusers", "systemd-tmpfiles"}) {
        {
            std::ofstream failing(failingBin / tool);
            failing << "#!/bin/sh\nexit 1\n";
        }
        fs::permissions(failingBin / tool, fs::perms::owner_all);
    }
    const std::string withFailingUdevadm = failingBin.string() + ":/usr/bin:/bin";
    const std::string withoutUdevadm = "/nonexistent";

    struct Case {
        const char* script;
        const char* argument;
    };
    for (const Case& c : {Case{"postinst", "configure"}, Case{"postrm", "remove"}, Case{"postrm", "purge"}}) {
        const fs::path script = control_ / c.script;
        ASSERT_TRUE(fs::exists(script)) << c.script << " is not in the package";
        EXPECT_EQ(fs::status(script).permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                      | fs::perms::others_exec)
            << c.script;
        for (const std::string& path : {withFailingUdevadm, withoutUdevadm}) {
            const RunResult r = RunTool({"/bin/sh", script.string(), c.argument}, {{"PATH", path}});
            EXPECT_EQ(r.exitCode, 0) << c.script << " " << c.argument << " with PATH=" << path << ":\n" << r.output;
        }
    }
    const std::string postinst = ReadFile(control_ / "postinst");
    EXPECT_NE(postinst.find("udevadm control --reload-rules"), std::string::npos);
    EXPECT_NE(postinst.find("--subsystem-match=hidraw"), std::string::npos);
    const size_t sysusers = postinst.find("systemd-sysusers halvo-loader.conf");
    EXPECT_NE(sysusers, std::string::npos);
    EXPECT_LT(sysusers, postinst.find("udevadm control"));
    EXPECT_NE(postinst.find("systemd-tmpfiles --create halvo-loader.conf"), std::string::npos);
    for (const char* script : {"postinst", "postrm"}) {
        const std::string text = ReadFile(control_ / script);
        EXPECT_EQ(text.find("systemctl"), std::string::npos) << script << " starts or enables the service";
        EXPECT_EQ(text.find("useradd"), std::string::npos) << script << " makes by hand what sysusers.d does";
        EXPECT_EQ(text.find("mkdir"), std::string::npos) << script << " makes by hand what tmpfiles.d does";
    }
}

// The station's service: an account of its own whose group the rule gives
// the amplifiers' nodes, beside the seat user's access; a unit that systemd
// accepts, with the exposure systemd-analyze security gives it at 2.5 or less
// ("OK"); installed disabled.
TEST_F(PackageTest, TheStationsServiceIsSoundHardenedAndDisabled)
{
    const std::string sysusers = ReadFile(tree_ / "usr/lib/sysusers.d/halvo-loader.conf");
    EXPECT_TRUE(std::regex_search(sysusers, std::regex("(^|\n)u +halvo +- ")) ) << sysusers;
    const std::string rule = ReadFile(tree_ / "usr/lib/udev/rules.d/70-halvo-amplifier.rules");
    for (const char* part : {"SUBSYSTEM==\"hidraw\"", "GROUP=\"halvo\"", "MODE=\"0660\"", "TAG+=\"uaccess\""})
        EXPECT_NE(rule.find(part), std::string::npos) << part;
    EXPECT_NE(ReadFile(tree_ / "usr/lib/tmpfiles.d/halvo-loader.conf").find("d /etc/halvo-loader 0755 root root"),
              std::string::npos);

    // Nothing enables a unit: no link of the package's own in /etc.
    for (const auto& [path, entry] : Files())
        EXPECT_NE(path.rfind("etc/", 0), 0u) << path;

    // The one station's unit, and an instance of the template of several.
    struct Unit {
        const char* file;       // in the package
        const char* name;       // as systemd names the unit checked
        std::string config;     // the configuration it passes
        std::string state;      // its working folder under /var/lib
    };
    for (const Unit& u : {Unit{"halvo-station.service", "halvo-station.service", "/etc/halvo-loader/station.conf",
                               "halvo-station"},
                          Unit{"halvo-station@.service", "halvo-station@bench-2.service",
                               "/etc/halvo-loader/station-%i.conf", "halvo-station-%i"}}) {
        SCOPED_TRACE(u.name);
        const std::string text = ReadFile(tree_ / "usr/lib/systemd/system" / u.file);
        EXPECT_EQ(text.find('@' + std::string("UNIT_")), std::string::npos) << "a placeholder left:\n" << text;
        // The start checks the configuration itself: a check of its own
        // before it would be started again whatever its exit status.
        EXPECT_EQ(text.find("\nExecStartPre="), std::string::npos);
        for (const std::string& line :
             {std::string("Type=notify"), std::string("NotifyAccess=main"), std::string("Restart=on-failure"),
              std::string("TimeoutAbortSec=30s"), std::string("SuccessExitStatus=1"), std::string("RestartPreventExitStatus=2"), std::string("KillMode=mixed"),
              std::string("User=halvo"), std::string("Group=halvo"), "StateDirectory=" + u.state,
              "WorkingDirectory=%S/" + u.state, std::string("RuntimeDirectory=halvo-station"),
              std::string("RuntimeDirectoryPreserve=yes"), std::string("Environment=XDG_RUNTIME_DIR=%t/halvo-station"),
              std::string("LoadCredential=history-password"), std::string("DevicePolicy=closed"),
              std::string("DeviceAllow=char-hidraw rw"),
              std::string("RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6"),
              "ExecStart=/usr/bin/halvo-loader --config " + u.config + " --station"})
            EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
        // A job must be able to end: longer than the station's 15 s before it
        // kills a worker that does not end, and the watchdog's time too.
        EXPECT_TRUE(std::regex_search(text, std::regex("\nWatchdogSec=[0-9]+\n")));
        EXPECT_TRUE(std::regex_search(text, std::regex("\nTimeoutStopSec=[1-9][0-9]*min\n")));

        if (!OnPath("systemd-analyze"))
            GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
        // systemd checks the unit against the package's program: its copy names
        // the program where the tree holds it.
        const fs::path copies = folder_ / "units";
        fs::create_directories(copies);
        const fs::path copy = copies / u.name;
        {
            std::ofstream out(copy);
            out << std::regex_replace(text, std::regex("/usr/bin/halvo-loader"),
                                      (tree_ / "usr/bin/halvo-loader").string());
        }
        const RunResult verify = RunTool({"systemd-analyze", "verify", "--man=no", copy.string()});
        EXPECT_EQ(verify.exitCode, 0) << verify.output;
        EXPECT_EQ(Trimmed(verify.output), "") << verify.output;
        const RunResult security = RunTool({"systemd-analyze", "security", "--offline=yes", copy.string()});
        std::smatch figure;
        ASSERT_TRUE(std::regex_search(security.output, figure,
                                      std::regex("Overall exposure level for [^:]+: ([0-9.]+) ([A-Z]+)")))
            << security.output;
        EXPECT_LE(std::stod(figure[1]), 2.5) << security.output;
        EXPECT_EQ(figure[2], "OK") << security.output;
        std::cout << "systemd-analyze security: " << figure[0] << "\n";
    }
}

// Names that tie the files together: a mismatch leaves a menu entry without an
// icon or a software centre without a way to start the program.
TEST_F(PackageTest, MetadataFilesNameEachOther)
{
    const std::string desktop = ReadFile(tree_ / "usr/share/applications/halvo-loader.desktop");
    std::smatch icon;
    // The leading newline ties the key to the start of a line, so a key that merely ends in
    // "Icon=" is not taken.
    ASSERT_TRUE(std::regex_search(desktop, icon, std::regex(R"(\nIcon=([^\n]+))"))) << desktop;
    EXPECT_TRUE(fs::exists(tree_ / "usr/share/icons/hicolor/scalable/apps" / (icon[1].str() + ".svg")))
        << "Icon=" << icon[1] << " has no icon in the hicolor theme";
    std::smatch exec;
    // Only the first word is captured: from "halvo-loader %f" it would take halvo-loader, which
    // must be a file in usr/bin.
    ASSERT_TRUE(std::regex_search(desktop, exec, std::regex(R"(\nExec=(\S+))"))) << desktop;
    EXPECT_TRUE(fs::exists(tree_ / "usr/bin" / exec[1].str())) << "Exec=" << exec[1];

    const fs::path metainfo = tree_ / "usr/share/metainfo/halvo.audio.loader.metainfo.xml";
    const std::string xml = ReadFile(metainfo);
    std::smatch id, launchable;
    ASSERT_TRUE(std::regex_search(xml, id, std::regex(R"(<id>([^<]+)</id>)")));
    EXPECT_EQ(id[1].str() + ".metainfo.xml", metainfo.filename().string());
    ASSERT_TRUE(std::regex_search(xml, launchable, std::regex(R"(<launchable type="desktop-id">([^<]+)</launchable>)")));
    EXPECT_TRUE(fs::exists(tree_ / "usr/share/applications" / launchable[1].str()))
        << "the launchable " << launchable[1] << " is not in the package";
}

// The newest changelog entry and the newest AppStream release are written by
// hand: a version bump must reach both.
TEST_F(PackageTest, ChangelogAndReleasesNameThePackageVersion)
{
    const RunResult changelog = RunTool({"gzip", "-dc", (tree_ / "usr/share/doc/halvo-loader/changelog.gz").string()});
    ASSERT_EQ(changelog.exitCode, 0) << changelog.output;
    const std::string top = Lines(changelog.output).at(0);
    // Cuts the entry after its first closing parenthesis, which leaves the package name and
    // version. Without a parenthesis, npos + 1 wraps to 0, the text is empty and the comparison
    // fails.
    EXPECT_EQ(top.substr(0, top.find(')') + 1), "halvo-loader (" HALVO_PACKAGE_VERSION ")") << top;

    const std::string xml = ReadFile(tree_ / "usr/share/metainfo/halvo.audio.loader.metainfo.xml");
    std::smatch release;
    // regex_search stops at the first match, so the newest release has to be the topmost one. The
    // raw string needs its own delimiter because the pattern contains a parenthesis followed by a
    // quote.
    ASSERT_TRUE(std::regex_search(xml, release, std::regex(R"re(<release version="([^"]+)")re")));
    EXPECT_EQ(release[1].str(), HALVO_PACKAGE_VERSION);
}

TEST_F(PackageTest, ManualPageIsBuiltFromItsSource)
{
    const RunResult page = RunTool({"gzip", "-dc", (tree_ / "usr/share/man/man1/halvo-loader.1.gz").string()});
    ASSERT_EQ(page.exitCode, 0) << page.output;
    EXPECT_NE(page.output.find(".TH \"halvo-loader\" \"1\""), std::string::npos) << page.output.substr(0, 300);
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "ENVIRONMENT",
                                "EXAMPLES", "SEE ALSO"})
        EXPECT_NE(page.output.find(std::string(".SH ") + section), std::string::npos) << section;
    // A socket name holds an '@' of its own; a folder left unfilled is @NAME@.
    std::smatch unfilled;
    EXPECT_FALSE(std::regex_search(page.output, unfilled, std::regex("@[A-Z_]+@"))) << unfilled.str(0);
}

TEST_F(PackageTest, ValidatorsAcceptTheMetadata)
{
    const bool appstream = OnPath("appstreamcli");
    const bool desktop = OnPath("desktop-file-validate");
    // One validator is enough to run the test. It is skipped only when both are absent.
    if (!appstream && !desktop)
        GTEST_SKIP() << "neither appstreamcli nor desktop-file-validate is installed (Debian packages appstream, "
                        "desktop-file-utils)";
    if (appstream) {
        const RunResult r = RunTool({"appstreamcli", "validate", "--no-net",
                                 (tree_ / "usr/share/metainfo/halvo.audio.loader.metainfo.xml").string()});
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    if (desktop) {
        const RunResult r =
            RunTool({"desktop-file-validate", (tree_ / "usr/share/applications/halvo-loader.desktop").string()});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // desktop-file-validate can print warnings and still exit with 0, so the output has to be
        // empty as well.
        EXPECT_EQ(r.output, "");
    }
}

TEST_F(PackageTest, LintianReportsNoError)
{
    if (!OnPath("lintian"))
        GTEST_SKIP() << "lintian is not installed (Debian package lintian)";
    const RunResult r = RunTool({"lintian", "--display-info", deb_.string()});
    std::vector<std::string> errors;
    // Only lines tagged "E: " fail the test. Warnings and notes are left to the reader of the
    // output printed at the end.
    for (const std::string& line : Lines(r.output))
        if (line.rfind("E: ", 0) == 0)
            errors.push_back(line);
    EXPECT_TRUE(errors.empty()) << errors.size() << " error(s):\n" << r.output;
    // 1 is lintian's own failure: then it checked nothing.
    EXPECT_NE(r.exitCode, 1) << r.output;
    std::cout << r.output;
}

} // namespace
