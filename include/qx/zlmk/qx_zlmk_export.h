#pragma once
// Marks what the module library exports. The library is built with hidden visibility, so only
// declarations carrying QX_ZLMK_API (and matching the library's export map) reach the host.
// The same attribute is right on both sides: on ELF it also makes a host's references bind to
// the library's definitions (type information, virtual tables).
#if defined(__GNUC__) || defined(__clang__)
#define QX_ZLMK_API __attribute__((visibility("default")))
#else
#define QX_ZLMK_API
#endif
