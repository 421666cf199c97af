// The kernel image as the boot loader sees it: build/kovex.elf is checked rule by rule, so a layout
// regression fails here instead of at boot.
#include <elf.h>
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// Virtual minus physical address of everything the image loads: the code linked at 0xC0100000 is
// loaded at 0x00100000, the 1 MiB mark. It equals 768 times 4 MiB, which is why entry 768 of the
// boot page directory is the one that maps the kernel.
constexpr uint32_t KERNEL_OFFSET = 0xC0000000u;
constexpr uint32_t BOOT_MAPPING_END = 0x00400000u;   // the boot page directory maps physical 0 to 4 MiB
constexpr uint32_t MULTIBOOT_SEARCH_LIMIT = 8192;    // a loader looks for the header in the first 8 KiB

class KernelImage : public ::testing::Test {
protected:
    // Reads the image once for the whole suite; the tests share these bytes and only read them.
    // The stream buffer iterator copies raw bytes, whitespace included.
    static void SetUpTestSuite() {
        std::ifstream in(KOVEX_ELF_PATH, std::ios::binary);
        ASSERT_TRUE(in) << "cannot open " << KOVEX_ELF_PATH;
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }

    // Views the start of the file in place, so it needs at least one whole ELF header in bytes.
    const Elf32_Ehdr& header() const { return *reinterpret_cast<const Elf32_Ehdr*>(bytes.data()); }

    // Returns the segments in program header order, which callers rely on: index 0 is taken as
    // code, index 1 as data. Entries are copied out with memcpy because a file offset promises no
    // alignment, and the stride is the file's own e_phentsize.
    std::vector<Elf32_Phdr> loadSegments() const {
        std::vector<Elf32_Phdr> loads;
        for (unsigned i = 0; i < header().e_phnum; i++) {
            Elf32_Phdr p;
            std::memcpy(&p, bytes.data() + header().e_phoff + i * header().e_phentsize, sizeof p);
            if (p.p_type == PT_LOAD) loads.push_back(p);
        }
        return loads;
    }

    // Keeps the null section and the file's order, so a position in the result is a section index
    // that e_shstrndx and sh_link can be applied to directly.
    std::vector<Elf32_Shdr> sections() const {
        std::vector<Elf32_Shdr> all(header().e_shnum);
        for (unsigned i = 0; i < header().e_shnum; i++)
            std::memcpy(&all[i], bytes.data() + header().e_shoff + i * header().e_shentsize, sizeof(Elf32_Shdr));
        return all;
    }

    std::string sectionName(const Elf32_Shdr& s) const {
        const Elf32_Shdr& names = sections()[header().e_shstrndx];
        return reinterpret_cast<const char*>(bytes.data() + names.sh_offset + s.sh_name);
    }

    // Maps each named symbol to its value. For a symbol table, sh_link is the index of the string
    // table that holds its names. Where several symbols share a name, the last one read wins.
    std::map<std::string, uint32_t> symbols() const {
        std::map<std::string, uint32_t> found;
        std::vector<Elf32_Shdr> all = sections();
        for (const Elf32_Shdr& s : all) {
            if (s.sh_type != SHT_SYMTAB) continue;
            const char* strings = reinterpret_cast<const char*>(bytes.data() + all[s.sh_link].sh_offset);
            for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= s.sh_size; off += sizeof(Elf32_Sym)) {
                Elf32_Sym sym;
                std::memcpy(&sym, bytes.data() + s.sh_offset + off, sizeof sym);
                if (sym.st_name) found[strings + sym.st_name] = sym.st_value;
            }
        }
        return found;
    }

    // A missing name fails the test but still returns 0, so the test carries on to its other
    // checks without dereferencing the end iterator.
    uint32_t symbol(const std::string& name) const {
        auto all = symbols();
        auto it = all.find(name);
        EXPECT_NE(it, all.end()) << "no symbol " << name;
        return it == all.end() ? 0 : it->second;
    }

    // Takes an offset into the file, not an address, so callers start from p_offset rather than
    // p_vaddr.
    uint32_t wordAt(uint32_t file_offset) const {
        uint32_t v;
        std::memcpy(&v, bytes.data() + file_offset, 4);
        return v;
    }

    static std::vector<char> bytes;
};
std::vector<char> KernelImage::bytes;

