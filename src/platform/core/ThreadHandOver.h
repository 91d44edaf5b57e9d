// Marks an object handed from one thread to another through a queue the
// thread checker cannot see into. Qt's event queue is guarded by Qt's own
// locks, built without the checker, so an object made on a worker and read
// on the window's thread after posting looks unsynchronised to it. Marking
// the object as released before it is posted, and as taken before it is
// read, tells the checker what the queue guarantees. Outside a
// ThreadSanitizer build both do nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define IMGVIEW_THREAD_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define IMGVIEW_THREAD_CHECKER 1
#endif
#endif

#ifdef IMGVIEW_THREAD_CHECKER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

// On the sending thread, after the object is complete and before it is queued.
inline void ReleaseForHandOver([[maybe_unused]] const void* object)
{
#ifdef IMGVIEW_THREAD_CHECKER
    __tsan_release(const_cast<void*>(object));
#endif
}

// On the receiving thread, before the object is first read.
inline void TakeHandOver([[maybe_unused]] const void* object)
{
#ifdef IMGVIEW_THREAD_CHECKER
    __tsan_acquire(const_cast<void*>(object));
#endif
}
