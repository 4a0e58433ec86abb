// A thread's message queue: what the crash reporter's main thread waits on
// while the crash-generation server runs.  Other threads post to a queue by
// the thread's kernel id; posting to a thread without a queue fails.
#ifndef VELMONT_BREAKPAD_MESSAGELOOP_H
#define VELMONT_BREAKPAD_MESSAGELOOP_H

#include <cstdint>

namespace Velmont::Breakpad {

struct ThreadMessage {
  uint32_t message = 0;
  intptr_t param = 0;
};

// The message that ends a loop; its parameter is the loop's exit code.
constexpr uint32_t kQuitMessage = 0x0012;

// The calling thread's kernel id.
uint32_t currentThreadId();

// The calling thread's queue, from construction to destruction (one at a
// time per thread).  Messages posted before the owner waits are kept.
class ThreadMessageQueue {
 public:
  ThreadMessageQueue();
  ~ThreadMessageQueue();
  ThreadMessageQueue(const ThreadMessageQueue &) = delete;
  ThreadMessageQueue &operator=(const ThreadMessageQueue &) = delete;

  uint32_t threadId() const { return threadId_; }

 private:
  uint32_t threadId_;
};

// Queues a message for the thread; false (errno ESRCH) when it has no queue.
bool postThreadMessage(uint32_t threadId, uint32_t message, intptr_t param);
// Waits for the calling thread's next message: 0 for kQuitMessage, 1 for any
// other, -1 (errno ESRCH) when the thread has no queue.
int getThreadMessage(ThreadMessage &message);

}  // namespace Velmont::Breakpad

#endif
