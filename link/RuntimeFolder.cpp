#include "link/RuntimeFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo {

namespace {

std::string Mode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// Why a folder above the runtime folder lets someone else move or replace it;
// empty when only root or this user can. A folder others may write to is safe
// only with the sticky bit, which keeps them from renaming what is not theirs.
std::string UnsafeAncestor(const std::string& folder)
{
    std::string path = folder;
    while (path.size() > 1) {
        const size_t slash = path.rfind('/');
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
        struct stat st {};
        // A link above is followed: what counts is the folder it leads to.
        if (::stat(path.c_str(), &st) != 0)
            return "lies under " + path + ", which cannot be looked at (" + std::strerror(errno) + ")";
        if (st.st_uid != 0 && st.st_uid != geteuid())
            return "lies under " + path + ", which belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            return "lies under " + path + ", which others may change (mode " + Mode(st.st_mode) + ")";
    }
    return {};
}

// Why `path` is not a folder of this user's alone; empty when it is.
std::string NotPrivate(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return "is not an absolute path";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string("does not exist") : std::string("cannot be used: ") + std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return "is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "is not a folder";
    if (st.st_uid != geteuid())
        return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return "is open to other users (mode " + Mode(st.st_mode) + ")";
    return UnsafeAncestor(path);
}

std::string RuntimeVariable()
{
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    return value != nullptr ? std::string(value) : std::string();
}

} // namespace

std::string FallbackRuntimeFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp != nullptr && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp");
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder != "/")
        folder += '/';
    return folder + "halvo-loader-" + std::to_string(geteuid());
}

RuntimeFolder PrivateRuntimeFolder()
{
    const std::string variable = RuntimeVariable();
    const std::string path = variable.empty() ? FallbackRuntimeFolder() : variable;
    const std::string why = NotPrivate(path);
    if (why.empty())
        return {path, {}};
    return {{}, (variable.empty() ? "the runtime folder " : "XDG_RUNTIME_DIR ") + path + " " + why};
}

void EnsureRuntimeFolder()
{
    if (!RuntimeVariable().empty())
        return;
    const std::string folder = FallbackRuntimeFolder();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return;
    // A folder this user made earlier is closed to others again; one that is a
    // link, or someone else's, is not touched.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            ::fchmod(fd, 0700);
        ::close(fd);
    }
    if (NotPrivate(folder).empty())
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

} // namespace halvo
