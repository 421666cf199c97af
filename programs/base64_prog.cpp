// programs/base64_prog.cpp
#include "programs/base64_prog.h"
#include "console/console.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/base64.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "terminal/terminal.h"

namespace base64_prog {

namespace {

constexpr u32 MIN_DECODE_CHARACTERS = 4;   // one group of four: the least the decoder turns into bytes

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// The arguments from the second on, joined by single spaces.
char* joinFromSecond(PParamList params) {
    const u32 count = paramCount(params);
    u32 length = 0;
    for (u32 i = 1; i < count; i++) length += stringSize(getParam(i, params)) + (i > 1 ? 1 : 0);
    char* text = stringNew(length);
    u32 at = 0;
    for (u32 i = 1; i < count; i++) {
        if (i > 1) text[at++] = ' ';
        const char* word = getParam(i, params);
        copy_bytes(word, text + at, stringSize(word));
        at += stringSize(word);
    }
    return text;
}

void encode(PParamList params, u32 window) {
    char* text = joinFromSecond(params);
    char* encoded = base64EncodeString(text);
    writeStringLnWND(encoded, window);
    kfree(encoded);
    kfree(text);
}

void decode(const char* word, u32 window) {
    u32 length = 0;
    u8* decoded = base64Decode(word, stringSize(word), &length);
    if (decoded == nullptr) {
        u32 characters = 0;
        for (const char* p = word; *p != 0; p++)
            if (inAlphabet(*p)) characters++;
        writeStringLnWND(characters < MIN_DECODE_CHARACTERS
                             ? "Nothing decoded: Base64 text needs at least four characters."
                             : "Nothing decoded: the padding is not valid Base64.",
                         window);
        return;
    }
    for (u32 i = 0; i < length; i++) writeCharWND(decoded[i], window);
    newLineWND(window);
    kfree(decoded);
}

void base64_command(PParamList params) {
    tracer_push("base64_prog.run");
    const u32 window = getTerminalWindow();
    const char* mode = paramCount(params) >= 2 ? getParam(0, params) : nullptr;
    if (mode != nullptr && stringEquals(mode, "encode")) encode(params, window);
    else if (mode != nullptr && stringEquals(mode, "decode")) decode(getParam(1, params), window);
    else writeStringLnWND("Usage: base64 <encode/decode> <text>", window);
}

}  // namespace

void init() {
    tracer_push("base64_prog.init");
    registerCommand("BASE64", base64_command, "Perform Base64 Encode/Decode.");
}

}  // namespace base64_prog
