// Test support of the render driver: a render job object that records the
// methods the driver calls, with their frame, pass and eye arguments.
#ifndef ORVAN_TESTS_RECORDJOB_H
#define ORVAN_TESTS_RECORDJOB_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <brevik/xcom.h>
#include <orvan/renderjob.h>

struct RecordingJob {
  XObjectPair pair;
  int32_t refs = 1;

  uint32_t kind = 0;
  bool kindFails = false;
  double time = 0.0;
  bool timeNotImplemented = false;
  bool timeFails = false;
  XObject item = nullptr;      // handed out with one more reference
  std::string action = "";     // the action's name
  std::string passGroup;       // the pass group's name, empty for none
  int32_t storeIndex = 0;
  uint8_t flags = 0;
  int32_t turntableFrames = -1; // GetTurntableFrames' answer, -1: not implemented, -2: fails
  int32_t movieRate = -1;       // GetMovieFrameRate's answer, -1: not implemented, -2: fails
  std::string outputPath;       // GetOutputPath's answer, empty: no value
  std::string outputFormat;     // GetMovieServerName's answer, empty: no value
  int32_t progressReports = 0; // Progress calls so far
  int32_t abortAtProgress = -1; // the Progress call from which the job asks to abort, -1 never

  // A bake job's values: its UV map (empty: the job has none to give), bake
  // item (handed out with one more reference; null: none) and distance.
  std::string bakeUVMap;
  XObject bakeItem = nullptr;
  double bakeDistance = 0.0;
  // A layer bake's: its target layer and image (each handed out with one
  // more reference), effect, UDIM tile and channel selectors.
  XObject bakeLayer = nullptr, bakeImage = nullptr;
  std::string bakeEffect;
  int32_t bakeTile = -1, bakeSource = 0, bakeDestination = 0;

  // "RenderBegin", "FrameBegin 1", "PassBegin 1 0 255 name", "NotifyAbort", ...
  std::vector<std::string> calls;
  std::vector<std::string> statuses;  // the keys of SetStatus, in order
  std::function<void()> atFrameEnd;   // called at each FrameEnd, while the frame's state lives
  std::function<void(const char *)> atStatus;  // called at each SetStatus with its key
  std::function<void(XObject)> atPassEnd;      // called at each PassEnd with its frame buffer or null
  std::function<void()> atProgress;            // called at each Progress, on the job thread
  // called at each BucketBegin with the bucket's row and column, on the worker rendering it
  std::function<void(int32_t, int32_t)> atBucketBegin;
  XObject Object() { return &pair; }
  RecordingJob();
};

#endif
