/*
 * Checks whether a descriptor is the journal's stream, and builds, reads back and sends entries in
 * the journal's native format. SendToJournal encodes its fields with JournalDatagram and makes one
 * attempt on a socket that it opens and closes itself. ParseJournalDatagram undoes that encoding.
 */
#include "systemd/Journal.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvo {

bool IsJournalStream(int fd)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream)
        return false;
    unsigned long long device = 0, inode = 0;
    char end = 0;
    // The %c matches only if something follows the inode: "8:1234" converts two items and passes,
    // "8:1234x" converts three and is refused.
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2)
        return false;
    struct stat st = {};
    return ::fstat(fd, &st) == 0 && st.st_dev == dev_t(device) && st.st_ino == ino_t(inode);
}

std::string JournalDatagram(const JournalFields& fields)
{
    std::string datagram;
    for (const auto& [name, value] : fields) {
        datagram += name;
        if (value.find('\n') == std::string::npos) {
            datagram += '=';
        } else {
            datagram += '\n';
            uint64_t size = value.size();
            // Low byte first on every machine: a 300-byte value is announced as 2C 01 and six zero
            // bytes.
            for (int i = 0; i < 8; ++i, size >>= 8)
                datagram += char(size & 0xff);
        }
        datagram += value;
        datagram += '\n';
    }
    return datagram;
}

bool ParseJournalDatagram(const std::string& datagram, JournalFields* fields)
{
    // On a false return, the fields read before the bad one stay here.
    fields->clear();
    size_t at = 0;
    while (at < datagram.size()) {
        const size_t end = datagram.find('\n', at);
        if (end == std::string::npos)
            return false;
        const size_t eq = datagram.find('=', at);
        // An '=' beyond this line's end belongs to later data, so the field is in the length form.
        if (eq != std::string::npos && eq < end) {
            fields->emplace_back(datagram.substr(at, eq - at), datagram.substr(eq + 1, end - eq - 1));
            at = end + 1;
            continue;
        }
        // NAME\n, 64-bit little-endian length, value, \n.
        if (end + 1 + 8 > datagram.size())
            return false;
        uint64_t size = 0;
        for (int i = 7; i >= 0; --i)
            size = (size << 8) | uint8_t(datagram[end + 1 + size_t(i)]);
        const size_t value = end + 1 + 8;
        // The size is compared with what is left before it is added, as value + size could wrap
        // round; the closing new line must also fit.
        if (size > datagram.size() - value || value + size >= datagram.size() || datagram[value + size] != '\n')
            return false;
        fields->emplace_back(datagram.substr(at, end - at), datagram.substr(value, size));
        at = value + size + 1;
    }
    return true;
}

bool SendToJournal(const JournalFields& fields, const std::string& socketPath, std::string* why)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, so that a zero byte always ends the path.
    if (socketPath.size() >= sizeof address.sun_path) {
        *why = "the journal's socket path is too long";
        return false;
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    const std::string datagram = JournalDatagram(fields);
    // An entry is a few hundred bytes: far below what one datagram carries.
    const ssize_t sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved before close, which may change errno.
    const int error = errno;
    ::close(fd);
    if (sent != ssize_t(datagram.size())) {
        *why = sent < 0 ? std::strerror(error) : "the journal took part of the entry";
        return false;
    }
    return true;
}

} // namespace halvo
