// lib/hashmap.cpp
#include "lib/hashmap.h"
#include "platform/lowlevel.h"
#include "lib/md5.h"
#include "lib/strings.h"
#include "memory/heap.h"

namespace {

// Single-precision arithmetic for the growth test, done on the bit patterns: the kernel is built without
// floating-point instructions, and the test must round exactly as an IEEE 754 single would.
constexpr u32 FLOAT_EXPONENT_BIAS = 127;
constexpr u32 FLOAT_MANTISSA_BITS = 23;
constexpr u32 FLOAT_SIGN = 0x80000000u;
constexpr u32 FLOAT_INFINITY = 0x7F800000u;
constexpr u32 FLOAT_QUIET_NAN = 0x7FC00000u;

u32 highestBit(u64 x) {
    u32 p = 0;
    while (x >>= 1) p++;
    return p;
}

// The nearest single (ties to even) to m * 2^e for m > 0, with the given sign; overflow gives infinity,
// tiny values become subnormal or zero.
u32 roundToSingle(u32 sign, u64 m, i32 e) {
    // Bring m to 24 significant bits (bit 23 the leading one) and note what was shifted out.
    i32 top = static_cast<i32>(highestBit(m));
    i32 exponent = e + top;                         // the value is 1.xxx * 2^exponent
    i32 shift = top - static_cast<i32>(FLOAT_MANTISSA_BITS);
    i32 minimumExponent = 1 - static_cast<i32>(FLOAT_EXPONENT_BIAS);
    if (exponent < minimumExponent) shift += minimumExponent - exponent;   // subnormal: fewer bits remain
    u64 mantissa;
    if (shift <= 0) {
        mantissa = m << -shift;
    } else if (shift > 63) {
        mantissa = 0;   // far below the smallest subnormal, and below half of it: rounds to zero
    } else {
        mantissa = m >> shift;
        u64 rest = m & ((u64{1} << shift) - 1);
        u64 half = u64{1} << (shift - 1);
        if (rest > half || (rest == half && (mantissa & 1) != 0)) mantissa++;
    }
    // Rounding may carry into a new leading bit, which lifts the exponent by one.
    if (mantissa >> (FLOAT_MANTISSA_BITS + 1) != 0) {
        mantissa >>= 1;
        exponent++;
    }
    if (mantissa >> FLOAT_MANTISSA_BITS == 0) return sign | static_cast<u32>(mantissa);   // subnormal or zero
    if (exponent < minimumExponent) exponent = minimumExponent;   // a subnormal that rounded up to normal
    i32 biased = exponent + static_cast<i32>(FLOAT_EXPONENT_BIAS);
    if (biased >= 0xFF) return sign | FLOAT_INFINITY;
    return sign | static_cast<u32>(biased) << FLOAT_MANTISSA_BITS |
           (static_cast<u32>(mantissa) & ((1u << FLOAT_MANTISSA_BITS) - 1));
}

u32 singleFromUnsigned(u32 x) { return x == 0 ? 0 : roundToSingle(0, x, 0); }

bool isNaN(u32 f) { return (f & ~FLOAT_SIGN) > FLOAT_INFINITY; }

u32 multiplySingles(u32 a, u32 b) {
    u32 sign = (a ^ b) & FLOAT_SIGN;
    if (isNaN(a) || isNaN(b)) return FLOAT_QUIET_NAN;
    u32 ea = (a >> FLOAT_MANTISSA_BITS) & 0xFF, eb = (b >> FLOAT_MANTISSA_BITS) & 0xFF;
    u32 ma = a & ((1u << FLOAT_MANTISSA_BITS) - 1), mb = b & ((1u << FLOAT_MANTISSA_BITS) - 1);
    bool zeroA = ea == 0 && ma == 0, zeroB = eb == 0 && mb == 0;
    if (ea == 0xFF || eb == 0xFF) return (zeroA || zeroB) ? FLOAT_QUIET_NAN : (sign | FLOAT_INFINITY);
    if (zeroA || zeroB) return sign;
    // Value = mantissa * 2^(exponent - bias - 23), with the implicit one for normal numbers.
    i32 xa = (ea == 0 ? 1 : static_cast<i32>(ea)) - static_cast<i32>(FLOAT_EXPONENT_BIAS + FLOAT_MANTISSA_BITS);
    i32 xb = (eb == 0 ? 1 : static_cast<i32>(eb)) - static_cast<i32>(FLOAT_EXPONENT_BIAS + FLOAT_MANTISSA_BITS);
    if (ea != 0) ma |= 1u << FLOAT_MANTISSA_BITS;
    if (eb != 0) mb |= 1u << FLOAT_MANTISSA_BITS;
    return roundToSingle(sign, static_cast<u64>(ma) * mb, xa + xb);
}

// a > b for two singles, as the hardware compares them: false when either is a NaN, and -0 equals +0.
bool singleGreater(u32 a, u32 b) {
    if (isNaN(a) || isNaN(b)) return false;
    if (((a | b) & ~FLOAT_SIGN) == 0) return false;
    bool negativeA = (a & FLOAT_SIGN) != 0, negativeB = (b & FLOAT_SIGN) != 0;
    if (negativeA != negativeB) return negativeB;
    return negativeA ? (a & ~FLOAT_SIGN) < (b & ~FLOAT_SIGN) : a > b;
}

DPHashItem newBuckets(u32 count) {
    DPHashItem buckets = static_cast<DPHashItem>(kalloc(count * sizeof(PHashItem)));
    for (u32 i = 0; i < count; i++) buckets[i] = nullptr;
    return buckets;
}

void appendToBucket(DPHashItem buckets, u32 bucket, PHashItem item) {
    if (buckets[bucket] == nullptr) {
        buckets[bucket] = item;
        return;
    }
    PHashItem last = buckets[bucket];
    while (last->next != nullptr) last = last->next;
    last->next = item;
}

// The item holding `key` in the chain that starts at `head`, or null. `previous` receives the item before it:
// null at the head, and the chain's last item when the key is absent.
PHashItem findInChain(PHashItem head, const char* key, PHashItem& previous) {
    previous = nullptr;
    PHashItem item = head;
    while (item != nullptr && !stringEquals(item->key, key)) {
        previous = item;
        item = item->next;
    }
    return item;
}

// Doubles the bucket array when the map holds more items than its load allows. Items keep the order of the
// old walk within each new bucket.
void growIfNeeded(PHashMap map) {
    if (!hashMapOverLoad(map->itemCount, map->bucketCount, map->loadFactor)) return;
    u32 n = 2 * map->bucketCount;
    if (n < map->bucketCount) return;   // no larger array can be addressed
    DPHashItem grown = newBuckets(n);
    for (u32 b = 0; b < map->bucketCount; b++) {
        PHashItem item = map->buckets[b];
        while (item != nullptr) {
            PHashItem next = item->next;
            item->next = nullptr;
            appendToBucket(grown, item->hash % n, item);
            item = next;
        }
    }
    kfree(map->buckets);
    map->buckets = grown;
    map->bucketCount = n;
}

}  // namespace

