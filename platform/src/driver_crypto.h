// The record layer of an encrypted port: what an application writes leaves as records sealed
// with AES-GCM under the port's key, and what the device server sends arrives as records that
// are opened, checked and only then handed on. docs/encryption.md is the format's description
// for device-server writers; this is its one implementation, shared by the pty driver and
// devsim.
//
// A record, all numbers big-endian:
//   type(1) length(2) salt(8) sequence(4) ciphertext(length) tag(16)
// type names the direction (kFromPort, kFromServer), so a record reflected back to its sender
// is refused; length is 1 to kRecordMaxData; salt and sequence are the record's GCM nonce and
// the first 15 bytes are its additional authenticated data. Every record carries its whole
// nonce, so a receiver needs no handshake: the first record of a connection may start anywhere
// in a sender's session (the engine drops what it read while it reconnects).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace platform {

constexpr std::uint8_t kFromPort = 0xA1;    // sealed by the driver for the device server
constexpr std::uint8_t kFromServer = 0xA2;  // sealed by the device server for the driver
constexpr std::size_t kRecordMaxData = 1024;
constexpr std::size_t kRecordHeader = 15;  // type, length, salt, sequence
constexpr std::size_t kRecordTag = 16;
constexpr std::size_t kRecordOverhead = kRecordHeader + kRecordTag;
constexpr std::size_t kRecordMax = kRecordOverhead + kRecordMaxData;

// Whether a key of `bits` bits can seal records (AES-128, -192 or -256).
bool recordKeyBits(long bits);

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Seals one direction of a connection. Each sealer draws a fresh random salt, so two sealers
// with the same key never use the same nonce; its sequence counts records from 0.
class RecordSealer {
  public:
    // `key` holds 16, 24 or 32 bytes; ok() tells whether the sealer could be set up.
    RecordSealer(std::span<const std::uint8_t> key, std::uint8_t type);
    bool ok() const { return ctx_ != nullptr; }
    // Seals 1 to kRecordMaxData bytes into `out` (room for kRecordMax); returns the record's
    // size, or 0 when nothing could be sealed (then nothing is to be sent in its place).
    std::size_t seal(const std::uint8_t* data, std::size_t size, std::uint8_t* out);

  private:
    bool newSalt();

    CipherContext ctx_;
    std::uint8_t type_;
    std::array<std::uint8_t, 8> salt_{};
    std::uint32_t sequence_ = 0;
};

// Opens the records of one direction of a connection from bytes that come in pieces of any
// size, split anywhere. The first record that cannot be taken ends the stream: nothing after
// it is opened (refused()).
class RecordOpener {
  public:
    RecordOpener(std::span<const std::uint8_t> key, std::uint8_t type);
    bool ok() const { return ctx_ != nullptr; }

    enum class Step { More, Data, Refused };
    // Takes bytes from the front of `in` up to the end of the next record. Data: a record was
    // opened, its bytes are in `data` (valid until the next call); More: `in` is used up and
    // the record goes on in the next piece; Refused: this record, and so the stream, failed.
    Step feed(std::span<const std::uint8_t>& in, std::span<const std::uint8_t>* data);
    bool refused() const { return refusal_ != nullptr; }
    // Why the stream was refused, for the trace and devsim's log.
    const char* refusal() const { return refusal_; }

  private:
    Step refuse(const char* why);
    Step open(std::span<const std::uint8_t>* data);

    CipherContext ctx_;
    std::uint8_t type_;
    std::array<std::uint8_t, kRecordMax> record_{};
    std::size_t have_ = 0;  // bytes of the current record so far
    std::array<std::uint8_t, kRecordMaxData> plain_{};
    bool started_ = false;  // a record has been opened: salt_ and sequence_ are the last one's
    std::array<std::uint8_t, 8> salt_{};
    std::uint32_t sequence_ = 0;
    const char* refusal_ = nullptr;
};

}  // namespace platform
