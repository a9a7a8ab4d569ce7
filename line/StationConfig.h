#pragma once
// A station's whole setup in one file, named by --config FILE (the service's
// /etc/halvo-loader/station.conf): lines "key = value" as the configuration
// file has them (history/HistorySetup.h), read instead of the usual
// configuration files, by the station and its workers alike
// (kConfigurationVariable). Each key is one row of the table in
// StationConfig.cpp: its name, what it holds, and how its value is taken.
//
//   image       the firmware file the station programs (a relative name is
//               the file's beside this one), or getversion
//   expect-crc  the image's CRC-16 as --check prints it (--expect-crc)
//   ports       the amplifiers the station takes, as --amp names them (USB
//               ports, serial:TEXT), blanks or commas between; every port
//               when left out
//   station     the name the history's rows carry
//   history     the history: a file by its absolute path, or a central
//               history's URL, which holds no password (the credential
//               history-password, or libpq's own places)
//   serve       [ADDRESS:]PORT where "--config FILE --serve" answers the
//               line's page (the station itself serves none)
//   trusted-keys, require-signature, allow-older
//               the release policy's keys (core/ReleasePolicy.h), as the
//               configuration file has them
//
// The command line's FILE|getversion after --station and its --expect-crc
// win over the file's image and expect-crc.
//
// A fault (an unknown key, a line that is no "key = value", a key given
// twice, a value that cannot be used, a file that is missing) is one line
// naming the file, the line and the key or value at fault; the station then
// does not start.

#include "core/ReleasePolicy.h"
#include "link/Selection.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace halvo {

struct StationConfig {
    QString path;                        // the file, as given
    QString image;                       // the firmware file, or getversion; empty when the file names none
    std::optional<uint16_t> expectCrc;
    std::vector<AmpSelector> ports;      // empty: every port
    QString station;                     // empty when the file names none
    QString history;
    QString serve;                       // [ADDRESS:]PORT; empty when the file names none

    // The file read and every value checked; none, with *fault, when it
    // cannot be used.
    static std::optional<StationConfig> Read(const QString& path, QString* fault);

    // The command line's FILE|getversion and --expect-crc, where given, in
    // place of the file's image and expect-crc; then the image judged as the
    // station would judge it at its start: none named, a file a programming
    // run would refuse (also by the release policy), or one whose image is not the one expect-crc names is
    // the fault. None when there is no fault.
    std::optional<QString> complete(const QString& argument, std::optional<uint16_t> expectCrc,
                                    const ReleaseSettings& release);

    // One row per key, in the order of the manual page (which a test checks
    // against the rows).
    struct Key {
        const char* name;
        // Takes `value` into the setup; the fault, said after "key: ", or none.
        std::optional<QString> (*take)(StationConfig& config, const QString& value);
    };
    static const std::vector<Key>& Keys();
};

} // namespace halvo
