// memory/heap_pages.cpp
// The kernel's own placement of heap pages: a heap page is reached at its virtual page's address.
#include "memory/heap.h"
#include "memory/vmemorymanager.h"

u32 heap_page_address(u16 page) { return static_cast<u32>(page) << vmemorymanager::PAGE_SHIFT; }
