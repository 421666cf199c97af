// MD5 and Base64 of the kernel library, each row beside OpenSSL doing the same work: "<row>/kovex" and
// "<row>/reference" pairs. The kernel's side runs on the host heap with the tracer recording, as in the
// booted kernel, so every labelled call pays for its label. Throughput counts the bytes of plain data.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <random>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "platform/tracer.h"
#include "lib/base64.h"
#include "lib/md5.h"
#include "memory/heap.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"   // MD5() is OpenSSL's plain one-shot digest

namespace {

constexpr u32 MiB = 1024 * 1024;

std::vector<u8> randomBytes(u32 length) {
    std::mt19937 random(length);
    std::vector<u8> data(length);
    for (u8& b : data) b = static_cast<u8>(random());
    return data;
}

void md5Kovex(benchmark::State& state, u32 length) {
    const std::vector<u8> data = randomBytes(length);
    for (auto _ : state) {
        PMD5Digest digest = MD5Buffer(data.data(), length);
        benchmark::DoNotOptimize(digest->bytes[0]);
        kfree(digest);
    }
    state.SetBytesProcessed(state.iterations() * length);
}

void md5Reference(benchmark::State& state, u32 length) {
    const std::vector<u8> data = randomBytes(length);
    unsigned char digest[MD5_DIGEST_LENGTH];
    for (auto _ : state) {
        MD5(data.data(), length, digest);
        benchmark::DoNotOptimize(digest[0]);
    }
    state.SetBytesProcessed(state.iterations() * length);
}

void encodeKovex(benchmark::State& state, u32 length) {
    const std::vector<u8> data = randomBytes(length);
    for (auto _ : state) {
        u32 written = 0;
        char* text = base64Encode(data.data(), length, &written);
        benchmark::DoNotOptimize(text[written - 1]);
        kfree(text);
    }
    state.SetBytesProcessed(state.iterations() * length);
}

void encodeReference(benchmark::State& state, u32 length) {
    const std::vector<u8> data = randomBytes(length);
    std::vector<unsigned char> text(4 * ((length + 2) / 3) + 1);
    for (auto _ : state) {
        int written = EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(length));
        benchmark::DoNotOptimize(text[written - 1]);
    }
    state.SetBytesProcessed(state.iterations() * length);
}

// Each decoder reads its own encoder's text: the kernel's broken into 72-character lines, OpenSSL's in one.
void decodeKovex(benchmark::State& state, u32 length) {
    const std::vector<u8> data = randomBytes(length);
    u32 textLength = 0;
    char* text = base64Encode(data.data(), length, &textLength);
    for (auto _ : state) {
        u32 produced = 0;
        u8* bytes = base64Decode(text, textLength, &produced);
        benchmark::DoNotOptimize(bytes[produced - 1]);
        kfree(bytes);
    }
    kfree(text);
    state.SetBytesProcessed(state.iterations() * length);
}

void decodeReference(benchmark::State& state, u32 length) {
    const std::vector<u8> data = randomBytes(length);
    std::vector<unsigned char> text(4 * ((length + 2) / 3) + 1);
    const int textLength = EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(length));
    std::vector<unsigned char> bytes(3 * (textLength / 4) + 3);
    for (auto _ : state) {
        int produced = EVP_DecodeBlock(bytes.data(), text.data(), textLength);
        benchmark::DoNotOptimize(bytes[produced - 1]);
    }
    state.SetBytesProcessed(state.iterations() * length);
}

using TCase = void (*)(benchmark::State&, u32);
void pair(const std::string& row, TCase kovex, TCase reference, u32 length) {
    benchmark::RegisterBenchmark((row + "/kovex").c_str(), kovex, length);
    benchmark::RegisterBenchmark((row + "/reference").c_str(), reference, length);
}

}  // namespace

int main(int argc, char** argv) {
    // One heap and one recording tracer for the whole run, as in the kernel: its ring fills with the
    // labels of the calls measured, each new label freeing the oldest.
    fake::boot_memory();
    tracer_enable();

    pair("md5_64B", md5Kovex, md5Reference, 64);
    pair("md5_4KiB", md5Kovex, md5Reference, 4096);
    pair("md5_1MiB", md5Kovex, md5Reference, MiB);
    pair("base64_encode_1MiB", encodeKovex, encodeReference, MiB);
    pair("base64_decode_1MiB", decodeKovex, decodeReference, MiB);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
