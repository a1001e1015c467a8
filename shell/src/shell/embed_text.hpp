// Links a text file into the program with an assembler .incbin: KORVEL_EMBED_TEXT(sym, "path")
// defines sym and sym_end (a NUL follows the text). Used for the scripts that run in the page.
#pragma once

#include <string_view>

#define KORVEL_EMBED_TEXT(sym, path)                                                                  \
  __asm__(".section .rodata\n.global " #sym "\n" #sym ":\n.incbin \"" path "\"\n.global " #sym       \
          "_end\n" #sym "_end:\n.byte 0\n.previous\n");                                               \
  extern "C" const char sym[];                                                                         \
  extern "C" const char sym##_end[];
