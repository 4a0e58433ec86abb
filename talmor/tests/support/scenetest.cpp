/*
 * Brings up and takes down the layers a scene test stands on, and records the events the scene
 * core sends. The program starters nest: the scene program lies under the render program, which
 * lies under the render system, and each stop function undoes its start in reverse order. The
 * fixture then builds a scene core per test on top of that. A recorder is its own port key, so the
 * static callbacks find it again through the key they receive.
 */
#include "scenetest.h"

#include <stdio.h>

#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/image.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/vmath.h>
#include <brevik/xcom.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>

#include "faultinject.h"

int32_t StartSceneProgram() { return StartInOrder({{MTStartup, MTShutdown}, {VMathStartup, VMathShutdown}}); }

void StopSceneProgram() {
  VMathShutdown();
  MTShutdown();
}

int32_t StartRenderProgram() {
  return StartInOrder({{StartSceneProgram, StopSceneProgram},
                       {XCOMStartup, XCOMShutdown},
                       {ExoTypeStartup, ExoTypeShutdown},
                       {ImageStartup, ImageShutdown},
                       {SVecStartup, SVecShutdown},
                       {PortsStartup, PortsShutdown},
                       {ConfigStartup, ConfigShutdown}});
}

void StopRenderProgram() {
  ConfigShutdown();
  PortsShutdown();
  SVecShutdown();
  ImageShutdown();
  ExoTypeShutdown();
  XCOMShutdown();
  StopSceneProgram();
}

int32_t StartRenderSystem() {
  return StartInOrder({{StartRenderProgram, StopRenderProgram}, {RenderStartup, RenderShutdown}});
}

void StopRenderSystem() {
  RenderShutdown();
  StopRenderProgram();
}

void Settle() {
  PortProcessQueued();
  HostNumServers("package2");
}

// The ASSERT lines leave SetUp at the first unit that does not start, so the later steps never run
// on a missing layer. Undo is up and unlimited before the scene core starts.
void SceneTest::SetUp() {
  EnsureCkptBlock();
  ASSERT_EQ(UndoSysStartup(), 1);
  UndoSysMasterEnable();
  UndoSysSetMax(-1);
  ASSERT_EQ(CinemaStartup(), 1);
  Settle();
}

void SceneTest::TearDown() {
  UndoSysClear();
  UndoSuspendBegin();
  // Catch turns a raised error into a code and EXPECT lets the function go on, so a failing
  // cleanup still reaches the end of the suspension and both shutdowns.
  EXPECT_EQ(Catch([] { CinemaCleanup(); }), 0);
  UndoSuspendEnd();
  UndoSysClear();
  CinemaShutdown();
  UndoSysShutdown();
}

// If the package definition raises, result keeps its -1 and the test has already been marked
// failed.
int32_t SceneTest::DefineType(const char *name, int32_t code, int32_t superCode) {
  int32_t result = -1;
  EXPECT_EQ(Catch([&] {
              CinePackageDefine(name);
              result = CineDefineType(code, superCode, name);
            }),
            0);
  return result;
}

EventRecorder::EventRecorder() { GlobalPortAttach(CINE_DB_PORT, this, FromDb); }

EventRecorder::~EventRecorder() {
  GlobalPortDetach(CINE_DB_PORT, this);
  for (Cinema *scene : watched_)
    PortDetach(CinemaPort(scene), this);
}

void EventRecorder::Watch(Cinema *scene) {
  PortAttach(CinemaPort(scene), this, FromScene);
  watched_.push_back(scene);
}

// Takes out the first entry for the scene and stops there, since erase shifts the later indexes. A
// scene that is not watched changes nothing.
void EventRecorder::Unwatch(Cinema *scene) {
  for (size_t i = 0; i < watched_.size(); i++)
    if (watched_[i] == scene) {
      PortDetach(CinemaPort(scene), this);
      watched_.erase(watched_.begin() + (long)i);
      return;
    }
}

std::vector<uint32_t> EventRecorder::Codes(bool db) const {
  std::vector<uint32_t> out;
  for (const Event &e : events)
    if (e.db == db)
      out.push_back(e.code);
  return out;
}

std::vector<void *> EventRecorder::Data(bool db) const {
  std::vector<void *> out;
  for (const Event &e : events)
    if (e.db == db)
      out.push_back(e.data);
  return out;
}

void EventRecorder::FromDb(void *key, void *clientData, uint32_t event, uint64_t data) {
  EventRecorder *self = static_cast<EventRecorder *>(key);
  self->events.push_back({event, (void *)(uintptr_t)data, true});
  // Grows only with "cinema-db" events, so its positions match those events and not the mixed list
  // in events.
  self->sceneOfDb.push_back(static_cast<Cinema *>(clientData));
}

void EventRecorder::FromScene(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  static_cast<EventRecorder *>(key)->events.push_back({event, (void *)(uintptr_t)data, false});
}

std::string CodeText(const std::vector<uint32_t> &codes) {
  std::string text;
  // Room for the longest piece: a space, "0x", eight hex digits and the terminator make 12 bytes.
  char buffer[16];
  for (uint32_t c : codes) {
    snprintf(buffer, sizeof buffer, "%s0x%X", text.empty() ? "" : " ", c);
    text += buffer;
  }
  return text;
}