bool hashMapOverLoad(u32 itemCount, u32 bucketCount, float loadFactor) {
    u32 limit = multiplySingles(singleFromUnsigned(bucketCount), __builtin_bit_cast(u32, loadFactor));
    return singleGreater(singleFromUnsigned(itemCount), limit);
}

u32 hashKey(const char* key) {
    PMD5Digest digest = MD5Buffer(key, stringSize(key));
    u32 hash = 0;
    for (u32 i = 0; i < MD5_DIGEST_SIZE; i += 4) hash ^= read_le32(digest->bytes + i);
    kfree(digest);
    return hash;
}

PHashMap newHashMap(u32 bucketCount, float loadFactor) {
    if (bucketCount == 0) bucketCount = 1;
    PHashMap map = static_cast<PHashMap>(kalloc(sizeof(THashMap)));
    map->bucketCount = bucketCount;
    map->loadFactor = loadFactor;
    map->itemCount = 0;
    map->buckets = newBuckets(bucketCount);
    return map;
}

PHashMap newDefaultHashMap() { return newHashMap(HASHMAP_DEFAULT_BUCKETS, HASHMAP_DEFAULT_LOAD_FACTOR); }

void hashMapPut(PHashMap map, const char* key, void* value) {
    if (map == nullptr || key == nullptr) return;
    u32 h = hashKey(key);
    u32 b = h % map->bucketCount;

    PHashItem last;
    PHashItem item = findInChain(map->buckets[b], key, last);
    if (item == nullptr) {
        item = static_cast<PHashItem>(kalloc(sizeof(THashItem)));
        fill_bytes(item, 0, sizeof(THashItem));
        if (last == nullptr) {
            map->buckets[b] = item;
        } else {
            last->next = item;
        }
        item->key = stringCopy(key);
    }
    item->value = value;
    item->hash = h;
    map->itemCount++;
    growIfNeeded(map);
}

void* hashMapGet(PHashMap map, const char* key) {
    if (map == nullptr || key == nullptr) return nullptr;
    PHashItem previous;
    PHashItem item = findInChain(map->buckets[hashKey(key) % map->bucketCount], key, previous);
    return item == nullptr ? nullptr : item->value;
}

void hashMapRemove(PHashMap map, const char* key, bool freeValue) {
    if (map == nullptr || key == nullptr) return;
    u32 b = hashKey(key) % map->bucketCount;
    PHashItem previous;
    PHashItem item = findInChain(map->buckets[b], key, previous);
    if (item == nullptr) return;
    if (previous == nullptr) {
        map->buckets[b] = item->next;
    } else {
        previous->next = item->next;
    }
    kfree(item->key);
    if (freeValue && item->value != nullptr) kfree(item->value);
    kfree(item);
    map->itemCount--;
}

void hashMapDump(PHashMap map, const THashMapWriter& writer) {
    if (map == nullptr) return;
    for (u32 i = 0; i < map->bucketCount; i++) {
        PHashItem item = map->buckets[i];
        if (item == nullptr) continue;
        writer.write("Map[");
        writer.writeInt(static_cast<i32>(i));
        writer.write("]->(0)=\"");
        writer.write(item->key);
        writer.write("\"");
        u32 k = 1;
        for (item = item->next; item != nullptr; item = item->next, k++) {
            writer.write("->(");
            writer.writeInt(static_cast<i32>(k));
            writer.write(")=\"");
            writer.write(item->key);
            writer.write("\"");
        }
        writer.writeLine(" ");
    }
}
