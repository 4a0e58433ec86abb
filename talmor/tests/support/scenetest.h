// Test support of the scene core: a fresh scene core per test, package
// types, and a recorder of scene events.
#ifndef TALMOR_TESTS_SCENETEST_H
#define TALMOR_TESTS_SCENETEST_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/undo.h>
#include <talmor/eval.h>
#include <talmor/item.h>

#include "../../item/itemint.h"
#include "gradtest.h"

// What the scene tests need for the whole program: the thread layer and
// the math unit (rolling buffers).  For AddStartedEnvironment.
int32_t StartSceneProgram();
void StopSceneProgram();

// What the render system needs under it beside those: interfaces, value
// types, images, sample vectors, ports and the configuration.
int32_t StartRenderProgram();
void StopRenderProgram();

// The render program with the render system started over it (RenderStartup),
// for programs whose tests share the system's one-time registrations.
int32_t StartRenderSystem();
void StopRenderSystem();

// Each test runs on a fresh scene core: undo recording with an unlimited
// history, CinemaStartup, the host settled.  TearDown drops the history,
// destroys the scenes with undo suspended, drops it again and stops
// everything, so that every record is freed before the next test.
class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A package defined with CinePackageDefine and made a type with code
  // (0: automatic) under superCode (0: none); the type's code.
  static int32_t DefineType(const char *name, int32_t code = 0, int32_t superCode = 0);
};

// Settles the host (servers registered since the last settle become
// runtime packages).
void Settle();

// Runs f inside an undo block of its own; the code raised, or 0.
template <class F>
KxResult InBlock(F f) {
  UndoScope block;
  return Catch(std::move(f));
}

// Records the events of "cinema-db" and of the ports of watched scenes.
// Destroy it (or Unwatch) before a watched scene is freed.
class EventRecorder {
 public:
  struct Event {
    uint32_t code;
    void *data;
    bool db;  // from "cinema-db", else from a scene port
  };
  EventRecorder();
  ~EventRecorder();
  EventRecorder(const EventRecorder &) = delete;
  EventRecorder &operator=(const EventRecorder &) = delete;

  void Watch(Cinema *scene);
  void Unwatch(Cinema *scene);
  // The codes from "cinema-db" (db) or from the scene ports.
  std::vector<uint32_t> Codes(bool db = true) const;
  std::vector<void *> Data(bool db = true) const;
  void Clear() { events.clear(); }

  std::vector<Event> events;
  std::vector<Cinema *> sceneOfDb;  // the port's client data at each "cinema-db" event

 private:
  static void FromDb(void *key, void *clientData, uint32_t event, uint64_t data);
  static void FromScene(void *key, void *clientData, uint32_t event, uint64_t data);
  std::vector<Cinema *> watched_;
};

// "0x12000 0x12002 ..." for messages.
std::string CodeText(const std::vector<uint32_t> &codes);

#endif
