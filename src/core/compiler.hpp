#pragma once
// Narrow switches for known false warnings of the compiler, put only around
// the code where they arise.

// QORVI_FRAME_DELETE_WARNING_OFF / _ON, around a coroutine whose optimised
// build warns that asio's frame was freed by a mismatched operator delete:
// g++ inlines the frame's class-level operator new, which calls the global
// one, then takes the class-level operator delete for its mismatch (GCC PR
// middle-end/109224). The two are asio's own pair and match.
#if defined(__GNUC__) && !defined(__clang__)
#define QORVI_FRAME_DELETE_WARNING_OFF \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define QORVI_FRAME_DELETE_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define QORVI_FRAME_DELETE_WARNING_OFF
#define QORVI_FRAME_DELETE_WARNING_ON
#endif