TEST_F(KernelImage, IsOneStaticElf32I386Executable) {
    // Fatal, because every later check reads through the header.
    ASSERT_GE(bytes.size(), sizeof(Elf32_Ehdr));
    EXPECT_EQ(std::memcmp(header().e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(header().e_ident[EI_CLASS], ELFCLASS32);
    EXPECT_EQ(header().e_ident[EI_DATA], ELFDATA2LSB);
    EXPECT_EQ(header().e_type, ET_EXEC);
    EXPECT_EQ(header().e_machine, EM_386);
    for (unsigned i = 0; i < header().e_phnum; i++) {
        Elf32_Phdr p;
        std::memcpy(&p, bytes.data() + header().e_phoff + i * header().e_phentsize, sizeof p);
        // Neither an interpreter nor a dynamic section may appear: at boot there is no dynamic
        // linker to act on them.
        EXPECT_NE(p.p_type, PT_INTERP);
        EXPECT_NE(p.p_type, PT_DYNAMIC);
    }
}

TEST_F(KernelImage, HasCodeThenDataSegmentsAtTheKernelOffset) {
    std::vector<Elf32_Phdr> loads = loadSegments();
    ASSERT_EQ(loads.size(), 2u);
    const Elf32_Phdr& code = loads[0];
    const Elf32_Phdr& data = loads[1];
    // Compared for equality, so a segment that is both writable and executable fails.
    EXPECT_EQ(code.p_flags, static_cast<Elf32_Word>(PF_R | PF_X));
    EXPECT_EQ(data.p_flags, static_cast<Elf32_Word>(PF_R | PF_W));
    EXPECT_LT(code.p_vaddr, data.p_vaddr);
    EXPECT_EQ(code.p_vaddr, 0xC0100000u);
    for (const Elf32_Phdr& p : loads) EXPECT_EQ(p.p_paddr, p.p_vaddr - KERNEL_OFFSET);
    EXPECT_GT(data.p_memsz, data.p_filesz) << "zero-initialised data follows the initialised data";
}

TEST_F(KernelImage, LiesBelowFourMebibytesPhysical) {
    // p_memsz counts the zero-initialised data that p_filesz leaves out. The sum is an exclusive
    // end, so a segment ending exactly at 0x00400000 still fits.
    for (const Elf32_Phdr& p : loadSegments()) EXPECT_LE(p.p_paddr + p.p_memsz, BOOT_MAPPING_END);
}

TEST_F(KernelImage, DataStartsOnAPageWithTheBootPageDirectory) {
    const Elf32_Phdr data = loadSegments().at(1);
    EXPECT_EQ(data.p_vaddr % 4096, 0u);
    EXPECT_EQ(symbol("boot_page_directory"), data.p_vaddr);
    ASSERT_GE(data.p_filesz, 4096u);
    for (uint32_t entry = 0; entry < 1024; entry++) {
        // Entry 0 maps the low addresses and entry 768 maps 0xC0000000, both to physical 0. In
        // 0x83 the bits are present, writable and 4 MiB page, with a zero base.
        const uint32_t expected = (entry == 0 || entry == 768) ? 0x00000083u : 0u;
        EXPECT_EQ(wordAt(data.p_offset + 4 * entry), expected) << "entry " << entry;
    }
}

TEST_F(KernelImage, KernelStackIsTheFirstSixteenKibOfZeroData) {
    const Elf32_Phdr data = loadSegments().at(1);
    uint32_t bss_start = 0;
    for (const Elf32_Shdr& s : sections())
        if (sectionName(s) == ".bss") bss_start = s.sh_addr;
    // Zero means that no .bss was found.
    ASSERT_NE(bss_start, 0u);
    EXPECT_GE(bss_start, data.p_vaddr + data.p_filesz);
    // Nothing zero-initialised comes before the stack: only alignment padding lies between the end of the
    // initialised data and .bss.
    for (const Elf32_Shdr& s : sections()) {
        if (s.sh_type == SHT_NOBITS && (s.sh_flags & SHF_ALLOC) && s.sh_size > 0) {
            EXPECT_GE(s.sh_addr, bss_start) << sectionName(s);
        }
    }
    // The subtraction is unsigned: a .bss below the end of the initialised data would wrap to a
    // huge value and fail here too.
    EXPECT_LT(bss_start - (data.p_vaddr + data.p_filesz), 4096u);
    EXPECT_EQ(symbol("kernel_stack_bottom"), bss_start);
    EXPECT_EQ(symbol("kernel_stack_top") - symbol("kernel_stack_bottom"), 16384u);
}

TEST_F(KernelImage, MultibootHeaderComesFirstAndTheEntryStubRightBehindIt) {
    const Elf32_Phdr code = loadSegments().at(0);
    const uint32_t h = code.p_offset;
    EXPECT_EQ(h % 4, 0u);
    EXPECT_LE(h + 48, MULTIBOOT_SEARCH_LIMIT);
    // The flags leave bit 16 clear, so the five address words stay zero and the loader places the
    // kernel by its ELF headers. The last words ask for a 1024 by 768 mode with 8 bits per pixel.
    const uint32_t expected[12] = {0x1BADB002u, 0x00000007u, 0xE4524FF7u, 0, 0, 0, 0, 0, 0, 1024, 768, 8};
    for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(wordAt(h + 4 * i), expected[i]) << "header word " << i;
    // The checksum rule: 0x1BADB002 + 7 + 0xE4524FF7 is 0x100000000, which is 0 in 32 bits.
    EXPECT_EQ(expected[0] + expected[1] + expected[2], 0u);

    EXPECT_EQ(symbol("multiboot_header"), code.p_vaddr);
    // 48 is the header's twelve words of four bytes each.
    EXPECT_EQ(symbol("kernel_entry"), code.p_vaddr + 48);
    EXPECT_EQ(header().e_entry, symbol("kernel_entry")) << "the entry is the stub's virtual address";
}

}  // namespace
