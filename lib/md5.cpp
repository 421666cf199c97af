// lib/md5.cpp
#include "lib/md5.h"
#include "kernel/lowlevel.h"
#include "kernel/tracer.h"
#include "memory/heap.h"

namespace {

constexpr u32 MD5_BLOCK_SIZE = 64;
constexpr u32 MD5_LENGTH_OFFSET = 56;   // where the bit count starts in the last block

// Per-step shift amounts and the sine-derived constants T[i] = floor(2^32 * |sin(i + 1)|) of RFC 1321.
constexpr u8 SHIFTS[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};
constexpr u32 T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The padding: one set bit, then zeros, up to the bit count.
constexpr u8 PADDING[MD5_BLOCK_SIZE * 2] = {0x80};

// A single-instruction rotate for the 64 steps of every block (rol32 rotates one bit at a time).
u32 rotateLeft(u32 x, u32 n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

void MD5Init(PMD5Context context) {
    TracerScope trace("MD5.MD5Init");
    fill_bytes(context, 0, sizeof(TMD5Context));
    context->BlockSize = MD5_BLOCK_SIZE;
    context->ABCD[0] = 0x67452301;
    context->ABCD[1] = 0xEFCDAB89;
    context->ABCD[2] = 0x98BADCFE;
    context->ABCD[3] = 0x10325476;
}

void MD5Transform(PMD5Context context, const u8* block) {
    TracerScope trace("MD5.MD5Transform");
    u32 x[16];
    for (u32 i = 0; i < 16; i++) x[i] = read_le32(block + 4 * i);

    u32 a = context->ABCD[0], b = context->ABCD[1], c = context->ABCD[2], d = context->ABCD[3];
    for (u32 i = 0; i < 64; i++) {
        u32 f;
        u32 k;
        if (i < 16) {
            f = (b & c) | (~b & d);
            k = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            k = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
        }
        u32 rotated = b + rotateLeft(a + f + x[k] + T[i], SHIFTS[i]);
        a = d;
        d = c;
        c = b;
        b = rotated;
    }
    context->ABCD[0] += a;
    context->ABCD[1] += b;
    context->ABCD[2] += c;
    context->ABCD[3] += d;
    context->ByteCount += MD5_BLOCK_SIZE;
}

void MD5Update(PMD5Context context, const void* data, u32 length) {
    TracerScope trace("MD5.MD5Update");
    if (length == 0) return;
    const u8* bytes = static_cast<const u8*>(data);

    if (context->BufferCount != 0) {
        u32 waiting = static_cast<u32>(context->BufferCount);
        u32 n = MD5_BLOCK_SIZE - waiting;
        if (n > length) n = length;
        copy_bytes(bytes, context->Buffer + waiting, n);
        context->BufferCount += n;
        bytes += n;
        length -= n;
        if (context->BufferCount == MD5_BLOCK_SIZE) {
            MD5Transform(context, context->Buffer);
            context->BufferCount = 0;
        } else {
            return;   // all of the input went behind the waiting bytes, and they must stay counted
        }
    }

    while (length >= MD5_BLOCK_SIZE) {
        MD5Transform(context, bytes);
        bytes += MD5_BLOCK_SIZE;
        length -= MD5_BLOCK_SIZE;
    }

    copy_bytes(bytes, context->Buffer, length);
    context->BufferCount = length;
}

void Invert(const void* source, void* destination, u32 length) {
    TracerScope trace("MD5.Invert");
    const u32* words = static_cast<const u32*>(source);
    u8* out = static_cast<u8*>(destination);
    for (u32 i = 0; i < length / 4; i++) {
        u32 w = words[i];
        out[4 * i] = static_cast<u8>(w);
        out[4 * i + 1] = static_cast<u8>(w >> 8);
        out[4 * i + 2] = static_cast<u8>(w >> 16);
        out[4 * i + 3] = static_cast<u8>(w >> 24);
    }
}

PMD5Digest MD5Final(PMD5Context context) {
    TracerScope trace("MD5.MD5Final");
    u64 bitCount = 8 * (context->ByteCount + context->BufferCount);

    u32 waiting = static_cast<u32>(context->BufferCount);
    u32 padLength = waiting < MD5_LENGTH_OFFSET ? MD5_LENGTH_OFFSET - waiting
                                                : MD5_BLOCK_SIZE + MD5_LENGTH_OFFSET - waiting;
    MD5Update(context, PADDING, padLength);

    u8 lengthBytes[8];
    for (u32 i = 0; i < 8; i++) lengthBytes[i] = static_cast<u8>(bitCount >> (8 * i));
    MD5Update(context, lengthBytes, sizeof(lengthBytes));

    PMD5Digest digest = static_cast<PMD5Digest>(kalloc(sizeof(TMD5Digest)));
    Invert(context->ABCD, digest->bytes, MD5_DIGEST_SIZE);
    fill_bytes(context, 0, sizeof(TMD5Context));
    return digest;
}

PMD5Digest MD5Buffer(const void* data, u32 length) {
    TracerScope trace("MD5.MD5Buffer");
    PMD5Context context = static_cast<PMD5Context>(kalloc(sizeof(TMD5Context)));
    MD5Init(context);
    MD5Update(context, data, length);
    PMD5Digest digest = MD5Final(context);
    kfree(context);
    return digest;
}
