// The DHCP option parser on arbitrary messages: readOptions over the bytes as they arrived (an exactly sized
// heap copy, so a read past the end is caught), then every parsed option read through the value accessors,
// and the list written out again with writeOptions. The written message must have the size the list
// announces, and parsing it again must give the same options.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "support/fuzz_machine.h"
#include "memory/heap.h"
#include "net/dhcp.h"

namespace {

using fuzz::require;

struct Option {
    u32 code;
    std::vector<u8> value;
    bool operator==(const Option&) const = default;
};

std::vector<Option> parse(const u8* message, u32 length) {
    dhcp::PDHCPOptions list = dhcp::newOptions();
    dhcp::readOptions(list, message, static_cast<u16>(length));
    std::vector<Option> options;
    for (u32 i = 0; i < dhcp::getOptionsCount(list); i++) {
        dhcp::PDHCPOption o = dhcp::getOption(list, i);
        require(o->code < 256 && o->length < 256, "an option field out of range");
        require((o->length == 0) == (o->data == nullptr), "an option's value does not match its length");
        options.push_back({o->code, o->data ? std::vector<u8>(o->data, o->data + o->length) : std::vector<u8>()});
    }
    dhcp::freeOptions(list);
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
    static const bool started = (fake::boot_memory(), true);
    (void)started;
    if (length > 0xFFFF) return 0;
    std::vector<u8> message(input, input + length);

    dhcp::PDHCPOptions list = dhcp::newOptions();
    dhcp::readOptions(list, message.data(), static_cast<u16>(length));
    for (u32 i = 0; i < dhcp::getOptionsCount(list); i++) {
        dhcp::PDHCPOption o = dhcp::getOption(list, i);
        dhcp::getEndianCorrectValue16(o);
        dhcp::getEndianCorrectValue32(o);
        dhcp::getValue8(o);
    }
    dhcp::PDHCPHeader header = static_cast<dhcp::PDHCPHeader>(kalloc(sizeof(dhcp::TDHCPHeader)));
    std::memset(header, 0, sizeof(dhcp::TDHCPHeader));
    u16 size = 0;
    u8* written = dhcp::writeOptions(header, list, &size);
    require(size == dhcp::calculateOptionsSize(list) + sizeof(dhcp::TDHCPHeader), "writeOptions' size is not the list's");

    const std::vector<Option> first = parse(message.data(), static_cast<u32>(length));
    std::vector<Option> again = parse(written, size);
    // A value-less record at the very end (a PAD, an END, an empty option) is written as its last bytes, which
    // the parser, by its rule, turns into no record.
    std::vector<Option> expected = first;
    if (!expected.empty() && expected.back().value.empty() && again.size() + 1 == expected.size()) expected.pop_back();
    require(again == expected, "the written options do not parse back to the same list");

    kfree(written);
    kfree(header);
    dhcp::freeOptions(list);
    return 0;
}
