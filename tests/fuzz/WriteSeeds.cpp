// Writes the fuzzers' seed corpora: small, well-formed inputs from which the
// fuzzers start (a firmware file, good replies, whole exchanges), so that they
// begin deep inside the code instead of at its first length check.
//   halvo_fuzz_seeds tests/fuzz/corpus
// writes <dir>/<target>/<name> for every target; the files are kept in git.

#include "link/Reports.h"
#include "protocol/ByteOrder.h"
#include "protocol/Message.h"
#include "protocol/SRecord.h"
#include "tests/fuzz/LinkScript.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvo::fuzz {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

void Write(const fs::path& dir, const std::string& name, std::span<const uint8_t> bytes)
{
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + (dir / name).string());
}

void Write(const fs::path& dir, const std::string& name, const std::string& text)
{
    Write(dir, name, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// --- Firmware files ---

std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// A record of `type` ("S3", "S7"): count, four address bytes, data, checksum.
std::string Record(const char* type, uint32_t address, const Bytes& data, int checksumError = 0)
{
    Bytes body{uint8_t(4 + data.size() + 1)};
    body.resize(5);
    PutBe32(&body[1], address);
    body.insert(body.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : body)
        sum = uint8_t(sum + b);
    body.push_back(uint8_t(RecordChecksum(sum) + checksumError));
    return type + Hex(body);
}

void WriteFirmwareSeeds(const fs::path& dir)
{
    const std::string a = Record("S3", 0x00000000, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0});
    const std::string b = Record("S3", 0x00000100, {0x01, 0x02, 0x03, 0x04});
    const std::string end = Record("S7", 0x00000000, {});
    Write(dir, "complete-lf.s", a + "\n" + b + "\n" + end + "\n");
    Write(dir, "complete-crlf.s", a + "\r\n" + b + "\r\n" + end + "\r\n");
    Write(dir, "complete-cr.s", a + "\r" + b + "\r" + end);
    Write(dir, "bad-checksum.s", a + "\n" + Record("S3", 0x10, {0xAA, 0x55}, 1) + "\n" + end + "\n");
    Write(dir, "bad-field.s", a + "\nS30900000200XY00000000\n" + end + "\n");
    Write(dir, "other-record.s", a + "\nS1050000AABB96\n" + b + "\n");
    Write(dir, "outside-image.s",
          Record("S3", uint32_t(kImageSize - 2), {1, 2, 3, 4}) + "\n" + Record("S3", 0x50000, {9}) + "\n" + end + "\n");
}

// --- Replies ---

// A received message: header from the amplifier (address 1) to the host.
Bytes Reply(uint16_t id, size_t length)
{
    Bytes m(length, 0);
    PutBe(m.data(), header::Format, header::kFormat);
    PutBe(m.data(), header::HeaderLength, kHeaderSize);
    PutBe(m.data(), header::Length, uint32_t(length));
    PutBe(m.data(), header::Source, 0x0001);
    PutBe(m.data(), header::Dest, kSourceAddress);
    PutBe(m.data(), header::Id, id);
    PutBe(m.data(), header::Flags, header::kFlags);
    PutBe(m.data(), header::Fixed, header::kFixed);
    PutBe(m.data(), header::Sequence, 0x0102);
    return m;
}

void AppendText(Bytes& m, const std::string& text)
{
    m.push_back(0);
    m.push_back(uint8_t(2 * text.size()));
    for (char c : text) {
        m.push_back(0);
        m.push_back(uint8_t(c));
    }
}

Bytes DeviceInfoReply(bool blank)
{
    Bytes m = Reply(MsgDeviceInfo, kDeviceInfoLength);
    PutBe(m.data(), deviceinfo::SenderAddress, 0x0001);
    PutBe(m.data(), deviceinfo::Kind, deviceinfo::kKind);
    PutBe(m.data(), deviceinfo::SerialCount, deviceinfo::kSerialBytes);
    for (size_t i = 0; i < deviceinfo::Serial.width; ++i)
        m[deviceinfo::Serial + i] = uint8_t(0x40 + i);
    if (blank)
        PutBe(m.data(), deviceinfo::SerialTail, 0xFFFFFFFF);
    return m;
}

Bytes VerifyReply(bool accepted)
{
    Bytes m = Reply(MsgFlashVerify, kFlashVerifyLength);
    PutBe(m.data(), flash::VerifyResult, accepted ? 1 : 0);
    return m;
}

// Items: item number, type 1 (text), byte count, UTF-16 text; then what follows.
Bytes VersionReply(const std::vector<std::string>& texts, const Bytes& flashTail)
{
    Bytes m = Reply(MsgGetVersion, version::FirstReplyItem);
    PutBe(m.data(), version::ItemCount, uint32_t(texts.size()));
    for (size_t i = 0; i < texts.size(); ++i) {
        const uint16_t number = i + 1 == texts.size() ? version::kMicroItem : version::kBootItem;
        m.push_back(uint8_t(number >> 8));
        m.push_back(uint8_t(number));
        m.push_back(version::kTextType);
        AppendText(m, texts[i]);
    }
    m.insert(m.end(), flashTail.begin(), flashTail.end());
    PutBe(m.data(), header::Length, uint32_t(m.size()));
    return m;
}

Bytes MicroReply1108() { return VersionReply({"1.108"}, {1, 2, 3, 4}); }
Bytes MicroReply1111() { return VersionReply({"1.111"}, {'2', '0', '3', '4', '5'}); }

// The reply fuzzer's input: length, DecodeReplyText's start and count, message.
Bytes ReplyInput(const Bytes& message, size_t length, uint16_t start, uint16_t count)
{
    Bytes in(6);
    PutLe16(&in[0], uint16_t(length));
    PutLe16(&in[2], start);
    PutLe16(&in[4], count);
    in.insert(in.end(), message.begin(), message.end());
    return in;
}

void WriteReplySeeds(const fs::path& dir)
{
    const uint16_t text = uint16_t(version::FirstText);
    const Bytes info = DeviceInfoReply(true);
    Write(dir, "device-info-blank", ReplyInput(info, info.size(), text, 10));
    Write(dir, "device-info-set", ReplyInput(DeviceInfoReply(false), kDeviceInfoLength, 0, 62));
    Write(dir, "device-info-short", ReplyInput(info, 45, text, 10));
    Write(dir, "verify-accepted", ReplyInput(VerifyReply(true), kFlashVerifyLength, 25, 2));
    Write(dir, "verify-too-short", ReplyInput(VerifyReply(true), 26, 25, 2));
    const Bytes micro = MicroReply1108();
    Write(dir, "micro-1108", ReplyInput(micro, micro.size(), text, 10));
    const Bytes micro5 = MicroReply1111();
    Write(dir, "micro-1111", ReplyInput(micro5, micro5.size(), text, 10));
    const Bytes batch = VersionReply({"1.111", "Boot 2.01"}, {});
    Write(dir, "batch-two-texts", ReplyInput(batch, batch.size(), text + 10 + 5, 18));
    Write(dir, "beyond-buffer", ReplyInput(batch, 2000, 1020, 300));
}

// --- Link scripts ---

Bytes Status(uint8_t code, uint16_t length = 0, uint8_t byte7 = 0)
{
    const ControlReportBytes r = MakeControlReport(code, length, 0, byte7);
    return Bytes(r.begin(), r.end());
}

Bytes Piece(uint8_t tag, uint16_t index, std::span<const uint8_t> data)
{
    const DataReportBytes r = MakePiece(kInputReportId, tag, index, uint16_t(data.size()), data);
    return Bytes(r.begin(), r.end());
}

// The host's message from queueing to the device's acknowledgement, on the
// pump the exchange chose (both take the same ticks for a plain send).
void Send(ScriptWriter& s, std::span<const uint8_t> message, uint8_t flags = 0)
{
    s.queue(message.size(), message, flags);
    s.tick().status(Status(LinkAccept)).tick().tick().tick().status(Status(LinkAck)).tick();
}

// The device's message: announcement, one piece a tick (an empty one after a
// last full piece), end.
void Receive(ScriptWriter& s, std::span<const uint8_t> message, uint8_t tag)
{
    s.status(Status(LinkStart, uint16_t(message.size()), tag)).tick();
    size_t at = 0;
    uint16_t index = 0;
    for (;;) {
        const size_t n = std::min(message.size() - at, kPieceDataSize);
        s.input(Piece(tag, index++, message.subspan(at, n))).tick();
        at += n;
        if (n < kPieceDataSize)
            break;
    }
    s.status(Status(LinkEnd, uint16_t(message.size()), tag)).tick().consume();
}

void WriteLinkSeeds(const fs::path& dir)
{
    HeaderState hs;
    MessageBuffer tx{};

    {   // Arrival: the version query on the main pump.
        ScriptWriter s;
        s.exchange();
        const size_t n = BuildVersionRequest(hs, tx);
        Send(s, std::span(tx.data(), n));
        Receive(s, MicroReply1108(), 7);
        Write(dir, "main-version-query", s.script());
    }
    {   // The serial-number service: device information, then the assignment.
        ScriptWriter s;
        s.exchange(kExchangeService);
        Send(s, std::span(tx.data(), BuildDeviceInfoRequest(hs, tx)));
        Receive(s, DeviceInfoReply(true), 3);
        Ident ident{};
        Guid guid{};
        guid.fill(0x5A);
        Send(s, std::span(tx.data(), BuildAssignSerial(hs, tx, ident, guid)), kQueueAssignment);
        Write(dir, "service-serial", s.script());
    }
    {   // A busy device, a whole buffer sent, a reply longer than the buffer.
        ScriptWriter s;
        s.exchange();
        Bytes big(kMessageBufferSize);
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = uint8_t(i * 7 + 1);
        s.queue(big.size(), std::span(big.data(), 255)).tick();
        // Five ticks of back-off, then the tick that announces again.
        s.status(Status(LinkAccept, 0, control::kBusy)).ticks(7);
        s.status(Status(LinkAccept)).tick().tick().tick().status(Status(LinkAck)).tick();
        Bytes long_(1200, 0x33);
        Receive(s, long_, 9);
        Write(dir, "main-busy-long", s.script());
    }
    {   // Flash verification with an exact-58 reply and its empty last piece.
        ScriptWriter s;
        s.exchange();
        Send(s, std::span(tx.data(), BuildFlashVerify(hs, tx, 0xBEEF)));
        Receive(s, VerifyReply(true), 1);
        Bytes exact(kPieceDataSize, 0x44);
        Receive(s, exact, 2);
        Write(dir, "main-verify", s.script());
    }
    {   // A device that misbehaves in every way the script knows.
        ScriptWriter s;
        s.exchange();
        const Bytes info = DeviceInfoReply(false);
        s.status(Status(LinkStart, 62, 4)).tick();
        s.inputNotYet().tick().inputFailure().tick();
        Bytes cut = Piece(4, 0, std::span(info.data(), kPieceDataSize));
        cut.resize(30);
        s.input(cut).tick();
        s.input(Piece(4, 0, std::span(info.data(), kPieceDataSize))).tick();
        s.remove(2).input(Piece(4, 1, std::span(info.data() + 58, 4))).tick().tick();
        s.arrive().exchange(kExchangeService);
        s.status(std::span(Status(LinkStart, 10, 1).data(), 5)).tick().statusFailure().tick();
        s.flood().input(Piece(1, 0, std::span(info.data(), 10))).tick();
        s.exchange().status(Status(LinkStart, 10, 1)).tick().tick().tick();
        s.flood().tick(kTickClosed).tick(kTickNoDevice).exchange(kExchangeNoDevice).tick();
        // The amplifier leaves with a message queued, which a new one then takes.
        s.exchange().queue(30, std::span(info.data(), 30)).tick().close().tick(kTickClosed | kTickNoDevice).arrive();
        s.tick().status(Status(LinkAccept)).tick().tick().tick().status(Status(LinkAck)).tick();
        Write(dir, "hostile-device", s.script());
    }
}

} // namespace
} // namespace halvo::fuzz

