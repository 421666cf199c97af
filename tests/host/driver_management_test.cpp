// The driver registry: identifier matching with wildcards on either side, biANY, extension chains; devices
// offered to matching drivers in registration order until one accepts; forced loads; and what the registry
// keeps of what it was given.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "drivers/driver_management.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"

namespace {

constexpr u32 ANY = ID_ANY;

// What the load callbacks were given, in order.
std::vector<std::pair<std::string, void*>> calls;

template <bool ACCEPT>
bool load(void* device) {
    calls.push_back({ACCEPT ? "accepts" : "refuses", device});
    return ACCEPT;
}
bool loadSecond(void* device) {
    calls.push_back({"second", device});
    return true;
}

class DriverManagement : public ::testing::Test {
protected:
    void SetUp() override {
        fake::boot_memory();
        driver_management::init();
        calls.clear();
    }
};

struct MatchCase {
    TDeviceIdentifier a, b;
    bool match;
    const char* what;
};

TEST_F(DriverManagement, IdentifiersMatchWithWildcardsOnEitherSide) {
    const TDeviceIdentifier e1000 = {biPCI, 0x8086, ANY, ANY, ANY, 0x100E, nullptr};
    const MatchCase cases[] = {
        {e1000, {biPCI, 0x8086, 0x02, 0x00, 0x00, 0x100E, nullptr}, true, "E1000 driver, any class"},
        {e1000, {biPCI, 0x8086, 0x02, 0x00, 0x00, 0x100F, nullptr}, false, "another device ID"},
        {e1000, {biUSB, 0x8086, 0x02, 0x00, 0x00, 0x100E, nullptr}, false, "another bus"},
        {{biANY, 1, 2, 3, 4, 5, nullptr}, {biUSB, 1, 2, 3, 4, 5, nullptr}, true, "biANY in the first"},
        {{bii2c, 1, 2, 3, 4, 5, nullptr}, {biANY, 1, 2, 3, 4, 5, nullptr}, true, "biANY in the second"},
        {{biPCI, 1, 2, 3, 4, 5, nullptr}, {biPCI, ANY, ANY, ANY, ANY, ANY, nullptr}, true, "wildcards in the device"},
        {{biPCI, 1, 2, 3, 4, 5, nullptr}, {biPCI, 1, 2, 3, 4, 6, nullptr}, false, "id4 differs"},
        {{biPCI, 1, 2, 3, 4, 5, nullptr}, {biPCI, 1, 2, 9, 4, 5, nullptr}, false, "id2 differs"},
        {{biUnknown, 0, 0, 0, 0, 0, nullptr}, {biUnknown, 0, 0, 0, 0, 0, nullptr}, true, "two forced identifiers"},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(driver_management::identifiers_match(&c.a, &c.b), c.match) << c.what;
        EXPECT_EQ(driver_management::identifiers_match(&c.b, &c.a), c.match) << c.what << ", reversed";
    }
}

TEST_F(DriverManagement, ExtensionChainsMatchElementByElementAndOnlyAtTheSameLength) {
    TDevEx anyTail = {ANY, nullptr};
    TDevEx seven = {7, nullptr};
    TDevEx sixThenSeven = {6, &seven};
    TDevEx sixThenAny = {6, &anyTail};
    TDevEx eight = {8, nullptr};
    auto id = [](PDevEx ex) { return TDeviceIdentifier{biPCI, 1, 2, 3, 4, 5, ex}; };
    const MatchCase cases[] = {
        {id(&anyTail), id(nullptr), false, "a wildcard element never matches a missing chain"},
        {id(&anyTail), id(&seven), true, "a wildcard element"},
        {id(&seven), id(&eight), false, "different elements"},
        {id(&sixThenSeven), id(&sixThenAny), true, "two elements, wildcard last"},
        {id(&sixThenSeven), id(&seven), false, "different lengths"},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(driver_management::identifiers_match(&c.a, &c.b), c.match) << c.what;
        EXPECT_EQ(driver_management::identifiers_match(&c.b, &c.a), c.match) << c.what << ", reversed";
    }
    // The copy is deep: same words in the same order, none of the caller's elements.
    const TDeviceIdentifier original = id(&sixThenSeven);
    PDeviceIdentifier copy = driver_management::copy_identifier(&original);
    ASSERT_NE(copy->ex, nullptr);
    EXPECT_NE(copy->ex, &sixThenSeven);
    EXPECT_EQ(copy->ex->id, 6u);
    ASSERT_NE(copy->ex->next, nullptr);
    EXPECT_NE(copy->ex->next, &seven);
    EXPECT_EQ(copy->ex->next->id, 7u);
    EXPECT_EQ(copy->ex->next->next, nullptr);
    EXPECT_EQ(copy->id4, 5u);
}

TEST_F(DriverManagement, ADeviceGoesToTheFirstMatchingDriverThatAccepts) {
    const TDeviceIdentifier storage = {biPCI, ANY, 0x01, 0x01, ANY, ANY, nullptr};
    const TDeviceIdentifier network = {biPCI, 0x8086, ANY, ANY, ANY, 0x100E, nullptr};
    driver_management::register_driver("Net", &network, load<true>);
    driver_management::register_driver("Picky", &storage, load<false>);
    driver_management::register_driver("Taker", &storage, loadSecond);
    driver_management::register_driver("Late", &storage, load<true>);
    fake::reset();
    int record = 42;
    const TDeviceIdentifier disk = {biPCI, 0x8086, 0x01, 0x01, 0x80, 0x7010, nullptr};
    PDriverRegistration taken = driver_management::register_device("PCI Device", &disk, &record);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(std::string(taken->name), "Taker");
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, void*>>{{"refuses", &record}, {"second", &record}}));
    PDriverRegistration d = driver_management::driver_list();
    std::vector<std::pair<std::string, bool>> drivers;
    for (; d != nullptr; d = d->next) drivers.push_back({d->name, d->loaded});
    EXPECT_EQ(drivers, (std::vector<std::pair<std::string, bool>>{
                           {"Net", false}, {"Picky", false}, {"Taker", true}, {"Late", false}}));
    PDeviceRegistration device = driver_management::device_list();
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->loaded);
    EXPECT_EQ(device->driver, taken);
    EXPECT_NE(device->identifier, &disk);
    EXPECT_EQ(device->identifier->id4, 0x7010u);
    EXPECT_EQ(fake::machine().serial_text(),
              "[Driver Management] New Device Registered: PCI Device \r\n"
              "[Driver Management] Device/Driver Match: PCI Device->Picky \r\n"
              "[Driver Management] Device/Driver Match: PCI Device->Taker \r\n"
              "[Driver Management] Driver (Taker) successfully loaded. \r\n");
}

