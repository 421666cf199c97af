// lib/md5.h
// The MD5 message digest of RFC 1321, computed incrementally through a context record. Digests come back
// in a fresh 16-byte heap block (A, B, C, D as little-endian words) that the caller frees with kfree.
// The md5sum program and the hash map's key hashing use it.
#pragma once
#include "lib/types.h"

struct TMD5Context {
    u32 BlockSize;      // 64, the block length in bytes
    u32 ABCD[4];        // the chaining state A, B, C, D
    u64 BufferCount;    // bytes waiting in Buffer
    u8 Buffer[64];      // the incomplete block
    u64 ByteCount;      // bytes already run through MD5Transform
    u8 Digest[16];      // not used
};
using PMD5Context = TMD5Context*;
static_assert(sizeof(TMD5Context) == 116);

constexpr u32 MD5_DIGEST_SIZE = 16;
struct TMD5Digest {
    u8 bytes[MD5_DIGEST_SIZE];
};
using PMD5Digest = TMD5Digest*;
static_assert(sizeof(TMD5Digest) == MD5_DIGEST_SIZE);

void MD5Init(PMD5Context context);
void MD5Update(PMD5Context context, const void* data, u32 length);
void MD5Transform(PMD5Context context, const u8* block);   // one 64-byte block into ABCD
PMD5Digest MD5Final(PMD5Context context);                 // pads, returns the digest, clears the context
PMD5Digest MD5Buffer(const void* data, u32 length);
// Copies length / 4 32-bit words from source to destination as little-endian bytes.
void Invert(const void* source, void* destination, u32 length);
