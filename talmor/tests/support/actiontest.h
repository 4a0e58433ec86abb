// Test support of the action store: a scene with one item of a type that
// carries float, integer, vector, gradient and text channels, raw writes
// into an action's own table, and a recorder of action-port events.
#ifndef TALMOR_TESTS_ACTIONTEST_H
#define TALMOR_TESTS_ACTIONTEST_H

#include <stdint.h>

#include <vector>

#include <talmor/eval.h>

#include "../../eval/evalint.h"
#include "faultinject.h"
#include "scenetest.h"

// Channels of the type "actp", in index order.
enum ActChannel : int32_t {
  kF0 = 0,   // float, default 0.5
  kF1,       // float
  kI0,       // integer, default 3
  kVX,       // float vector "v": X, Y, Z
  kVY,
  kVZ,
  kGrad,     // gradient (float over float)
  kText,     // text value
  kChannels
};

class ActionTest : public SceneTest {
 protected:
  void SetUp() override;

  CineAction *Edit() const { return CineActionGetDefault(scene, CINE_ACTION_EDIT); }
  CineAction *SceneAction() const { return CineActionGetDefault(scene, CINE_ACTION_SCENE); }
  CineAction *Setup() const { return CineActionGetDefault(scene, CINE_ACTION_SETUP); }

  CineItem *NewItem();
  // A context on the edit action at time, evaluated (the caller destroys it).
  CineEval *EditAt(double time);
  // Stores a float constant in the action's own table as it is (no layer
  // correction, no events worth checking), inside an undo block.
  void Raw(CineAction *action, int32_t channel, double value, CineItem *on = nullptr);
  // The actions of the scene's list, newest first.
  std::vector<CineAction *> Actions() const;
  std::vector<CineAction *> Stack() const;

  int32_t type = 0;
  Cinema *scene = nullptr;
  CineItem *item = nullptr;
};

// Every layer of the scene's action list names an owner in the list that
// holds it among its layers.
void ExpectNoOrphanLayers(Cinema *scene);

// Records the events of action ports.
class ActionRecorder {
 public:
  struct Event {
    CineAction *port;    // the action whose port heard it
    CineAction *action;  // the event record's action
    CineItem *item;
    int32_t channel;
    uint32_t code;
  };
  ~ActionRecorder() { Unwatch(); }
  void Watch(CineAction *action);
  // Detaches from every watched port (before the actions go).
  void Unwatch();
  std::vector<uint32_t> Codes(CineAction *port = nullptr) const;
  void Clear() { events.clear(); }
  std::vector<Event> events;

 private:
  static void Heard(void *key, void *clientData, uint32_t event, uint64_t data);
  std::vector<CineAction *> watched_;
};

#endif
