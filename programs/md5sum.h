// programs/md5sum.h
// MD5SUM: the MD5 digest (RFC 1321) of one typed word, as 32 upper-case hexadecimal digits in the terminal.
#pragma once

namespace md5sum {

// Pushes "md5sum.init" and registers MD5SUM.
void init();

}  // namespace md5sum
