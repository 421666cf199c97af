// net/nettypes.h
// What every layer of the network stack shares. So far: the Internet checksum (RFC 1071).
#pragma once
#include "lib/types.h"

// The ones'-complement sum of the data taken as little-endian 16-bit words (an odd last byte lands in the
// low half, as RFC 1071 pads it on a little-endian machine), folded to 16 bits and inverted. Only the low 16
// bits of length are used. Stored low byte first, the low 16 bits of the result put the checksum into a
// header field in network order; the field itself must be zero while the sum is taken.
u32 calculateChecksum(const void* data, u32 length);