namespace halvo::fuzz {
namespace {

// A public key and signatures of both forms, as minisign wrote them for
// FuzzMinisign.cpp's release key and file.
void WriteMinisignSeeds(const fs::path& dir)
{
    Write(dir, "public-key",
          "untrusted comment: minisign public key 4AE107123A2BEC6E\n"
          "RWRu7Cs6EgfhStduC515lF61Q1GaaUZO31QSG1u7b1Rtzv5sdyl70Gm7\n");
    Write(dir, "signature-prehashed",
          "untrusted comment: signature from minisign secret key\n"
          "RURu7Cs6EgfhSi4/TK/2eM4f1yFTaAEhvL5ewzLD+KNoenfufyoeq6JKBDEmFZRI7ZqKGZknc6fdFgQ5EqR+gdazISXPrIKhVww=\n"
          "trusted comment: version:1.110 file:fw.s\n"
          "Mzi7eWOKwtFzxRXS6AMMmRvwCzZKWln6W7fwH5QYHoEnIBF3PiodnH+LDuN9yZCdjvwqxu0x3kvDgX7NU4lHDQ==\n");
    Write(dir, "signature-legacy",
          "untrusted comment: signature from minisign secret key\n"
          "RWRu7Cs6EgfhShd5qr79gTOSdH3ZdCXOERfM+4J7qPQgdwNeKh/gR5DYtxRzKyCXL+vQtyi8VyFpQrXOlYJnORZkqNyaNyKlowA=\n"
          "trusted comment: version:1.110 file:fw.s\n"
          "ATe9RQKnF7+5fRx6o5T7SjmW0/PXo4tuS8upji2EDBMMmnaPOT2qs8i0wLDIrmcfRx6ekfiCR63EOOdqI69KCw==\n");
}

} // namespace
} // namespace halvo::fuzz

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS-DIR\n", argv[0]);
        return 2;
    }
    namespace fz = halvo::fuzz;
    const std::filesystem::path root = argv[1];
    try {
        fz::WriteFirmwareSeeds(root / "halvo_fuzz_srecord");
        fz::WriteReplySeeds(root / "halvo_fuzz_replies");
        fz::WriteLinkSeeds(root / "halvo_fuzz_link");
        fz::WriteMinisignSeeds(root / "halvo_fuzz_minisign");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
