// Included right after gRPC's headers.
//
// gRPC pulls in Abseil's legacy thread_annotations.h, which defines five of the annotation names
// of platform/concurrency/thread_annotations.h too, with the same meaning; whichever came second
// drew a redefinition warning. Here Abseil's are taken out and ours put in their place, once,
// whether or not our header was included before.
#pragma once

#undef GUARDED_BY
#undef PT_GUARDED_BY
#undef ACQUIRED_BEFORE
#undef ACQUIRED_AFTER
#undef NO_THREAD_SAFETY_ANALYSIS

#include "platform/concurrency/thread_annotations.h"

// Our header was included before (it defines each name once): put its definitions back.
#ifndef GUARDED_BY
#define GUARDED_BY(x) ZULN_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) ZULN_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) ZULN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) ZULN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS ZULN_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
