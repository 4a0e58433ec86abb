// Threads' message queues: a registry of queues by thread id, each a
// mutex, a condition variable and a list of messages.
#include <velmont/breakpad/messageloop.h>

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace Velmont::Breakpad {

namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ThreadMessage> messages;
};

// This mutex guards the map alone and each queue's own mutex guards its messages. No function here
// holds both, so a thread asleep in getThreadMessage does not hold up posts to other threads.
struct Registry {
  std::mutex mutex;
  std::map<uint32_t, std::shared_ptr<Queue>> queues;
};

// Never destroyed: a server thread may post while static objects go.
Registry &TheRegistry() {
  static Registry *registry = new Registry;
  return *registry;
}

std::shared_ptr<Queue> FindQueue(uint32_t threadId) {
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.queues.find(threadId);
  return it == r.queues.end() ? nullptr : it->second;
}

}  // namespace

uint32_t currentThreadId() {
  return static_cast<uint32_t>(gettid());
}

ThreadMessageQueue::ThreadMessageQueue() : threadId_(currentThreadId()) {
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Until this line has run, a post to this thread fails with ESRCH.
  r.queues[threadId_] = std::make_shared<Queue>();
}

ThreadMessageQueue::~ThreadMessageQueue() {
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Uses the id kept at construction, so the right entry goes whichever thread runs the
  // destructor. A poster that already found the queue keeps it alive through its own shared_ptr.
  r.queues.erase(threadId_);
}

bool postThreadMessage(uint32_t threadId, uint32_t message, intptr_t param) {
  std::shared_ptr<Queue> queue = FindQueue(threadId);
  if (!queue) {
    errno = ESRCH;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->messages.push_back({message, param});
  }
  queue->ready.notify_one();
  return true;
}

int getThreadMessage(ThreadMessage &message) {
  std::shared_ptr<Queue> queue = FindQueue(currentThreadId());
  if (!queue) {
    errno = ESRCH;
    return -1;
  }
  std::unique_lock<std::mutex> lock(queue->mutex);
  // The test of the list covers wake-ups without a message and messages posted before the wait
  // began.
  queue->ready.wait(lock, [&] { return !queue->messages.empty(); });
  message = queue->messages.front();
  queue->messages.pop_front();
  // The quit message is removed and handed out like the others; the 0 is what ends a caller's
  // loop.
  return message.message == kQuitMessage ? 0 : 1;
}

}  // namespace Velmont::Breakpad
