// MD5 against the test suite of RFC 1321, in one call and fed in pieces of every size, and against the
// host's md5sum over random inputs.
#include <gtest/gtest.h>
#include <cstdio>
#include <random>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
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

std::string runMd5sum(const std::vector<u8>& data) {
    char path[] = "/tmp/kovex_md5_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    std::string command = std::string("md5sum < ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    char line[128] = {};
    EXPECT_NE(fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    std::remove(path);
    return std::string(line).substr(0, 32);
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

}  // namespace
