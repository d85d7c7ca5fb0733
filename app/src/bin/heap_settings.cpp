// jemalloc's settings, read from this symbol before the first allocation.
// Four arenas are shared by every thread, each thread with a small cache of
// its own, so they seldom meet on a lock, and no thread keeps a heap of its
// own that grows with the corpus. A thread of jemalloc's gives back what has
// stood freed for 200 ms, whether or not the thread that freed it allocates
// again: a pool's thread that read one long text and went idle would
// otherwise keep its pages.
extern "C" const char* malloc_conf;
const char* malloc_conf = "narenas:4,background_thread:true,dirty_decay_ms:200,muzzy_decay_ms:0";
