#pragma once
// The heap settings of a streaming process, in one place so that the host and the benchmarks
// that measure it run with the same ones.

namespace tavrin {

// Once per process, before the first stream (any thread; later calls do nothing): buffers of
// 128 KiB and more are mapped from the system on their own and go straight back to it when
// freed. glibc otherwise raises that threshold to the largest buffer freed so far, after which
// such buffers come from the malloc arenas of the stream's many short-lived threads, and each
// arena keeps what it once held: a host grew by 35-55 MB over its first tens of streams and kept
// it. The price is a page fault per 4 KiB each time such a buffer is taken again, so what a
// stream needs every frame at that size (its pictures) comes from a pool (YuvFramePool).
void useStreamingAllocatorSettings();

}  // namespace tavrin
