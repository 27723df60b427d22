#pragma once
// The entry points of the TCC framework stand-in (libtarvex_tcc.so), looked up
// by name after the library is opened. Service names are plain UTF-8 texts
// where the real framework takes CFStrings, and the request's completion is a
// function with a context where the real one takes a block.
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const char* TCCServiceRef;
typedef void (*TCCAccessRequestCompletion)(void* context, bool granted);

// 0: authorized, 1: denied, 2: not determined (other values may come from a scene).
typedef int (*TCCAccessPreflightFn)(TCCServiceRef service, const void* options);
// Asks the user when the state is not determined. The completion runs later on
// a thread of the library's own.
typedef void (*TCCAccessRequestFn)(TCCServiceRef service, const void* options, TCCAccessRequestCompletion completion,
                                   void* context);

// The library's link to the privacy database (the stand-in for tccd), handed
// over by the platform's loader right after the library is opened.
struct TarvexTccDaemon {
  int version;  // 1
  int (*preflight)(const char* service);
  // Returns whether access is granted after the request; sets the delay before
  // the completion reports it.
  bool (*request)(const char* service, unsigned* completion_delay_ms);
};
typedef void (*TarvexTCCConnectFn)(const struct TarvexTccDaemon* daemon);

#ifdef __cplusplus
}
#endif
