// MD5 against the test suite of RFC 1321, in one call and fed in pieces of every size, and against the
// host's md5sum over random inputs.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "host_command.h"
#include "platform/tracer.h"
#include "lib/md5.h"
#include "memory/heap.h"

namespace {

std::string hex(PMD5Digest digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (u8 b : digest->bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string digestOf(const std::string& data) {
    PMD5Digest digest = MD5Buffer(data.data(), static_cast<u32>(data.size()));
    std::string text = hex(digest);
    kfree(digest);
    return text;
}

// Feeds the data to MD5Update in pieces of `piece` bytes (the last one shorter).
std::string digestInPieces(const std::string& data, u32 piece) {
    TMD5Context context;
    MD5Init(&context);
    for (u32 at = 0; at < data.size(); at += piece) {
        u32 n = std::min<u32>(piece, static_cast<u32>(data.size()) - at);
        MD5Update(&context, data.data() + at, n);
    }
    PMD5Digest digest = MD5Final(&context);
    std::string text = hex(digest);
    kfree(digest);
    return text;
}

// RFC 1321, appendix A.5.
struct DigestCase { const char* message; const char* digest; };
const DigestCase rfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

class MD5 : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::boot_memory();
    }
    void TearDown() override { tracer_disable(); }
};

TEST_F(MD5, BufferMatchesTheRfc1321Suite) {
    for (const DigestCase& c : rfc1321Suite) EXPECT_EQ(digestOf(c.message), c.digest) << '"' << c.message << '"';
}

TEST_F(MD5, PiecesOfEverySizeGiveTheSameDigest) {
    for (const DigestCase& c : rfc1321Suite) {
        std::string message = c.message;
        for (u32 piece = 1; piece <= message.size() + 1; piece++) {
            EXPECT_EQ(digestInPieces(message, piece), c.digest) << '"' << message << "\" in pieces of " << piece;
        }
    }
}

TEST_F(MD5, UnevenPiecesAcrossBlockBoundaries) {
    // 200 bytes fed as 1, 2, 3, ... bytes: pieces start and end at every offset within a block.
    std::string message;
    for (int i = 0; i < 200; i++) message += static_cast<char>('A' + i % 26);
    TMD5Context context;
    MD5Init(&context);
    u32 at = 0;
    for (u32 n = 1; at < message.size(); n++) {
        n = std::min<u32>(n, static_cast<u32>(message.size()) - at);
        MD5Update(&context, message.data() + at, n);
        at += n;
    }
    PMD5Digest digest = MD5Final(&context);
    EXPECT_EQ(hex(digest), digestOf(message));
    kfree(digest);
}

TEST_F(MD5, FinalClearsTheContext) {
    TMD5Context context;
    MD5Init(&context);
    MD5Update(&context, "abc", 3);
    kfree(MD5Final(&context));
    const u8* bytes = reinterpret_cast<const u8*>(&context);
    for (u32 i = 0; i < sizeof(context); i++) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

std::string runMd5sum(const std::vector<u8>& data) {   // md5sum's line starts with the 32 hex digits
    return hosttest::runHostCommand("md5sum", data.data(), data.size()).substr(0, 32);
}

TEST_F(MD5, AgreesWithMd5sumOnRandomInputs) {
    std::mt19937 random(1321);
    const u32 lengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 65537};
    std::vector<u32> all(std::begin(lengths), std::end(lengths));
    for (int i = 0; i < 16; i++) all.push_back(random() % 3000);
    for (u32 length : all) {
        std::vector<u8> data(length);
        for (u8& b : data) b = static_cast<u8>(random());
        PMD5Digest digest = MD5Buffer(data.data(), length);
        EXPECT_EQ(hex(digest), runMd5sum(data)) << length << " bytes";
        kfree(digest);
    }
}

// RFC 1321 as its text describes it, one step at a time: the sine table computed here, the rounds by their
// functions, word order and shifts, and the message padded as a whole.
struct ReferenceMd5 {
    uint32_t abcd[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

    void block(const uint8_t* p) {
        static const int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
        uint32_t x[16];
        for (int k = 0; k < 16; k++) x[k] = p[4 * k] | p[4 * k + 1] << 8 | p[4 * k + 2] << 16 | uint32_t(p[4 * k + 3]) << 24;
        uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
        for (int i = 0; i < 64; i++) {
            const int round = i / 16;
            uint32_t f;
            int k;
            if (round == 0) f = (b & c) | (~b & d), k = i;
            else if (round == 1) f = (b & d) | (c & ~d), k = (1 + 5 * i) % 16;
            else if (round == 2) f = b ^ c ^ d, k = (5 + 3 * i) % 16;
            else f = c ^ (b | ~d), k = (7 * i) % 16;
            const uint32_t t = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
            const int s = shifts[round][i % 4];
            const uint32_t sum = a + f + x[k] + t;
            a = d;
            d = c;
            c = b;
            b = b + ((sum << s) | (sum >> (32 - s)));
        }
        abcd[0] += a, abcd[1] += b, abcd[2] += c, abcd[3] += d;
    }

    std::string digest(std::vector<uint8_t> message) {
        const uint64_t bits = uint64_t(message.size()) * 8;
        message.push_back(0x80);
        while (message.size() % 64 != 56) message.push_back(0);
        for (int i = 0; i < 8; i++) message.push_back(uint8_t(bits >> (8 * i)));
        for (size_t at = 0; at < message.size(); at += 64) block(message.data() + at);
        TMD5Digest out;
        for (int w = 0; w < 4; w++)
            for (int i = 0; i < 4; i++) out.bytes[4 * w + i] = uint8_t(abcd[w] >> (8 * i));
        return hex(&out);
    }
};

TEST_F(MD5, EveryLengthUpToFiveBlocksMatchesAStepByStepReference) {
    // Every place the padding can fall in the last block, and one to five blocks compressed in one call.
    std::mt19937 random(64);
    for (u32 length = 0; length <= 5 * 64 + 1; length++) {
        std::vector<u8> data(length);
        for (u8& b : data) b = static_cast<u8>(random());
        const std::string expected = ReferenceMd5().digest(data);
        PMD5Digest digest = MD5Buffer(data.data(), length);
        EXPECT_EQ(hex(digest), expected) << length << " bytes";
        kfree(digest);
        EXPECT_EQ(digestInPieces(std::string(data.begin(), data.end()), 7), expected) << length << " bytes in sevens";
    }
}

TEST_F(MD5, TransformCompressesOneBlockAndCountsIt) {
    u8 block[64];
    for (u32 i = 0; i < 64; i++) block[i] = static_cast<u8>(i * 37 + 1);
    TMD5Context context;
    MD5Init(&context);
    MD5Transform(&context, block);
    ReferenceMd5 reference;
    reference.block(block);
    for (int w = 0; w < 4; w++) EXPECT_EQ(context.ABCD[w], reference.abcd[w]) << w;
    EXPECT_EQ(context.ByteCount, 64u);
    EXPECT_EQ(context.BufferCount, 0u);
}

// With the tracer recording, each call leaves its own label once, however many blocks it compresses.
TEST_F(MD5, EachCallRecordsItsOwnLabelOnce) {
    tracer_init();
    std::vector<u8> data(256 * 1024 + 17, 0x5A);
    struct Case {
        const char* label;
        void (*call)(std::vector<u8>&, TMD5Context&);
    };
    const Case cases[] = {
        {"MD5.MD5Init", [](std::vector<u8>&, TMD5Context& c) { MD5Init(&c); }},
        {"MD5.MD5Update", [](std::vector<u8>& d, TMD5Context& c) { MD5Update(&c, d.data(), static_cast<u32>(d.size())); }},
        {"MD5.MD5Transform", [](std::vector<u8>& d, TMD5Context& c) { MD5Transform(&c, d.data()); }},
        {"MD5.MD5Final", [](std::vector<u8>&, TMD5Context& c) { kfree(MD5Final(&c)); }},
        {"MD5.MD5Buffer", [](std::vector<u8>& d, TMD5Context&) { kfree(MD5Buffer(d.data(), static_cast<u32>(d.size()))); }},
        {"MD5.Invert", [](std::vector<u8>& d, TMD5Context& c) { Invert(c.ABCD, d.data(), 16); }},
    };
    TMD5Context context;
    MD5Init(&context);
    for (const Case& c : cases) {
        tracer_push("marker");
        c.call(data, context);
        EXPECT_STREQ(tracer_get(0), c.label);
        EXPECT_STREQ(tracer_get(1), "marker") << c.label;
    }
}

}  // namespace
