// Included right after gRPC's headers.
//
// gRPC pulls in Abseil's legacy thread_annotations.h, which defines five of the annotation names
// of platform/concurrency/thread_annotations.h too, with the same meaning; whichever came second
// drew a redefinition warning. Here ours are put back in place of Abseil's, once, whatever the
// order in which the two headers were included.
#pragma once

#include "platform/concurrency/thread_annotations.h"

#undef GUARDED_BY
#undef PT_GUARDED_BY
#undef ACQUIRED_BEFORE
#undef ACQUIRED_AFTER
#undef NO_THREAD_SAFETY_ANALYSIS
#define GUARDED_BY(x) ZULN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZULN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZULN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZULN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ZULN_THREAD_ANNOTATION(no_thread_safety_analysis)
