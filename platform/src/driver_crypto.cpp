/*
 * Implements the record layer with OpenSSL's AES-GCM. A sealer writes the 15-byte header, takes
 * the 12 bytes from the salt onward as the nonce and the whole header as additional authenticated
 * data, then appends the ciphertext and tag. An opener gathers bytes into record_ until first a
 * header and then a whole record is present. It decrypts and verifies the tag, and only then
 * checks that the sequence follows the previous record. Both keep one keyed context for their life
 * and supply only the nonce per record; once refusal_ is set, every later feed returns Refused.
 */
#include "driver_crypto.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

// Type sits at 0 and length at 1-2, so the 8-byte salt starts at 3 and the 4-byte sequence at 11.
constexpr std::size_t kSaltAt = 3;
constexpr std::size_t kSequenceAt = 11;

// The key size in bytes picks the cipher: a 24-byte key gives AES-192, and any other size gives
// null, which leaves the context null and ok() false.
const EVP_CIPHER* cipherFor(std::size_t keySize) {
    switch (keySize) {
        case 16:
            return EVP_aes_128_gcm();
        case 24:
            return EVP_aes_192_gcm();
        case 32:
            return EVP_aes_256_gcm();
        default:
            return nullptr;
    }
}

// A context keyed for encrypting or decrypting; null when the key or the library fails.
CipherContext keyedContext(std::span<const std::uint8_t> key, bool encrypt) {
    const EVP_CIPHER* cipher = cipherFor(key.size());
    if (!cipher) return nullptr;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    // Keyed without a nonce; seal and open set the nonce per record and reuse the key schedule.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt) != 1)
        return nullptr;
    return ctx;
}

void putBig16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

void putBig32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint32_t big32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
           at[3];
}

}  // namespace

bool recordKeyBits(long bits) {
    return bits == 128 || bits == 192 || bits == 256;
}

RecordSealer::RecordSealer(std::span<const std::uint8_t> key, std::uint8_t type)
    : ctx_(keyedContext(key, true)), type_(type) {
    // Without a random salt the sealer could repeat a nonce, so it is disabled instead.
    if (ctx_ && !newSalt()) ctx_.reset();
}

bool RecordSealer::newSalt() {
    sequence_ = 0;
    return RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) == 1;
}

std::size_t RecordSealer::seal(const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
    // Zero or oversized data would fail the 1..kRecordMaxData range the opener enforces.
    if (!ctx_ || size == 0 || size > kRecordMaxData) return 0;
    out[0] = type_;
    putBig16(out + 1, static_cast<std::uint16_t>(size));
    std::memcpy(out + kSaltAt, salt_.data(), salt_.size());
    putBig32(out + kSequenceAt, sequence_);
    int n = 0;
    int last = 0;
    std::uint8_t* cipherText = out + kRecordHeader;
    // The first update, with no output, feeds the header as AAD, so a changed type, length, salt
    // or sequence fails the tag. Output is header, ciphertext and 16 tag bytes: 10 data bytes give
    // a 41-byte record.
    if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, out + kSaltAt) != 1 ||
        EVP_EncryptUpdate(ctx_.get(), nullptr, &n, out, static_cast<int>(kRecordHeader)) != 1 ||
        EVP_EncryptUpdate(ctx_.get(), cipherText, &n, data, static_cast<int>(size)) != 1 ||
        EVP_EncryptFinal_ex(ctx_.get(), cipherText + n, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kRecordTag),
                            cipherText + size) != 1)
        return 0;
    // A nonce is used once: past the last sequence number the session goes on under a new salt.
    if (sequence_ == UINT32_MAX) {
        // Sequence restarts at 0 under the new salt; if RAND fails, later seals return 0.
        if (!newSalt()) ctx_.reset();
    } else {
        ++sequence_;
    }
    return kRecordOverhead + size;
}

RecordOpener::RecordOpener(std::span<const std::uint8_t> key, std::uint8_t type)
    : ctx_(keyedContext(key, false)), type_(type) {}

RecordOpener::Step RecordOpener::refuse(const char* why) {
    refusal_ = why;
    return Step::Refused;
}

RecordOpener::Step RecordOpener::feed(std::span<const std::uint8_t>& in,
                                      std::span<const std::uint8_t>* data) {
    if (refusal_) return Step::Refused;
    if (!ctx_) return refuse("no cipher");
    while (!in.empty()) {
        // The header first, checked as soon as it is whole, so a stream that is not ours is
        // refused before a record's length of it is taken in.
        const std::size_t want =
            have_ < kRecordHeader ? kRecordHeader
                                  : kRecordOverhead + (std::size_t{record_[1]} << 8 | record_[2]);
        // want is 15 until the header is whole, then 31 plus the length. For length 0x0100 it is
        // 287, so 272 more bytes follow the header.
        const std::size_t take = std::min(want - have_, in.size());
        std::memcpy(record_.data() + have_, in.data(), take);
        have_ += take;
        in = in.subspan(take);
        if (have_ < want) break;
        if (want == kRecordHeader) {
            if (record_[0] != type_) return refuse("not a record of this direction");
            const std::size_t length = std::size_t{record_[1]} << 8 | record_[2];
            // Checked before the body is taken, so record_ never receives more than kRecordMax
            // bytes.
            if (length == 0 || length > kRecordMaxData) return refuse("record length out of range");
            continue;
        }
        // Reset before opening, so the next feed starts a new header.
        have_ = 0;
        return open(data);
    }
    return Step::More;
}

RecordOpener::Step RecordOpener::open(std::span<const std::uint8_t>* data) {
    const std::size_t length = std::size_t{record_[1]} << 8 | record_[2];
    std::uint8_t* cipherText = record_.data() + kRecordHeader;
    int n = 0;
    int last = 0;
    // The tag is set before Final, which fails on any altered byte; plain_ is handed out only
    // after that.
    if (EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, record_.data() + kSaltAt) != 1 ||
        EVP_DecryptUpdate(ctx_.get(), nullptr, &n, record_.data(),
                          static_cast<int>(kRecordHeader)) != 1 ||
        EVP_DecryptUpdate(ctx_.get(), plain_.data(), &n, cipherText, static_cast<int>(length)) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kRecordTag),
                            cipherText + length) != 1 ||
        EVP_DecryptFinal_ex(ctx_.get(), plain_.data() + n, &last) != 1)
        return refuse("authentication failed");
    // Authentic, but it must also come in its place: within a salt each record follows the last
    // by one; a new salt (the sender's next session) starts at 0.
    const std::uint32_t sequence = big32(record_.data() + kSequenceAt);
    const bool sameSalt = std::memcmp(salt_.data(), record_.data() + kSaltAt, salt_.size()) == 0;
    // The first record may carry any salt and sequence. After last sequence 7 under salt S, the
    // next record under S must be 8, and one under a new salt must be 0.
    if (started_ &&
        (sameSalt ? sequence != sequence_ + 1 || sequence_ == UINT32_MAX : sequence != 0))
        return refuse("record out of sequence");
    started_ = true;
    std::memcpy(salt_.data(), record_.data() + kSaltAt, salt_.size());
    sequence_ = sequence;
    *data = std::span<const std::uint8_t>(plain_.data(), length);
    return Step::Data;
}

}  // namespace platform
