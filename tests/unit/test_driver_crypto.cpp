// The record layer of encrypted ports: records opened from bytes split anywhere, every bit of a
// record guarded, no nonce used twice, and the format as docs/encryption.md gives it to device
// server writers (checked here with libcrypto directly, not through the layer's own code).
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../../platform/src/driver_crypto.h"

namespace {

using platform::kFromPort;
using platform::kFromServer;
using platform::kRecordHeader;
using platform::kRecordMax;
using platform::kRecordMaxData;
using platform::kRecordOverhead;
using platform::kRecordTag;
using platform::RecordOpener;
using platform::RecordSealer;
using Bytes = std::vector<std::uint8_t>;

Bytes key(std::size_t size, std::uint8_t first = 0x10) {
    Bytes k(size);
    for (std::size_t i = 0; i < size; ++i) k[i] = static_cast<std::uint8_t>(first + i * 3);
    return k;
}

Bytes everyByte(std::size_t size, unsigned seed = 0) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 256 + seed);
    return b;
}

Bytes seal(RecordSealer& sealer, const Bytes& data) {
    std::uint8_t record[kRecordMax];
    const std::size_t n = sealer.seal(data.data(), data.size(), record);
    EXPECT_EQ(n, data.size() + kRecordOverhead);
    return Bytes(record, record + n);
}

struct Opened {
    std::vector<Bytes> records;
    bool refused = false;
};

// Feeds `wire` to `opener` in pieces of the given sizes (repeated), as the driver gets it.
Opened feedInPieces(RecordOpener& opener, const Bytes& wire,
                    const std::vector<std::size_t>& sizes) {
    Opened out;
    std::size_t at = 0;
    for (std::size_t k = 0; at < wire.size(); ++k) {
        const std::size_t n = std::min(sizes[k % sizes.size()], wire.size() - at);
        std::span<const std::uint8_t> in(wire.data() + at, n);
        at += n;
        while (!in.empty()) {
            std::span<const std::uint8_t> data;
            const auto step = opener.feed(in, &data);
            if (step == RecordOpener::Step::Refused) {
                out.refused = true;
                return out;
            }
            if (step == RecordOpener::Step::More) break;
            out.records.emplace_back(data.begin(), data.end());
        }
    }
    return out;
}