TEST_F(DriverManagement, ADeviceRegisteredBeforeItsDriverStaysUnloaded) {
    const TDeviceIdentifier usb = {biPCI, 0x8086, 0x0C, 0x03, 0x00, 0x7020, nullptr};
    EXPECT_EQ(driver_management::register_device("PCI Device", &usb, nullptr), nullptr);
    const TDeviceIdentifier uhci = {biPCI, ANY, 0x0C, 0x03, 0x00, ANY, nullptr};
    driver_management::register_driver("USB-UHCI Driver", &uhci, load<true>);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(driver_management::device_list()->loaded);
    EXPECT_EQ(driver_management::device_list()->driver, nullptr);
    EXPECT_FALSE(driver_management::driver_list()->loaded);
}

TEST_F(DriverManagement, AForcedDriverLoadsAtOnceWithNoDeviceAndStillTakesPartInMatching) {
    fake::reset();
    const TDeviceIdentifier none = {biUnknown, 0, 0, 0, 0, 0, nullptr};
    char name[] = "PS/2 Keyboard";
    driver_management::register_driver_ex(name, &none, load<false>, true);
    name[0] = 'X';   // the registry keeps its own copy of the name
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, void*>>{{"refuses", nullptr}}));
    ASSERT_NE(driver_management::driver_list(), nullptr);
    EXPECT_TRUE(driver_management::driver_list()->loaded);   // whatever the callback answered
    EXPECT_EQ(std::string(driver_management::driver_list()->name), "PS/2 Keyboard");
    EXPECT_EQ(fake::machine().serial_text(),
              "[Driver Management] New Driver Registered: PS/2 Keyboard \r\n"
              "[Driver Management] Driver (PS/2 Keyboard) forced to load. \r\n");
    driver_management::register_driver("dropped", nullptr, load<true>);   // no identifier: nothing at all
    EXPECT_EQ(driver_management::driver_list()->next, nullptr);
    int record = 0;
    calls.clear();
    EXPECT_EQ(driver_management::register_device("odd", &none, &record), nullptr);   // it refuses this one too
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, void*>>{{"refuses", &record}}));
}

}  // namespace
