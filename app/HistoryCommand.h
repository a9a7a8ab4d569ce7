#pragma once
// `halvo-loader --history` in all its forms: the rows (a table, CSV or JSON;
// filtered by amplifier, station and start time), their statistics (--stats,
// --by), and the forwarding of this station's unsent rows (--sync). It reads
// the central history when one is set, this station's with --local.

namespace halvo {

struct CommandLine;

// The process's exit status: 0 when the rows or statistics were printed, or
// every unsent row was sent; 1 when the history cannot be read or the central
// one cannot be reached; 2 when the central history is set wrongly, or --sync
// has none to send to. Runs on the application object that exists.
int RunHistoryCommand(const CommandLine& cl);

} // namespace halvo
