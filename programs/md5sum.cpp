// programs/md5sum.cpp
#include "programs/md5sum.h"
#include "console/console.h"
#include "platform/tracer.h"
#include "lib/md5.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "terminal/terminal.h"

namespace md5sum {

namespace {

void md5sum_command(PParamList params) {
    const u32 window = getTerminalWindow();
    if (paramCount(params) == 0) {
        writeStringLnWND("Usage: md5sum <word>", window);
        return;
    }
    const char* word = getParam(0, params);
    PMD5Digest digest = MD5Buffer(word, stringSize(word));
    for (u8 byte : digest->bytes) writeHexByteWND(byte, window);
    writeStringLnWND(" ", window);
    kfree(digest);
}

}  // namespace

void init() {
    tracer_push("md5sum.init");
    registerCommand("MD5SUM", md5sum_command, "Perform MD5SUM on a word.");
}

}  // namespace md5sum
