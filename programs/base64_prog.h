// programs/base64_prog.h
// BASE64: encodes the typed words (joined by single spaces) or decodes one word, in the terminal.
#pragma once

namespace base64_prog {

// Pushes "base64_prog.init" and registers BASE64.
void init();

}  // namespace base64_prog
