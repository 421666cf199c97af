// lib/lists.cpp
#include "lib/lists.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "memory/heap.h"

namespace {

constexpr u32 STRING_ELEMENT_SIZE = sizeof(char*);

// Starts at head and steps at most `index` times; null when the list ends first.
PLinkedList walkTo(PLinkedListBase list, u32 index) {
    PLinkedList node = list->head;
    for (u32 i = 0; i < index && node != nullptr; i++) node = node->next;
    return node;
}

PLinkedList newNode(PLinkedListBase list) {
    PLinkedList node = static_cast<PLinkedList>(kalloc(sizeof(TLinkedList)));
    node->prev = nullptr;
    node->next = nullptr;
    node->data = kalloc(list->elementSize);
    fill_bytes(node->data, 0, list->elementSize);
    return node;
}

}  // namespace

PLinkedListBase LL_New(u32 elementSize) {
    PLinkedListBase list = static_cast<PLinkedListBase>(kalloc(sizeof(TLinkedListBase)));
    list->count = 0;
    list->head = nullptr;
    list->elementSize = elementSize;
    return list;
}

void* LL_Add(PLinkedListBase list) {
    PLinkedList node = newNode(list);
    if (list->head == nullptr) {
        list->head = node;
    } else {
        PLinkedList last = list->head;
        while (last->next != nullptr) last = last->next;
        node->prev = last;
        last->next = node;
    }
    list->count++;
    return node->data;
}

void* LL_Append(PLinkedListBase list, PLinkedList* last) {
    PLinkedList node = newNode(list);
    if (*last == nullptr) {
        list->head = node;
    } else {
        node->prev = *last;
        (*last)->next = node;
    }
    *last = node;
    list->count++;
    return node->data;
}

void* LL_Insert(PLinkedListBase list, u32 index) {
    if (index > list->count) return nullptr;
    PLinkedList found = walkTo(list, index);
    if (index != 0 && found == nullptr) return nullptr;   // appending goes through LL_Add

    PLinkedList node = newNode(list);
    if (index == 0) {
        node->next = list->head;
        if (list->head != nullptr) list->head->prev = node;
        list->head = node;
    } else {   // found is not the head, so it has a predecessor
        node->prev = found->prev;
        found->prev->next = node;
        node->next = found;
        found->prev = node;
    }
    list->count++;
    return node->data;
}

bool LL_Delete(PLinkedListBase list, u32 index) {
    PLinkedList node = walkTo(list, index);
    if (node == nullptr) return false;
    if (node->prev == nullptr) {
        list->head = node->next;
    } else {
        node->prev->next = node->next;
    }
    if (node->next != nullptr) node->next->prev = node->prev;
    list->count--;
    kfree(node->data);
    kfree(node);
    return true;
}

void* LL_Get(PLinkedListBase list, u32 index) {
    if (index >= list->count) return nullptr;
    PLinkedList node = walkTo(list, index);
    return node == nullptr ? nullptr : node->data;
}

u32 LL_Size(PLinkedListBase list) { return list->count; }

void LL_Free(PLinkedListBase list) {
    while (LL_Size(list) > 0) LL_Delete(list, 0);
    kfree(list);
}

PLinkedListBase LL_FromString(const char* text, char delimiter) { return STRLL_FromString(text, delimiter); }

PLinkedListBase STRLL_New() { return LL_New(STRING_ELEMENT_SIZE); }

void* STRLL_Add(PLinkedListBase list, char* text) {
    char** element = static_cast<char**>(LL_Add(list));
    *element = text;
    return element;
}

char* STRLL_Get(PLinkedListBase list, u32 index) {
    char** element = static_cast<char**>(LL_Get(list, index));
    return element == nullptr ? nullptr : *element;
}

u32 STRLL_Size(PLinkedListBase list) { return LL_Size(list); }

void STRLL_Delete(PLinkedListBase list, u32 index) {
    TracerScope trace("lists.STRLL_Delete (Don't add static strings)");
    char* text = STRLL_Get(list, index);
    if (text != nullptr) kfree(text);
    LL_Delete(list, index);
}

void STRLL_Clear(PLinkedListBase list) {
    while (STRLL_Size(list) > 0) STRLL_Delete(list, 0);
}

void STRLL_Free(PLinkedListBase list) {
    STRLL_Clear(list);
    LL_Free(list);
}

PLinkedListBase STRLL_FromString(const char* text, char delimiter) {
    PLinkedListBase list = STRLL_New();
    const char* start = text;
    for (const char* c = text;; c++) {
        if (*c != delimiter && *c != 0) continue;
        u32 length = static_cast<u32>(c - start);
        if (length > 0) {
            char* piece = stringNew(length);
            copy_bytes(start, piece, length);
            STRLL_Add(list, piece);
        }
        if (*c == 0) break;
        start = c + 1;
    }
    return list;
}
