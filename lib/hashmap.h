// lib/hashmap.h
// A string-keyed hash map with separate chaining. The map keeps its own heap copy of every key and stores
// values (pointers or any 32-bit value) as they are. A key's hash is the exclusive or of the four
// little-endian words of its MD5 digest; its bucket is hash mod bucketCount. The bucket array doubles when
// itemCount exceeds bucketCount times the load factor, compared in single precision. itemCount counts puts,
// replacements included, less successful removals.
#pragma once
#include "lib/types.h"

struct THashItem;
using PHashItem = THashItem*;
using DPHashItem = PHashItem*;

struct THashItem {
    PHashItem next;   // next item in the same bucket, null at the end of the chain
    char* key;        // the map's own copy
    u32 hash;         // kept so that growing does not hash again
    void* value;
};

struct THashMap {
    u32 bucketCount;
    float loadFactor;
    u32 itemCount;
    DPHashItem buckets;   // bucketCount chain heads, null when empty
};
using PHashMap = THashMap*;

constexpr u32 HASHMAP_DEFAULT_BUCKETS = 16;
constexpr float HASHMAP_DEFAULT_LOAD_FACTOR = 0.75f;

u32 hashKey(const char* key);
// The growth test, (float) itemCount > (float) bucketCount * loadFactor, rounded exactly as single-precision
// arithmetic rounds it; computed on the bit patterns, since the kernel has no floating-point instructions.
bool hashMapOverLoad(u32 itemCount, u32 bucketCount, float loadFactor);
// A bucket count of 0 is taken as 1, since every operation divides by it.
PHashMap newHashMap(u32 bucketCount, float loadFactor);
PHashMap newDefaultHashMap();   // 16 buckets, load factor 0.75
void hashMapPut(PHashMap map, const char* key, void* value);   // inserts or replaces
void* hashMapGet(PHashMap map, const char* key);               // null when absent
void hashMapRemove(PHashMap map, const char* key, bool freeValue);
// Where a dump goes: text, a signed decimal number, and text that ends the line. The kernel passes the root
// console's writeString, writeInt and writeStringLn.
struct THashMapWriter {
    void (*write)(const char* text);
    void (*writeInt)(i32 value);
    void (*writeLine)(const char* text);
};

// One line per non-empty bucket: Map[i]->(0)="key"->(1)="key" ... Values are not printed.
void hashMapDump(PHashMap map, const THashMapWriter& writer);
