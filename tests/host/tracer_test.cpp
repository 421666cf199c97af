// Tracer: the ring of the 40 newest labels and its heap copies, and the fault screen's call stack built
// from it.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "platform/fault.h"
#include "platform/tracer.h"
#include "memory/heap.h"

namespace {

std::vector<std::string> ring() {
    std::vector<std::string> labels;
    for (u32 i = 0; i < tracer_capacity(); i++) labels.push_back(tracer_get(i) ? tracer_get(i) : "(null)");
    return labels;
}

class Tracer : public ::testing::Test {
protected:
    void SetUp() override { fake::boot_memory(); }
    void TearDown() override { tracer_disable(); }
};

TEST_F(Tracer, InitRecordsKmainAlone) {
    tracer_push("before init");   // disabled: not recorded
    EXPECT_EQ(tracer_newest(), nullptr);
    tracer_init();
    EXPECT_STREQ(tracer_newest(), "kmain");
    for (u32 i = 1; i < 40; i++) EXPECT_EQ(tracer_get(i), nullptr) << i;
    EXPECT_EQ(tracer_get(40), nullptr);
    EXPECT_EQ(tracer_get(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(tracer_capacity(), 40u);
}

TEST_F(Tracer, PushesKeepTheFortyNewestAndFreeWhatFallsOff) {
    tracer_init();
    std::vector<std::string> labels;
    char label[16];
    for (int i = 1; i <= 40; i++) {   // with "kmain", 41 pushes
        std::snprintf(label, sizeof label, "op.%d", i);
        tracer_push(label);
    }
    label[0] = 0;   // the ring holds copies, not the caller's buffer
    EXPECT_STREQ(tracer_get(0), "op.40");
    EXPECT_STREQ(tracer_get(39), "op.1");
    for (u32 i = 0; i < 40; i++) EXPECT_NE(ring()[i], "kmain") << i;
    EXPECT_EQ(fake::live_allocations(), 40u);   // "kmain"'s copy was given back
    for (int i = 0; i < 100; i++) tracer_push("loop");
    EXPECT_EQ(fake::live_allocations(), 40u);
}

// The tracer lies below the heap and copies labels through the allocator installed at start-up; before one
// is installed nothing is recorded, and the copies come from and go back to the installed one.
namespace counting {
u32 allocations = 0, frees = 0;
void* allocate(u32 size) { allocations++; return kalloc(size); }
void release(void* pointer) { frees++; kfree(pointer); }
}  // namespace counting

TEST_F(Tracer, LabelsAreCopiedThroughTheInstalledAllocatorAndNotBeforeOneIs) {
    tracer_set_allocator(nullptr, nullptr);
    tracer_init();
    EXPECT_EQ(tracer_newest(), nullptr);   // "kmain" had nowhere to go
    counting::allocations = counting::frees = 0;
    tracer_set_allocator(counting::allocate, counting::release);
    for (int i = 0; i < 45; i++) tracer_push("op");
    EXPECT_EQ(counting::allocations, 45u);
    EXPECT_EQ(counting::frees, 5u);        // what fell off the end of the ring
    EXPECT_STREQ(tracer_get(39), "op");
    tracer_set_allocator(kalloc, kfree);
}

TEST_F(Tracer, DisabledTracerKeepsItsRing) {
    tracer_init();
    tracer_push("a");
    tracer_push("b");
    std::vector<std::string> before = ring();
    const char* newest = tracer_newest();
    tracer_disable();
    for (int i = 0; i < 50; i++) tracer_push("ignored");
    EXPECT_EQ(ring(), before);
    EXPECT_EQ(tracer_newest(), newest);
    tracer_enable();
    tracer_push("c");
    EXPECT_STREQ(tracer_get(0), "c");
    EXPECT_STREQ(tracer_get(1), "b");
}

TEST_F(Tracer, PushWhoseCopyGrowsTheHeapRecordsOnlyItself) {
    tracer_init();
    kalloc(HEAP_MAX_REQUEST - HEAP_BLOCK_SIZE);   // the first page is now full
    tracer_push("grows");   // its copy needs a new page, and making one runs labelled operations
    EXPECT_STREQ(tracer_get(0), "grows");
    EXPECT_STREQ(tracer_get(1), "kmain");
    EXPECT_EQ(tracer_get(2), nullptr);
}

TEST_F(Tracer, HeldTracerDropsPushesUntilReleased) {
    tracer_init();
    bool was_held = tracer_hold();
    EXPECT_FALSE(was_held);
    tracer_push("dropped");
    EXPECT_TRUE(tracer_hold());   // nested holds see the outer one
    tracer_release(true);
    tracer_push("dropped too");
    tracer_release(was_held);
    tracer_push("kept");
    EXPECT_EQ(ring()[0], "kept");
    EXPECT_EQ(ring()[1], "kmain");
    EXPECT_EQ(ring()[2], "(null)");
}

TEST_F(Tracer, FaultScreenCallStackIsUnknownWithoutLabels) {
    bsod("X", "Y");
    EXPECT_NE(fake::machine().serial_text().find("    Call Stack: Unknown.\r\n"), std::string::npos);
}

TEST_F(Tracer, FaultScreenCallStackListsAgesThatHoldALabel) {
    tracer_init();
    tracer_push("a.one");
    tracer_push("a.two");
    bsod("X", "Y");
    EXPECT_NE(fake::machine().serial_text().find("    Call Stack: [-0] a.two\r\n"
                                "                [-1] a.one\r\n"
                                "                [-2] kmain\r\n"),
              std::string::npos);
    EXPECT_EQ(fake::machine().serial_text().find("[-3]"), std::string::npos);
}

TEST_F(Tracer, FaultScreenCallStackStopsAtAgeThirtyThree) {
    tracer_init();
    char label[16];
    for (int i = 1; i <= 45; i++) {
        std::snprintf(label, sizeof label, "l.%d", i);
        tracer_push(label);
    }
    bsod("X", "Y");
    std::string text = fake::machine().serial_text();
    EXPECT_NE(text.find("    Call Stack: [-0] l.45\r\n"), std::string::npos);
    EXPECT_NE(text.find("                [-33] l.12\r\n"), std::string::npos);
    EXPECT_EQ(text.find("[-34]"), std::string::npos);
}

}  // namespace