Opened feedAll(RecordOpener& opener, const Bytes& wire) {
    return feedInPieces(opener, wire, {wire.size() ? wire.size() : 1});
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Records of every size class, in every way the engine's writes of at most 4 bytes can split
// them (each piece size from 1 to 4, starting at each offset), open to exactly what was sealed,
// one record at a time, for each AES key size.
TEST(RecordLayer, RecordsSplitAnywhereOpenToWhatWasSealed) {
    for (const std::size_t keySize : {16u, 24u, 32u}) {
        SCOPED_TRACE(keySize);
        const Bytes k = key(keySize);
        RecordSealer sealer(k, kFromServer);
        ASSERT_TRUE(sealer.ok());
        const std::vector<Bytes> messages = {everyByte(1), everyByte(5, 1), everyByte(256, 2),
                                             everyByte(kRecordMaxData, 3), Bytes(17, 0xFF)};
        Bytes wire;
        for (const Bytes& m : messages) {
            const Bytes r = seal(sealer, m);
            wire.insert(wire.end(), r.begin(), r.end());
        }
        for (std::size_t first = 1; first <= 4; ++first) {
            for (std::size_t piece = 1; piece <= 4; ++piece) {
                SCOPED_TRACE(::testing::Message() << "first " << first << ", then " << piece);
                RecordOpener opener(k, kFromServer);
                const Opened got = feedInPieces(opener, wire, {first, piece, piece, piece});
                EXPECT_FALSE(got.refused) << opener.refusal();
                EXPECT_EQ(got.records, messages);
            }
        }
    }
}

// A flipped bit anywhere in a record, header, nonce, ciphertext or tag, refuses it, and the
// good record after it is not opened either: the stream stops there.
TEST(RecordLayer, AFlippedBitInAnyByteRefusesTheRecordAndTheRest) {
    const Bytes k = key(16);
    RecordSealer sealer(k, kFromPort);
    const Bytes record = seal(sealer, everyByte(20));
    const Bytes next = seal(sealer, everyByte(3));
    for (std::size_t at = 0; at < record.size(); ++at) {
        for (const std::uint8_t bit : {0x01, 0x80}) {
            SCOPED_TRACE(::testing::Message() << "byte " << at << " bit " << int(bit));
            Bytes bad = record;
            bad[at] ^= bit;
            RecordOpener opener(k, kFromPort);
            // Bytes enough for any length the flip may have made: the record completes.
            const Opened got = feedInPieces(opener, join({bad, next, Bytes(kRecordMax, 0)}), {4});
            EXPECT_TRUE(got.refused);
            EXPECT_TRUE(got.records.empty());
        }
    }
}

// Each sealer draws its own salt: two connections with the same key never send the same bytes
// for the same data, and within one the sequence moves on, so no nonce is used twice.
TEST(RecordLayer, TheSameDataNeverSealsToTheSameBytes) {
    const Bytes k = key(32);
    const Bytes data = everyByte(64);
    RecordSealer first(k, kFromPort);
    RecordSealer second(k, kFromPort);
    const Bytes a1 = seal(first, data);
    const Bytes a2 = seal(first, data);
    const Bytes b1 = seal(second, data);
    EXPECT_NE(a1, a2);
    EXPECT_NE(a1, b1);
    // Salt: bytes 3 to 10; sequence: 11 to 14.
    EXPECT_EQ(Bytes(a1.begin() + 3, a1.begin() + 11), Bytes(a2.begin() + 3, a2.begin() + 11));
    EXPECT_NE(Bytes(a1.begin() + 3, a1.begin() + 11), Bytes(b1.begin() + 3, b1.begin() + 11));
    EXPECT_EQ(Bytes(a1.begin() + 11, a1.begin() + 15), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Bytes(a2.begin() + 11, a2.begin() + 15), (Bytes{0, 0, 0, 1}));
}

// Records must come in their order, in their direction, under the key: a replay, a swap, a
// record reflected back to its sender, another key, a length out of range are refused. A
// stream may begin anywhere in a sender's session (the engine drops what it read while it
// reconnects), and a sender's next session (a new salt) begins at sequence 0.
TEST(RecordLayer, OrderDirectionKeyAndLengthAreChecked) {
    const Bytes k = key(16);
    RecordSealer sealer(k, kFromPort);
    const Bytes r0 = seal(sealer, everyByte(10));
    const Bytes r1 = seal(sealer, everyByte(11));
    const Bytes r2 = seal(sealer, everyByte(12));
    RecordSealer nextSession(k, kFromPort);
    const Bytes n0 = seal(nextSession, everyByte(13));
    const Bytes n1 = seal(nextSession, everyByte(14));
    RecordSealer otherKey(key(16, 0x11), kFromPort);
    RecordSealer server(k, kFromServer);
    Bytes tooLong = r0;
    tooLong[1] = 0x04;  // 1025 bytes
    tooLong[2] = 0x01;
    Bytes empty = r0;
    empty[1] = 0;
    empty[2] = 0;

    const struct {
        const char* name;
        Bytes wire;
        std::size_t opened;
        bool refused;
    } cases[] = {
        {"in order", join({r0, r1, r2}), 3, false},
        {"from the middle of a session", join({r1, r2}), 2, false},
        {"then the next session", join({r1, r2, n0, n1}), 4, false},
        {"next session not from 0", join({r0, n1}), 1, true},
        {"replayed", join({r0, r1, r1}), 2, true},
        {"swapped", join({r0, r2, r1}), 1, true},
        {"reflected direction", seal(server, everyByte(10)), 0, true},
        {"another key", join({r0, seal(otherKey, everyByte(10))}), 1, true},
        {"too long", tooLong, 0, true},
        {"empty", empty, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordOpener opener(k, kFromPort);
        const Opened got = feedInPieces(opener, c.wire, {3});
        EXPECT_EQ(got.records.size(), c.opened);
        EXPECT_EQ(got.refused, c.refused);
        EXPECT_EQ(opener.refused(), c.refused);
    }
    // A refused length is known from the header alone: nothing more is waited for.
    RecordOpener opener(k, kFromPort);
    EXPECT_TRUE(feedAll(opener, Bytes(tooLong.begin(), tooLong.begin() + kRecordHeader)).refused);
}

// The layout written down for device-server writers, checked with libcrypto alone: AES-GCM
// with the 12 bytes after type and length as the nonce and the 15-byte header as additional
// data, the tag after the ciphertext.
Bytes gcm(bool encrypt, const Bytes& k, const Bytes& header, const Bytes& in, Bytes* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = k.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    Bytes out(in.size());
    int n = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, k.data(), header.data() + 3, encrypt), 1);
    EXPECT_EQ(EVP_CipherUpdate(ctx, nullptr, &n, header.data(), int(header.size())), 1);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
    if (!encrypt) {
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kRecordTag), tag->data()), 1);
    }
    const int final = EVP_CipherFinal_ex(ctx, out.data() + n, &n);
    EXPECT_EQ(final, 1) << "authentication";
    if (encrypt) {
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kRecordTag), tag->data()), 1);
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(RecordLayer, TheWireFormatIsTheDocumentedOne) {
    for (const std::size_t keySize : {16u, 32u}) {
        SCOPED_TRACE(keySize);
        const Bytes k = key(keySize);
        const Bytes data = everyByte(300);

        // Ours, opened by hand.
        RecordSealer sealer(k, kFromPort);
        const Bytes record = seal(sealer, data);
        ASSERT_EQ(record.size(), 15 + 300 + 16u);
        EXPECT_EQ(record[0], 0xA1);
        EXPECT_EQ(record[1], 0x01);  // 300, big-endian
        EXPECT_EQ(record[2], 0x2C);
        const Bytes header(record.begin(), record.begin() + 15);
        Bytes tag(record.end() - 16, record.end());
        EXPECT_EQ(gcm(false, k, header, Bytes(record.begin() + 15, record.end() - 16), &tag), data);

        // A server's, sealed by hand, taken by ours.
        Bytes serverHeader = {0xA2, 0x01, 0x2C, 9, 8, 7, 6, 5, 4, 3, 2, 0, 0, 0, 5};
        Bytes serverTag(16);
        const Bytes cipherText = gcm(true, k, serverHeader, data, &serverTag);
        const Bytes wire = join({serverHeader, cipherText, serverTag});
        RecordOpener opener(k, kFromServer);
        const Opened got = feedInPieces(opener, wire, {4});
        EXPECT_FALSE(got.refused) << opener.refusal();
        EXPECT_EQ(got.records, std::vector<Bytes>{data});
    }
}

// A key of another size makes neither side work, rather than one that seals with less.
TEST(RecordLayer, OnlyAesKeySizesSealOrOpen) {
    EXPECT_FALSE(RecordSealer(key(8), kFromPort).ok());
    RecordOpener opener(key(20), kFromServer);
    EXPECT_FALSE(opener.ok());
    EXPECT_TRUE(feedAll(opener, Bytes(40, 1)).refused);
}

}  // namespace
