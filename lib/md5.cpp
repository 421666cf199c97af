// lib/md5.cpp
#include "lib/md5.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "memory/heap.h"

namespace {

constexpr u32 MD5_BLOCK_SIZE = 64;
constexpr u32 MD5_LENGTH_OFFSET = 56;   // where the bit count starts in the last block

// A little-endian word of the message. Written byte by byte, it compiles to a single load on x86, and
// inline: it is read 64 times a block.
inline u32 word(const u8* block, u32 index) {
    const u8* p = block + 4 * index;
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

inline u32 rotateLeft(u32 x, u32 n) { return (x << n) | (x >> (32 - n)); }

// The four round functions of RFC 1321, each folded into one step a = b + ((a + f(b, c, d) + X[k] + T[i]) <<< s).
// F picks c or d by the bits of b, in the form with one operation fewer. G's two terms share no bits, so
// they are added one at a time rather than combined first, which shortens the dependency chain on b.
inline void stepF(u32& a, u32 b, u32 c, u32 d, u32 x, u32 t, u32 s) {
    a += (d ^ (b & (c ^ d))) + x + t;
    a = rotateLeft(a, s) + b;
}
inline void stepG(u32& a, u32 b, u32 c, u32 d, u32 x, u32 t, u32 s) {
    a += (c & ~d) + x + t;
    a += b & d;
    a = rotateLeft(a, s) + b;
}
inline void stepH(u32& a, u32 b, u32 c, u32 d, u32 x, u32 t, u32 s) {
    a += (b ^ c ^ d) + x + t;
    a = rotateLeft(a, s) + b;
}
inline void stepI(u32& a, u32 b, u32 c, u32 d, u32 x, u32 t, u32 s) {
    a += (c ^ (b | ~d)) + x + t;
    a = rotateLeft(a, s) + b;
}

// The compression of `blocks` consecutive 64-byte blocks into abcd: the 64 steps of each written out, with
// the message word, sine constant T[i] = floor(2^32 * |sin(i + 1)|) and shift of every step in place.
void compress(u32 abcd[4], const u8* data, u32 blocks) {
    u32 a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    for (; blocks > 0; blocks--, data += MD5_BLOCK_SIZE) {
        const u32 a0 = a, b0 = b, c0 = c, d0 = d;
        const u8* x = data;

        stepF(a, b, c, d, word(x, 0), 0xd76aa478, 7);
        stepF(d, a, b, c, word(x, 1), 0xe8c7b756, 12);
        stepF(c, d, a, b, word(x, 2), 0x242070db, 17);
        stepF(b, c, d, a, word(x, 3), 0xc1bdceee, 22);
        stepF(a, b, c, d, word(x, 4), 0xf57c0faf, 7);
        stepF(d, a, b, c, word(x, 5), 0x4787c62a, 12);
        stepF(c, d, a, b, word(x, 6), 0xa8304613, 17);
        stepF(b, c, d, a, word(x, 7), 0xfd469501, 22);
        stepF(a, b, c, d, word(x, 8), 0x698098d8, 7);
        stepF(d, a, b, c, word(x, 9), 0x8b44f7af, 12);
        stepF(c, d, a, b, word(x, 10), 0xffff5bb1, 17);
        stepF(b, c, d, a, word(x, 11), 0x895cd7be, 22);
        stepF(a, b, c, d, word(x, 12), 0x6b901122, 7);
        stepF(d, a, b, c, word(x, 13), 0xfd987193, 12);
        stepF(c, d, a, b, word(x, 14), 0xa679438e, 17);
        stepF(b, c, d, a, word(x, 15), 0x49b40821, 22);

        stepG(a, b, c, d, word(x, 1), 0xf61e2562, 5);
        stepG(d, a, b, c, word(x, 6), 0xc040b340, 9);
        stepG(c, d, a, b, word(x, 11), 0x265e5a51, 14);
        stepG(b, c, d, a, word(x, 0), 0xe9b6c7aa, 20);
        stepG(a, b, c, d, word(x, 5), 0xd62f105d, 5);
        stepG(d, a, b, c, word(x, 10), 0x02441453, 9);
        stepG(c, d, a, b, word(x, 15), 0xd8a1e681, 14);
        stepG(b, c, d, a, word(x, 4), 0xe7d3fbc8, 20);
        stepG(a, b, c, d, word(x, 9), 0x21e1cde6, 5);
        stepG(d, a, b, c, word(x, 14), 0xc33707d6, 9);
        stepG(c, d, a, b, word(x, 3), 0xf4d50d87, 14);
        stepG(b, c, d, a, word(x, 8), 0x455a14ed, 20);
        stepG(a, b, c, d, word(x, 13), 0xa9e3e905, 5);
        stepG(d, a, b, c, word(x, 2), 0xfcefa3f8, 9);
        stepG(c, d, a, b, word(x, 7), 0x676f02d9, 14);
        stepG(b, c, d, a, word(x, 12), 0x8d2a4c8a, 20);

        stepH(a, b, c, d, word(x, 5), 0xfffa3942, 4);
        stepH(d, a, b, c, word(x, 8), 0x8771f681, 11);
        stepH(c, d, a, b, word(x, 11), 0x6d9d6122, 16);
        stepH(b, c, d, a, word(x, 14), 0xfde5380c, 23);
        stepH(a, b, c, d, word(x, 1), 0xa4beea44, 4);
        stepH(d, a, b, c, word(x, 4), 0x4bdecfa9, 11);
        stepH(c, d, a, b, word(x, 7), 0xf6bb4b60, 16);
        stepH(b, c, d, a, word(x, 10), 0xbebfbc70, 23);
        stepH(a, b, c, d, word(x, 13), 0x289b7ec6, 4);
        stepH(d, a, b, c, word(x, 0), 0xeaa127fa, 11);
        stepH(c, d, a, b, word(x, 3), 0xd4ef3085, 16);
        stepH(b, c, d, a, word(x, 6), 0x04881d05, 23);
        stepH(a, b, c, d, word(x, 9), 0xd9d4d039, 4);
        stepH(d, a, b, c, word(x, 12), 0xe6db99e5, 11);
        stepH(c, d, a, b, word(x, 15), 0x1fa27cf8, 16);
        stepH(b, c, d, a, word(x, 2), 0xc4ac5665, 23);

        stepI(a, b, c, d, word(x, 0), 0xf4292244, 6);
        stepI(d, a, b, c, word(x, 7), 0x432aff97, 10);
        stepI(c, d, a, b, word(x, 14), 0xab9423a7, 15);
        stepI(b, c, d, a, word(x, 5), 0xfc93a039, 21);
        stepI(a, b, c, d, word(x, 12), 0x655b59c3, 6);
        stepI(d, a, b, c, word(x, 3), 0x8f0ccc92, 10);
        stepI(c, d, a, b, word(x, 10), 0xffeff47d, 15);
        stepI(b, c, d, a, word(x, 1), 0x85845dd1, 21);
        stepI(a, b, c, d, word(x, 8), 0x6fa87e4f, 6);
        stepI(d, a, b, c, word(x, 15), 0xfe2ce6e0, 10);
        stepI(c, d, a, b, word(x, 6), 0xa3014314, 15);
        stepI(b, c, d, a, word(x, 13), 0x4e0811a1, 21);
        stepI(a, b, c, d, word(x, 4), 0xf7537e82, 6);
        stepI(d, a, b, c, word(x, 11), 0xbd3af235, 10);
        stepI(c, d, a, b, word(x, 2), 0x2ad7d2bb, 15);
        stepI(b, c, d, a, word(x, 9), 0xeb86d391, 21);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    abcd[0] = a;
    abcd[1] = b;
    abcd[2] = c;
    abcd[3] = d;
}

// Clears the whole context a word at a time (it is a whole number of aligned words). The stores are volatile
// so the compiler keeps them as they are instead of calling a memset the kernel does not have.
static_assert(sizeof(TMD5Context) % 4 == 0 && alignof(TMD5Context) >= 4);
void clearContext(PMD5Context context) {
    volatile u32* words = reinterpret_cast<volatile u32*>(context);
    for (u32 i = 0; i < sizeof(TMD5Context) / 4; i++) words[i] = 0;
}

void initialise(PMD5Context context) {
    clearContext(context);
    context->BlockSize = MD5_BLOCK_SIZE;
    context->ABCD[0] = 0x67452301;
    context->ABCD[1] = 0xEFCDAB89;
    context->ABCD[2] = 0x98BADCFE;
    context->ABCD[3] = 0x10325476;
}

void transform(PMD5Context context, const u8* data, u32 blocks) {
    compress(context->ABCD, data, blocks);
    context->ByteCount += static_cast<u64>(blocks) * MD5_BLOCK_SIZE;
}

void update(PMD5Context context, const u8* bytes, u32 length) {
    if (length == 0) return;
    if (context->BufferCount != 0) {
        u32 waiting = static_cast<u32>(context->BufferCount);
        u32 n = MD5_BLOCK_SIZE - waiting;
        if (n > length) n = length;
        copy_bytes(bytes, context->Buffer + waiting, n);
        context->BufferCount += n;
        bytes += n;
        length -= n;
        if (context->BufferCount != MD5_BLOCK_SIZE) return;   // all of it went behind the waiting bytes
        transform(context, context->Buffer, 1);
        context->BufferCount = 0;
    }
    const u32 blocks = length / MD5_BLOCK_SIZE;
    if (blocks != 0) transform(context, bytes, blocks);
    bytes += blocks * MD5_BLOCK_SIZE;
    length -= blocks * MD5_BLOCK_SIZE;
    copy_bytes(bytes, context->Buffer, length);
    context->BufferCount = length;
}

void invert(const void* source, void* destination, u32 length) {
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

// The padding goes straight into the waiting block: a set bit behind the message, zeros, and the message's
// length in bits as 8 little-endian bytes at its end, in a block of its own when fewer than 9 bytes are left.
PMD5Digest finish(PMD5Context context) {
    const u64 bitCount = 8 * (context->ByteCount + context->BufferCount);
    u8* block = context->Buffer;
    u32 used = static_cast<u32>(context->BufferCount);
    block[used++] = 0x80;
    if (used > MD5_LENGTH_OFFSET) {
        fill_bytes(block + used, 0, MD5_BLOCK_SIZE - used);
        transform(context, block, 1);
        used = 0;
    }
    fill_bytes(block + used, 0, MD5_LENGTH_OFFSET - used);
    for (u32 i = 0; i < 8; i++) block[MD5_LENGTH_OFFSET + i] = static_cast<u8>(bitCount >> (8 * i));
    transform(context, block, 1);

    PMD5Digest digest = static_cast<PMD5Digest>(kalloc(sizeof(TMD5Digest)));
    invert(context->ABCD, digest->bytes, MD5_DIGEST_SIZE);
    clearContext(context);
    return digest;
}

}  // namespace

// Each operation records its own label once; what it does inside (the blocks it compresses, the padding
// that MD5Final adds) records nothing more.
void MD5Init(PMD5Context context) {
    TracerScope trace("MD5.MD5Init");
    initialise(context);
}

void MD5Transform(PMD5Context context, const u8* block) {
    TracerScope trace("MD5.MD5Transform");
    transform(context, block, 1);
}

void MD5Update(PMD5Context context, const void* data, u32 length) {
    TracerScope trace("MD5.MD5Update");
    update(context, static_cast<const u8*>(data), length);
}

void Invert(const void* source, void* destination, u32 length) {
    TracerScope trace("MD5.Invert");
    invert(source, destination, length);
}

PMD5Digest MD5Final(PMD5Context context) {
    TracerScope trace("MD5.MD5Final");
    return finish(context);
}

PMD5Digest MD5Buffer(const void* data, u32 length) {
    TracerScope trace("MD5.MD5Buffer");
    PMD5Context context = static_cast<PMD5Context>(kalloc(sizeof(TMD5Context)));
    initialise(context);
    update(context, static_cast<const u8*>(data), length);
    PMD5Digest digest = finish(context);
    kfree(context);
    return digest;
}
