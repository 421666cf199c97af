// platform/multiboot.h
// The Multiboot (version 1) information record and memory-map entry as the boot loader hands them over.
// kmain keeps a kernel virtual pointer to the record in multiboot_info; the record and the map lie in the
// first 4 MiB of physical memory, the only range mapped while they are read.
#pragma once
#include "lib/types.h"

constexpr u32 MULTIBOOT_BOOTLOADER_MAGIC = 0x2BADB002;
constexpr u32 MULTIBOOT_INFO_MEMORY = 1u << 0;         // flags: mem_lower and mem_upper are valid
constexpr u32 MULTIBOOT_INFO_FRAMEBUFFER = 1u << 12;   // flags: the framebuffer fields are valid
constexpr u8 MULTIBOOT_FRAMEBUFFER_TYPE_INDEXED = 0;
constexpr u8 MULTIBOOT_FRAMEBUFFER_TYPE_RGB = 1;
constexpr u8 MULTIBOOT_FRAMEBUFFER_TYPE_EGA_TEXT = 2;

struct multiboot_info_t {
    u32 flags;
    u32 mem_lower;
    u32 mem_upper;
    u32 boot_device;
    u32 cmdline;
    u32 mods_count;
    u32 mods_addr;
    u32 syms[4];
    u32 mmap_length;
    u32 mmap_addr;
    u32 drives_length;
    u32 drives_addr;
    u32 config_table;
    u32 boot_loader_name;
    u32 apm_table;
    u32 vbe_control_info;
    u32 vbe_mode_info;
    u16 vbe_mode;
    u16 vbe_interface_seg;
    u16 vbe_interface_off;
    u16 vbe_interface_len;
    u64 framebuffer_addr;
    u32 framebuffer_pitch;
    u32 framebuffer_width;
    u32 framebuffer_height;
    u8 framebuffer_bpp;
    u8 framebuffer_type;   // 0 indexed colour, 1 direct RGB, 2 EGA text (width and height are then characters)
    // The colour description is a union holding a 32-bit palette address in the loader's own record layout,
    // so it starts on the next 4-byte boundary (GRUB hands it over there), not right after the type.
    u8 framebuffer_color_padding[2];
    // Direct RGB only: where each colour's bits lie in a pixel, and how many there are.
    u8 framebuffer_red_field_position;
    u8 framebuffer_red_mask_size;
    u8 framebuffer_green_field_position;
    u8 framebuffer_green_mask_size;
    u8 framebuffer_blue_field_position;
    u8 framebuffer_blue_mask_size;
} __attribute__((packed));
static_assert(sizeof(multiboot_info_t) == 118);
static_assert(__builtin_offsetof(multiboot_info_t, framebuffer_type) == 109);
static_assert(__builtin_offsetof(multiboot_info_t, framebuffer_red_field_position) == 112);
static_assert(__builtin_offsetof(multiboot_info_t, framebuffer_blue_mask_size) == 117);
static_assert(__builtin_offsetof(multiboot_info_t, mmap_length) == 44);
static_assert(__builtin_offsetof(multiboot_info_t, mmap_addr) == 48);
static_assert(__builtin_offsetof(multiboot_info_t, framebuffer_addr) == 88);
static_assert(__builtin_offsetof(multiboot_info_t, framebuffer_width) == 100);
static_assert(__builtin_offsetof(multiboot_info_t, framebuffer_height) == 104);
static_assert(__builtin_offsetof(multiboot_info_t, framebuffer_bpp) == 108);

// One memory-map entry. `size` counts the bytes after itself, so the next entry starts size + 4 bytes on.
struct memory_map_t {
    u32 size;
    u32 base_addr_low;
    u32 base_addr_high;
    u32 length_low;
    u32 length_high;
    u32 type;   // 1 is available RAM; every other value is reserved
} __attribute__((packed));
static_assert(sizeof(memory_map_t) == 24);
static_assert(__builtin_offsetof(memory_map_t, type) == 20);

extern multiboot_info_t* multiboot_info;
extern u32 multiboot_magic;
