// Frame timing: a ring of the last frame durations, and a histogram of
// frame times printed to the debug output.
#ifndef PYX_FRAMETIMER_H
#define PYX_FRAMETIMER_H

#include <QElapsedTimer>
#include <QMap>
#include <QMutex>
#include <QtGlobal>

#include <pyx/export.h>

namespace Velmont::Pyx {

// Durations of the last N frames, in milliseconds, with their running sum.
// A plain value type without a lock: it belongs to the renderer or pass that
// drives it.
template <int N>
class FrameTimer {
  static_assert(N > 0, "a frame timer holds at least one frame");

 public:
  FrameTimer() { _timer.invalidate(); }

  // A frame begins: the timer starts.
  void beginFrame() { _timer.start(); }

  // The frame ends: its elapsed time becomes the newest sample and the timer
  // is invalid until the next beginFrame.  An end without a begin records
  // nothing.
  void endFrame() {
    if (!_timer.isValid()) return;
    const double ms = double(_timer.nsecsElapsed()) / 1.0e6;
    _timer.invalidate();
    recordFrame(ms);
  }

  // Records one frame of the given duration: it replaces the oldest of the
  // last N samples, and the sum follows.
  void recordFrame(double ms) {
    const quint32 slot = _count % quint32(N);
    _sum += ms - _samples[slot];
    _samples[slot] = ms;
    _count++;
  }

  // Frames recorded since construction.
  quint32 count() const { return _count; }
  // The sum of the samples held: the last min(count, N) frames.
  double sum() const { return _sum; }
  // Sample slot i (0 <= i < N); slot count() % N is written next.
  double sample(int i) const { return _samples[i]; }
  const double *samples() const { return _samples; }
  static constexpr int capacity() { return N; }
  // The mean of the samples held, 0 before the first frame.
  double average() const {
    const quint32 held = _count < quint32(N) ? _count : quint32(N);
    return held ? _sum / held : 0.0;
  }

 private:
  QElapsedTimer _timer;
  quint32 _count = 0;
  double _sum = 0.0;
  double _samples[N] = {};
};

// A histogram of frame times given in microseconds, in bins of
// _frameTimeStep; frames longer than _frameTimeMax are not recorded.  Every
// operation holds the object's mutex while it touches the counters, so one
// thread may add times while another prints.
class PYXCORE_EXPORT HistogramFrameTimes {
 public:
  static constexpr unsigned _frameTimeMax = 1000000;
  static constexpr unsigned _frameTimeStep = 500;

  HistogramFrameTimes();
  virtual ~HistogramFrameTimes();
  HistogramFrameTimes(const HistogramFrameTimes &) = delete;
  HistogramFrameTimes &operator=(const HistogramFrameTimes &) = delete;

  // Records one frame: its time floored to its bin.  Once more than a
  // minute of frames is recorded, flush() runs before the frame is added.
  void addFrameTimeUS(unsigned us);
  // Forgets every frame.
  void clear();
  // Clears; a derived class may print before clearing.
  virtual void flush();
  // Prints a "TIME DUMP" line and one line per bin with qDebug; the
  // histogram is kept.
  virtual void dump();

  // The counters, read under the lock.
  QMap<unsigned, unsigned> bins() const;
  unsigned frames() const;
  unsigned totalUS() const;
  unsigned minUS() const;
  unsigned modeBin() const;
  unsigned modeCount() const;

 private:
  void clearLocked();
  mutable QMutex _mutex;
  QMap<unsigned, unsigned> _bins;
  unsigned _frames = 0;
  unsigned _totalUS = 0;
  unsigned _minUS = _frameTimeMax;
  unsigned _modeBin = 0;
  unsigned _modeCount = 0;
};

}  // namespace Velmont::Pyx

#endif
