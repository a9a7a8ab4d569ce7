#pragma once
// The journal: whether the program's standard error is a journal stream
// (JOURNAL_STREAM names its device and inode, as systemd sets it for a
// service whose output goes to the journal), and entries of the program's own
// with fields of their own, sent on the journal's native protocol: one
// datagram to its socket, each field "NAME=value\n", or, for a value that
// holds a new line, "NAME\n", its length as 64 bits little-endian, the value
// and "\n".
//
// The sender is the program's own rather than libsystemd's sd_journal_send,
// whose socket is fixed: so that a test can read what the program sends.

#include <string>
#include <utility>
#include <vector>

namespace halvo {

// FIELD=value pairs of one entry. Field names are upper case letters, digits
// and '_', not starting with '_'; a value may hold any bytes, new lines too.
using JournalFields = std::vector<std::pair<std::string, std::string>>;

// The journal's native socket.
inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Whether descriptor `fd` is the stream JOURNAL_STREAM names.
bool IsJournalStream(int fd);

// The entry as one datagram of the native protocol.
std::string JournalDatagram(const JournalFields& fields);
// The fields of a datagram of the native protocol, as the journal reads what
// JournalDatagram makes; false when it is no such datagram.
bool ParseJournalDatagram(const std::string& datagram, JournalFields* fields);

// Sends one entry to the socket at `socketPath`; false, with *why (the
// system's reason), when the journal did not take it.
bool SendToJournal(const JournalFields& fields, const std::string& socketPath, std::string* why);

} // namespace halvo
