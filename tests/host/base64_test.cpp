// Base64 against the RFC 4648 vectors and the line and padding rules of the kernel's encoder, the decoder's
// skipping and refusals, and both directions against the host's base64 command over random inputs.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "host_command.h"
#include "lib/base64.h"
#include "memory/heap.h"

namespace {

class Base64 : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::boot_memory();
    }
};

std::string encode(const std::string& data) {
    u32 length = 0xDEADBEEF;
    char* text = base64Encode(data.data(), static_cast<u32>(data.size()), &length);
    std::string result(text);
    EXPECT_EQ(length, result.size());
    kfree(text);
    return result;
}

// The decoded bytes, or "<null>" when the decoder refuses.
std::string decode(const std::string& text) {
    u32 length = 0xDEADBEEF;
    u8* bytes = base64Decode(text.data(), static_cast<u32>(text.size()), &length);
    if (bytes == nullptr) return "<null>";
    std::string result(reinterpret_cast<char*>(bytes), length);
    kfree(bytes);
    return result;
}

// RFC 4648, section 10; the encoder ends its (only) line with a newline.
struct VectorCase { const char* data; const char* text; };
const VectorCase rfc4648Vectors[] = {
    {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST_F(Base64, EncodesTheRfc4648Vectors) {
    for (const VectorCase& c : rfc4648Vectors) {
        std::string expected = *c.text ? std::string(c.text) + "\n" : "";
        EXPECT_EQ(encode(c.data), expected) << '"' << c.data << '"';
    }
}

TEST_F(Base64, DecodesTheRfc4648Vectors) {
    for (const VectorCase& c : rfc4648Vectors) {
        if (*c.text == 0) continue;   // no alphabet characters: refused, below
        EXPECT_EQ(decode(c.text), c.data) << c.text;
        EXPECT_EQ(decode(std::string(c.text) + "\n"), c.data) << c.text << " with its newline";
    }
}

TEST_F(Base64, EncoderBreaksLinesAfter72Characters) {
    EXPECT_EQ(encode("\xFF"), "/w==\n");
    char* text = base64EncodeString("abc");
    EXPECT_STREQ(text, "YWJj\n");
    kfree(text);

    std::string line54 = encode(std::string(54, '\0'));
    EXPECT_EQ(line54, std::string(72, 'A') + "\n");
    std::string line55 = encode(std::string(55, '\0'));
    EXPECT_EQ(line55, std::string(72, 'A') + "\n" + "AA==\n");
    std::string two = encode(std::string(108, '\0'));
    EXPECT_EQ(two, std::string(72, 'A') + "\n" + std::string(72, 'A') + "\n");
}

TEST_F(Base64, DecoderSkipsBytesOutsideTheAlphabet) {
    struct Case { std::string text; std::string data; };
    const Case cases[] = {
        {"YWJj", "abc"}, {"YW\nJj", "abc"}, {" Y*W J-j\r\n", "abc"}, {"/w==", "\xFF"},
        {"YWJjZA==", "abcd"}, {"YWJjZGU=", "abcde"},
        {"YWJjZ", "abc"},          // a trailing incomplete group is ignored
        {"Zg==Zm9v", "f"},         // decoding stops after the group that held padding
        {std::string("YW\0Jj", 5), "abc"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.text), c.data) << c.text;
    u8* bytes = base64DecodeString("YWJj");
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "abc");
    kfree(bytes);
}

TEST_F(Base64, DecoderRefusesTooFewCharactersAndExcessPadding) {
    const char* refused[] = {"", "YWJ", "Y W\nJ", "!!!!!!", "A===", "===="};
    for (const char* text : refused) EXPECT_EQ(decode(text), "<null>") << '"' << text << '"';
    u32 length = 0xDEADBEEF;
    EXPECT_EQ(base64Decode("YW", 2, &length), nullptr);
    EXPECT_EQ(length, 0u);
}

TEST_F(Base64, OutLengthIsOptional) {
    char* text = base64Encode("foo", 3, nullptr);
    EXPECT_STREQ(text, "Zm9v\n");
    kfree(text);
    u8* bytes = base64Decode("Zm9v", 4, nullptr);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "foo");
    kfree(bytes);
}

std::string run(const std::string& command, const std::string& input) {
    return hosttest::runHostCommand(command, input.data(), input.size());
}

TEST_F(Base64, AgreesWithTheBase64CommandOnRandomInputs) {
    std::mt19937 random(4648);
    std::vector<u32> lengths = {0, 1, 2, 3, 53, 54, 55, 56, 107, 108, 109, 5000};
    for (int i = 0; i < 12; i++) lengths.push_back(random() % 2000);
    for (u32 length : lengths) {
        std::string data(length, '\0');
        for (char& c : data) c = static_cast<char>(random());
        std::string ours = encode(data);
        EXPECT_EQ(ours, run("base64 -w 72", data)) << length << " bytes";
        if (length == 0) continue;
        EXPECT_EQ(decode(ours), data) << length << " bytes";
        // The command's own decoding of our text, and ours of the text with foreign bytes strewn in it.
        EXPECT_EQ(run("base64 -d", ours), data) << length << " bytes";
        std::string strewn;
        for (char c : ours) {
            strewn += c;
            if (random() % 5 == 0) strewn += " \t\r\n*-_.~"[random() % 9];
        }
        EXPECT_EQ(decode(strewn), data) << length << " bytes, strewn";
    }
}

