// lib/lists.h
// The kernel's one general container: a doubly linked list of fixed-size elements addressed by index, with
// no tail pointer, plus a thin layer for lists of heap strings. The list owns its nodes and every element's
// storage block; a string list (element size 4) also owns the strings its elements point to, so only heap
// strings may go into one. Every indexed operation walks from the head. No lock: a list shared with an
// interrupt handler must be guarded by its users.
#pragma once
#include "lib/types.h"

struct TLinkedList;
using PLinkedList = TLinkedList*;

struct TLinkedList {
    PLinkedList prev;   // null for the first node
    void* data;         // elementSize bytes, a heap block of its own
    PLinkedList next;   // null for the last node
};
static_assert(sizeof(TLinkedList) == 12);

struct TLinkedListBase {
    u32 count;          // nodes reachable from head
    PLinkedList head;   // null when empty
    u32 elementSize;    // fixed at creation
};
using PLinkedListBase = TLinkedListBase*;
static_assert(sizeof(TLinkedListBase) == 12);

PLinkedListBase LL_New(u32 elementSize);
void* LL_Add(PLinkedListBase list);                 // appends; the new storage is zero-filled
// Appends like LL_Add without walking from the head, for code that builds a long list: *last is the list's
// last node (null while the list is empty) and is moved to the new node. Only valid while nothing else
// changes the list.
void* LL_Append(PLinkedListBase list, PLinkedList* last);
void* LL_Insert(PLinkedListBase list, u32 index);   // null when index >= size, except index 0
bool LL_Delete(PLinkedListBase list, u32 index);    // false when there is no such index
void* LL_Get(PLinkedListBase list, u32 index);      // the element's own storage, null when out of range
u32 LL_Size(PLinkedListBase list);
void LL_Free(PLinkedListBase list);                 // frees nodes and storage, not what elements point to
PLinkedListBase LL_FromString(const char* text, char delimiter);   // same as STRLL_FromString

PLinkedListBase STRLL_New();
void* STRLL_Add(PLinkedListBase list, char* text);  // the list takes the heap string over; no copy
char* STRLL_Get(PLinkedListBase list, u32 index);
u32 STRLL_Size(PLinkedListBase list);
void STRLL_Delete(PLinkedListBase list, u32 index); // frees the string too
void STRLL_Clear(PLinkedListBase list);
void STRLL_Free(PLinkedListBase list);
// Splits text at every delimiter into new heap strings; empty pieces give no element. text is not changed.
PLinkedListBase STRLL_FromString(const char* text, char delimiter);