// The codec as its description reads, a character at a time: the references for the edges of the kernel's
// group-at-a-time loops.
const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string referenceEncode(const std::string& data) {
    std::string text;
    u32 column = 0;
    auto put = [&](char c) {
        text += c;
        if (++column == 72) text += '\n', column = 0;
    };
    for (size_t i = 0; i < data.size(); i += 3) {
        const size_t left = std::min<size_t>(3, data.size() - i);
        u32 group = u8(data[i]) << 16;
        if (left > 1) group |= u8(data[i + 1]) << 8;
        if (left > 2) group |= u8(data[i + 2]);
        put(alphabet[group >> 18 & 63]);
        put(alphabet[group >> 12 & 63]);
        put(left > 1 ? alphabet[group >> 6 & 63] : '=');
        put(left > 2 ? alphabet[group & 63] : '=');
    }
    if (column != 0) text += '\n';
    return text;
}

std::optional<std::string> referenceDecode(const std::string& text) {
    auto value = [](char c) -> int { return c == '=' ? 64 : static_cast<int>(alphabet.find(c)); };
    size_t count = 0;
    for (char c : text) count += value(c) >= 0;
    if (count < 4) return std::nullopt;
    std::string out;
    std::vector<int> group;
    int padding = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) continue;
        if (v == 64) padding++, v = 0;
        group.push_back(v);
        if (group.size() < 4) continue;
        out += char(group[0] << 2 | group[1] >> 4);
        out += char(group[1] << 4 | group[2] >> 2);
        out += char(group[2] << 6 | group[3]);
        group.clear();
        if (padding == 0) continue;
        if (padding > 2) return std::nullopt;
        out.resize(out.size() - padding);
        break;
    }
    return out;
}

// Bytes placed so that the last one is the last readable byte: the page behind them is inaccessible, so a
// read past the end faults.
class PageEnd {
public:
    PageEnd() {
        page = static_cast<char*>(mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(page + size, size, PROT_NONE);
    }
    ~PageEnd() { munmap(page, 2 * size); }
    const char* place(const std::string& bytes) {
        char* start = page + size - bytes.size();
        std::memcpy(start, bytes.data(), bytes.size());
        return start;
    }

private:
    const size_t size = 4 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char* page;
};

TEST_F(Base64, EveryLengthAcrossLinesAndPaddingMatchesACharacterAtATimeCodec) {
    // 0 to 400 bytes: every padding case at every place in a line, lines that end exactly at the end of the
    // input, and inputs of one to seven full lines; each read from the very end of readable memory.
    std::mt19937 random(72);
    PageEnd input;
    for (u32 length = 0; length <= 400; length++) {
        std::string data(length, '\0');
        for (char& c : data) c = static_cast<char>(random());
        u32 textLength = 0;
        char* encoded = base64Encode(input.place(data), length, &textLength);
        const std::string text(encoded, textLength);
        kfree(encoded);
        ASSERT_EQ(text, referenceEncode(data)) << length << " bytes";
        if (length == 0) continue;
        u32 produced = 0;
        u8* decoded = base64Decode(input.place(text), textLength, &produced);
        ASSERT_NE(decoded, nullptr) << length << " bytes";
        EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), produced), data) << length << " bytes";
        kfree(decoded);
        // One foreign byte at each offset of the first group and line, so groups straddle it.
        for (u32 at : {0u, 1u, 2u, 3u, 5u, 71u, 72u, 73u}) {
            if (at > text.size()) continue;
            std::string strewn = text;
            strewn.insert(at, 1, "\r* \t"[at % 4]);
            EXPECT_EQ(decode(strewn), data) << length << " bytes, a foreign byte at " << at;
        }
    }
}

TEST_F(Base64, DecodingEdgesMatchACharacterAtATimeDecoder) {
    std::vector<std::string> texts = {
        "YWJj", "YWJjZ", "YWJjZG", "YWJjZGU", "Zm9v===", "Zm9vA===", "Zm9vA=B=", "Zm=9v", "=Zm9v", "Z=m9",
        "Zm9vYmFy\nZm9v=", "Zm9vYg==Zm9v", "Zm9vYg=\n=", "YW\n\nJj\n\nZA\n=\n=", "A", "AB", "ABC", "A=B=C=",
        "====Zm9v", "Zm9vY===", std::string("Zm9v\0YmFy", 9),
    };
    std::mt19937 random(4);
    const std::string characters = alphabet + "=\n *";
    for (int i = 0; i < 300; i++) {   // short texts of every mixture
        std::string t;
        for (u32 n = random() % 14; n > 0; n--) t += characters[random() % characters.size()];
        texts.push_back(t);
    }
    for (const std::string& t : texts) EXPECT_EQ(decode(t), referenceDecode(t).value_or("<null>")) << '"' << t << '"';
}

TEST_F(Base64, TextsLongerThanTheHeapsLargestBlockAreCountedBeforeDecoding) {
    const std::string junk(5u * 1024 * 1024, ' ');
    EXPECT_EQ(decode("YW" + junk + "Jj"), "abc");
    EXPECT_EQ(decode("YW" + junk + "J"), "<null>");
}

}  // namespace
